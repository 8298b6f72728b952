// The recursive walk that decides what the catalogue holds.
#ifndef ZIPCATALOG_APP_TREE_WALK_H_
#define ZIPCATALOG_APP_TREE_WALK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "platform/platform.h"

// What the walk knows beyond one directory: where the archive itself lies,
// the directories on the current descent path, and what it had to leave out.
struct WalkContext {
  bool archive_known = false;
  platform::FileIdentity archive;
  platform::FileIdentity archive_directory;

  std::vector<platform::FileIdentity> descent_path;

  uint64_t skipped = 0;            // entries and directories left out
  uint64_t over_entry_limit = 0;   // entries the 65535-entry limit kept out
  bool archive_write_failed = false;
  bool archive_excluded = false;
};

// Catalogues |source_dir| under |entry_prefix|: prints the prefix, adds the
// directory's files, then for each subdirectory its entry followed by
// everything below it. Returns false only when the top directory cannot be
// listed.
bool walk_tree(ArchiveWriter* writer, std::string entry_prefix,
               std::string source_dir, const std::string& pattern,
               bool recurse, int depth, WalkContext& context);

// Reports, once, what the entry limit kept out.
void report_entry_limit(const WalkContext& context);

// Prints "zipcatalog: " and |message| on standard error.
void report(const std::string& message);

// Reports |path| with why the writer's last operation failed.
void report_writer_failure(const std::string& path,
                           const ArchiveWriter& writer);

#endif  // ZIPCATALOG_APP_TREE_WALK_H_
