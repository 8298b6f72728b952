#include "app/catalog.h"

#include <string>
#include <vector>

#include "app/exit_status.h"
#include "app/tree_walk.h"
#include "archive/archive_writer.h"
#include "platform/platform.h"

namespace {

constexpr char kUsage[] = "usage: zipcatalog SOURCE_DIR ARCHIVE";
constexpr const char* kHelp[] = {
    kUsage,
    "       zipcatalog --help | --version",
    "",
    "Writes ARCHIVE, a ZIP file whose central directory lists every file",
    "(name, modification time, size) and every directory under SOURCE_DIR.",
    "No file data is ever read. See the manual page zipcatalog(1) or the",
    "README for the details.",
};

// --help and --version count only as the single argument, so that no call
// with a source and an archive changes meaning. Returns whether |option|
// was one of them, printed.
bool print_information(const std::string& option) {
  platform::Platform& os = platform::Current();
  if (option == "--help") {
    for (const char* line : kHelp) os.PrintLine(line);
    return true;
  }
  if (option == "--version") {
    os.PrintLine("zipcatalog " ZIPCATALOG_VERSION);
    return true;
  }
  return false;
}

// A standard stream that is the archive itself, as when the archive is
// named /dev/stdout, would write into it: it is set aside. Standard error
// first, so that the word about standard output cannot go there.
void set_aside_streams_onto_archive(const ArchiveWriter& writer) {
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
    os.SetAside(stream);
    if (stream == Stream::kOutput) {
      report("standard output is the archive; directory lines are not "
             "written");
    }
  }
}

}  // namespace

int run_catalog(int argc, char** argv) {
  platform::Platform& os = platform::Current();
  os.PrepareProcess();
  const std::vector<std::string> arguments = os.Arguments(argc, argv);
  // Information asked for is a complete run, once it is written out.
  if (arguments.size() == 2 && print_information(arguments[1])) {
    platform::Result flushed = os.FlushOutput();
    if (flushed.ok()) return kExitCatalogued;
    report("standard output: " + os.Describe(flushed));
    return kExitFailed;
  }
  if (arguments.size() < 3) {
    report(kUsage);
    return kExitFailed;
  }
  const std::string& source_dir = arguments[1];
  const std::string& archive_path = arguments[2];

  ArchiveWriter writer{};
  if (!open_archive_file(&writer, archive_path.c_str())) {
    report_writer_failure(archive_path, writer);
    return kExitFailed;
  }

  set_aside_streams_onto_archive(writer);
  WalkContext context;
  context.escape_output = os.OutputIsTerminal();
  walk_tree(&writer, "", "", source_dir, "*", true, 0, context);

  int status = context.skipped > 0 ? kExitSkipped : kExitCatalogued;
  if (context.archive_write_failed) {
    // Nothing written after the failure can be trusted, so the archive is
    // not finished; closing it attempts no further write. The writer has
    // done nothing since, so it still holds why.
    report_writer_failure(archive_path, writer);
    close_archive(&writer);
    return kExitFailed;
  }
  // A failure to finish is the archive's one message: closing after it
  // meets the same failure again.
  bool finished = finish_archive(&writer);
  if (!finished) report_writer_failure(archive_path, writer);
  bool closed = close_archive(&writer);
  if (finished && !closed) report_writer_failure(archive_path, writer);
  if (!finished || !closed) status = kExitFailed;

  // The archive is complete without the listing, but the run is not.
  platform::Result flushed = os.FlushOutput();
  if (!flushed.ok()) report_output_failure(flushed, context);
  if (context.output_failed && status == kExitCatalogued) {
    status = kExitSkipped;
  }
  return status;
}
