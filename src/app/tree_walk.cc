#include "app/tree_walk.h"

#include <algorithm>

#include "app/display_text.h"

namespace {

// Where '\' separates paths it is no part of a name, and needs no escape.
bool backslash_is_text() {
  return !platform::Current().IsPathTerminator('\\');
}

// Accounts for an entry the writer refused.
void note_refused(ArchiveWriter* writer, const std::string& source_path,
                  WalkContext& context) {
  switch (writer->last_error) {
    case WriterError::kWriteFailed:
      // The archive's fault, not the source's: reported once, by the caller.
      context.archive_write_failed = true;
      return;
    case WriterError::kSourceIsArchive:
      if (!context.archive_excluded) {
        report_writer_failure(source_path, *writer);
        context.archive_excluded = true;
      }
      return;
    default:
      context.skipped += 1;
      report_writer_failure(source_path, *writer);
  }
}

// Remembers the entry just added as |stored_entry| (its last
// |stored_entry.size() - prefix_length| bytes name it in its directory),
// from |on_disk|.
void note_added_name(const std::string& stored_entry, size_t prefix_length,
                     const std::string& on_disk, AddedNames& added) {
  if (!added.tracked) return;
  size_t end = stored_entry.size();
  if (end > prefix_length && stored_entry[end - 1] == '/') --end;
  if (added.count == added.names.size()) added.names.emplace_back();
  AddedNames::Name& name = added.names[added.count++];
  name.stored.assign(stored_entry, prefix_length, end - prefix_length);
  name.on_disk = &on_disk;
}

bool has_non_ascii_name(const std::vector<platform::DirectoryRecord>& records) {
  for (const platform::DirectoryRecord& record : records) {
    for (char c : record.name) {
      if ((c & 0x80) != 0) return true;
    }
  }
  return false;
}

// Reports each entry of |source_dir| whose stored name an earlier sibling
// already took. Both entries stay, each with its own size and time; names
// below them cannot collide unless their directories do.
void report_collisions(const std::string& source_dir, AddedNames& added,
                       std::vector<size_t>& order) {
  order.resize(added.count);
  for (size_t i = 0; i < added.count; ++i) order[i] = i;
  const std::vector<AddedNames::Name>& names = added.names;
  std::sort(order.begin(), order.end(), [&names](size_t a, size_t b) {
    int compared = names[a].stored.compare(names[b].stored);
    return compared != 0 ? compared < 0 : a < b;
  });
  size_t first = 0;
  for (size_t i = 1; i < order.size(); ++i) {
    if (names[order[i]].stored != names[order[first]].stored) {
      first = i;
      continue;
    }
    report(source_dir + *names[order[i]].on_disk +
           ": stored under the same name as " + source_dir +
           *names[order[first]].on_disk);
  }
  added.count = 0;
}

void print_directory_line(const std::string& entry_prefix,
                          WalkContext& context) {
  if (context.output_failed) return;
  platform::Result printed = platform::Current().PrintLine(
      context.escape_output
          ? escape_for_display(entry_prefix, backslash_is_text())
          : entry_prefix);
  if (!printed.ok()) report_output_failure(printed, context);
}

void add_files(ArchiveWriter* writer, const std::string& archive_prefix,
               const std::string& source_dir,
               const std::vector<platform::DirectoryRecord>& records,
               AddedNames& added, WalkContext& context) {
  platform::Platform& os = platform::Current();
  std::string source_path = source_dir;
  std::string entry_name;
  for (const platform::DirectoryRecord& record : records) {
    if (context.archive_write_failed) return;
    if (record.type == platform::FileType::kDirectory) continue;
    source_path.resize(source_dir.size());
    source_path.append(record.name);
    // A FIFO, socket or device is never opened: opening one can block,
    // release a writer waiting on it, or act on hardware.
    if (record.type == platform::FileType::kSpecial) {
      report(source_path + ": " +
             platform::DescribeKind(platform::ErrorKind::kNotRegularFile) +
             "; not catalogued");
      context.skipped += 1;
      continue;
    }
    platform::FileStatus status;
    platform::Result examined = os.ExamineFile(source_path, &status);
    if (!examined.ok()) {
      report(source_path + ": cannot open: " + os.Describe(examined));
      context.skipped += 1;
      continue;
    }
    entry_name.assign(archive_prefix).append(os.ToAnsiName(record.name));
    if (!add_file_entry(writer, &entry_name[0], status)) {
      note_refused(writer, source_path, context);
      continue;
    }
    note_added_name(entry_name, archive_prefix.size(), record.name, added);
  }
}

}  // namespace

void report(const std::string& message) {
  platform::Current().PrintError(
      "zipcatalog: " + escape_for_display(message, backslash_is_text()));
}

void report_writer_failure(const std::string& path,
                           const ArchiveWriter& writer) {
  std::string reason = describe_writer_error(writer.last_error);
  if (!writer.last_system_error.ok()) {
    reason += ": " + platform::Current().Describe(writer.last_system_error);
  }
  report(path + ": " + reason);
}

void report_output_failure(const platform::Result& failure,
                           WalkContext& context) {
  if (context.output_failed) return;
  context.output_failed = true;
  report("standard output: " + platform::Current().Describe(failure));
}

bool walk_tree(ArchiveWriter* writer, std::string entry_prefix,
               std::string archive_prefix, std::string source_dir,
               const std::string& pattern, bool recurse, int depth,
               WalkContext& context) {
  platform::Platform& os = platform::Current();
  if (!source_dir.empty() && !os.IsPathTerminator(source_dir.back())) {
    source_dir += os.PathSeparator();
  }
  // Archive names separate with '/' alone: a directory name ending in ':' or
  // '\' (legal on POSIX) still needs one.
  if (!entry_prefix.empty() && entry_prefix.back() != '/') {
    entry_prefix += '/';
    archive_prefix += '/';
  }

  if (context.work_by_depth.size() <= static_cast<size_t>(depth)) {
    context.work_by_depth.resize(depth + 1);
  }
  DirectoryWork& work = context.work_by_depth[depth];
  platform::FileIdentity identity;
  platform::Result listed =
      os.ListDirectory(source_dir + pattern, &work.records, &identity);
  bool identified =
      listed.ok() || listed.kind == platform::ErrorKind::kNoMatch;

  // A directory already on the descent path (through a link) would lead
  // round in a circle for ever.
  if (identified && std::find(context.descent_path.begin(),
                              context.descent_path.end(),
                              identity) != context.descent_path.end()) {
    report(source_dir + ": directory cycle; not followed");
    context.skipped += 1;
    return true;
  }
  std::vector<platform::FileIdentity>::size_type depth_marker =
      context.descent_path.size();
  if (identified) context.descent_path.push_back(identity);
  struct PopOnReturn {
    WalkContext& context;
    std::vector<platform::FileIdentity>::size_type size;
    ~PopOnReturn() { context.descent_path.resize(size); }
  } pop_on_return{context, depth_marker};

  print_directory_line(entry_prefix, context);

  work.added.tracked = has_non_ascii_name(work.records);
  if (listed.ok()) {
    add_files(writer, archive_prefix, source_dir, work.records, work.added,
              context);
  } else if (listed.kind != platform::ErrorKind::kNoMatch) {
    report(source_dir + ": cannot list directory: " + os.Describe(listed));
    context.skipped += 1;
    if (depth == 0) return false;
  }
  if (!recurse) {
    report_collisions(source_dir, work.added, context.name_order);
    return true;
  }

  // Subdirectories are listed with "*" whatever the pattern; when the
  // pattern is "*" the file listing already holds them all (and a listing
  // that failed holds nothing).
  const std::vector<platform::DirectoryRecord>* subdirectories =
      &work.records;
  if (pattern != "*") {
    os.ListDirectory(source_dir + "*", &work.subdirectories, &identity);
    subdirectories = &work.subdirectories;
    work.added.tracked |= has_non_ascii_name(work.subdirectories);
  }

  std::string entry_name;
  for (const platform::DirectoryRecord& record : *subdirectories) {
    if (context.archive_write_failed) break;
    if (record.type != platform::FileType::kDirectory) continue;
    const std::string& name = record.name;
    // Drops "." and "..", and hidden directories with all they hold.
    if (name[0] == '.') continue;
    std::string archive_name = os.ToAnsiName(name);
    entry_name.assign(archive_prefix).append(archive_name).append(1, '/');
    if (add_directory_entry(writer, &entry_name[0])) {
      note_added_name(entry_name, archive_prefix.size(), name, work.added);
    } else {
      note_refused(writer, source_dir + name, context);
      if (context.archive_write_failed) break;
    }
    walk_tree(writer, entry_prefix + name, archive_prefix + archive_name,
              source_dir + name, pattern, true, depth + 1, context);
  }
  report_collisions(source_dir, work.added, context.name_order);
  return true;
}
