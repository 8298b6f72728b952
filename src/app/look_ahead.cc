#include "app/look_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <utility>

platform::Mutex look_ahead_lock;

namespace {

using platform::DirectoryRecord;
using platform::ErrorKind;
using platform::FileType;
using platform::MadeFor;
using platform::MutexLock;
using platform::Result;
using State = DirectoryScan::State;
using LinksAgain = DirectoryScan::LinksAgain;

// How far the workers may run ahead of the writer: scans it has not asked
// for yet, fewer where the platform cannot keep as many directories open,
// and the memory their listings hold. A scan the writer waits for is made
// whatever the window holds.
constexpr size_t kMaxScansAhead = 256;
constexpr size_t kMaxBytesAhead = 4 << 20;
// A listing made ahead of the writer holds no more records than this
// (about 1 MiB with their examinations), so that what the workers list at
// once stays within twice the window however large the directories they
// meet. A larger one is left to the writer, which lists it when it gets
// there.
constexpr size_t kMostRecordsAhead = 8192;
// A worker's calls go no deeper than a listing's sort, and its buffers are
// on the heap: a small stack leaves room for the catalogue where memory is
// short.
constexpr size_t kWorkerStackSize = 64 << 10;
// How long workers have to end once an interrupted run stops them.
constexpr std::chrono::seconds kWorkersEndingAfterInterruption(1);
// How many files of a run are examined between two looks at whether the
// look-ahead stops, so that a worker leaves well within that time even
// where each examination opens the file.
constexpr size_t kExaminationsBetweenStops = 256;
constexpr size_t kExaminationRun = DirectoryScan::kExaminationRun;
// How many directories wait to be closed before a worker is woken for
// them alone: a wake-up costs two switches between threads, more than the
// closes, and a worker that claims a job closes them first anyway.
constexpr size_t kClosesPerWakeUp = 16;

bool ShortOfMemory(const DirectoryScan& scan) {
  return scan.out_of_memory || scan.opened.kind == ErrorKind::kNoMemory ||
         scan.listed.kind == ErrorKind::kNoMemory;
}

// What a scan ahead of the writer may not have and one for it may: a
// descriptor kept for the writer, or room for a large listing.
bool LeftToWriter(const DirectoryScan& scan) {
  return scan.opened.kind == ErrorKind::kTooManyOpenFiles ||
         scan.listed.kind == ErrorKind::kTooManyOpenFiles ||
         scan.listed.kind == ErrorKind::kTooManyRecords;
}

bool LinksLeftToWriter(const DirectoryScan& scan) {
  for (const ResolvedLink& link : scan.links) {
    if (link.resolved.kind == ErrorKind::kTooManyOpenFiles) return true;
  }
  return false;
}

// What a scan prepares without the lock and hands over under it.
struct Prepared {
  std::vector<DirectoryScan*> subdirectories;
  std::vector<bool> run_done;
  size_t runs = 0;
  bool stopped = false;  // while the one run of a small listing was examined
};

// How a run's examination ended.
enum class RunOutcome { kDone, kStopped, kOutOfMemory };

}  // namespace

bool needed_first(const DirectoryScan* a, const DirectoryScan* b) {
  size_t a_depth = a->depth;
  size_t b_depth = b->depth;
  for (; a_depth > b_depth; --a_depth) {
    a = a->parent;
    if (a == b) return true;
  }
  for (; b_depth > a_depth; --b_depth) {
    b = b->parent;
    if (b == a) return false;
  }
  if (a == b) return false;
  while (a->parent != b->parent) {
    a = a->parent;
    b = b->parent;
  }
  return a->record < b->record;
}

bool is_walked_subdirectory(const DirectoryRecord& record) {
  return record.type == FileType::kDirectory && record.name[0] != '.';
}

struct LookAhead::Shared {
  Shared(platform::Platform& os, const std::string& top_path,
         bool examine_special_files,
         std::chrono::milliseconds interruption_poll)
      : os(os),
        walk(os),
        top_path(top_path),
        examine_special_files(examine_special_files),
        max_scans_ahead(std::min(
            kMaxScansAhead, std::max<size_t>(os.DirectoriesAhead(), 1))),
        interruption_poll(interruption_poll) {}

  // The process's calls (threads, interruptions), and the walk's own.
  platform::Platform& os;
  platform::WalkCalls& walk;
  const std::string top_path;
  const bool examine_special_files;
  const size_t max_scans_ahead;
  const std::chrono::milliseconds interruption_poll;

  platform::CondVar work;      // for the workers
  platform::CondVar progress;  // for the writer

  DirectoryScan* top GUARDED_BY(look_ahead_lock) = nullptr;
  // The directories scanned whose subdirectories are still to be scanned,
  // the one whose next subdirectory the walk needs first at the head, so
  // that the window holds what the writer needs next.
  DirectoryScan* queue_head GUARDED_BY(look_ahead_lock) = nullptr;
  // The scan the writer waits for, and the listing whose next run it
  // waits for: a worker makes them for the writer, whatever the window
  // holds.
  DirectoryScan* urgent GUARDED_BY(look_ahead_lock) = nullptr;
  DirectoryScan* urgent_runs GUARDED_BY(look_ahead_lock) = nullptr;
  // The scan whose links a worker could not resolve for want of a
  // descriptor, resolved again for the writer.
  DirectoryScan* urgent_links GUARDED_BY(look_ahead_lock) = nullptr;
  // The listings whose runs wait for a worker, the writer's first.
  DirectoryScan* runs_head GUARDED_BY(look_ahead_lock) = nullptr;
  // The directories given back that wait to be closed, children first.
  DirectoryScan* closing_head GUARDED_BY(look_ahead_lock) = nullptr;
  DirectoryScan* closing_tail GUARDED_BY(look_ahead_lock) = nullptr;
  size_t closing GUARDED_BY(look_ahead_lock) = 0;
  size_t ahead GUARDED_BY(look_ahead_lock) = 0;
  size_t held_bytes GUARDED_BY(look_ahead_lock) = 0;
  size_t running GUARDED_BY(look_ahead_lock) = 0;
  // Who waits, so that nobody is woken for nothing: a wake-up is a system
  // call, and there would be one for each directory.
  size_t idle_workers GUARDED_BY(look_ahead_lock) = 0;
  bool writer_waits GUARDED_BY(look_ahead_lock) = false;
  // Memory ran short in a scan made by a worker: from then on the writer
  // scans each directory itself when it needs it, as a walk on one thread
  // would; a worker's thread may not even get the memory a listing needs.
  bool memory_short GUARDED_BY(look_ahead_lock) = false;
  // Workers wait because the window is full.
  bool window_full GUARDED_BY(look_ahead_lock) = false;
  // Workers scan ahead of the writer; else one worker makes the writer's
  // calls alone, where memory or descriptors are short.
  bool looks_ahead GUARDED_BY(look_ahead_lock) = false;
  bool stopping GUARDED_BY(look_ahead_lock) = false;
  // Read between examinations without the lock: a worker stops in the
  // middle of a run.
  std::atomic<bool> abandoning{false};

  // A worker's job: a directory to close, one to scan, or a run of a
  // listing to examine.
  struct Job {
    enum class Kind { kNone, kClose, kScan, kRun, kLinks } kind = Kind::kNone;
    DirectoryScan* scan = nullptr;
    size_t run = 0;
    // Made for the writer, which waits: with its share of descriptors and
    // room for any listing.
    bool for_writer = false;
  };
  Job Claim() REQUIRES(look_ahead_lock);
  // Does |job| without the lock, then records it done under it.
  void Do(const Job& job) REQUIRES(look_ahead_lock);

  // Scans |scan|, whose listing may hold |most_records| records.
  void Scan(DirectoryScan& scan, size_t most_records, MadeFor made_for,
            Prepared* prepared);
  // Hands over what the scan of |scan| found; true when the caller goes on
  // to examine the listing's first run.
  bool Publish(DirectoryScan& scan, Prepared& prepared)
      REQUIRES(look_ahead_lock);
  // Takes the next run of |scan| that nobody has started.
  size_t TakeRun(DirectoryScan& scan) REQUIRES(look_ahead_lock);
  // A run's array counts in the window from when the run is taken until
  // the writer is past it.
  void CountRun(DirectoryScan& scan, size_t run) REQUIRES(look_ahead_lock);
  // Examines the run |run| of |scan| without the lock, then records it
  // done under it.
  void DoRun(DirectoryScan& scan, size_t run, MadeFor made_for)
      REQUIRES(look_ahead_lock);
  // Examines the run |run| of |scan|'s listing into an array of its own;
  // false when the look-ahead stopped first. Throws std::bad_alloc.
  bool Examine(DirectoryScan& scan, size_t run, MadeFor made_for);
  RunOutcome ExamineRun(DirectoryScan& scan, size_t run, MadeFor made_for);
  // Resolves again, without the lock, the links of |scan| that found no
  // descriptor, and records them done under it.
  void ResolveLinksAgain(DirectoryScan& scan) REQUIRES(look_ahead_lock);
  void FinishRun(DirectoryScan& scan, size_t run, RunOutcome outcome)
      REQUIRES(look_ahead_lock);
  // Scans |scan| on the calling thread, with the first run of its listing.
  void ScanHere(DirectoryScan& scan)
      REQUIRES(look_ahead_lock);

  void Enqueue(DirectoryScan& scan) REQUIRES(look_ahead_lock);
  void Unqueue(DirectoryScan& scan) REQUIRES(look_ahead_lock);
  bool Queued(const DirectoryScan& scan) const REQUIRES(look_ahead_lock) {
    return scan.earlier || queue_head == &scan;
  }
  void AddRuns(DirectoryScan& scan) REQUIRES(look_ahead_lock);
  void RemoveRuns(DirectoryScan& scan) REQUIRES(look_ahead_lock);

  void Release(DirectoryScan& root) REQUIRES(look_ahead_lock);
  void MarkReleased(DirectoryScan& scan) REQUIRES(look_ahead_lock);
  // Sends |scan| to be closed once nothing needs it: released, nobody on
  // it, and every directory opened below it closed.
  void CloseWhenUnused(DirectoryScan& scan) REQUIRES(look_ahead_lock);
  // Closes |scan|'s directory without the lock, frees it, and sends its
  // parent on if that was the last thing it waited for.
  void Close(DirectoryScan* scan, MadeFor made_for) REQUIRES(look_ahead_lock);
  // The writer closes what waits, where no worker is left to.
  void CloseOnWriter() REQUIRES(look_ahead_lock);
  void Take(DirectoryScan& scan) REQUIRES(look_ahead_lock);
  // Takes |bytes| out of the window.
  void GiveBack(size_t bytes) REQUIRES(look_ahead_lock);
  void DropAhead(const DirectoryScan& kept) REQUIRES(look_ahead_lock);
  void Reset(DirectoryScan& scan) REQUIRES(look_ahead_lock);

  // Waits for progress; false once the run was interrupted meanwhile.
  bool WaitForProgress() REQUIRES(look_ahead_lock) {
    writer_waits = true;
    bool signalled = progress.WaitFor(&look_ahead_lock, interruption_poll);
    writer_waits = false;
    return signalled || !os.Interrupted();
  }
  // Wakes a worker for each of |count| new jobs, as far as any idle.
  void WakeWorkers(size_t count) REQUIRES(look_ahead_lock) {
    for (size_t i = 0; i < count && i < idle_workers; ++i) work.Signal();
  }
  void SignalWriter() REQUIRES(look_ahead_lock) {
    if (writer_waits) progress.SignalAll();
  }
};

// Opens, lists, resolves links and examines, without the lock: the scan
// belongs to this thread until it is published.
void LookAhead::Shared::Scan(DirectoryScan& scan, size_t most_records,
                             MadeFor made_for, Prepared* prepared) {
  platform::DirectoryToken parent = platform::kTypedPath;
  const std::string* name = &top_path;
  if (scan.parent) {
    parent = scan.parent->token;
    name = &scan.parent->records[scan.record].name;
  }
  try {
    if (!scan.directory_open) {
      scan.opened = walk.OpenDirectory(made_for, parent, *name, &scan.token,
                                       &scan.identity);
      scan.directory_open = scan.opened.ok();
      // Links to directories below it are catalogued where the walk
      // reaches those anyway.
      if (scan.directory_open && !scan.parent) {
        walk.RealPath(made_for, platform::kTypedPath, top_path,
                      &scan.real_path);
      }
    }
  } catch (const std::bad_alloc&) {
    scan.opened = Result::Error(ErrorKind::kNoMemory);
    scan.out_of_memory = true;
    return;
  }
  if (!scan.opened.ok()) return;
  // A listing that cannot be held is given up, like one the system refuses.
  try {
    scan.listed =
        walk.ListDirectory(made_for, scan.token, most_records, &scan.records);
  } catch (const std::bad_alloc&) {
    std::vector<DirectoryRecord>().swap(scan.records);
    scan.listed = Result::Error(ErrorKind::kNoMemory);
  }
  const size_t count = scan.records.size();
  try {
    const size_t runs = (count + kExaminationRun - 1) / kExaminationRun;
    scan.examinations.resize(runs);
    size_t bytes = count * sizeof(DirectoryRecord) +
                   runs * sizeof(scan.examinations[0]);
    bool has_subdirectories = false;
    for (size_t i = 0; i < count; ++i) {
      const DirectoryRecord& record = scan.records[i];
      bytes += record.name.size();
      if (!is_walked_subdirectory(record)) continue;
      has_subdirectories = true;
      if (!record.link) {
        scan.subdirectories_ahead += 1;
        continue;
      }
      scan.links.emplace_back();
      ResolvedLink& link = scan.links.back();
      link.record = i;
      link.resolved =
          walk.RealPath(made_for, scan.token, record.name, &link.real_path);
    }
    // Only a listing with subdirectories keeps a place for their scans.
    if (has_subdirectories) {
      prepared->subdirectories.assign(count, nullptr);
      bytes += count * sizeof(DirectoryScan*);
    }
    if (runs == 1) {
      bytes += count * sizeof(platform::Examination);
      prepared->stopped = !Examine(scan, 0, made_for);
    } else if (runs > 1) {
      prepared->runs = runs;
      prepared->run_done.assign(runs, false);
    }
    scan.listing_bytes = bytes;
  } catch (const std::bad_alloc&) {
    scan.out_of_memory = true;
    prepared->runs = 0;
  }
}

bool LookAhead::Shared::Publish(DirectoryScan& scan, Prepared& prepared) {
  scan.subdirectories.swap(prepared.subdirectories);
  scan.run_done.swap(prepared.run_done);
  scan.runs = prepared.runs;
  scan.examination_stopped = prepared.stopped;
  if (scan.ahead) held_bytes += scan.listing_bytes;
  bool examines_first_run = scan.runs > 0 && !scan.released;
  if (examines_first_run) {
    scan.state = State::kExamining;
    scan.next_run = 1;
    CountRun(scan, 0);
    if (scan.runs > 1) AddRuns(scan);
  } else {
    scan.state = State::kScanned;
    scan.busy -= 1;
  }
  if (!scan.released && looks_ahead && !scan.out_of_memory &&
      scan.subdirectories_ahead > 0) {
    Enqueue(scan);
    if (!window_full) WakeWorkers(scan.subdirectories_ahead);
  }
  CloseWhenUnused(scan);
  SignalWriter();
  return examines_first_run;
}

// A few hundred files at a time, so that a worker stopped meanwhile
// leaves soon. A FIFO, socket or device the listing shows is examined
// only where the archive is one, and never opened.
bool LookAhead::Shared::Examine(DirectoryScan& scan, size_t run,
                                MadeFor made_for) {
  const size_t begin = run * kExaminationRun;
  const size_t end = std::min(begin + kExaminationRun, scan.records.size());
  auto examined = std::make_unique<platform::Examination[]>(end - begin);
  for (size_t from = begin; from < end; from += kExaminationsBetweenStops) {
    if (abandoning.load(std::memory_order_relaxed)) return false;
    const size_t to = std::min(from + kExaminationsBetweenStops, end);
    walk.ExamineListed(made_for, scan.token, scan.records, from, to,
                       &examined[from - begin]);
    if (!examine_special_files) continue;
    for (size_t i = from; i < to; ++i) {
      const DirectoryRecord& record = scan.records[i];
      if (record.type != FileType::kSpecial) continue;
      platform::Examination& examination = examined[i - begin];
      examination.result = walk.ExamineFile(made_for, scan.token, record.name,
                                            &examination.status);
    }
  }
  scan.examinations[run] = std::move(examined);
  return true;
}

RunOutcome LookAhead::Shared::ExamineRun(DirectoryScan& scan, size_t run,
                                         MadeFor made_for) {
  try {
    return Examine(scan, run, made_for) ? RunOutcome::kDone
                                        : RunOutcome::kStopped;
  } catch (const std::bad_alloc&) {
    return RunOutcome::kOutOfMemory;
  }
}

size_t LookAhead::Shared::TakeRun(DirectoryScan& scan) {
  size_t run = scan.next_run++;
  scan.busy += 1;
  if (scan.next_run == scan.runs) RemoveRuns(scan);
  CountRun(scan, run);
  return run;
}

void LookAhead::Shared::CountRun(DirectoryScan& scan, size_t run) {
  const size_t begin = run * kExaminationRun;
  const size_t bytes =
      (std::min(begin + kExaminationRun, scan.records.size()) - begin) *
      sizeof(platform::Examination);
  scan.examination_bytes += bytes;
  held_bytes += bytes;
}

void LookAhead::Shared::DoRun(DirectoryScan& scan, size_t run,
                              MadeFor made_for) {
  look_ahead_lock.Unlock();
  RunOutcome outcome = ExamineRun(scan, run, made_for);
  look_ahead_lock.Lock();
  FinishRun(scan, run, outcome);
}

void LookAhead::Shared::ResolveLinksAgain(DirectoryScan& scan) {
  look_ahead_lock.Unlock();
  for (ResolvedLink& link : scan.links) {
    if (link.resolved.kind == ErrorKind::kTooManyOpenFiles) {
      link.resolved =
          walk.RealPath(MadeFor::kWriter, scan.token,
                        scan.records[link.record].name, &link.real_path);
    }
  }
  look_ahead_lock.Lock();
  scan.links_again = LinksAgain::kDone;
  scan.busy -= 1;
  CloseWhenUnused(scan);
  SignalWriter();
}

void LookAhead::Shared::FinishRun(DirectoryScan& scan, size_t run,
                                  RunOutcome outcome) {
  if (outcome == RunOutcome::kOutOfMemory) {
    scan.examination_out_of_memory = true;
  } else if (outcome == RunOutcome::kStopped) {
    scan.examination_stopped = true;
  }
  scan.run_done[run] = true;
  scan.runs_done += 1;
  scan.busy -= 1;
  if (scan.runs_done == scan.runs) scan.state = State::kScanned;
  CloseWhenUnused(scan);
  SignalWriter();
}

void LookAhead::Shared::ScanHere(DirectoryScan& scan) {
  scan.state = State::kScanning;
  scan.busy += 1;
  look_ahead_lock.Unlock();
  Prepared prepared;
  Scan(scan, SIZE_MAX, MadeFor::kWriter, &prepared);
  look_ahead_lock.Lock();
  if (Publish(scan, prepared)) DoRun(scan, 0, MadeFor::kWriter);
}

// The next job for a worker: a directory to close, since that gives a
// descriptor back; the scan the writer waits for; a run of a listing, the
// writer's first; else, while the window has room, the next subdirectory
// the walk needs of those left.
LookAhead::Shared::Job LookAhead::Shared::Claim() {
  Job job;
  if (DirectoryScan* scan = closing_head) {
    closing_head = scan->next_pending;
    if (!closing_head) closing_tail = nullptr;
    closing -= 1;
    job.kind = Job::Kind::kClose;
    job.scan = scan;
    return job;
  }
  // A worker that outlives the walk only closes what it left open.
  if (stopping) return job;
  if (DirectoryScan* scan = urgent_links) {
    urgent_links = nullptr;
    scan->busy += 1;
    job.kind = Job::Kind::kLinks;
    job.scan = scan;
    job.for_writer = true;
    return job;
  }
  if (DirectoryScan* scan = urgent; scan && scan->state == State::kWaiting) {
    urgent = nullptr;
    scan->state = State::kScanning;
    scan->busy += 1;
    // Alone, the worker makes the very calls the writer would.
    scan->by_worker = looks_ahead;
    job.kind = Job::Kind::kScan;
    job.scan = scan;
    job.for_writer = true;
    return job;
  }
  if (DirectoryScan* scan = runs_head;
      scan && (held_bytes < kMaxBytesAhead || scan == urgent_runs)) {
    job.kind = Job::Kind::kRun;
    job.scan = scan;
    job.for_writer = scan == urgent_runs;
    job.run = TakeRun(*scan);
    if (job.for_writer) urgent_runs = nullptr;
    return job;
  }
  if (memory_short || !looks_ahead) return job;
  if (ahead >= max_scans_ahead || held_bytes >= kMaxBytesAhead) {
    window_full = true;
    return job;
  }
  while (DirectoryScan* directory = queue_head) {
    while (directory->next_subdirectory < directory->records.size()) {
      size_t index = directory->next_subdirectory++;
      const DirectoryRecord& record = directory->records[index];
      // Links are the writer's to follow or not.
      if (directory->subdirectories[index] || record.link ||
          !is_walked_subdirectory(record)) {
        continue;
      }
      auto* scan = new (std::nothrow) DirectoryScan;
      // Without memory the writer scans what it needs when it needs it.
      if (!scan) return job;
      scan->parent = directory;
      scan->record = index;
      scan->depth = directory->depth + 1;
      scan->state = State::kScanning;
      scan->busy = 1;
      scan->ahead = true;
      scan->by_worker = true;
      directory->subdirectories[index] = scan;
      directory->open_subdirectories += 1;
      ahead += 1;
      job.kind = Job::Kind::kScan;
      job.scan = scan;
      return job;
    }
    Unqueue(*directory);
  }
  return job;
}

void LookAhead::Shared::Do(const Job& job) {
  DirectoryScan& scan = *job.scan;
  const MadeFor made_for =
      job.for_writer ? MadeFor::kWriter : MadeFor::kLookAhead;
  switch (job.kind) {
    case Job::Kind::kNone:
      return;
    case Job::Kind::kClose:
      Close(&scan, made_for);
      return;
    case Job::Kind::kScan: {
      const size_t most_records =
          job.for_writer ? SIZE_MAX : kMostRecordsAhead;
      look_ahead_lock.Unlock();
      Prepared prepared;
      Scan(scan, most_records, made_for, &prepared);
      look_ahead_lock.Lock();
      if (Publish(scan, prepared)) DoRun(scan, 0, made_for);
      return;
    }
    case Job::Kind::kRun:
      DoRun(scan, job.run, made_for);
      return;
    case Job::Kind::kLinks:
      ResolveLinksAgain(scan);
      return;
  }
}

// Workers take from near the head, so a new scan's place is near it too.
void LookAhead::Shared::Enqueue(DirectoryScan& scan) {
  DirectoryScan* earlier = nullptr;
  DirectoryScan* later = queue_head;
  while (later && needed_first(later, &scan)) {
    earlier = later;
    later = later->later;
  }
  scan.earlier = earlier;
  scan.later = later;
  if (earlier) {
    earlier->later = &scan;
  } else {
    queue_head = &scan;
  }
  if (later) later->earlier = &scan;
}

void LookAhead::Shared::Unqueue(DirectoryScan& scan) {
  if (scan.earlier) {
    scan.earlier->later = scan.later;
  } else {
    queue_head = scan.later;
  }
  if (scan.later) scan.later->earlier = scan.earlier;
  scan.earlier = scan.later = nullptr;
}

void LookAhead::Shared::AddRuns(DirectoryScan& scan) {
  DirectoryScan** at = &runs_head;
  while (*at) at = &(*at)->next_pending;
  *at = &scan;
  scan.next_pending = nullptr;
  scan.pending = true;
  WakeWorkers(scan.runs - scan.next_run);
}

void LookAhead::Shared::RemoveRuns(DirectoryScan& scan) {
  DirectoryScan** at = &runs_head;
  while (*at != &scan) at = &(*at)->next_pending;
  *at = scan.next_pending;
  scan.next_pending = nullptr;
  scan.pending = false;
}

void LookAhead::Shared::MarkReleased(DirectoryScan& scan) {
  scan.released = true;
  scan.release_cursor = 0;
  if (Queued(scan)) Unqueue(scan);
  if (scan.pending) RemoveRuns(scan);
  if (urgent == &scan) urgent = nullptr;
  if (urgent_runs == &scan) urgent_runs = nullptr;
}

// Releases |root| and every scan below it, walking down through each
// scan's subdirectories and back up through its parent: no recursion, and
// no memory, so that it works at any depth and when there is none.
void LookAhead::Shared::Release(DirectoryScan& root) {
  if (root.released) return;
  MarkReleased(root);
  DirectoryScan* at = &root;
  for (;;) {
    if (at->release_cursor < at->subdirectories.size()) {
      DirectoryScan* below = at->subdirectories[at->release_cursor++];
      if (below && !below->released) {
        MarkReleased(*below);
        at = below;
      }
      continue;
    }
    // Its parent stays while it waits to be closed.
    DirectoryScan* up = at == &root ? nullptr : at->parent;
    CloseWhenUnused(*at);
    if (!up) return;
    at = up;
  }
}

void LookAhead::Shared::CloseWhenUnused(DirectoryScan& scan) {
  if (!scan.released || scan.busy > 0 || scan.pending || Queued(scan) ||
      scan.open_subdirectories > 0) {
    return;
  }
  if (scan.ahead) Take(scan);
  if (DirectoryScan* parent = scan.parent) {
    // A scan given up while a worker was on it may have been replaced.
    if (parent->subdirectories[scan.record] == &scan) {
      parent->subdirectories[scan.record] = nullptr;
    }
  }
  if (top == &scan) top = nullptr;
  scan.next_pending = nullptr;
  if (closing_tail) {
    closing_tail->next_pending = &scan;
  } else {
    closing_head = &scan;
  }
  closing_tail = &scan;
  closing += 1;
  if (closing % kClosesPerWakeUp == 0) WakeWorkers(1);
}

void LookAhead::Shared::Close(DirectoryScan* scan, MadeFor made_for) {
  DirectoryScan* parent = scan->parent;
  // Only what was opened is closed; a scan nobody started holds nothing.
  GiveBack(scan->examination_bytes);
  look_ahead_lock.Unlock();
  if (scan->directory_open) walk.CloseDirectory(made_for, scan->token);
  delete scan;
  look_ahead_lock.Lock();
  SignalWriter();
  if (!parent) return;
  parent->open_subdirectories -= 1;
  CloseWhenUnused(*parent);
}

void LookAhead::Shared::CloseOnWriter() {
  while (running == 0 && closing_head) {
    DirectoryScan* scan = closing_head;
    closing_head = scan->next_pending;
    if (!closing_head) closing_tail = nullptr;
    closing -= 1;
    Close(scan, MadeFor::kWriter);
  }
}

// Takes |scan| out of the window.
void LookAhead::Shared::Take(DirectoryScan& scan) {
  scan.ahead = false;
  ahead -= 1;
  GiveBack(scan.state != State::kWaiting && scan.state != State::kScanning
               ? scan.listing_bytes
               : 0);
}

// The workers go on once the writer has taken half the window, not at
// each scan it takes: each wake-up costs two switches between threads.
void LookAhead::Shared::GiveBack(size_t bytes) {
  held_bytes -= bytes;
  if (window_full && ahead <= max_scans_ahead / 2 &&
      held_bytes <= kMaxBytesAhead / 2) {
    window_full = false;
    WakeWorkers(idle_workers);
  }
}

// Releases every scan made ahead of the writer but |kept|, so that their
// memory goes back. The walk down the scans keeps its place in each, as
// Release does; a scan released on the way is left at once.
void LookAhead::Shared::DropAhead(const DirectoryScan& kept) {
  if (!top || top->released) return;
  top->release_cursor = 0;
  DirectoryScan* at = top;
  for (;;) {
    if (at->release_cursor < at->subdirectories.size()) {
      DirectoryScan* below = at->subdirectories[at->release_cursor++];
      if (!below || below == &kept || below->released) continue;
      if (below->ahead) {
        Release(*below);
      } else if (below->state != State::kWaiting) {
        below->release_cursor = 0;
        at = below;
      }
      continue;
    }
    if (at == top) return;
    at = at->parent;
  }
}

// Makes |scan| wait to be scanned again. It failed to open or list, or ran
// out of memory before its subdirectories were queued, so nothing was
// opened below it. A directory it opened stays open, to be listed again,
// so that the writer makes no system call here.
void LookAhead::Shared::Reset(DirectoryScan& scan) {
  if (scan.ahead) Take(scan);
  // Cleared whole under the lock, so that a worker that takes it again for
  // the writer, as soon as it waits, finds it as new.
  scan.state = State::kWaiting;
  scan.retried = true;
  scan.by_worker = false;
  scan.links_again = LinksAgain::kNotAsked;
  std::vector<DirectoryScan*>().swap(scan.subdirectories);
  std::vector<bool>().swap(scan.run_done);
  scan.runs = scan.next_run = scan.runs_done = scan.runs_given_back = 0;
  GiveBack(scan.examination_bytes);
  scan.examination_bytes = 0;
  scan.examination_out_of_memory = scan.examination_stopped = false;
  scan.listed = Result::Ok();
  scan.subdirectories_ahead = scan.listing_bytes = 0;
  scan.out_of_memory = false;
  std::vector<DirectoryRecord> records;
  decltype(scan.examinations) examinations;
  std::vector<ResolvedLink> links;
  records.swap(scan.records);
  examinations.swap(scan.examinations);
  links.swap(scan.links);
  // What it held is freed without the lock.
  look_ahead_lock.Unlock();
  std::vector<DirectoryRecord>().swap(records);
  decltype(examinations)().swap(examinations);
  std::vector<ResolvedLink>().swap(links);
  look_ahead_lock.Lock();
}

void LookAhead::Work(void* argument) {
  auto* handed = static_cast<std::shared_ptr<LookAhead::Shared>*>(argument);
  std::shared_ptr<LookAhead::Shared> shared = std::move(*handed);
  delete handed;
  MutexLock lock(&look_ahead_lock);
  for (;;) {
    Shared::Job job = shared->Claim();
    if (job.kind == Shared::Job::Kind::kNone) {
      if (shared->stopping) break;
      shared->idle_workers += 1;
      shared->work.Wait(&look_ahead_lock);
      shared->idle_workers -= 1;
      continue;
    }
    shared->Do(job);
  }
  shared->running -= 1;
  shared->progress.SignalAll();
}

LookAhead::LookAhead(platform::Platform& os, const std::string& top_path,
                     bool examine_special_files,
                     std::chrono::milliseconds interruption_poll)
    : shared_(std::make_shared<Shared>(os, top_path, examine_special_files,
                                       interruption_poll)) {
  // Where none may look ahead, one worker still makes the writer's calls,
  // so that the run's own thread never waits inside the file system.
  const size_t ahead_workers = os.WalkWorkers();
  const size_t wanted = std::max<size_t>(ahead_workers, 1);
  threads_.reserve(wanted);
  MutexLock lock(&look_ahead_lock);
  shared_->looks_ahead = ahead_workers > 0;
  while (threads_.size() < wanted) {
    auto* handed = new (std::nothrow) std::shared_ptr<Shared>(shared_);
    if (!handed) break;
    std::unique_ptr<platform::Platform::Thread> thread;
    if (!os.StartThread(Work, handed, kWorkerStackSize, &thread).ok()) {
      delete handed;
      break;
    }
    threads_.push_back(std::move(thread));
  }
  shared_->running = threads_.size();
}

LookAhead::~LookAhead() {
  Shared& shared = *shared_;
  // Nothing more is read: a run being examined is left where it is.
  shared.abandoning = true;
  MutexLock lock(&look_ahead_lock);
  if (shared.top) shared.Release(*shared.top);
  // The workers close what is left, the writer where none runs; an
  // interruption leaves a close that hangs to end with the process.
  bool interrupted = false;
  while (shared.closing_head && !interrupted) {
    shared.WakeWorkers(shared.closing);
    shared.CloseOnWriter();
    if (shared.closing_head) interrupted = !shared.WaitForProgress();
  }
  shared.stopping = true;
  shared.work.SignalAll();
  // After an interruption the workers still have a moment to leave the
  // calls they are in, so that the process ends with none inside the
  // system, where ending it can wait on a lock such a call holds; one
  // stuck there longer is left to end with the process.
  const auto given_up =
      std::chrono::steady_clock::now() + kWorkersEndingAfterInterruption;
  while (shared.running > 0) {
    if (!shared.WaitForProgress() &&
        std::chrono::steady_clock::now() >= given_up) {
      break;
    }
  }
  bool all_ended = shared.running == 0;
  lock.Unlock();
  // Each has returned from its body: joining waits only for its exit, so
  // that none is still ending as the process ends.
  if (!all_ended) return;
  for (auto& thread : threads_) thread->Join();
}

DirectoryScan* LookAhead::Top() {
  MutexLock lock(&look_ahead_lock);
  shared_->top = new DirectoryScan;
  return shared_->top;
}

DirectoryScan* LookAhead::Subdirectory(DirectoryScan* parent, size_t record) {
  MutexLock lock(&look_ahead_lock);
  parent->next_subdirectory = std::max(parent->next_subdirectory, record + 1);
  DirectoryScan*& subdirectory = parent->subdirectories[record];
  // One given up (memory having run short) still ends as its worker
  // returns; the writer's takes its place.
  if (!subdirectory || subdirectory->released) {
    subdirectory = new DirectoryScan;
    subdirectory->parent = parent;
    subdirectory->record = record;
    subdirectory->depth = parent->depth + 1;
    parent->open_subdirectories += 1;
  }
  return subdirectory;
}

void LookAhead::Skip(DirectoryScan* parent, size_t record) {
  MutexLock lock(&look_ahead_lock);
  parent->next_subdirectory = std::max(parent->next_subdirectory, record + 1);
  if (DirectoryScan* subdirectory = parent->subdirectories[record]) {
    shared_->Release(*subdirectory);
  }
  shared_->CloseOnWriter();
}

bool LookAhead::Await(DirectoryScan* scan) {
  Shared& shared = *shared_;
  MutexLock lock(&look_ahead_lock);
  for (;;) {
    // The run's own thread makes a call itself only where no worker is
    // left to: a call that hangs in the file system holds up a worker,
    // while the writer waits where an interruption reaches it.
    if (scan->state == State::kWaiting && shared.running == 0) {
      shared.ScanHere(*scan);
    }
    if (scan->state == State::kExamining || scan->state == State::kScanned) {
      // What a scan ahead could not have, one for the writer may: memory
      // that ran out while the look-ahead held its own, a descriptor kept
      // for the writer, or room for a large listing. It is made again, as
      // a walk on one thread would make it.
      if (!scan->by_worker || scan->retried ||
          scan->state != State::kScanned) {
        break;
      }
      if (ShortOfMemory(*scan)) {
        shared.memory_short = true;
        shared.DropAhead(*scan);
        shared.CloseOnWriter();
      } else if (!LeftToWriter(*scan)) {
        break;
      }
      shared.Reset(*scan);
      continue;
    }
    shared.urgent = scan;
    shared.WakeWorkers(1);
    if (!shared.WaitForProgress()) {
      if (shared.urgent == scan) shared.urgent = nullptr;
      return false;
    }
  }
  if (shared.urgent == scan) shared.urgent = nullptr;
  if (scan->ahead) shared.Take(*scan);
  // Links that a worker could not resolve for want of a descriptor are
  // resolved again with the writer's share.
  if (scan->links_again == LinksAgain::kNotAsked && LinksLeftToWriter(*scan)) {
    scan->links_again = LinksAgain::kAsked;
    if (shared.running == 0) {
      scan->busy += 1;
      shared.ResolveLinksAgain(*scan);
    } else {
      shared.urgent_links = scan;
      shared.WakeWorkers(1);
    }
  }
  while (scan->links_again == LinksAgain::kAsked) {
    if (!shared.WaitForProgress()) {
      if (shared.urgent_links == scan) {
        shared.urgent_links = nullptr;
        scan->links_again = LinksAgain::kNotAsked;
      }
      return false;
    }
  }
  return true;
}

size_t LookAhead::Examined(DirectoryScan* scan, size_t record) {
  Shared& shared = *shared_;
  MutexLock lock(&look_ahead_lock);
  // The runs the writer is past go back, their arrays freed off the lock.
  const size_t past = scan->runs_given_back;
  const size_t current = record / kExaminationRun;
  if (scan->runs > 0 && current > past) {
    size_t bytes = std::min(current * kExaminationRun, scan->records.size()) -
                   past * kExaminationRun;
    bytes *= sizeof(platform::Examination);
    scan->runs_given_back = current;
    scan->examination_bytes -= bytes;
    shared.GiveBack(bytes);
    lock.Unlock();
    for (size_t run = past; run < current; ++run) {
      scan->examinations[run].reset();
    }
    lock.Lock();
  }
  for (;;) {
    if (scan->examination_out_of_memory || scan->examination_stopped) {
      return record;
    }
    if (scan->state == State::kScanned) return scan->records.size();
    size_t run = record / kExaminationRun;
    if (scan->run_done[run]) {
      if (shared.urgent_runs == scan) shared.urgent_runs = nullptr;
      while (run < scan->runs && scan->run_done[run]) ++run;
      return std::min(run * kExaminationRun, scan->records.size());
    }
    if (scan->next_run == run) {
      if (shared.running == 0) {
        shared.DoRun(*scan, shared.TakeRun(*scan), MadeFor::kWriter);
        continue;
      }
      // Nobody has started it: the next worker does, for the writer.
      shared.urgent_runs = scan;
      shared.WakeWorkers(1);
    }
    // The runs the writer reads next go first.
    if (scan->pending && shared.runs_head != scan) {
      shared.RemoveRuns(*scan);
      scan->next_pending = shared.runs_head;
      shared.runs_head = scan;
      scan->pending = true;
    }
    if (!shared.WaitForProgress()) {
      if (shared.urgent_runs == scan) shared.urgent_runs = nullptr;
      return record;
    }
  }
}

bool LookAhead::ExaminationOutOfMemory(DirectoryScan* scan) {
  MutexLock lock(&look_ahead_lock);
  return scan->examination_out_of_memory;
}

void LookAhead::Release(DirectoryScan* scan) {
  MutexLock lock(&look_ahead_lock);
  shared_->Release(*scan);
  shared_->CloseOnWriter();
}
