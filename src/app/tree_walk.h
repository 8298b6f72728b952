// The walk that decides what the catalogue holds.
#ifndef ZIPCATALOG_APP_TREE_WALK_H_
#define ZIPCATALOG_APP_TREE_WALK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/console.h"
#include "app/look_ahead.h"
#include "archive/archive_writer.h"
#include "platform/platform.h"

// The entries added for one directory: each one's name as readers show it
// once stored (in UTF-8, without a directory's '/') and the listing record
// it came from, in the order they were added. The first |count| are this
// directory's; the rest keep their room for reuse.
struct AddedNames {
  struct Name {
    std::string shown;
    size_t record = 0;  // index in the directory's listing
  };
  std::vector<Name> names;
  size_t count = 0;
  // Whether the directory's names can collide at all: names that are ASCII
  // throughout, with no ':', '\\' or control character, are stored as they
  // are, and names on disk differ.
  bool tracked = false;
};

// One directory of the current descent: its scan (the platform's token,
// its identity, its listing and what examining its files found), where its
// part of the walk's paths ends, and how far the walk has gone through it.
struct DirectoryFrame {
  DirectoryScan* scan = nullptr;
  size_t walked_index = 0;    // in the context's walked names
  size_t source_length = 0;   // of the path on disk, with its separator
  size_t entry_length = 0;    // of the archive path as spelled on disk
  size_t archive_length = 0;  // of the archive path in Windows-1251
  size_t archive_utf8_length = 0;  // of the archive path in UTF-8
  // Whether a name on the archive path needs UTF-8, and whether each has a
  // UTF-8 form: the entries below are stored in UTF-8 where both hold.
  bool path_wants_utf8 = false;
  bool path_has_utf8 = true;
  size_t next_record = 0;  // the next record to look at for a subdirectory
  AddedNames added;
};

// What the walk knows beyond one directory: the descent, the directories
// already walked, the paths of the current directory, what it had to leave
// out, and why it stopped early, if it did.
struct WalkContext {
  WalkContext(platform::Platform& os, Console& console)
      : os(os), console(console) {}

  // The walk's one way to the system.
  platform::Platform& os;
  Console& console;
  // Scans directories ahead of the writer while the walk runs.
  LookAhead* look_ahead = nullptr;
  // How often the writer, waiting for the look-ahead, looks for an
  // interruption.
  std::chrono::milliseconds interruption_poll = LookAhead::kInterruptionPoll;
  // How many workers the look-ahead asks the platform for.
  WorkerCount workers;

  // The first |depth| frames are the current descent, outermost first; the
  // rest keep their room for reuse.
  std::vector<DirectoryFrame> frames;
  size_t depth = 0;

  // The current directory's path on disk, its archive path as the names on
  // disk spell it (for its directory line), and the same path in
  // Windows-1251 and in UTF-8 (with what holds for its names, as a frame
  // keeps it), so that each name is converted once, when it is met.
  std::string source_path;
  std::string entry_path;
  std::string top_path;  // as the user typed it, "." for nothing
  std::string archive_path;
  std::string archive_utf8_path;
  bool archive_path_wants_utf8 = false;
  bool archive_path_has_utf8 = true;
  platform::ArchiveName converted_name;  // of the name last met
  std::vector<size_t> name_order;

  // Every directory walked, so that each is walked once however many links
  // or mounts lead to it: by identity, its index in |walked_names|, which
  // holds the name it was walked under below its parent's, so that memory
  // grows with the names, not with the depth of their paths.
  struct WalkedName {
    size_t parent;  // kNoParent for the top directory
    std::string name;
    bool listed = false;  // and its entries catalogued
  };
  static constexpr size_t kNoParent = SIZE_MAX;
  std::unordered_map<platform::FileIdentity, size_t,
                     platform::FileIdentityHash>
      walked;
  std::vector<WalkedName> walked_names;
  // The real path of the top directory: a link to a directory below it is
  // catalogued where the walk reaches that directory anyway. Empty when
  // unknown.
  std::string top_real_path;
  // Links to directories below the top that the walk has not reached yet:
  // each is said to be catalogued as its target once the walk has listed
  // the target at its real place, and left out if it never does.
  struct PendingLink {
    std::string path;           // the link's, on disk
    std::string catalogued_as;  // the target's, as the walk names it
    std::string below_top;      // the target's real path below the top's
  };
  std::vector<PendingLink> pending_links;

  uint64_t skipped = 0;            // entries and directories left out
  bool archive_excluded = false;

  // The first failed write to the archive ends the walk: nothing written
  // after it can be trusted, so the writer is left as that failure left it.
  bool archive_write_failed = false;
  // Memory ran out, or the user interrupted the run: the walk ends, and
  // the archive is finished with what it holds.
  bool out_of_memory = false;
  bool interrupted = false;
};

// Catalogues |source_dir|: prints each directory's archive path, adds its
// files, then for each subdirectory its entry
// followed by everything below it. Each directory is walked once, at its
// real place when the walk reaches it there. Workers list directories and
// examine files ahead of it; what they find is taken in this order, so the
// catalogue and the messages do not depend on them. Returns false only when
// the top directory cannot be listed.
bool walk_tree(ArchiveWriter* writer, const std::string& source_dir,
               WalkContext& context);

#endif  // ZIPCATALOG_APP_TREE_WALK_H_
