#include "app/catalog.h"

#include <string>

#include "app/exit_status.h"
#include "app/tree_walk.h"
#include "archive/archive_writer.h"
#include "platform/platform.h"

namespace {

// The directory that holds |path|, spelled so that Identify() can reach it.
std::string parent_directory(const std::string& path) {
  const platform::Platform& os = platform::Current();
  for (size_t i = path.size(); i > 0; --i) {
    if (os.IsPathTerminator(path[i - 1])) return path.substr(0, i);
  }
  return ".";
}

// Learns where the archive lies so that the walk can leave it out.
void locate_archive(const std::string& archive_path, WalkContext& context) {
  platform::Platform& os = platform::Current();
  context.archive_known =
      os.Identify(archive_path, &context.archive).ok() &&
      os.Identify(parent_directory(archive_path), &context.archive_directory)
          .ok();
}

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

}  // namespace

int run_catalog(int argc, char** argv) {
  // Information asked for is a complete run: status 0.
  if (argc == 2 && print_information(argv[1])) return kExitCatalogued;
  if (argc - 1 < 2) {
    report(kUsage);
    return kExitFailed;
  }
  const std::string source_dir = argv[1];
  const std::string archive_path = argv[2];

  ArchiveWriter writer{};
  if (!open_archive_file(&writer, archive_path.c_str())) {
    report_writer_failure(archive_path, writer);
    return kExitFailed;
  }

  WalkContext context;
  locate_archive(archive_path, context);
  walk_tree(&writer, "", source_dir, "*", true, 0, context);
  report_entry_limit(context);

  int status = context.skipped > 0 ? kExitSkipped : kExitCatalogued;
  if (context.archive_write_failed) {
    report(archive_path + ": writing the archive failed; it cannot be trusted");
    status = kExitFailed;
  }
  if (!finish_archive(&writer)) {
    report_writer_failure(archive_path, writer);
    status = kExitFailed;
  }
  if (!close_archive(&writer)) {
    report_writer_failure(archive_path, writer);
    status = kExitFailed;
  }
  return status;
}
