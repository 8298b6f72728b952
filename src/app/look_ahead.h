// Directories opened, listed and their files examined ahead of the writer,
// by worker threads where the platform allows them. The writer still takes
// every decision, in walk order: the look-ahead only gathers what the
// system says, so the catalogue is the same for any number of workers.
//
// Who owns what: the writer makes the scans it asks for (Top,
// Subdirectory), a worker those it makes ahead; a parent's |subdirectories|
// point to its children's. The writer gives each up (Release, Skip, or the
// look-ahead's end, which releases them all); a scan given up is closed,
// its directory and then the scan itself, by whichever thread claims the
// close (a worker, or the writer where none runs), once no thread is on
// it and the scans of every directory opened below it are closed: so
// directories close children first. A scan's token is the platform's: on
// POSIX the seam may give the descriptor behind it back and open the
// directory again when the token is used. Every field below that more than
// one thread touches names the lock that guards it.
#ifndef ZIPCATALOG_APP_LOOK_AHEAD_H_
#define ZIPCATALOG_APP_LOOK_AHEAD_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/platform.h"

// The one lock of the look-ahead. A worker that an interrupted run left in
// a system call takes it again when the call returns, after the run's
// look-ahead is gone; no system call is ever made under it.
extern platform::Mutex look_ahead_lock;

// The real path of a link to a subdirectory, which the writer needs to
// tell whether the walk reaches that directory anyway.
struct ResolvedLink {
  size_t record = 0;
  platform::Result resolved;
  std::string real_path;
};

struct DirectoryScan {
  // Set when the scan is made, and constant after: |record| of |parent|'s
  // listing, or, without a parent, the path typed.
  DirectoryScan* parent = nullptr;
  size_t record = 0;
  size_t depth = 0;  // below the directory typed

  // What the system said. One thread writes it while it scans; the writer
  // reads it once Await has returned. After a failure to open, nothing
  // else is set; after a failure to list, no record is.
  platform::Result opened;
  platform::DirectoryToken token = 0;
  platform::FileIdentity identity;
  // Opened and not closed yet: a scan made again lists it again.
  bool directory_open = false;
  // For the directory typed, its real path, every link resolved; empty
  // where that is not known.
  std::string real_path;
  platform::Result listed;
  std::vector<platform::DirectoryRecord> records;
  // What examining each file found, in runs of kExaminationRun records:
  // run r's array at examinations[r]. Directories are not examined, nor
  // special files unless the look-ahead was asked to. Each array is made as its run is examined and given back
  // once the writer is past it: see LookAhead::Examined.
  static constexpr size_t kExaminationRun = 4096;
  std::vector<std::unique_ptr<platform::Examination[]>> examinations;
  const platform::Examination& examination(size_t record) const {
    return examinations[record / kExaminationRun]
                       [record % kExaminationRun];
  }
  std::vector<ResolvedLink> links;  // by record, in order
  // The subdirectories a worker may scan ahead: walked, and not links.
  size_t subdirectories_ahead = 0;
  // What the listing holds in memory.
  size_t listing_bytes = 0;
  // Memory ran out while the scan held what it found.
  bool out_of_memory = false;

  // The look-ahead's own.
  enum class State {
    kWaiting,    // nobody has started it
    kScanning,   // being opened and listed
    kExamining,  // listed; runs of its files still being examined
    kScanned,
  };
  State state GUARDED_BY(look_ahead_lock) = State::kWaiting;
  // The writer will not look at it again.
  bool released GUARDED_BY(look_ahead_lock) = false;
  // Scanned again, memory having run short ahead of the writer.
  bool retried GUARDED_BY(look_ahead_lock) = false;
  // Scanned for the writer before it asked, and not taken yet: counted in
  // the window.
  bool ahead GUARDED_BY(look_ahead_lock) = false;
  // Threads opening, listing or examining it now.
  size_t busy GUARDED_BY(look_ahead_lock) = 0;
  // For each record, the subdirectory's own scan, once there is one.
  std::vector<DirectoryScan*> subdirectories GUARDED_BY(look_ahead_lock);
  // Scans of subdirectories whose directories are not closed yet.
  size_t open_subdirectories GUARDED_BY(look_ahead_lock) = 0;
  // The next record a worker may take as a subdirectory to scan.
  size_t next_subdirectory GUARDED_BY(look_ahead_lock) = 0;
  // The runs of the listing examined apart, and which are done.
  size_t runs GUARDED_BY(look_ahead_lock) = 0;
  size_t next_run GUARDED_BY(look_ahead_lock) = 0;
  std::vector<bool> run_done GUARDED_BY(look_ahead_lock);
  size_t runs_done GUARDED_BY(look_ahead_lock) = 0;
  // The runs before this one the writer is past, their arrays given back.
  size_t runs_given_back GUARDED_BY(look_ahead_lock) = 0;
  // What the arrays of the runs taken and not given back hold, counted in
  // the window.
  size_t examination_bytes GUARDED_BY(look_ahead_lock) = 0;
  bool examination_out_of_memory GUARDED_BY(look_ahead_lock) = false;
  // A run was left unfinished, the look-ahead stopping.
  bool examination_stopped GUARDED_BY(look_ahead_lock) = false;
  // Made by a worker: a failure that the writer alone might not meet (no
  // descriptor left for workers, memory short) is made again by the writer.
  bool by_worker GUARDED_BY(look_ahead_lock) = false;
  // Links a worker could not resolve for want of a descriptor, resolved
  // again for the writer.
  enum class LinksAgain { kNotAsked, kAsked, kDone };
  LinksAgain links_again GUARDED_BY(look_ahead_lock) = LinksAgain::kNotAsked;
  // Where Release's walk below it goes on, instead of a stack.
  size_t release_cursor GUARDED_BY(look_ahead_lock) = 0;
  // Among the scanned directories that have subdirectories left to scan,
  // in the order the walk needs those.
  DirectoryScan* earlier GUARDED_BY(look_ahead_lock) = nullptr;
  DirectoryScan* later GUARDED_BY(look_ahead_lock) = nullptr;
  // Among the scans whose runs wait for a worker, or the directories that
  // wait to be closed.
  DirectoryScan* next_pending GUARDED_BY(look_ahead_lock) = nullptr;
  bool pending GUARDED_BY(look_ahead_lock) = false;
};

class LookAhead {
 public:
  // How many records of one listing a worker examines at a time, so that
  // several share a large directory and the writer adds the first of its
  // files while later ones are examined.
  static constexpr size_t kExaminationRun = DirectoryScan::kExaminationRun;
  // How often a writer that waits looks for an interruption.
  static constexpr std::chrono::milliseconds kInterruptionPoll{20};

  // Starts the workers the platform allows, fewer where threads cannot be
  // made, down to none: the writer then scans each directory itself when
  // it needs it. Special files are examined too where
  // |examine_special_files|: the writer looks for the archive among them
  // when it is a FIFO or a device. A writer that waits looks for an
  // interruption every |interruption_poll|.
  LookAhead(platform::Platform& os, const std::string& top_path,
            bool examine_special_files = false,
            std::chrono::milliseconds interruption_poll = kInterruptionPoll);
  // Gives back every scan, then stops the workers and joins them. After an
  // interruption a worker stuck in a system call is waited for a second at
  // most: then it ends with the process.
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // The scan of the directory typed.
  DirectoryScan* Top();
  // The scan of the subdirectory |record| of |parent|, which the writer
  // enters now: no worker takes a record of |parent| before it any more.
  DirectoryScan* Subdirectory(DirectoryScan* parent, size_t record);
  // The writer passes the subdirectory |record| of |parent| over: whatever
  // was scanned of it is given back, and no worker takes it.
  void Skip(DirectoryScan* parent, size_t record);
  // Waits until |scan| is listed. False when the run is interrupted first.
  bool Await(DirectoryScan* scan);
  // Waits until the examinations of |scan| are ready from |record| on, and
  // returns where the ready ones end, past |record|; |record| itself when
  // the run is interrupted first, or memory ran out examining them. The
  // writer is past the runs before |record|'s: their arrays go back.
  size_t Examined(DirectoryScan* scan, size_t record);
  // Whether memory ran out while the examinations of |scan| were made.
  bool ExaminationOutOfMemory(DirectoryScan* scan);
  // The writer is done with |scan| and everything below it: each directory
  // is closed, and its memory given back, as soon as nothing needs it.
  void Release(DirectoryScan* scan);

  size_t workers() const { return threads_.size(); }

 private:
  struct Shared;
  // A worker's life: takes jobs until the look-ahead stops.
  static void Work(void* shared);

  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<platform::Platform::Thread>> threads_;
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
