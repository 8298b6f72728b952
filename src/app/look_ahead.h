// Directories opened, listed and their files examined ahead of the writer,
// by worker threads where the platform allows them. The writer still takes
// every decision, in walk order: the look-ahead only gathers what the
// system says, so the catalogue is the same for any number of workers.
#ifndef ZIPCATALOG_APP_LOOK_AHEAD_H_
#define ZIPCATALOG_APP_LOOK_AHEAD_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

// The real path of a link to a subdirectory, which the writer needs to
// tell whether the walk reaches that directory anyway.
struct ResolvedLink {
  size_t record = 0;
  platform::Result resolved;
  std::string real_path;
};

struct DirectoryScan {
  // |record| of |parent|'s listing, or, without a parent, the path typed.
  DirectoryScan* parent = nullptr;
  size_t record = 0;
  size_t depth = 0;  // below the directory typed

  // What the system said, once the scan is done. After a failure to open,
  // nothing else is set; after a failure to list, no record is.
  platform::Result opened;
  platform::DirectoryToken token = 0;
  platform::FileIdentity identity;
  platform::Result listed;
  // The pattern's matches, up to |files_end|; where the pattern is not
  // "*", the subdirectories that a listing of all adds follow them.
  std::vector<platform::DirectoryRecord> records;
  size_t files_end = 0;
  // For each of the pattern's matches, what examining it found; special
  // files and directories are not examined.
  std::vector<platform::Examination> examinations;
  // For each record, the subdirectory's own scan, once there is one.
  std::vector<DirectoryScan*> subdirectories;
  size_t subdirectories_from = 0;
  std::vector<ResolvedLink> links;  // by record, in order
  // The subdirectories a worker may scan ahead: walked, and not links.
  size_t subdirectories_ahead = 0;
  // Memory ran out while the scan held what it found.
  bool out_of_memory = false;

  // The look-ahead's own, under its lock.
  enum class State { kWaiting, kScanning, kScanned };
  State state = State::kWaiting;
  bool released = false;    // the writer will not look at it again
  bool retried = false;     // scanned again, memory having run short
  bool ahead = false;       // scanned for the writer before it asked
  size_t live_subdirectories = 0;  // scans of subdirectories not yet freed
  size_t next_subdirectory = 0;    // the next record a worker may take
  size_t held_bytes = 0;
  // Among the scanned directories that have subdirectories left to scan,
  // in the order the walk needs those.
  DirectoryScan* earlier = nullptr;
  DirectoryScan* later = nullptr;
};

class LookAhead {
 public:
  // Starts the workers the platform allows, fewer where threads cannot be
  // made, down to none: the writer then scans each directory itself when
  // it needs it.
  LookAhead(platform::Platform& os, const std::string& top_path,
            const std::string& pattern);
  // Stops the workers. After an interruption, a worker stuck in a system
  // call is not waited for: it ends with the process.
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // The scan of the directory typed.
  DirectoryScan* Top();
  // The scan of the subdirectory |record| of |parent|.
  DirectoryScan* Subdirectory(DirectoryScan* parent, size_t record);
  // Waits until |scan| is done. False when the run is interrupted first.
  bool Await(DirectoryScan* scan);
  // The writer is done with |scan| and everything below it: each directory
  // is closed, and its memory given back, as soon as nothing needs it.
  void Release(DirectoryScan* scan);

  size_t workers() const { return workers_; }

  // How many workers of any look-ahead are still running, for tests that
  // leave one stuck.
  static size_t RunningWorkers();

 private:
  struct Shared;
  // A worker's life: scans until the look-ahead stops.
  static void Work(void* shared);
  // Waits, under |lock|, until |scan| is done, scanning it here when there
  // are no workers or memory ran short. False when the run is interrupted
  // first.
  bool Scanned(DirectoryScan* scan, std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Shared> shared_;
  size_t workers_ = 0;
};

// Whether the walk passes |record| of a listing over: ".", ".." and hidden
// directories, with all they hold.
bool is_walked_subdirectory(const platform::DirectoryRecord& record);

#endif  // ZIPCATALOG_APP_LOOK_AHEAD_H_
