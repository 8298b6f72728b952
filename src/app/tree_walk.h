// The recursive walk that decides what the catalogue holds.
#ifndef ZIPCATALOG_APP_TREE_WALK_H_
#define ZIPCATALOG_APP_TREE_WALK_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "platform/platform.h"

// The entries added for one directory: each one's stored name (without a
// directory's '/') and its name on disk, in the order they were added. The
// first |count| are this directory's; the rest keep their room for reuse.
struct AddedNames {
  struct Name {
    std::string stored;
    const std::string* on_disk;  // in the directory's listing
  };
  std::vector<Name> names;
  size_t count = 0;
  // Whether the directory's names can collide at all: names that are ASCII
  // throughout are stored as they are, and names on disk differ.
  bool tracked = false;
};

// What the walk of one directory works with: its listing, the listing of
// its subdirectories where the file pattern is not "*", and the names it
// added.
struct DirectoryWork {
  std::vector<platform::DirectoryRecord> records;
  std::vector<platform::DirectoryRecord> subdirectories;
  AddedNames added;
};

// What the walk knows beyond one directory: the directories on the current
// descent path, the names added at each depth, what it had to leave out,
// and whether its outputs still work.
struct WalkContext {
  std::vector<platform::FileIdentity> descent_path;

  // Kept for the whole run, one for each depth, so that their room is
  // reused. A deque keeps each in place while deeper ones are added.
  std::deque<DirectoryWork> work_by_depth;
  std::vector<size_t> name_order;

  uint64_t skipped = 0;            // entries and directories left out
  bool archive_excluded = false;

  // The first failed write to the archive ends the walk: nothing written
  // after it can be trusted, so the writer is left as that failure left it.
  bool archive_write_failed = false;

  // Directory lines stop at the first failure of standard output.
  bool output_failed = false;
  // Directory lines are escaped only where control characters would act.
  bool escape_output = false;
};

// Catalogues |source_dir| under |entry_prefix|, the archive path as the
// names on disk spell it; |archive_prefix| is the same path already in
// Windows-1251, so that each name is converted once, when it is met.
// Prints the prefix, adds the directory's files, then for each subdirectory
// its entry followed by everything below it. Returns false only when the
// top directory cannot be listed.
bool walk_tree(ArchiveWriter* writer, std::string entry_prefix,
               std::string archive_prefix, std::string source_dir,
               const std::string& pattern, bool recurse, int depth,
               WalkContext& context);

// Reports, once, that standard output failed; the run goes on without it.
void report_output_failure(const platform::Result& failure,
                           WalkContext& context);

// Prints "zipcatalog: " and |message| on standard error, with control
// characters escaped so that one message is one line.
void report(const std::string& message);

// Reports |path| with why the writer's last operation failed.
void report_writer_failure(const std::string& path,
                           const ArchiveWriter& writer);

#endif  // ZIPCATALOG_APP_TREE_WALK_H_
