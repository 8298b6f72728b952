// Directories opened, listed and their files examined ahead of the writer,
// by a pool of worker threads. The writer still takes every decision, in
// walk order: the look-ahead only gathers what the system says, so the
// catalogue is the same for any number of workers.
//
// Each directory is one DirectoryScan, a value:
// - Made by the writer (Top, Subdirectory) or, ahead of it, by a worker,
//   for the subdirectories of what the workers list, in the walk's order.
// - Filled by the one job that scans it (opened, listed, links resolved),
//   without the lock, then published under it, before its files are
//   examined: the scans below it start meanwhile. From then on it is read
//   only but for its runs' examinations, each set once by the job that
//   examines the run: the writer reads it once Await returns, and the
//   examinations once Examined says they are ready; jobs below it read its
//   token and names. Only a scan made again
//   for the writer (see Await) is written again, while the writer waits for
//   it and nothing below it reads what is written.
// - Held by the writer, or by the window while it is ahead of the writer,
//   until Release; by each job on it; by each scan below it not closed yet.
//   Once nothing holds it, a worker (the writer, where none runs) closes
//   its directory and frees it: so directories close children first, and
//   closes, being walk calls, are made off the run's own thread.
// - Its token is the platform's: on POSIX the seam may give the descriptor
//   behind it back and open the directory again when the token is used.
#ifndef ZIPCATALOG_APP_LOOK_AHEAD_H_
#define ZIPCATALOG_APP_LOOK_AHEAD_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/platform.h"

// The look-ahead's one lock. No system call is ever made under it; a
// worker an interrupted run left in a call takes it again after the run.
extern platform::Mutex look_ahead_lock;

// The real path of a link to a subdirectory, which the writer needs to
// tell whether the walk reaches that directory anyway.
struct ResolvedLink {
  size_t record = 0;
  platform::Result resolved;
  std::string real_path;
};

struct DirectoryScan {
  DirectoryScan(DirectoryScan* parent, size_t record)
      : parent(parent), record(record), depth(parent ? parent->depth + 1 : 0) {}

  // |record| of |parent|'s listing, or, without a parent, the path typed.
  DirectoryScan* const parent;
  const size_t record;
  const size_t depth;  // below the directory typed

  // The value. After a failure to open nothing else is set, after a
  // failure to list no record is.
  platform::Result opened;
  platform::DirectoryToken token = 0;
  platform::FileIdentity identity;
  bool directory_open = false;  // opened, and closed only with the scan
  std::string real_path;  // of the directory typed; empty where unknown
  platform::Result listed;
  std::vector<platform::DirectoryRecord> records;
  std::vector<ResolvedLink> links;  // by record, in order
  // What examining each file found, run r's array at examinations[r]: set
  // once the run is examined, freed once the writer is past it. Directories
  // are not examined, nor special files unless the look-ahead was asked to.
  static constexpr size_t kExaminationRun = 4096;
  std::vector<std::unique_ptr<platform::Examination[]>> examinations;
  const platform::Examination& examination(size_t record) const {
    return examinations[record / kExaminationRun]
                       [record % kExaminationRun];
  }
  // Memory ran out while the scan held what it found.
  bool out_of_memory = false;

  // The look-ahead's own.
  enum class State { kWaiting, kScanning, kPublished };
  State state GUARDED_BY(look_ahead_lock) = State::kWaiting;
  // Made while others held descriptors and memory: a failure for want of
  // them, or of room for a large listing, is made again for the writer.
  bool again_for_writer GUARDED_BY(look_ahead_lock) = false;
  bool released GUARDED_BY(look_ahead_lock) = false;
  size_t holds GUARDED_BY(look_ahead_lock) = 1;
  // What it counts in the window while ahead of the writer; 0 once taken.
  size_t window_bytes GUARDED_BY(look_ahead_lock) = 0;
  // By record, the scans of its subdirectories; empty where it has none.
  std::vector<DirectoryScan*> subdirectories GUARDED_BY(look_ahead_lock);
  // The next record a worker may take as a subdirectory to scan ahead.
  size_t next_subdirectory GUARDED_BY(look_ahead_lock) = 0;
  // Of a listing in several runs: the next run nobody has taken, and the
  // first the writer is not past.
  size_t next_run GUARDED_BY(look_ahead_lock) = 0;
  size_t runs_given_back GUARDED_BY(look_ahead_lock) = 0;
  // Why a run was left unexamined, if one was.
  enum class RunsEnd { kGoing, kOutOfMemory, kStopped };
  RunsEnd runs_end GUARDED_BY(look_ahead_lock) = RunsEnd::kGoing;
  // Its place among the scans whose subdirectories wait to be scanned
  // ahead, in the walk's order, or among those to close.
  DirectoryScan* earlier GUARDED_BY(look_ahead_lock) = nullptr;
  DirectoryScan* later GUARDED_BY(look_ahead_lock) = nullptr;
};

// How many workers look ahead: |first| from the start, and more, up to
// |most|, while they wait on the storage rather than on the processor.
struct WorkerCount {
  size_t first = platform::kMeasuredWalkWorkers;
  size_t most = platform::kMostWalkWorkers;
};

class LookAhead {
 public:
  // How many records of one listing a worker examines at a time, so that
  // several share a large directory and the writer adds the first of its
  // files while later ones are examined. A listing made ahead of the writer
  // holds no more than one run.
  static constexpr size_t kExaminationRun = DirectoryScan::kExaminationRun;
  // How often a writer that waits looks for an interruption.
  static constexpr std::chrono::milliseconds kInterruptionPoll{20};

  // Starts as many of |workers| as the platform's descriptors and the
  // limits on memory hold, fewer where threads cannot be made; where none
  // may look ahead, one still makes the writer's calls, and where no
  // thread can be made the writer makes them itself. Special files are
  // examined too where |examine_special_files|: the writer looks for the
  // archive among them when it is a FIFO or a device. A writer that waits
  // looks for an interruption every |interruption_poll|.
  LookAhead(platform::Platform& os, const std::string& top_path,
            WorkerCount workers, bool examine_special_files = false,
            std::chrono::milliseconds interruption_poll = kInterruptionPoll);
  // Releases every scan, lets the workers close what is left, stops them
  // and joins them. After an interruption a worker stuck in a system call
  // is waited for a second at most: then it ends with the process.
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // The scan of the directory typed.
  DirectoryScan* Top();
  // The scan of the subdirectory |record| of |parent|, which the writer
  // enters now: no worker takes a record of |parent| before it any more.
  DirectoryScan* Subdirectory(DirectoryScan* parent, size_t record);
  // The writer passes the subdirectory |record| of |parent| over: whatever
  // was scanned of it is released, and no worker takes it.
  void Skip(DirectoryScan* parent, size_t record);
  // Waits until |scan| is published, made again for the writer where it
  // failed for want of what the look-ahead held. False when the run is
  // interrupted first.
  bool Await(DirectoryScan* scan);
  // Waits until the examinations of |scan| are ready from |record| on, and
  // returns where the ready ones end, past |record|; |record| itself when
  // the run is interrupted first, or memory ran out examining them. The
  // writer is past the runs before |record|'s: their arrays go back.
  size_t Examined(DirectoryScan* scan, size_t record);
  // Whether memory ran out while the examinations of |scan| were made.
  bool ExaminationOutOfMemory(DirectoryScan* scan);
  // The writer is done with |scan| and everything below it.
  void Release(DirectoryScan* scan);
  // The writer ran short of memory: what the look-ahead holds ahead goes
  // back, and nothing more is made ahead. Returns once it is freed; false
  // where nothing was made ahead, or it had gone back already, or the run
  // was interrupted meanwhile.
  bool GiveBackMemory();

  size_t workers() const { return threads_.size(); }

 private:
  struct Shared;
  // A worker's life: takes jobs until the look-ahead stops.
  static void Work(void* shared);
  // Starts up to |count| more workers, without the lock; returns how many.
  size_t StartWorkers(size_t count);
  // The writer waits for the workers, and starts more where they wait on
  // the storage. False once the run was interrupted meanwhile.
  bool WaitForWorkers() REQUIRES(look_ahead_lock);
  // Fits the window to what a limit on memory leaves, looked at now and
  // then as the writer enters directories: |awaited| next.
  void FollowHeadroom(const DirectoryScan* awaited) REQUIRES(look_ahead_lock);

  std::shared_ptr<Shared> shared_;
  // The writer's own: the workers, and what it last saw of their pace.
  std::vector<std::unique_ptr<platform::Platform::Thread>> threads_;
  size_t most_workers_ = 0;
  std::chrono::steady_clock::time_point looked_at_;
  std::chrono::microseconds processor_time_at_look_{0};
  bool follows_headroom_ = false;
  std::chrono::steady_clock::time_point headroom_looked_at_;
};

// Whether the walk enters |record| of a listing as a subdirectory: not
// ".", "..", nor a hidden directory, with all it holds. The writer and the
// workers ask the same question.
bool is_walked_subdirectory(const platform::DirectoryRecord& record);

// Whether the walk needs the subdirectories still to scan of |a| before
// those of |b|: the walk's order, with a directory's subdirectories before
// those left of any directory above it, since the walk enters them first.
// Workers take directories to scan in this order.
bool needed_first(const DirectoryScan* a, const DirectoryScan* b);

#endif  // ZIPCATALOG_APP_LOOK_AHEAD_H_
