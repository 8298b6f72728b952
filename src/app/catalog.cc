#include "app/catalog.h"

#include <string>
#include <vector>

#include "app/exit_status.h"
#include "app/tree_walk.h"
#include "archive/archive_writer.h"
#include "platform/platform.h"

int run_catalog(int argc, char** argv) {
  platform::Platform& os = platform::Current();
  os.PrepareProcess();
  const std::vector<std::string> arguments = os.Arguments(argc, argv);
  if (arguments.size() < 3) {
    report("usage: zipcatalog SOURCE_DIR ARCHIVE");
    return kExitFailed;
  }
  const std::string& source_dir = arguments[1];
  const std::string& archive_path = arguments[2];

  ArchiveWriter writer{};
  if (!open_archive_file(&writer, archive_path.c_str())) {
    report_writer_failure(archive_path, writer);
    return kExitFailed;
  }

  WalkContext context;
  context.escape_output = os.OutputIsTerminal();
  walk_tree(&writer, "", "", source_dir, "*", true, 0, context);

  int status = context.skipped > 0 ? kExitSkipped : kExitCatalogued;
  if (context.archive_write_failed) {
    // Nothing written after the failure can be trusted, so the archive is
    // not finished; closing it attempts no further write.
    std::string reason = describe_writer_error(WriterError::kWriteFailed);
    if (!context.archive_write_error.ok()) {
      reason += ": " + os.Describe(context.archive_write_error);
    }
    report(archive_path + ": " + reason);
    close_archive(&writer);
    return kExitFailed;
  }
  report_entry_limit(context);
  if (!finish_archive(&writer)) {
    report_writer_failure(archive_path, writer);
    status = kExitFailed;
  }
  if (!close_archive(&writer)) {
    report_writer_failure(archive_path, writer);
    status = kExitFailed;
  }

  // The archive is complete without the listing, but the run is not.
  platform::Result flushed = os.FlushOutput();
  if (!flushed.ok()) report_output_failure(flushed, context);
  if (context.output_failed && status == kExitCatalogued) {
    status = kExitSkipped;
  }
  return status;
}
