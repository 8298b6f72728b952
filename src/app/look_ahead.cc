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
using platform::Examination;
using platform::MadeFor;
using platform::MutexLock;
using platform::Result;
using State = DirectoryScan::State;
using RunsEnd = DirectoryScan::RunsEnd;

// How far the workers may run ahead of the writer: scans it has not taken
// yet, fewer where the platform cannot keep as many directories open, and
// the memory they hold. A listing being made ahead counts as the largest
// it may be (its names aside), so that what the workers list at once stays
// within the window however large the directories they meet. A scan or a
// run the writer waits for is made whatever the window holds.
constexpr size_t kMaxScansAhead = 256;
constexpr size_t kMaxBytesAhead = 8 << 20;
constexpr size_t kListingInFlight =
    LookAhead::kExaminationRun *
    (sizeof(DirectoryRecord) + sizeof(Examination));
// A worker's calls go no deeper than a listing's sort, and its buffers are
// on the heap: a small stack leaves room for the catalogue where memory is
// short.
constexpr size_t kWorkerStackSize = 64 << 10;
// Under a limit on memory, the window holds at most this share of what the
// limit leaves: the rest is the catalogue's. A window under half its size
// is not worth what it takes from the catalogue: then nothing is made
// ahead, and no worker but the one making the writer's calls runs. How
// often the writer looks at what the limit leaves as it enters
// directories.
constexpr size_t kHeadroomPerByteAhead = 4;
constexpr size_t kLeastBytesAhead = kMaxBytesAhead / 2;
constexpr std::chrono::milliseconds kHeadroomLook{10};
// How often a writer that waits looks at the workers' pace: where every one
// is busy, work waits for them, and the process used less than half a
// processor meanwhile, they wait on the storage, and as many again start.
constexpr std::chrono::milliseconds kPaceLook{50};
// How long workers have to end once an interrupted run stops them.
constexpr std::chrono::seconds kWorkersEndingAfterInterruption(1);
// How many files of a run are examined between two looks at whether the
// look-ahead stops, so that a worker leaves well within that time even
// where each examination opens the file.
constexpr size_t kExaminationsBetweenStops = 256;
// How many directories wait to be closed before a worker is woken for
// them alone: a wake-up costs two switches between threads, more than the
// closes, and a worker that claims a job closes them first anyway.
constexpr size_t kClosesPerWakeUp = 16;

bool ShortOfMemory(const DirectoryScan& scan) {
  return scan.out_of_memory || scan.opened.kind == ErrorKind::kNoMemory ||
         scan.listed.kind == ErrorKind::kNoMemory;
}

// What the writer alone might not have met: memory the look-ahead held, a
// descriptor kept for the writer, or room for a large listing.
bool FailedForWantOfShare(const DirectoryScan& scan) {
  if (ShortOfMemory(scan) || scan.opened.kind == ErrorKind::kTooManyOpenFiles ||
      scan.listed.kind == ErrorKind::kTooManyOpenFiles ||
      scan.listed.kind == ErrorKind::kTooManyRecords) {
    return true;
  }
  return std::any_of(
      scan.links.begin(), scan.links.end(), [](const ResolvedLink& link) {
        return link.resolved.kind == ErrorKind::kTooManyOpenFiles;
      });
}

// Of a listing in several runs, what the arrays of runs |from| to |to|
// hold.
size_t RunBytes(const DirectoryScan& scan, size_t from, size_t to) {
  const size_t count = scan.records.size();
  const size_t run = LookAhead::kExaminationRun;
  return (std::min(to * run, count) - std::min(from * run, count)) *
         sizeof(Examination);
}

// What a scan finds besides its value, handed over as it is published.
struct Found {
  std::vector<DirectoryScan*> subdirectories;  // a slot per record
  size_t subdirectories_ahead = 0;             // walked, and not links
  size_t bytes = sizeof(DirectoryScan);        // what the scan holds
};

// What a scan made again gives up, freed without the lock.
struct Dropped {
  std::vector<DirectoryRecord> records;
  std::vector<ResolvedLink> links;
  std::vector<std::unique_ptr<Examination[]>> examinations;
};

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
  return record.type == platform::FileType::kDirectory && record.name[0] != '.';
}

struct LookAhead::Shared {
  Shared(platform::Platform& os, const std::string& top_path,
         bool examine_special_files,
         std::chrono::milliseconds interruption_poll)
      : os(os),
        walk(os),
        top_path(top_path),
        examine_special_files(examine_special_files),
        max_scans_ahead(std::min(kMaxScansAhead,
                                 std::max<size_t>(os.DirectoriesAhead(), 1))),
        interruption_poll(interruption_poll) {}

  // The process's calls (threads, interruptions), and the walk's own.
  platform::Platform& os;
  platform::WalkCalls& walk;
  const std::string top_path;
  const bool examine_special_files;
  const size_t max_scans_ahead;
  const std::chrono::milliseconds interruption_poll;
  // The window's bytes: under a limit on memory no more than a share of
  // what it leaves, as the writer last looked.
  size_t max_bytes_ahead GUARDED_BY(look_ahead_lock) = kMaxBytesAhead;

  platform::CondVar work;      // for the workers
  platform::CondVar progress;  // for the writer

  // The work, in the order workers take it: directories to close, since
  // that gives descriptors back; the scan the writer waits for; the runs
  // of the writer's listing, the one it waits for first; while the window
  // has room, the subdirectories of |queue_head| and the scans after it.
  DirectoryScan* closing GUARDED_BY(look_ahead_lock) = nullptr;
  size_t closes GUARDED_BY(look_ahead_lock) = 0;
  DirectoryScan* wanted GUARDED_BY(look_ahead_lock) = nullptr;
  // Only the writer's listings come in several runs, and it reads one at
  // a time.
  DirectoryScan* in_runs GUARDED_BY(look_ahead_lock) = nullptr;
  bool run_wanted GUARDED_BY(look_ahead_lock) = false;
  DirectoryScan* queue_head GUARDED_BY(look_ahead_lock) = nullptr;

  DirectoryScan* top GUARDED_BY(look_ahead_lock) = nullptr;
  size_t ahead GUARDED_BY(look_ahead_lock) = 0;  // scans the window holds
  size_t held_bytes GUARDED_BY(look_ahead_lock) = 0;
  // Workers wait because the window is full.
  bool window_full GUARDED_BY(look_ahead_lock) = false;
  size_t running GUARDED_BY(look_ahead_lock) = 0;
  // Who waits, so that nobody is woken for nothing: a wake-up is a system
  // call, and there would be one for each directory.
  size_t idle_workers GUARDED_BY(look_ahead_lock) = 0;
  bool writer_waits GUARDED_BY(look_ahead_lock) = false;
  // Workers scan ahead of the writer; else they make its calls alone, as
  // a walk on one thread would, where descriptors are short or memory ran
  // short (a worker's thread may not even get the memory a listing needs).
  bool looks_ahead GUARDED_BY(look_ahead_lock) = false;
  bool memory_short GUARDED_BY(look_ahead_lock) = false;
  bool stopping GUARDED_BY(look_ahead_lock) = false;
  // Read between examinations without the lock: a worker stops in the
  // middle of a run.
  std::atomic<bool> abandoning{false};

  struct Job {
    enum class Kind { kNone, kClose, kScan, kRun } kind = Kind::kNone;
    DirectoryScan* scan = nullptr;
    size_t run = 0;
    // Made for the writer, which waits: with its share of descriptors and
    // room for any listing.
    MadeFor made_for = MadeFor::kLookAhead;
  };

  // Whether a scan the writer asks for now may meet a failure that the
  // writer alone would not.
  bool MayMakeAgain() const REQUIRES(look_ahead_lock) {
    return looks_ahead && !memory_short;
  }
  bool Queued(const DirectoryScan& scan) const REQUIRES(look_ahead_lock) {
    return scan.earlier || queue_head == &scan;
  }
  // Whether every worker is busy while scans wait to be made ahead.
  bool WorkersShort() const REQUIRES(look_ahead_lock) {
    return idle_workers == 0 && looks_ahead && !memory_short && !window_full &&
           (queue_head || in_runs);
  }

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

  // Opens, lists, resolves links and examines a listing of one run, without
  // the lock: the scan is this job's until it is published. Made again for
  // the writer, it redoes only what failed: a listing kept, its links alone.
  void Scan(DirectoryScan& scan, MadeFor made_for, Found* found) {
    try {
      if (!scan.records.empty()) {
        for (ResolvedLink& link : scan.links) {
          if (link.resolved.kind != ErrorKind::kTooManyOpenFiles) continue;
          link.resolved =
              walk.RealPath(made_for, scan.token,
                            scan.records[link.record].name, &link.real_path);
        }
        return;
      }
      if (!scan.directory_open) {
        const DirectoryScan* parent = scan.parent;
        scan.opened = walk.OpenDirectory(
            made_for, parent ? parent->token : platform::kTypedPath,
            parent ? parent->records[scan.record].name : top_path, &scan.token,
            &scan.identity);
        scan.directory_open = scan.opened.ok();
        if (!scan.directory_open) return;
        // Links to directories below it are catalogued where the walk
        // reaches those anyway.
        if (!parent) {
          walk.RealPath(made_for, platform::kTypedPath, top_path,
                        &scan.real_path);
        }
      }
      // A listing that cannot be held is given up, like one the system
      // refuses.
      const size_t most_records =
          made_for == MadeFor::kWriter ? SIZE_MAX : kExaminationRun;
      try {
        scan.listed = walk.ListDirectory(made_for, scan.token, most_records,
                                         &scan.records);
      } catch (const std::bad_alloc&) {
        std::vector<DirectoryRecord>().swap(scan.records);
        scan.listed = Result::Error(ErrorKind::kNoMemory);
        return;
      }
      const size_t count = scan.records.size();
      const size_t runs = (count + kExaminationRun - 1) / kExaminationRun;
      scan.examinations.resize(runs);
      // Examinations count as their runs are taken.
      size_t bytes = count * sizeof(DirectoryRecord);
      bool has_subdirectories = false;
      for (size_t i = 0; i < count; ++i) {
        const DirectoryRecord& record = scan.records[i];
        bytes += record.name.size();
        if (!is_walked_subdirectory(record)) continue;
        has_subdirectories = true;
        if (!record.link) {
          found->subdirectories_ahead += 1;
          continue;
        }
        ResolvedLink link;
        link.record = i;
        link.resolved =
            walk.RealPath(made_for, scan.token, record.name, &link.real_path);
        scan.links.push_back(std::move(link));
      }
      // Only a listing with subdirectories keeps a place for their scans.
      if (has_subdirectories) {
        found->subdirectories.assign(count, nullptr);
        bytes += count * sizeof(DirectoryScan*);
      }
      found->bytes += bytes + scan.links.size() * sizeof(ResolvedLink);
    } catch (const std::bad_alloc&) {
      if (!scan.directory_open)
        scan.opened = Result::Error(ErrorKind::kNoMemory);
      scan.out_of_memory = true;
    }
  }

  // Hands over what the scan found; true when the caller goes on to
  // examine the first run of a listing in several.
  bool Publish(DirectoryScan& scan, Found& found) REQUIRES(look_ahead_lock) {
    scan.state = State::kPublished;
    if (!found.subdirectories.empty()) {
      scan.subdirectories.swap(found.subdirectories);
    }
    if (scan.window_bytes > 0) {
      held_bytes += found.bytes;
      GiveBack(scan.window_bytes);
      scan.window_bytes = found.bytes;
    }
    // Published before its files are examined, so that what is below it is
    // scanned meanwhile: where each call waits on the storage, the files of
    // a directory take longer than its listing.
    bool examines_first_run = false;
    if (!scan.records.empty() && scan.next_run == 0 && !scan.out_of_memory &&
        !scan.released) {
      scan.next_run = 1;
      held_bytes += RunBytes(scan, 0, 1);
      examines_first_run = true;
      if (scan.examinations.size() > 1) {
        in_runs = &scan;
        WakeWorkers(scan.examinations.size() - 1);
      }
    }
    // A scan short of memory is made again before anything below it.
    if (!scan.released && !scan.out_of_memory && looks_ahead && !memory_short &&
        found.subdirectories_ahead > 0) {
      Enqueue(scan);
      if (!window_full) WakeWorkers(found.subdirectories_ahead);
    }
    SignalWriter();
    return examines_first_run;
  }

  // The run |run| of |scan|'s listing, examined into an array of its own;
  // null when the look-ahead stopped first. Throws std::bad_alloc.
  // A few hundred files at a time, so that a worker stopped meanwhile
  // leaves soon. A FIFO, socket or device the listing shows is examined
  // only where the archive is one, and never opened.
  std::unique_ptr<Examination[]> Examine(const DirectoryScan& scan, size_t run,
                                         MadeFor made_for) {
    const size_t begin = run * kExaminationRun;
    const size_t end = std::min(begin + kExaminationRun, scan.records.size());
    auto examined = std::make_unique<Examination[]>(end - begin);
    for (size_t from = begin; from < end; from += kExaminationsBetweenStops) {
      if (abandoning.load(std::memory_order_relaxed)) return nullptr;
      const size_t to = std::min(from + kExaminationsBetweenStops, end);
      walk.ExamineListed(made_for, scan.token, scan.records, from, to,
                         &examined[from - begin]);
      if (!examine_special_files) continue;
      for (size_t i = from; i < to; ++i) {
        const DirectoryRecord& record = scan.records[i];
        if (record.type != platform::FileType::kSpecial) continue;
        Examination& examination = examined[i - begin];
        examination.result = walk.ExamineFile(made_for, scan.token, record.name,
                                              &examination.status);
      }
    }
    return examined;
  }

  void ExamineRun(DirectoryScan& scan, size_t run, MadeFor made_for)
      REQUIRES(look_ahead_lock) {
    look_ahead_lock.Unlock();
    std::unique_ptr<Examination[]> examined;
    RunsEnd end = RunsEnd::kStopped;
    try {
      examined = Examine(scan, run, made_for);
    } catch (const std::bad_alloc&) {
      end = RunsEnd::kOutOfMemory;
    }
    look_ahead_lock.Lock();
    if (examined) {
      scan.examinations[run] = std::move(examined);
    } else if (scan.runs_end == RunsEnd::kGoing) {
      scan.runs_end = end;
    }
    Unhold(scan);
    SignalWriter();
  }

  Job Claim() REQUIRES(look_ahead_lock) {
    Job job;
    if (DirectoryScan* scan = closing) {
      closing = scan->later;
      closes -= 1;
      job.kind = Job::Kind::kClose;
      job.scan = scan;
      return job;
    }
    // A worker that outlives the walk only closes what is left open.
    if (stopping) return job;
    if (DirectoryScan* scan = wanted; scan && scan->state == State::kWaiting) {
      wanted = nullptr;
      scan->state = State::kScanning;
      scan->holds += 1;
      job.kind = Job::Kind::kScan;
      job.scan = scan;
      job.made_for = MadeFor::kWriter;
      return job;
    }
    if (DirectoryScan* scan = in_runs;
        scan && (run_wanted || (looks_ahead && held_bytes < max_bytes_ahead))) {
      job.kind = Job::Kind::kRun;
      job.scan = scan;
      job.run = scan->next_run++;
      if (run_wanted) job.made_for = MadeFor::kWriter;
      run_wanted = false;
      if (scan->next_run == scan->examinations.size()) in_runs = nullptr;
      scan->holds += 1;
      held_bytes += RunBytes(*scan, job.run, job.run + 1);
      return job;
    }
    if (!looks_ahead || memory_short) return job;
    if (ahead >= max_scans_ahead || held_bytes >= max_bytes_ahead) {
      window_full = true;
      return job;
    }
    while (DirectoryScan* directory = queue_head) {
      while (directory->next_subdirectory < directory->records.size()) {
        const size_t index = directory->next_subdirectory++;
        const DirectoryRecord& record = directory->records[index];
        // Links are the writer's to follow or not.
        if (directory->subdirectories[index] || record.link ||
            !is_walked_subdirectory(record)) {
          continue;
        }
        auto* scan = new (std::nothrow) DirectoryScan(directory, index);
        // Without memory the writer has what it needs made when it needs it.
        if (!scan) return job;
        scan->state = State::kScanning;
        scan->holds = 2;  // the window's and the job's
        scan->again_for_writer = true;
        scan->window_bytes = kListingInFlight;
        held_bytes += kListingInFlight;
        ahead += 1;
        directory->subdirectories[index] = scan;
        directory->holds += 1;
        job.kind = Job::Kind::kScan;
        job.scan = scan;
        return job;
      }
      Unqueue(*directory);
    }
    return job;
  }

  // Does |job| without the lock, made for |made_for| whoever claimed it.
  void Do(const Job& job) REQUIRES(look_ahead_lock) {
    DirectoryScan& scan = *job.scan;
    switch (job.kind) {
      case Job::Kind::kNone:
        return;
      case Job::Kind::kClose:
        Close(&scan, job.made_for);
        return;
      case Job::Kind::kScan: {
        look_ahead_lock.Unlock();
        Found found;
        Scan(scan, job.made_for, &found);
        look_ahead_lock.Lock();
        // The job's hold passes to the listing's first run.
        if (Publish(scan, found)) {
          ExamineRun(scan, 0, job.made_for);
        } else {
          Unhold(scan);
        }
        return;
      }
      case Job::Kind::kRun:
        ExamineRun(scan, job.run, job.made_for);
        return;
    }
  }

  // Where no worker runs, the writer does the work it needs itself.
  void DoOnWriter() REQUIRES(look_ahead_lock) {
    while (running == 0) {
      Job job = Claim();
      if (job.kind == Job::Kind::kNone) return;
      job.made_for = MadeFor::kWriter;
      Do(job);
    }
  }

  // Ready to scan again for the writer; what the scan held and is no more
  // goes into |dropped|, to be freed without the lock.
  void MakeAgainForWriter(DirectoryScan& scan, Dropped* dropped)
      REQUIRES(look_ahead_lock) {
    scan.again_for_writer = false;
    Take(scan);
    if (ShortOfMemory(scan)) {
      memory_short = true;
      DropAhead(&scan);
    }
    // A listing that failed, or ran out of memory before its subdirectories
    // were queued, has nothing below it: it is made again whole. One whose
    // links alone failed keeps it, jobs below it reading its names.
    if (!scan.listed.ok() || scan.out_of_memory) {
      dropped->records.swap(scan.records);
      dropped->links.swap(scan.links);
      dropped->examinations.swap(scan.examinations);
      std::vector<DirectoryScan*>().swap(scan.subdirectories);
      scan.listed = Result::Ok();
      scan.out_of_memory = false;
      scan.next_run = 0;
      scan.runs_end = RunsEnd::kGoing;
    }
    scan.state = State::kWaiting;
  }

  // Workers take from near the head, so a new scan's place is near it too.
  void Enqueue(DirectoryScan& scan) REQUIRES(look_ahead_lock) {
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

  void Unqueue(DirectoryScan& scan) REQUIRES(look_ahead_lock) {
    if (scan.earlier) {
      scan.earlier->later = scan.later;
    } else {
      queue_head = scan.later;
    }
    if (scan.later) scan.later->earlier = scan.earlier;
    scan.earlier = scan.later = nullptr;
  }

  // Visits the scans below |root| in the walk's order, through parents and
  // records rather than a stack, so that any depth takes no memory; below
  // a scan only where |visit| returns true.
  template <typename Visit>
  void VisitBelow(DirectoryScan& root, Visit visit) REQUIRES(look_ahead_lock) {
    DirectoryScan* at = &root;
    size_t next = 0;
    for (;;) {
      DirectoryScan* below = nullptr;
      const std::vector<DirectoryScan*>& subdirectories = at->subdirectories;
      for (; next < subdirectories.size() && !below; ++next) {
        DirectoryScan* scan = subdirectories[next];
        if (scan && visit(*scan)) below = scan;
      }
      if (below) {
        at = below;
        next = 0;
      } else if (at == &root) {
        return;
      } else {
        next = at->record + 1;
        at = at->parent;
      }
    }
  }

  // Releases |root| and every scan below it.
  void Release(DirectoryScan& root) REQUIRES(look_ahead_lock) {
    auto release = [this](DirectoryScan& scan) REQUIRES(look_ahead_lock) {
      if (scan.released) return false;
      scan.released = true;
      Take(scan);
      if (Queued(scan)) Unqueue(scan);
      if (in_runs == &scan) {
        in_runs = nullptr;
        run_wanted = false;
      }
      if (wanted == &scan) wanted = nullptr;
      Unhold(scan);
      return true;
    };
    if (release(root)) VisitBelow(root, release);
  }

  // Fits the window to what the limits on memory leave: a share, so that
  // the catalogue keeps the rest. Once that is too small, nothing more is
  // made ahead, and what is held goes back but |kept|, which the writer is
  // about to take.
  void FitWindow(size_t headroom, const DirectoryScan* kept)
      REQUIRES(look_ahead_lock) {
    max_bytes_ahead =
        std::min(kMaxBytesAhead, headroom / kHeadroomPerByteAhead);
    if (max_bytes_ahead >= kLeastBytesAhead || memory_short) return;
    memory_short = true;
    DropAhead(kept);
  }

  // Releases every scan the window holds but |kept|, so that its memory
  // goes back.
  void DropAhead(const DirectoryScan* kept) REQUIRES(look_ahead_lock) {
    if (!top) return;
    VisitBelow(*top,
               [this, kept](DirectoryScan& scan) REQUIRES(look_ahead_lock) {
                 if (&scan == kept || scan.released) return false;
                 if (scan.window_bytes == 0) return true;
                 Release(scan);
                 return false;
               });
    // Closed at once: memory goes back only as the scans are freed.
    if (closing) WakeWorkers(1);
  }

  // One hold less on |scan|: with none left it waits to be closed.
  void Unhold(DirectoryScan& scan) REQUIRES(look_ahead_lock) {
    if (--scan.holds > 0) return;
    if (DirectoryScan* parent = scan.parent) {
      // One released while a job was on it may have been made anew.
      if (parent->subdirectories[scan.record] == &scan) {
        parent->subdirectories[scan.record] = nullptr;
      }
    }
    if (top == &scan) top = nullptr;
    scan.later = closing;
    closing = &scan;
    closes += 1;
    if (closes % kClosesPerWakeUp == 0) WakeWorkers(1);
  }

  // Closes |scan|'s directory and frees it without the lock.
  void Close(DirectoryScan* scan, MadeFor made_for) REQUIRES(look_ahead_lock) {
    DirectoryScan* parent = scan->parent;
    GiveBack(RunBytes(*scan, scan->runs_given_back, scan->next_run));
    look_ahead_lock.Unlock();
    if (scan->directory_open) walk.CloseDirectory(made_for, scan->token);
    delete scan;
    look_ahead_lock.Lock();
    SignalWriter();
    if (parent) Unhold(*parent);
  }

  // The writer takes |scan|: it leaves the window.
  void Take(DirectoryScan& scan) REQUIRES(look_ahead_lock) {
    if (scan.window_bytes == 0) return;
    ahead -= 1;
    GiveBack(scan.window_bytes);
    scan.window_bytes = 0;
  }

  // The workers go on once the writer has taken half the window, not at
  // each scan it takes: each wake-up costs two switches between threads.
  void GiveBack(size_t bytes) REQUIRES(look_ahead_lock) {
    held_bytes -= bytes;
    if (window_full && ahead <= max_scans_ahead / 2 &&
        held_bytes <= max_bytes_ahead / 2) {
      window_full = false;
      WakeWorkers(idle_workers);
    }
  }
};

void LookAhead::Work(void* argument) {
  auto* handed = static_cast<std::shared_ptr<LookAhead::Shared>*>(argument);
  std::shared_ptr<LookAhead::Shared> shared = std::move(*handed);
  delete handed;
  MutexLock lock(&look_ahead_lock);
  for (;;) {
    Shared::Job job = shared->Claim();
    if (job.kind != Shared::Job::Kind::kNone) {
      shared->Do(job);
      continue;
    }
    if (shared->stopping) break;
    shared->idle_workers += 1;
    shared->work.Wait(&look_ahead_lock);
    shared->idle_workers -= 1;
  }
  shared->running -= 1;
  shared->progress.SignalAll();
}

LookAhead::LookAhead(platform::Platform& os, const std::string& top_path,
                     WorkerCount workers, bool examine_special_files,
                     std::chrono::milliseconds interruption_poll)
    : shared_(std::make_shared<Shared>(os, top_path, examine_special_files,
                                       interruption_poll)) {
  const size_t headroom = os.MemoryHeadroom();
  // More workers than listings the window holds in flight find nothing to
  // do, and start only where it has room.
  most_workers_ = headroom / kHeadroomPerByteAhead < kLeastBytesAhead
                      ? 0
                      : os.WalkWorkers(workers.most);
  const size_t ahead_workers = std::min(workers.first, most_workers_);
  threads_.reserve(std::max<size_t>(most_workers_, 1));
  // Started without the lock, as it is no place for a system call: each
  // waits for work, and there is none before the writer asks for the top.
  StartWorkers(std::max<size_t>(ahead_workers, 1));
  looked_at_ = std::chrono::steady_clock::now();
  processor_time_at_look_ = os.ProcessorTime();
  MutexLock lock(&look_ahead_lock);
  shared_->running = threads_.size();
  shared_->looks_ahead = ahead_workers > 0 && !threads_.empty();
  follows_headroom_ = headroom < SIZE_MAX;
  shared_->FitWindow(headroom, nullptr);
}

size_t LookAhead::StartWorkers(size_t count) {
  size_t started = 0;
  for (; started < count && threads_.size() < threads_.capacity(); ++started) {
    auto* handed = new (std::nothrow) std::shared_ptr<Shared>(shared_);
    if (!handed) break;
    std::unique_ptr<platform::Platform::Thread> thread;
    if (!shared_->os.StartThread(Work, handed, kWorkerStackSize, &thread)
             .ok()) {
      delete handed;
      break;
    }
    threads_.push_back(std::move(thread));
  }
  return started;
}

void LookAhead::FollowHeadroom(const DirectoryScan* awaited) {
  const auto now = std::chrono::steady_clock::now();
  if (!follows_headroom_ || shared_->memory_short ||
      now - headroom_looked_at_ < kHeadroomLook) {
    return;
  }
  headroom_looked_at_ = now;
  look_ahead_lock.Unlock();
  const size_t headroom = shared_->os.MemoryHeadroom();
  look_ahead_lock.Lock();
  shared_->FitWindow(headroom, awaited);
}

bool LookAhead::GiveBackMemory() {
  Shared& shared = *shared_;
  MutexLock lock(&look_ahead_lock);
  if (!shared.looks_ahead || shared.memory_short) return false;
  shared.memory_short = true;
  shared.DropAhead(nullptr);
  // What was dropped is freed once closed, and once the jobs on it end.
  while (shared.closing || shared.idle_workers < shared.running) {
    shared.WakeWorkers(shared.closes);
    shared.DoOnWriter();
    if (!shared.WaitForProgress()) return false;
  }
  return true;
}

bool LookAhead::WaitForWorkers() {
  Shared& shared = *shared_;
  if (!shared.WaitForProgress()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (threads_.size() >= most_workers_ || now - looked_at_ < kPaceLook) {
    return true;
  }
  look_ahead_lock.Unlock();
  const std::chrono::microseconds processor_time = shared.os.ProcessorTime();
  look_ahead_lock.Lock();
  const auto used = processor_time - processor_time_at_look_;
  const bool waiting_on_storage = used * 2 < now - looked_at_;
  looked_at_ = now;
  processor_time_at_look_ = processor_time;
  if (!waiting_on_storage || !shared.WorkersShort()) return true;
  const size_t more =
      std::min(threads_.size(), most_workers_ - threads_.size());
  look_ahead_lock.Unlock();
  const size_t started = StartWorkers(more);
  look_ahead_lock.Lock();
  shared.running += started;
  return true;
}

LookAhead::~LookAhead() {
  Shared& shared = *shared_;
  // Nothing more is read: a run being examined is left where it is.
  shared.abandoning = true;
  MutexLock lock(&look_ahead_lock);
  if (shared.top) shared.Release(*shared.top);
  shared.stopping = true;
  shared.work.SignalAll();
  shared.DoOnWriter();
  // The workers close what is left, then leave. After an interruption
  // they have a moment to leave the calls they are in, so that the process
  // ends with none inside the system, where ending it can wait on a lock
  // such a call holds; one stuck there longer is left to end with the
  // process.
  const auto given_up =
      std::chrono::steady_clock::now() + kWorkersEndingAfterInterruption;
  while (shared.running > 0) {
    if (!shared.WaitForProgress() &&
        std::chrono::steady_clock::now() >= given_up) {
      break;
    }
  }
  const bool all_ended = shared.running == 0;
  lock.Unlock();
  // Each has returned from its body: joining waits only for its exit, so
  // that none is still ending as the process ends.
  if (!all_ended) return;
  for (auto& thread : threads_) thread->Join();
}

DirectoryScan* LookAhead::Top() {
  MutexLock lock(&look_ahead_lock);
  shared_->top = new DirectoryScan(nullptr, 0);
  shared_->top->again_for_writer = shared_->MayMakeAgain();
  return shared_->top;
}

DirectoryScan* LookAhead::Subdirectory(DirectoryScan* parent, size_t record) {
  MutexLock lock(&look_ahead_lock);
  parent->next_subdirectory = std::max(parent->next_subdirectory, record + 1);
  DirectoryScan*& subdirectory = parent->subdirectories[record];
  // One released (memory having run short) still ends as its job returns;
  // the writer's takes its place.
  if (!subdirectory || subdirectory->released) {
    subdirectory = new DirectoryScan(parent, record);
    subdirectory->again_for_writer = shared_->MayMakeAgain();
    parent->holds += 1;
  }
  return subdirectory;
}

void LookAhead::Skip(DirectoryScan* parent, size_t record) {
  MutexLock lock(&look_ahead_lock);
  parent->next_subdirectory = std::max(parent->next_subdirectory, record + 1);
  if (DirectoryScan* subdirectory = parent->subdirectories[record]) {
    shared_->Release(*subdirectory);
  }
  shared_->DoOnWriter();
}

bool LookAhead::Await(DirectoryScan* scan) {
  Shared& shared = *shared_;
  MutexLock lock(&look_ahead_lock);
  FollowHeadroom(scan);
  for (;;) {
    if (scan->state == State::kPublished) {
      if (!scan->again_for_writer || !FailedForWantOfShare(*scan)) break;
      Dropped dropped;
      shared.MakeAgainForWriter(*scan, &dropped);
      lock.Unlock();
      dropped = Dropped();
      lock.Lock();
    }
    // The run's own thread makes a call itself only where no worker is
    // left to: a call that hangs in the file system holds up a worker,
    // while the writer waits where an interruption reaches it.
    if (scan->state == State::kWaiting) {
      shared.wanted = scan;
      shared.WakeWorkers(1);
      if (shared.running == 0) {
        shared.DoOnWriter();
        continue;
      }
    }
    if (!WaitForWorkers()) {
      if (shared.wanted == scan) shared.wanted = nullptr;
      return false;
    }
  }
  if (shared.wanted == scan) shared.wanted = nullptr;
  shared.Take(*scan);
  return true;
}

size_t LookAhead::Examined(DirectoryScan* scan, size_t record) {
  Shared& shared = *shared_;
  MutexLock lock(&look_ahead_lock);
  const size_t run = record / kExaminationRun;
  // The runs the writer is past go back, their arrays freed off the lock:
  // nothing writes them any more.
  const size_t past = scan->runs_given_back;
  if (run > past) {
    shared.GiveBack(RunBytes(*scan, past, run));
    scan->runs_given_back = run;
    lock.Unlock();
    for (size_t i = past; i < run; ++i) scan->examinations[i].reset();
    lock.Lock();
  }
  for (;;) {
    // A listing of one run that a worker could not examine for want of what
    // the look-ahead held is examined again for the writer, once that goes
    // back, as a walk on one thread would.
    if (scan->runs_end == RunsEnd::kOutOfMemory && scan->again_for_writer &&
        scan->examinations.size() == 1) {
      scan->again_for_writer = false;
      shared.memory_short = true;
      shared.DropAhead(scan);
      scan->runs_end = RunsEnd::kGoing;
      shared.GiveBack(RunBytes(*scan, 0, 1));
      scan->next_run = 0;
      shared.in_runs = scan;
    }
    if (scan->runs_end != RunsEnd::kGoing) return record;
    if (scan->examinations[run]) {
      size_t ready = run;
      while (ready < scan->examinations.size() && scan->examinations[ready]) {
        ++ready;
      }
      return std::min(ready * kExaminationRun, scan->records.size());
    }
    if (run >= scan->next_run && shared.in_runs == scan) {
      shared.run_wanted = true;
      shared.WakeWorkers(1);
      if (shared.running == 0) {
        shared.DoOnWriter();
        continue;
      }
    }
    if (!WaitForWorkers()) {
      shared.run_wanted = false;
      return record;
    }
  }
}

bool LookAhead::ExaminationOutOfMemory(DirectoryScan* scan) {
  MutexLock lock(&look_ahead_lock);
  return scan->runs_end == RunsEnd::kOutOfMemory;
}

void LookAhead::Release(DirectoryScan* scan) {
  MutexLock lock(&look_ahead_lock);
  shared_->Release(*scan);
  shared_->DoOnWriter();
}
