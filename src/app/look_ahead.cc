#include "app/look_ahead.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace {

using platform::DirectoryRecord;
using platform::ErrorKind;
using platform::FileType;
using platform::Result;
using State = DirectoryScan::State;

// How far the workers may run ahead of the writer: scans it has not asked
// for yet, and the memory their listings hold. A scan the writer waits for
// is made whatever the window holds.
constexpr size_t kMaxScansAhead = 256;
constexpr size_t kMaxBytesAhead = 4 << 20;
// A worker's calls go no deeper than a listing's sort, and its buffers are
// on the heap: a small stack leaves room for the catalogue where memory is
// short.
constexpr size_t kWorkerStackSize = 64 << 10;
// How often a writer that waits looks for an interruption.
constexpr std::chrono::milliseconds kInterruptionPoll(20);

std::atomic<size_t> running_workers{0};

}  // namespace

bool is_walked_subdirectory(const DirectoryRecord& record) {
  return record.type == FileType::kDirectory && record.name[0] != '.';
}

struct LookAhead::Shared {
  Shared(platform::Platform& os, const std::string& top_path,
         const std::string& pattern)
      : os(os), top_path(top_path), pattern(pattern) {}

  platform::Platform& os;
  const std::string top_path;
  const std::string pattern;

  std::mutex mutex;
  std::condition_variable work;     // for the workers
  std::condition_variable scanned;  // for the writer, and for stopping
  DirectoryScan* top = nullptr;
  // The directories scanned whose subdirectories are still to be scanned,
  // the one whose next subdirectory the walk needs first at the head, so
  // that the window holds what the writer needs next.
  DirectoryScan* queue_head = nullptr;
  DirectoryScan* urgent = nullptr;  // the scan the writer waits for
  size_t ahead = 0;
  size_t held_bytes = 0;
  size_t workers = 0;
  size_t running = 0;
  // Who waits, so that nobody is woken for nothing: a wake-up is a system
  // call, and there would be one for each directory.
  size_t idle_workers = 0;
  bool writer_waits = false;
  // Memory ran short in a scan made ahead: from then on the writer scans
  // each directory itself when it needs it, as a walk on one thread would;
  // a worker's thread may not even get the memory a listing needs.
  bool memory_short = false;
  // Workers wait because the window is full.
  bool window_full = false;
  bool stopping = false;

  void Scan(DirectoryScan& scan);
  DirectoryScan* Claim();
  void Finish(DirectoryScan& scan);
  void Enqueue(DirectoryScan& scan);
  void Unqueue(DirectoryScan& scan);
  bool Queued(const DirectoryScan& scan) const {
    return scan.earlier || queue_head == &scan;
  }
  void Release(DirectoryScan& scan);
  void Free(DirectoryScan* scan);
  void Take(DirectoryScan& scan);
  void DropAhead(DirectoryScan& scan, const DirectoryScan* kept);
  void Reset(DirectoryScan& scan);
  // Scans |scan| without |lock|, then records it done under it.
  void ScanUnlocked(DirectoryScan& scan, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    Scan(scan);
    lock.lock();
    Finish(scan);
  }
  // Waits under |lock| for a scan to be done or a worker to stop; false
  // once the run was interrupted meanwhile.
  bool WaitForWorkers(std::unique_lock<std::mutex>& lock) {
    return scanned.wait_for(lock, kInterruptionPoll) !=
               std::cv_status::timeout ||
           !os.Interrupted();
  }
  // Wakes a worker for each of |count| new scans, as far as any idle.
  void WakeWorkers(size_t count) {
    for (size_t i = 0; i < count && i < idle_workers; ++i) work.notify_one();
  }
};

// Opens, lists and examines, without the lock: the scan belongs to this
// thread until it is done.
void LookAhead::Shared::Scan(DirectoryScan& scan) {
  platform::DirectoryToken parent = platform::kTypedPath;
  const std::string* name = &top_path;
  if (scan.parent) {
    parent = scan.parent->token;
    name = &scan.parent->records[scan.record].name;
  }
  try {
    scan.opened = os.OpenDirectory(parent, *name, &scan.token, &scan.identity);
  } catch (const std::bad_alloc&) {
    scan.opened = Result::Error(ErrorKind::kNoMemory);
    scan.out_of_memory = true;
    return;
  }
  if (!scan.opened.ok()) return;
  // A listing that cannot be held is given up, like one the system refuses.
  try {
    scan.listed = os.ListDirectory(scan.token, pattern, &scan.records);
  } catch (const std::bad_alloc&) {
    std::vector<DirectoryRecord>().swap(scan.records);
    scan.listed = Result::Error(ErrorKind::kNoMemory);
  }
  try {
    // A FIFO, socket or device the listing shows is never touched.
    scan.examinations.assign(scan.records.size(), platform::Examination());
    os.ExamineListed(scan.token, scan.records, 0, scan.records.size(),
                     scan.examinations.data());
    scan.files_end = scan.records.size();
    // Subdirectories are listed with "*" whatever the pattern; when the
    // pattern is "*" the file listing already holds them all.
    if (pattern != "*") {
      scan.subdirectories_from = scan.files_end;
      std::vector<DirectoryRecord> all;
      os.ListDirectory(scan.token, "*", &all);
      for (DirectoryRecord& record : all) {
        if (record.type == FileType::kDirectory) {
          scan.records.push_back(std::move(record));
        }
      }
    }
    scan.subdirectories.assign(scan.records.size(), nullptr);
    size_t bytes = scan.records.size() *
                   (sizeof(DirectoryRecord) + sizeof(platform::Examination) +
                    sizeof(DirectoryScan*));
    for (const DirectoryRecord& record : scan.records) {
      bytes += record.name.size();
    }
    for (size_t i = scan.subdirectories_from; i < scan.records.size(); ++i) {
      const DirectoryRecord& record = scan.records[i];
      if (!is_walked_subdirectory(record)) continue;
      if (!record.link) {
        scan.subdirectories_ahead += 1;
        continue;
      }
      scan.links.emplace_back();
      ResolvedLink& link = scan.links.back();
      link.record = i;
      link.resolved = os.RealPath(scan.token, record.name, &link.real_path);
    }
    scan.held_bytes = bytes;
  } catch (const std::bad_alloc&) {
    scan.out_of_memory = true;
  }
}

// The next scan for a worker: the one the writer waits for, else, while
// the window has room, the next subdirectory the walk needs of those left.
DirectoryScan* LookAhead::Shared::Claim() {
  if (urgent && urgent->state == State::kWaiting && !memory_short) {
    DirectoryScan* scan = urgent;
    scan->state = State::kScanning;
    urgent = nullptr;
    return scan;
  }
  if (memory_short) return nullptr;
  if (ahead >= kMaxScansAhead || held_bytes >= kMaxBytesAhead) {
    window_full = true;
    return nullptr;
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
      if (!scan) return nullptr;
      scan->parent = directory;
      scan->record = index;
      scan->depth = directory->depth + 1;
      scan->state = State::kScanning;
      scan->ahead = true;
      directory->subdirectories[index] = scan;
      directory->live_subdirectories += 1;
      ahead += 1;
      return scan;
    }
    Unqueue(*directory);
  }
  return nullptr;
}

void LookAhead::Shared::Finish(DirectoryScan& scan) {
  scan.state = State::kScanned;
  if (scan.ahead) held_bytes += scan.held_bytes;
  if (scan.released) {
    Free(&scan);
  } else if (workers > 0 && !scan.out_of_memory &&
             scan.subdirectories_ahead > 0) {
    scan.next_subdirectory = scan.subdirectories_from;
    Enqueue(scan);
    if (!window_full) WakeWorkers(scan.subdirectories_ahead);
  }
  if (writer_waits) scanned.notify_all();
}

namespace {

// Whether the walk needs the subdirectories still to scan of |a| before
// those of |b|: the walk's order, with a directory's subdirectories before
// those left of any directory above it, since the walk enters them first.
bool NeededFirst(const DirectoryScan* a, const DirectoryScan* b) {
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

}  // namespace

// Workers take from near the head, so a new scan's place is near it too.
void LookAhead::Shared::Enqueue(DirectoryScan& scan) {
  DirectoryScan* earlier = nullptr;
  DirectoryScan* later = queue_head;
  while (later && NeededFirst(later, &scan)) {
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

// Needs no memory, so that it works when there is none.
void LookAhead::Shared::Release(DirectoryScan& scan) {
  if (scan.released) return;
  scan.released = true;
  if (Queued(scan)) Unqueue(scan);
  if (urgent == &scan) urgent = nullptr;
  if (scan.state == State::kScanned) {
    // Held while its subdirectories go, which would free it under the loop.
    scan.live_subdirectories += 1;
    for (DirectoryScan* subdirectory : scan.subdirectories) {
      if (subdirectory) Release(*subdirectory);
    }
    scan.live_subdirectories -= 1;
  }
  Free(&scan);
}

// Closes and frees |scan| once nothing needs it: released, no worker on
// it, and every scan below it freed, since those were opened through it.
void LookAhead::Shared::Free(DirectoryScan* scan) {
  while (scan && scan->released && scan->state != State::kScanning &&
         !Queued(*scan) && scan->live_subdirectories == 0) {
    if (scan->state == State::kScanned && scan->opened.ok()) {
      os.CloseDirectory(scan->token);
    }
    if (scan->ahead) Take(*scan);
    DirectoryScan* parent = scan->parent;
    if (parent) {
      // A scan given up while a worker was on it may have been replaced.
      if (parent->subdirectories[scan->record] == scan) {
        parent->subdirectories[scan->record] = nullptr;
      }
      parent->live_subdirectories -= 1;
    }
    if (top == scan) top = nullptr;
    if (urgent == scan) urgent = nullptr;
    delete scan;
    scan = parent;
  }
}

// Releases every scan below |scan| made ahead of the writer but |kept|,
// so that their memory goes back.
void LookAhead::Shared::DropAhead(DirectoryScan& scan,
                                  const DirectoryScan* kept) {
  for (size_t i = 0; i < scan.subdirectories.size(); ++i) {
    DirectoryScan* below = scan.subdirectories[i];
    if (!below || below == kept) continue;
    if (below->ahead) {
      Release(*below);
    } else if (below->state == State::kScanned) {
      DropAhead(*below, kept);
    }
  }
}

// Makes |scan| wait to be scanned again. It ran out of memory, so it holds
// no scan below it.
void LookAhead::Shared::Reset(DirectoryScan& scan) {
  if (scan.opened.ok()) os.CloseDirectory(scan.token);
  if (scan.ahead) Take(scan);
  scan.opened = Result::Ok();
  scan.listed = Result::Ok();
  std::vector<DirectoryRecord>().swap(scan.records);
  std::vector<platform::Examination>().swap(scan.examinations);
  std::vector<DirectoryScan*>().swap(scan.subdirectories);
  std::vector<ResolvedLink>().swap(scan.links);
  scan.files_end = scan.subdirectories_from = scan.subdirectories_ahead = 0;
  scan.out_of_memory = false;
  scan.held_bytes = 0;
  scan.state = State::kWaiting;
  scan.retried = true;
}

// Takes |scan| out of the window.
void LookAhead::Shared::Take(DirectoryScan& scan) {
  scan.ahead = false;
  ahead -= 1;
  if (scan.state == State::kScanned) held_bytes -= scan.held_bytes;
  // The workers go on once the writer has taken half the window, not at
  // each scan it takes: each wake-up costs two switches between threads.
  if (window_full && ahead <= kMaxScansAhead / 2 &&
      held_bytes <= kMaxBytesAhead / 2) {
    window_full = false;
    WakeWorkers(idle_workers);
  }
}

void LookAhead::Work(void* argument) {
  auto* handed = static_cast<std::shared_ptr<LookAhead::Shared>*>(argument);
  std::shared_ptr<LookAhead::Shared> shared = std::move(*handed);
  delete handed;
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (!shared->stopping) {
    DirectoryScan* scan = shared->Claim();
    if (!scan) {
      shared->idle_workers += 1;
      shared->work.wait(lock);
      shared->idle_workers -= 1;
      continue;
    }
    shared->ScanUnlocked(*scan, lock);
  }
  shared->running -= 1;
  running_workers -= 1;
  shared->scanned.notify_all();
}

LookAhead::LookAhead(platform::Platform& os, const std::string& top_path,
                     const std::string& pattern)
    : shared_(std::make_shared<Shared>(os, top_path, pattern)) {
  size_t wanted = os.WalkWorkers();
  std::lock_guard<std::mutex> lock(shared_->mutex);
  while (workers_ < wanted) {
    auto* handed = new (std::nothrow) std::shared_ptr<Shared>(shared_);
    if (!handed) break;
    running_workers += 1;
    std::unique_ptr<platform::Platform::Thread> thread;
    if (!os.StartThread(Work, handed, kWorkerStackSize, &thread).ok()) {
      running_workers -= 1;
      delete handed;
      break;
    }
    workers_ += 1;
  }
  shared_->workers = workers_;
  shared_->running = workers_;
}

LookAhead::~LookAhead() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->stopping = true;
  shared_->work.notify_all();
  if (shared_->top) shared_->Release(*shared_->top);
  shared_->writer_waits = true;
  // A worker stuck in a system call after an interruption frees what it
  // holds, if it ever returns; the process may end first.
  while (shared_->running > 0 && shared_->WaitForWorkers(lock)) {
  }
}

size_t LookAhead::RunningWorkers() { return running_workers.load(); }

DirectoryScan* LookAhead::Top() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->top = new DirectoryScan;
  return shared_->top;
}

DirectoryScan* LookAhead::Subdirectory(DirectoryScan* parent, size_t record) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  DirectoryScan*& subdirectory = parent->subdirectories[record];
  // One given up (memory having run short) still ends as its worker
  // returns; the writer's takes its place.
  if (!subdirectory || subdirectory->released) {
    subdirectory = new DirectoryScan;
    subdirectory->parent = parent;
    subdirectory->record = record;
    subdirectory->depth = parent->depth + 1;
    parent->live_subdirectories += 1;
  }
  return subdirectory;
}

bool LookAhead::Await(DirectoryScan* scan) {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  if (!Scanned(scan, lock)) return false;
  // Memory that ran out ahead of the writer may have been held by the
  // look-ahead itself: it gives that back, and the directory is scanned
  // again now that the writer needs it, as a walk on one thread would.
  bool short_of_memory = scan->out_of_memory ||
                         scan->opened.kind == ErrorKind::kNoMemory ||
                         scan->listed.kind == ErrorKind::kNoMemory;
  if (short_of_memory && scan->ahead && !scan->retried) {
    shared.memory_short = true;
    if (shared.top) shared.DropAhead(*shared.top, scan);
    shared.Reset(*scan);
    if (!Scanned(scan, lock)) return false;
  }
  if (scan->ahead) shared.Take(*scan);
  return true;
}

bool LookAhead::Scanned(DirectoryScan* scan,
                        std::unique_lock<std::mutex>& lock) {
  Shared& shared = *shared_;
  if (scan->state == State::kWaiting &&
      (shared.workers == 0 || shared.memory_short)) {
    scan->state = State::kScanning;
    shared.ScanUnlocked(*scan, lock);
  }
  if (scan->state != State::kScanned) {
    shared.urgent = scan;
    shared.WakeWorkers(1);
    shared.writer_waits = true;
    bool interrupted = false;
    while (scan->state != State::kScanned && !interrupted) {
      interrupted = !shared.WaitForWorkers(lock);
    }
    shared.writer_waits = false;
    shared.urgent = nullptr;
    if (interrupted) return false;
  }
  return true;
}

void LookAhead::Release(DirectoryScan* scan) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->Release(*scan);
}
