#include "app/tree_walk.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace {

using platform::DirectoryRecord;
using platform::FileType;

// Says once that the archive itself, met at |source_path|, is left out.
void note_archive_met(const std::string& source_path, WalkContext& context) {
  if (context.archive_excluded) return;
  context.console.Report(
      source_path + ": " +
      describe_writer_error(WriterError::kSourceIsArchive));
  context.archive_excluded = true;
}

// Accounts for an entry the writer refused.
void note_refused(ArchiveWriter* writer, const std::string& source_path,
                  WalkContext& context) {
  switch (writer->last_error) {
    case WriterError::kWriteFailed:
      // The archive's fault, not the source's: reported once, by the caller.
      context.archive_write_failed = true;
      return;
    case WriterError::kOutOfMemory:
      // The central directory cannot grow: reported once, by the caller.
      context.out_of_memory = true;
      return;
    case WriterError::kSourceIsArchive:
      note_archive_met(source_path, context);
      return;
    case WriterError::kSourceIsScratch:
      // Not the user's file: nothing to say.
      return;
    default:
      context.skipped += 1;
      context.console.ReportWriterFailure(source_path, *writer);
  }
}

// Remembers the entry just added as |stored_entry| in |encoding| (its last
// |stored_entry.size() - prefix_length| bytes name it in its directory),
// from the listing's record |record|.
void note_added_name(const std::string& stored_entry, size_t prefix_length,
                     NameEncoding encoding, size_t record,
                     AddedNames& added) {
  if (!added.tracked) return;
  size_t end = stored_entry.size();
  if (end > prefix_length && stored_entry[end - 1] == '/') --end;
  if (added.count == added.names.size()) added.names.emplace_back();
  AddedNames::Name& name = added.names[added.count++];
  const std::string_view stored(stored_entry.data() + prefix_length,
                                end - prefix_length);
  name.shown.clear();
  append_shown_entry_name(stored, encoding, &name.shown);
  name.record = record;
}

// The name under which the entry |native_name| of |frame|'s directory is
// stored, into |*entry_name| (ending in '/' for a directory), and how: in
// UTF-8 where a name on its path needs it and each has a UTF-8 form. The
// context's archive paths and what holds for them then end with it.
NameEncoding stored_name(const DirectoryFrame& frame,
                         const std::string& native_name, bool directory,
                         WalkContext& context, std::string* entry_name) {
  platform::ArchiveName& name = context.converted_name;
  context.os.ToArchiveName(native_name, &name);
  context.archive_path.resize(frame.archive_length);
  context.archive_path.append(name.ansi);
  context.archive_utf8_path.resize(frame.archive_utf8_length);
  append_utf8_entry_name(name.utf8, &context.archive_utf8_path);
  if (directory) {
    context.archive_path.append(1, '/');
    context.archive_utf8_path.append(1, '/');
  }
  context.archive_path_wants_utf8 =
      frame.path_wants_utf8 || name.ansi_lossy ||
      cp866_cannot_hold(name.ansi.data(), name.ansi.size());
  context.archive_path_has_utf8 = frame.path_has_utf8 && name.has_utf8;
  if (context.archive_path_wants_utf8 && context.archive_path_has_utf8) {
    entry_name->assign(context.archive_utf8_path);
    return NameEncoding::kUtf8;
  }
  entry_name->assign(context.archive_path);
  return NameEncoding::kWindows1251;
}

// Where |frame|'s directory's part of an entry name stored as |encoding|
// ends.
size_t stored_prefix_length(const DirectoryFrame& frame,
                            NameEncoding encoding) {
  return encoding == NameEncoding::kUtf8 ? frame.archive_utf8_length
                                         : frame.archive_length;
}

// Whether a name of |records| is stored otherwise than it is on disk: one
// past ASCII, or one holding a byte that no stored name holds.
bool has_changed_name(const std::vector<DirectoryRecord>& records) {
  for (const DirectoryRecord& record : records) {
    if (!platform::IsAscii(record.name) ||
        cp866_cannot_hold(record.name.data(), record.name.size())) {
      return true;
    }
  }
  return false;
}

// Reports each entry of |frame|'s directory whose name, as readers show it
// once stored, an earlier sibling already took: CP866 look-alikes, the
// characters that stand for ':', '\\' and control characters, and names
// that lost a character can meet the same name stored otherwise. Both
// entries stay, each with its own size and time; names below them cannot
// collide unless their directories do.
void report_collisions(DirectoryFrame& frame, WalkContext& context) {
  AddedNames& added = frame.added;
  std::vector<size_t>& order = context.name_order;
  order.resize(added.count);
  for (size_t i = 0; i < added.count; ++i) order[i] = i;
  const std::vector<AddedNames::Name>& names = added.names;
  std::sort(order.begin(), order.end(), [&names](size_t a, size_t b) {
    int compared = names[a].shown.compare(names[b].shown);
    return compared != 0 ? compared < 0 : a < b;
  });
  const std::string source_dir(context.source_path, 0, frame.source_length);
  const std::vector<DirectoryRecord>& records = frame.scan->records;
  size_t first = 0;
  for (size_t i = 1; i < order.size(); ++i) {
    if (names[order[i]].shown != names[order[first]].shown) {
      first = i;
      continue;
    }
    context.console.Report(
        source_dir + records[names[order[i]].record].name +
        ": stored under the same name as " + source_dir +
        records[names[order[first]].record].name);
  }
  added.count = 0;
}

// Adds an entry through |add|. Where the archive has no memory for it,
// what the look-ahead holds goes back and the entry is added again, so
// that the walk keeps at least what the writer alone would.
template <typename Add>
bool add_entry(ArchiveWriter* writer, WalkContext& context, Add add) {
  return add() || (writer->last_error == WriterError::kOutOfMemory &&
                   context.look_ahead->GiveBackMemory() && add());
}

// Whether the walk must end now: the archive cannot take more, or the
// user asked to stop. Checked before each entry.
bool walk_stopped(WalkContext& context) {
  if (!context.interrupted && context.os.Interrupted()) {
    context.interrupted = true;
  }
  return context.archive_write_failed || context.out_of_memory ||
         context.interrupted;
}

void report_not_catalogued(const std::string& path, WalkContext& context) {
  context.console.Report(
      path + ": " +
      platform::DescribeKind(platform::ErrorKind::kNotRegularFile) +
      "; not catalogued");
  context.skipped += 1;
}

// Whether the file examining found as |examination|, not a regular file,
// is the archive: a FIFO or a device the run writes to. A special file
// the listing told is examined only then, by the look-ahead.
bool is_special_archive(const ArchiveWriter* writer,
                        const platform::Examination& examination) {
  platform::FileIdentity archive;
  if (!archive_is_special(writer) || !archive_identity(writer, &archive)) {
    return false;
  }
  return examination.result.kind == platform::ErrorKind::kNotRegularFile &&
         examination.status.identity == archive;
}

void add_files(ArchiveWriter* writer, DirectoryFrame& frame,
               WalkContext& context) {
  platform::Platform& os = context.os;
  std::string entry_name;
  const DirectoryScan& scan = *frame.scan;
  // The file's path on disk, built only for a message.
  auto path_of = [&context, &frame](const DirectoryRecord& record) {
    context.source_path.resize(frame.source_length);
    return context.source_path.append(record.name);
  };
  // Examinations come in runs, the first while later ones are made.
  size_t examined = 0;
  for (size_t i = 0; i < scan.records.size(); ++i) {
    if (i == examined) {
      examined = context.look_ahead->Examined(frame.scan, i);
      if (examined == i) {
        if (context.look_ahead->ExaminationOutOfMemory(frame.scan)) {
          context.out_of_memory = true;
        } else {
          context.interrupted = true;
        }
        break;
      }
    }
    const DirectoryRecord& record = scan.records[i];
    if (record.type == FileType::kDirectory) continue;
    if (walk_stopped(context)) break;
    // A FIFO, socket or device, whether the listing or the examination
    // tells, is left out.
    const platform::Examination& examination = scan.examination(i);
    if (record.type == FileType::kSpecial ||
        examination.result.kind == platform::ErrorKind::kNotRegularFile) {
      if (is_special_archive(writer, examination)) {
        note_archive_met(path_of(record), context);
      } else {
        report_not_catalogued(path_of(record), context);
      }
      continue;
    }
    const platform::FileStatus& status = examination.status;
    const platform::Result& examined = examination.result;
    if (!examined.ok()) {
      context.console.Report(path_of(record) + ": cannot examine: " +
                             os.Describe(examined));
      context.skipped += 1;
      continue;
    }
    NameEncoding encoding =
        stored_name(frame, record.name, false, context, &entry_name);
    if (!add_entry(writer, context, [&] {
          return add_file_entry(writer, &entry_name[0], status, encoding);
        })) {
      note_refused(writer, path_of(record), context);
      continue;
    }
    note_added_name(entry_name, stored_prefix_length(frame, encoding),
                    encoding, i, frame.added);
  }
  context.source_path.resize(frame.source_length);
}

// The path a directory was walked under, from its walked name's index.
std::string walked_path(size_t index, const WalkContext& context) {
  std::vector<size_t> chain;
  for (size_t at = index; at != WalkContext::kNoParent;
       at = context.walked_names[at].parent) {
    chain.push_back(at);
  }
  std::string path;
  platform::Platform& os = context.os;
  const char separator = os.PathSeparator();
  for (size_t i = chain.size(); i-- > 0;) {
    const std::string& name = context.walked_names[chain[i]].name;
    path.append(name);
    if (i > 0 && !(name.size() > 0 &&
                   os.IsPathTerminator(name.back()))) {
      path += separator;
    }
  }
  return path;
}

// Whether the directory walked under |index| is the one whose real path
// lies |below_top| below the top's: its names, from the top down, spell
// that path. A directory walked through a link never does, as a real path
// holds no link.
bool walked_at(size_t index, const std::string& below_top,
               const WalkContext& context) {
  platform::Platform& os = context.os;
  size_t end = below_top.size();
  for (size_t at = index;; at = context.walked_names[at].parent) {
    const WalkContext::WalkedName& walked = context.walked_names[at];
    if (walked.parent == WalkContext::kNoParent) return end == 0;
    const std::string& name = walked.name;
    if (end < name.size() ||
        below_top.compare(end - name.size(), name.size(), name) != 0) {
      return false;
    }
    end -= name.size();
    if (end > 0) {
      if (!os.IsPathTerminator(below_top[end - 1])) return false;
      end -= 1;
    } else if (context.walked_names[walked.parent].parent !=
               WalkContext::kNoParent) {
      return false;
    }
  }
}

void report_catalogued_as(const WalkContext::PendingLink& link,
                          WalkContext& context) {
  context.console.Report(link.path + ": link to a directory catalogued as " +
                         link.catalogued_as);
}

// Says of each pending link to the directory just listed under |index|
// that it is catalogued there.
void report_links_reaching(size_t index, WalkContext& context) {
  std::vector<WalkContext::PendingLink>& pending = context.pending_links;
  auto reaching = std::stable_partition(
      pending.begin(), pending.end(),
      [index, &context](const WalkContext::PendingLink& link) {
        return !walked_at(index, link.below_top, context);
      });
  for (auto link = reaching; link != pending.end(); ++link) {
    report_catalogued_as(*link, context);
  }
  pending.erase(reaching, pending.end());
}

// Takes the scan of the directory whose paths the context now holds,
// prints its line and adds its files; a directory that opened gets a frame
// on the descent, unless it was walked before. Messages name the directory
// as |message_path|, and one being listed below the top with its
// separator. Returns false when it cannot be listed.
bool enter_directory(ArchiveWriter* writer, DirectoryScan* scan,
                     const std::string& message_path, WalkContext& context) {
  platform::Platform& os = context.os;
  Console& console = context.console;
  LookAhead& look_ahead = *context.look_ahead;
  if (!look_ahead.Await(scan)) {
    context.interrupted = true;
    look_ahead.Release(scan);
    return true;
  }
  if (scan->out_of_memory) {
    context.out_of_memory = true;
    look_ahead.Release(scan);
    return true;
  }
  const std::string& listing_path =
      scan->parent ? context.source_path : message_path;
  if (!scan->parent) context.top_real_path = scan->real_path;
  if (scan->opened.ok()) {
    // Another path to a directory already walked (a link, a bind mount)
    // keeps its entry; walking it again would repeat it, or never end.
    auto walked =
        context.walked.emplace(scan->identity, context.walked_names.size());
    if (!walked.second) {
      console.Report(message_path + ": the same directory as " +
                     walked_path(walked.first->second, context) +
                     "; not walked again");
      look_ahead.Release(scan);
      return true;
    }
    context.walked_names.push_back(
        {context.depth == 0 ? WalkContext::kNoParent
                            : context.frames[context.depth - 1].walked_index,
         context.depth == 0
             ? message_path
             : scan->parent->records[scan->record].name});
  }
  console.PrintDirectoryLine(context.entry_path);
  if (!scan->opened.ok()) {
    console.Report(listing_path + ": cannot list directory: " +
                   os.Describe(scan->opened));
    context.skipped += 1;
    look_ahead.Release(scan);
    return false;
  }

  if (context.frames.size() == context.depth) context.frames.emplace_back();
  DirectoryFrame& frame = context.frames[context.depth++];
  frame.scan = scan;
  frame.walked_index = context.walked_names.size() - 1;
  frame.source_length = context.source_path.size();
  frame.entry_length = context.entry_path.size();
  frame.archive_length = context.archive_path.size();
  frame.archive_utf8_length = context.archive_utf8_path.size();
  frame.path_wants_utf8 = context.archive_path_wants_utf8;
  frame.path_has_utf8 = context.archive_path_has_utf8;
  frame.next_record = 0;
  frame.added.tracked = has_changed_name(scan->records);

  const platform::Result& listed = scan->listed;
  bool list_failed =
      !listed.ok() && listed.kind != platform::ErrorKind::kNoMatch;
  if (list_failed) {
    console.Report(listing_path + ": cannot list directory: " +
                   os.Describe(listed));
    context.skipped += 1;
  } else {
    context.walked_names[frame.walked_index].listed = true;
    report_links_reaching(frame.walked_index, context);
    add_files(writer, frame, context);
  }
  return !list_failed;
}

// The next subdirectory of |frame| to walk, or null when none is left.
const DirectoryRecord* next_subdirectory(DirectoryFrame& frame) {
  const std::vector<DirectoryRecord>& records = frame.scan->records;
  while (frame.next_record < records.size()) {
    const DirectoryRecord& record = records[frame.next_record++];
    if (is_walked_subdirectory(record)) return &record;
  }
  return nullptr;
}

void leave_directory(WalkContext& context) {
  DirectoryFrame& frame = context.frames[context.depth - 1];
  report_collisions(frame, context);
  context.look_ahead->Release(frame.scan);
  context.depth -= 1;
}

// Whether the walk would reach |real_path| without following a link: it
// lies below the top directory's real path, with no hidden directory on the
// way. If so, |link|'s target is that path: |catalogued_as| names it as the
// walk does, and |below_top| holds what follows the top's real path.
bool reached_anyway(const std::string& real_path, const WalkContext& context,
                    WalkContext::PendingLink* link) {
  const std::string& top = context.top_real_path;
  platform::Platform& os = context.os;
  const char separator = os.PathSeparator();
  if (top.empty() || real_path.compare(0, top.size(), top) != 0) return false;
  size_t below = top.size();
  if (real_path.size() > below) {
    // "/top" does not hold "/topping"; "/" holds everything.
    if (!os.IsPathTerminator(top.back())) {
      if (real_path[below] != separator) return false;
      below += 1;
    }
  }
  for (size_t at = below; at < real_path.size();) {
    if (real_path[at] == '.') return false;
    size_t next = real_path.find(separator, at);
    at = next == std::string::npos ? real_path.size() : next + 1;
  }
  link->below_top.assign(real_path, std::min(below, real_path.size()),
                         std::string::npos);
  if (link->below_top.empty()) {
    link->catalogued_as = context.top_path;
  } else {
    link->catalogued_as
        .assign(context.source_path, 0, context.frames[0].source_length)
        .append(link->below_top);
  }
  return true;
}

// The real path the scan of |scan| found for its record |record|, a link.
const ResolvedLink* resolved_link(const DirectoryScan& scan, size_t record) {
  auto found = std::lower_bound(
      scan.links.begin(), scan.links.end(), record,
      [](const ResolvedLink& link, size_t wanted) {
        return link.record < wanted;
      });
  return found != scan.links.end() && found->record == record ? &*found
                                                              : nullptr;
}

// Walks the subdirectory |record| of the innermost frame: its entry, then
// everything below it, unless it is a link to a directory the walk reaches
// anyway.
void walk_subdirectory(ArchiveWriter* writer, const DirectoryRecord& record,
                       WalkContext& context, std::string& entry_name) {
  platform::Platform& os = context.os;
  DirectoryFrame& frame = context.frames[context.depth - 1];
  const std::string name = record.name;
  const bool link = record.link;
  const size_t record_index = frame.next_record - 1;
  DirectoryScan* parent = frame.scan;

  context.source_path.resize(frame.source_length);
  context.source_path.append(name);
  context.entry_path.resize(frame.entry_length);
  context.entry_path.append(name).append(1, '/');

  NameEncoding encoding = stored_name(frame, name, true, context, &entry_name);
  if (add_entry(writer, context, [&] {
        return add_directory_entry(writer, &entry_name[0], encoding);
      })) {
    note_added_name(entry_name, stored_prefix_length(frame, encoding),
                    encoding, record_index, frame.added);
  } else if (writer->last_error == WriterError::kNameTooLong ||
             writer->last_error == WriterError::kInvalidName) {
    // Every name below holds this one, so none could be stored either.
    context.console.Report(context.source_path + ": " +
                           describe_writer_error(writer->last_error) +
                           "; nothing below it is catalogued");
    context.skipped += 1;
    context.look_ahead->Skip(parent, record_index);
    return;
  } else {
    note_refused(writer, context.source_path, context);
    if (walk_stopped(context)) return;
  }

  // A link to a directory that the walk reaches anyway is not walked:
  // it is said to be catalogued there once the walk has listed it there,
  // now if it already has.
  WalkContext::PendingLink target;
  if (link) {
    const ResolvedLink* resolved = resolved_link(*parent, record_index);
    if (resolved && resolved->resolved.ok() &&
        reached_anyway(resolved->real_path, context, &target)) {
      target.path = context.source_path;
      const auto& walked = context.walked_names;
      for (size_t index = 0; index < walked.size(); ++index) {
        if (walked[index].listed &&
            walked_at(index, target.below_top, context)) {
          report_catalogued_as(target, context);
          return;
        }
      }
      context.pending_links.push_back(std::move(target));
      return;
    }
  }
  const std::string message_path = context.source_path;
  context.source_path += os.PathSeparator();
  enter_directory(writer,
                  context.look_ahead->Subdirectory(parent, record_index),
                  message_path, context);
}

}  // namespace

bool walk_tree(ArchiveWriter* writer, const std::string& source_dir,
               WalkContext& context) {
  platform::Platform& os = context.os;
  context.depth = 0;
  context.top_path = source_dir.empty() ? "." : source_dir;
  context.source_path = source_dir;
  if (!source_dir.empty() && !os.IsPathTerminator(source_dir.back())) {
    context.source_path += os.PathSeparator();
  }
  context.entry_path.clear();
  context.archive_path.clear();
  context.archive_utf8_path.clear();
  context.archive_path_wants_utf8 = false;
  context.archive_path_has_utf8 = true;
  bool listed = true;
  std::string entry_name;
  std::unique_ptr<LookAhead> look_ahead;
  try {
    look_ahead.reset(
        new LookAhead(os, context.source_path, context.workers,
                      archive_is_special(writer), context.interruption_poll));
    context.look_ahead = look_ahead.get();
    listed = enter_directory(writer, look_ahead->Top(), context.top_path,
                             context);
    while (context.depth > 0) {
      DirectoryFrame& frame = context.frames[context.depth - 1];
      // Stopped only where something is left to catalogue: an interruption
      // as the walk leaves its last directories finds the catalogue whole.
      const DirectoryRecord* record = next_subdirectory(frame);
      if (record && walk_stopped(context)) record = nullptr;
      if (record) {
        walk_subdirectory(writer, *record, context, entry_name);
      } else {
        leave_directory(context);
      }
    }
  } catch (const std::bad_alloc&) {
    // What the walk holds is given back, so that the archive can still be
    // finished and the run can say why it stopped.
    context.out_of_memory = true;
    while (context.depth > 0) {
      look_ahead->Release(context.frames[--context.depth].scan);
    }
    std::vector<DirectoryFrame>().swap(context.frames);
    decltype(context.walked)().swap(context.walked);
    std::vector<WalkContext::WalkedName>().swap(context.walked_names);
  }
  // A link whose target the walk never listed at its real place (a
  // directory on the way could not be listed, or its name stored) loses
  // what is below it. Said only of a walk that went to its end.
  if (!context.archive_write_failed && !context.out_of_memory &&
      !context.interrupted) {
    for (const WalkContext::PendingLink& link : context.pending_links) {
      context.console.Report(link.path + ": link to " + link.catalogued_as +
                             ", which is not listed; nothing below it is "
                             "catalogued");
      context.skipped += 1;
    }
  }
  std::vector<WalkContext::PendingLink>().swap(context.pending_links);
  // The workers stop before the walk returns: nothing of the walk is used
  // after it.
  look_ahead.reset();
  context.look_ahead = nullptr;
  return listed;
}
