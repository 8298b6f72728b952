#include "app/tree_walk.h"

#include <algorithm>

#include "platform/text.h"

namespace {

using platform::DirectoryRecord;
using platform::FileType;

// Accounts for an entry the writer refused.
void note_refused(ArchiveWriter* writer, const std::string& source_path,
                  WalkContext& context) {
  switch (writer->last_error) {
    case WriterError::kTooManyEntries:
      context.skipped += 1;
      context.over_entry_limit += 1;
      return;
    case WriterError::kWriteFailed:
      // The archive's fault, not the source's: reported once, by the caller.
      context.archive_write_failed = true;
      return;
    case WriterError::kSourceIsArchive:
      if (!context.archive_excluded) {
        context.console.ReportWriterFailure(source_path, *writer);
        context.archive_excluded = true;
      }
      return;
    default:
      context.skipped += 1;
      context.console.ReportWriterFailure(source_path, *writer);
  }
}

// Remembers the entry just added as |stored_entry| (its last
// |stored_entry.size() - prefix_length| bytes name it in its directory),
// from the listing's record |record|.
void note_added_name(const std::string& stored_entry, size_t prefix_length,
                     size_t record, AddedNames& added) {
  if (!added.tracked) return;
  size_t end = stored_entry.size();
  if (end > prefix_length && stored_entry[end - 1] == '/') --end;
  if (added.count == added.names.size()) added.names.emplace_back();
  AddedNames::Name& name = added.names[added.count++];
  name.stored.assign(stored_entry, prefix_length, end - prefix_length);
  name.record = record;
}

bool has_non_ascii_name(const std::vector<DirectoryRecord>& records,
                        size_t from) {
  for (size_t i = from; i < records.size(); ++i) {
    if (!platform::IsAscii(records[i].name)) return true;
  }
  return false;
}

// Reports each entry of |frame|'s directory whose stored name an earlier
// sibling already took. Both entries stay, each with its own size and time;
// names below them cannot collide unless their directories do.
void report_collisions(DirectoryFrame& frame, WalkContext& context) {
  AddedNames& added = frame.added;
  std::vector<size_t>& order = context.name_order;
  order.resize(added.count);
  for (size_t i = 0; i < added.count; ++i) order[i] = i;
  const std::vector<AddedNames::Name>& names = added.names;
  std::sort(order.begin(), order.end(), [&names](size_t a, size_t b) {
    int compared = names[a].stored.compare(names[b].stored);
    return compared != 0 ? compared < 0 : a < b;
  });
  const std::string source_dir(context.source_path, 0, frame.source_length);
  size_t first = 0;
  for (size_t i = 1; i < order.size(); ++i) {
    if (names[order[i]].stored != names[order[first]].stored) {
      first = i;
      continue;
    }
    context.console.Report(
        source_dir + frame.records[names[order[i]].record].name +
        ": stored under the same name as " + source_dir +
        frame.records[names[order[first]].record].name);
  }
  added.count = 0;
}

void add_files(ArchiveWriter* writer, DirectoryFrame& frame,
               WalkContext& context) {
  platform::Platform& os = platform::Current();
  std::string& source_path = context.source_path;
  std::string entry_name;
  for (size_t i = 0; i < frame.files_end; ++i) {
    if (context.archive_write_failed) return;
    const DirectoryRecord& record = frame.records[i];
    if (record.type == FileType::kDirectory) continue;
    source_path.resize(frame.source_length);
    source_path.append(record.name);
    // A FIFO, socket or device is never opened: opening one can block,
    // release a writer waiting on it, or act on hardware.
    if (record.type == FileType::kSpecial) {
      context.console.Report(
          source_path + ": " +
          platform::DescribeKind(platform::ErrorKind::kNotRegularFile) +
          "; not catalogued");
      context.skipped += 1;
      continue;
    }
    platform::FileStatus status;
    platform::Result examined = os.ExamineFile(frame.token, record.name, &status);
    if (!examined.ok()) {
      context.console.Report(source_path + ": cannot open: " +
                             os.Describe(examined));
      context.skipped += 1;
      continue;
    }
    entry_name.assign(context.archive_path, 0, frame.archive_length)
        .append(os.ToAnsiName(record.name));
    if (!add_file_entry(writer, &entry_name[0], status)) {
      note_refused(writer, source_path, context);
      continue;
    }
    note_added_name(entry_name, frame.archive_length, i, frame.added);
  }
  source_path.resize(frame.source_length);
}

// Opens the directory whose paths the context now holds, |name| below
// |parent|, prints its line, lists it and adds its files; a directory that
// opens gets a frame on the descent. Returns false when it cannot be
// listed.
bool enter_directory(ArchiveWriter* writer, platform::DirectoryToken parent,
                     const std::string& name, const std::string& pattern,
                     WalkContext& context) {
  platform::Platform& os = platform::Current();
  Console& console = context.console;
  platform::DirectoryToken token;
  platform::FileIdentity identity;
  platform::Result opened = os.OpenDirectory(parent, name, &token, &identity);
  if (opened.ok()) {
    // A directory already on the descent (through a link) would lead round
    // in a circle for ever.
    for (size_t i = 0; i < context.depth; ++i) {
      if (context.frames[i].identity == identity) {
        console.Report(context.source_path + ": directory cycle; not followed");
        context.skipped += 1;
        os.CloseDirectory(token);
        return true;
      }
    }
  }
  console.PrintDirectoryLine(context.entry_path);
  if (!opened.ok()) {
    console.Report(context.source_path + ": cannot list directory: " +
                   os.Describe(opened));
    context.skipped += 1;
    return false;
  }

  if (context.frames.size() == context.depth) context.frames.emplace_back();
  DirectoryFrame& frame = context.frames[context.depth++];
  frame.token = token;
  frame.identity = identity;
  frame.source_length = context.source_path.size();
  frame.entry_length = context.entry_path.size();
  frame.archive_length = context.archive_path.size();
  frame.next_record = 0;

  platform::Result listed = os.ListDirectory(token, pattern, &frame.records);
  frame.files_end = frame.records.size();
  frame.added.tracked = has_non_ascii_name(frame.records, 0);
  bool list_failed =
      !listed.ok() && listed.kind != platform::ErrorKind::kNoMatch;
  if (list_failed) {
    console.Report(context.source_path + ": cannot list directory: " +
                   os.Describe(listed));
    context.skipped += 1;
  } else {
    add_files(writer, frame, context);
  }
  // Subdirectories are listed with "*" whatever the pattern; when the
  // pattern is "*" the file listing already holds them all.
  if (pattern != "*") {
    std::vector<DirectoryRecord> all;
    os.ListDirectory(token, "*", &all);
    frame.next_record = frame.files_end;
    for (DirectoryRecord& record : all) {
      if (record.type == FileType::kDirectory) {
        frame.records.push_back(std::move(record));
      }
    }
    frame.added.tracked |= has_non_ascii_name(frame.records, frame.files_end);
  }
  return !list_failed;
}

// The next subdirectory of |frame| to walk, or null when none is left.
const DirectoryRecord* next_subdirectory(DirectoryFrame& frame) {
  while (frame.next_record < frame.records.size()) {
    const DirectoryRecord& record = frame.records[frame.next_record++];
    // Drops "." and "..", and hidden directories with all they hold.
    if (record.type == FileType::kDirectory && record.name[0] != '.') {
      return &record;
    }
  }
  return nullptr;
}

void leave_directory(WalkContext& context) {
  DirectoryFrame& frame = context.frames[context.depth - 1];
  report_collisions(frame, context);
  platform::Current().CloseDirectory(frame.token);
  context.depth -= 1;
}

}  // namespace

void report_entry_limit(const WalkContext& context) {
  if (context.over_entry_limit == 0) return;
  context.console.Report("the archive holds at most 65535 entries; " +
                         std::to_string(context.over_entry_limit) +
                         " more were left out");
}

bool walk_tree(ArchiveWriter* writer, const std::string& source_dir,
               const std::string& pattern, WalkContext& context) {
  platform::Platform& os = platform::Current();
  context.depth = 0;
  context.source_path = source_dir;
  if (!source_dir.empty() && !os.IsPathTerminator(source_dir.back())) {
    context.source_path += os.PathSeparator();
  }
  context.entry_path.clear();
  context.archive_path.clear();
  if (!enter_directory(writer, platform::kTypedPath, context.source_path,
                       pattern, context)) {
    if (context.depth > 0) leave_directory(context);
    return false;
  }

  std::string entry_name;
  while (context.depth > 0) {
    DirectoryFrame& frame = context.frames[context.depth - 1];
    const DirectoryRecord* record =
        context.archive_write_failed ? nullptr : next_subdirectory(frame);
    if (!record) {
      leave_directory(context);
      continue;
    }
    const std::string name = record->name;
    const size_t record_index = frame.next_record - 1;
    const size_t source_length = frame.source_length;
    const size_t entry_length = frame.entry_length;
    const size_t archive_length = frame.archive_length;
    const platform::DirectoryToken parent = frame.token;

    context.source_path.resize(source_length);
    context.source_path.append(name);
    context.entry_path.resize(entry_length);
    context.entry_path.append(name).append(1, '/');
    context.archive_path.resize(archive_length);
    context.archive_path.append(os.ToAnsiName(name)).append(1, '/');

    entry_name.assign(context.archive_path);
    if (add_directory_entry(writer, &entry_name[0])) {
      note_added_name(entry_name, archive_length, record_index, frame.added);
    } else {
      note_refused(writer, context.source_path, context);
      if (context.archive_write_failed) continue;
    }
    context.source_path += os.PathSeparator();
    enter_directory(writer, parent, name, pattern, context);
  }
  return true;
}
