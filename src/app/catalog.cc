#include "app/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "app/console.h"
#include "app/exit_status.h"
#include "app/tree_walk.h"
#include "archive/archive_writer.h"
#include "platform/platform.h"

namespace {

constexpr char kUsage[] = "usage: zipcatalog [-j N] SOURCE_DIR ARCHIVE";
// Said without taking memory, after the archive's path.
constexpr std::string_view kOutOfMemory = ": out of memory";
constexpr size_t kOutOfMemoryRoom = 4096;
constexpr size_t kRoomToStart = 1 << 20;
// Viewers show the end record's comment with the listing.
constexpr char kInterruptedComment[] =
    "zipcatalog: interrupted; this catalogue is partial";
constexpr const char* kDescription[] = {
    "",
    "Writes ARCHIVE, a ZIP file whose central directory lists every file",
    "(name, modification time, size) and every directory under SOURCE_DIR.",
    "",
    "  -j N, --jobs=N  at most N workers (0 to 1024) scan ahead of the",
    "                  writer, fewer where the limits leave less room;",
    "                  0: one makes the writer's calls alone. Options go",
    "                  before SOURCE_DIR, with three or more arguments.",
    "",
};
// The help's lines are no wider than its description's.
constexpr size_t kHelpWidth = 70;
// From this size on (the central directory's blocks), an allocation is made
// only under the limits on memory as they are now.
constexpr size_t kLargeAllocation = 64 << 10;

void* allocate_within_limits(void*, size_t count, size_t size) {
  if (count * size >= kLargeAllocation) {
    platform::Current().FollowMemoryLimits();
  }
  return std::malloc(count * size);
}

void release(void*, void* block) { std::free(block); }

// The usage, the options, and what the run does and where it is told in
// full: the system's own help option and documentation.
void print_help(Console& console) {
  platform::Platform& os = platform::Current();
  console.PrintLine(kUsage);
  std::string options = "       zipcatalog --help | -h | ";
  if (!os.SystemHelpOption().empty()) options += os.SystemHelpOption() + " | ";
  console.PrintLine(options + "--version");
  for (const char* line : kDescription) console.PrintLine(line);
  // Broken before each word that would pass the width.
  const std::string details = "No file data is ever read. See " +
                              os.Documentation() + " for the details.";
  size_t start = 0;
  while (details.size() - start > kHelpWidth) {
    size_t space = details.rfind(' ', start + kHelpWidth);
    if (space == std::string::npos || space <= start) break;
    console.PrintLine(details.substr(start, space - start));
    start = space + 1;
  }
  console.PrintLine(details.substr(start));
}

// --help (also -h, and the system's own spelling, /? on Windows) and
// --version count only as the single argument, so that no call with a
// source and an archive changes meaning. Returns whether |option| was one
// of them, printed.
bool print_information(const std::string& option, Console& console) {
  const std::string system_option = platform::Current().SystemHelpOption();
  if (option == "--help" || option == "-h" ||
      (!system_option.empty() && option == system_option)) {
    print_help(console);
    return true;
  }
  if (option == "--version") {
    console.PrintLine("zipcatalog " ZIPCATALOG_VERSION);
    return true;
  }
  return false;
}

// A standard stream that is the archive itself, as when the archive is
// named /dev/stdout, would write into it: it is set aside. Standard error
// first, so that the word about standard output cannot go there.
void set_aside_streams_onto_archive(const ArchiveWriter& writer,
                                    Console& console) {
  platform::Platform& os = platform::Current();
  platform::FileIdentity archive;
  if (!archive_identity(&writer, &archive)) return;
  using Stream = platform::Platform::StandardStream;
  for (Stream stream : {Stream::kError, Stream::kOutput}) {
    platform::FileIdentity identity;
    if (!os.IdentifyStandardStream(stream, &identity).ok() ||
        !(identity == archive)) {
      continue;
    }
    console.SetAside(stream);
    if (stream == Stream::kOutput) {
      console.Report("standard output is the archive; directory lines are not "
             "written");
    }
  }
}

// An archive refused because a standard stream of this run holds its file
// (on Windows, a redirection into it lets no other writer in): that stream
// is set aside, and the other one too where it is the same file, so that
// the refusal goes into neither.
void set_aside_streams_holding_archive(const ArchiveWriter& writer,
                                       Console& console) {
  using Stream = platform::Platform::StandardStream;
  Stream holder = Stream::kOutput;
  Stream other = Stream::kError;
  if (writer.last_error == WriterError::kArchiveIsStandardError) {
    std::swap(holder, other);
  } else if (writer.last_error != WriterError::kArchiveIsStandardOutput) {
    return;
  }
  console.SetAside(holder);
  platform::Platform& os = platform::Current();
  platform::FileIdentity held;
  platform::FileIdentity identity;
  if (os.IdentifyStandardStream(holder, &held).ok() &&
      os.IdentifyStandardStream(other, &identity).ok() && identity == held) {
    console.SetAside(other);
  }
}

// Whether the archive stopped taking bytes once the run was interrupted (a
// pipe whose reader stopped reading): it is then given up, with one
// message, and the run ends by the signal at once.
bool give_up_interrupted_archive(const std::string& archive_path,
                                 ArchiveWriter* writer, Console& console) {
  if (writer->last_error != WriterError::kWriteFailed ||
      writer->last_system_error.kind != platform::ErrorKind::kInterrupted) {
    return false;
  }
  console.Report(archive_path +
                 ": interrupted while the archive took no more bytes; it is "
                 "unfinished");
  close_archive(writer);
  platform::Current().EndAsInterrupted();
  return true;
}

// Catalogues the source into the archive the command names and returns
// the exit status.
int catalog(const CommandLine& command, Console& console) {
  platform::Platform& os = platform::Current();
  const std::string& source_dir = command.source_dir;
  const std::string& archive_path = command.archive;

  // Caught before the archive is opened: from the moment its old content
  // is gone, an interruption leaves a finished, if partial, catalogue.
  os.CatchInterruptions();
  ArchiveWriter writer{};
  writer.allocate = allocate_within_limits;
  writer.release = release;
  if (!open_archive_file(&writer, archive_path.c_str())) {
    // Stopped while it waited for the archive (a FIFO's reader): nothing
    // was written, and the run ends as the user asked.
    os.EndAsInterrupted();
    set_aside_streams_holding_archive(writer, console);
    console.ReportRefusal(archive_path, writer);
    return kExitFailed;
  }

  set_aside_streams_onto_archive(writer, console);
  WalkContext context(os, console);
  if (command.wanted_workers) {
    context.workers = {*command.wanted_workers, *command.wanted_workers};
  }
  const bool top_listed = walk_tree(&writer, source_dir, context);

  int status =
      top_listed && context.skipped == 0 ? kExitCatalogued : kExitSkipped;
  if (context.archive_write_failed) {
    if (give_up_interrupted_archive(archive_path, &writer, console)) {
      return kExitFailed;
    }
    // Nothing written after the failure can be trusted, so the archive is
    // not finished; closing it attempts no further write. The writer has
    // done nothing since, so it still holds why.
    console.ReportWriterFailure(archive_path, writer);
    close_archive(&writer);
    return kExitFailed;
  }
  if (context.out_of_memory) {
    // The central directory holds every entry added; what it could not
    // take is lost, so the catalogue is incomplete but sound.
    console.ReportWithoutMemory(
        "out of memory; the archive holds only what was catalogued before",
        "");
    status = kExitSkipped;
  }
  // A failure to finish is the archive's one message: closing after it
  // meets the same failure again.
  bool finished = finish_archive(
      &writer, context.interrupted ? kInterruptedComment : nullptr);
  if (!finished && give_up_interrupted_archive(archive_path, &writer,
                                               console)) {
    return kExitFailed;
  }
  if (!finished) console.ReportWriterFailure(archive_path, writer);
  bool closed = close_archive(&writer);
  if (finished && !closed) console.ReportWriterFailure(archive_path, writer);
  if (!finished || !closed) status = kExitFailed;

  // The archive is complete without the listing, but the run is not.
  console.Finish();
  if (console.output_failed() && status == kExitCatalogued) {
    status = kExitSkipped;
  }
  // An interruption after the walk, while the archive was finished or the
  // last lines written, leaves a whole catalogue, but ends the run all the
  // same: a shell loop stops as it should, and shows how the run ended.
  if (status != kExitFailed && (context.interrupted || os.Interrupted())) {
    if (context.interrupted) {
      console.Report(
          "interrupted; the archive holds only what was catalogued before");
      status = kExitSkipped;
    }
    os.EndAsInterrupted();
  }
  return status;
}

int run(int argc, char** argv) {
  platform::Platform& os = platform::Current();
  platform::Result prepared = os.PrepareProcess();
  const std::vector<std::string> arguments = os.Arguments(argc, argv);
  Console console(os);
  if (!prepared.ok()) {
    console.Report("cannot convert names to Windows-1251: " +
                   os.Describe(prepared));
    return kExitFailed;
  }
  // Information asked for is a complete run, once it is written out.
  if (arguments.size() == 2 && print_information(arguments[1], console)) {
    console.Finish();
    return console.output_failed() ? kExitFailed : kExitCatalogued;
  }
  const CommandLine command = parse_command_line(arguments);
  if (!command.usable) {
    if (!command.problem.empty()) console.Report(command.problem);
    console.Report(kUsage);
    return kExitFailed;
  }
  int status = kExitFailed;
  try {
    status = catalog(command, console);
  } catch (const std::bad_alloc&) {
    console.ReportWithoutMemory(command.archive, kOutOfMemory);
  }
  // A run that failed after an interruption ends with its own status, but
  // as an interrupted one does: workers may still be inside the system.
  os.EndAfterInterruption(status);
  return status;
}

// Says that the run has no memory, naming the archive where the arguments
// give one that is known without reading options (the second, where the
// first is no option), without taking any: the message is made in room of
// its own, cut to fit.
void report_out_of_memory(int argc, char** argv) {
  char message[kOutOfMemoryRoom];
  size_t length = 0;
  auto append = [&message, &length](std::string_view part) {
    size_t taken = std::min(part.size(), sizeof(message) - length);
    std::memcpy(message + length, part.data(), taken);
    length += taken;
  };
  append("zipcatalog: ");
  const bool options_first =
      argc > 3 && argv[1][0] == '-' && argv[1][1] != '\0';
  if (argc >= 3 && !options_first) {
    append(argv[2]);
    append(kOutOfMemory);
  } else {
    append(kOutOfMemory.substr(2));
  }
  platform::Current().WriteLine(platform::Platform::StandardStream::kError,
                                std::string_view(message, length));
}

}  // namespace

int run_catalog(int argc, char** argv) {
  // A run that cannot have this much at the start could not even report
  // running out later: the C++ runtime would end it.
  void* room = std::malloc(kRoomToStart);
  if (!room) {
    report_out_of_memory(argc, argv);
    return kExitFailed;
  }
  std::free(room);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    report_out_of_memory(argc, argv);
    return kExitFailed;
  }
}
