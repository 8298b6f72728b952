#include "app/tree_walk.h"

#include <algorithm>

namespace {

// Accounts for an entry the writer refused.
void note_refused(ArchiveWriter* writer, const std::string& source_path,
                  WalkContext& context) {
  context.skipped += 1;
  if (writer->last_error == WriterError::kTooManyEntries) {
    context.over_entry_limit += 1;
    return;
  }
  if (writer->last_error == WriterError::kWriteFailed) {
    context.archive_write_failed = true;
  }
  report_writer_failure(source_path, *writer);
}

bool is_archive_itself(const std::string& path, WalkContext& context) {
  platform::FileIdentity identity;
  return platform::Current().Identify(path, &identity).ok() &&
         identity == context.archive;
}

void add_files(ArchiveWriter* writer, const std::string& entry_prefix,
               const std::string& source_dir,
               const std::vector<platform::DirectoryRecord>& records,
               bool may_hold_archive, WalkContext& context) {
  platform::Platform& os = platform::Current();
  for (const platform::DirectoryRecord& record : records) {
    if (record.is_directory) continue;
    std::string source_path = source_dir + record.name;
    // The archive's own entry would record a half-written size.
    if (may_hold_archive && is_archive_itself(source_path, context)) {
      if (!context.archive_excluded) {
        report(source_path + ": is the archive being written; not catalogued");
        context.archive_excluded = true;
      }
      continue;
    }
    std::string entry_name = os.ToAnsiName(entry_prefix + record.name);
    if (!add_file_entry(writer, &entry_name[0], source_path.c_str())) {
      note_refused(writer, source_path, context);
    }
  }
}

}  // namespace

void report(const std::string& message) {
  platform::Current().PrintError("zipcatalog: " + message);
}

void report_writer_failure(const std::string& path,
                           const ArchiveWriter& writer) {
  std::string reason = describe_writer_error(writer.last_error);
  if (!writer.last_system_error.ok()) {
    reason += ": " + platform::Current().Describe(writer.last_system_error);
  }
  report(path + ": " + reason);
}

void report_entry_limit(const WalkContext& context) {
  if (context.over_entry_limit == 0) return;
  report("the archive holds at most 65535 entries; " +
         std::to_string(context.over_entry_limit) + " more were left out");
}

bool walk_tree(ArchiveWriter* writer, std::string entry_prefix,
               std::string source_dir, const std::string& pattern,
               bool recurse, int depth, WalkContext& context) {
  platform::Platform& os = platform::Current();
  if (!source_dir.empty() && !os.IsPathTerminator(source_dir.back())) {
    source_dir += os.PathSeparator();
  }
  // Archive names separate with '/' alone: a directory name ending in ':' or
  // '\' (legal on POSIX) still needs one.
  if (!entry_prefix.empty() && entry_prefix.back() != '/') {
    entry_prefix += '/';
  }

  // A directory already on the descent path (through a link) would lead
  // round in a circle for ever.
  platform::FileIdentity identity;
  bool identified = os.Identify(source_dir, &identity).ok();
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

  os.PrintLine(entry_prefix);

  std::vector<platform::DirectoryRecord> records;
  platform::Result listed = os.ListDirectory(source_dir + pattern, &records);
  if (listed.ok()) {
    bool may_hold_archive = context.archive_known && identified &&
                            identity == context.archive_directory;
    add_files(writer, entry_prefix, source_dir, records, may_hold_archive,
              context);
  } else if (listed.kind != platform::ErrorKind::kNoMatch) {
    report(source_dir + ": cannot list directory: " + os.Describe(listed));
    context.skipped += 1;
    if (depth == 0) return false;
  }
  if (!recurse) return true;

  // Subdirectories are listed with "*" whatever the pattern; when the
  // pattern is "*" the file listing already holds them all.
  bool subdirectories_listed =
      pattern == "*" ? listed.ok()
                     : os.ListDirectory(source_dir + "*", &records).ok();
  if (!subdirectories_listed) records.clear();
  std::vector<std::string> subdirectories;
  for (platform::DirectoryRecord& record : records) {
    if (record.is_directory) subdirectories.push_back(std::move(record.name));
  }
  records = std::vector<platform::DirectoryRecord>();

  for (const std::string& name : subdirectories) {
    // Drops "." and "..", and hidden directories with all they hold.
    if (name[0] == '.') continue;
    std::string entry_name = os.ToAnsiName(entry_prefix + name + "/");
    if (!add_directory_entry(writer, &entry_name[0])) {
      note_refused(writer, source_dir + name, context);
    }
    walk_tree(writer, entry_prefix + name, source_dir + name, pattern, true,
              depth + 1, context);
  }
  return true;
}
