// The platform on POSIX systems, as Linux provides them: a descriptor for
// the archive, getdents64 for listings, UTF-8 names converted to Windows-1251
// with iconv.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errno_kind.h"
#include "platform/local_time_cache.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace platform {
namespace {

Result ErrnoResult(int error) {
  // A full quota is a full disk to the user.
  ErrorKind kind = error == EDQUOT ? ErrorKind::kNoSpace : KindOfErrno(error);
  return Result::Error(kind, error);
}

Result LastError() { return ErrnoResult(errno); }

// Makes |call| again while a signal cuts it short. The interruption
// handlers do not have the system restart calls, so that a write to
// standard output that waits ends when the user interrupts the run; every
// other call the run makes goes on as if no signal had come.
template <typename Call>
auto Retried(Call call) -> decltype(call()) {
  decltype(call()) done;
  do {
    done = call();
  } while (done < 0 && errno == EINTR);
  return done;
}

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};
// Once the run is interrupted, this signal comes every second.
constexpr int kNudge = SIGALRM;
constexpr unsigned kNudgeSeconds = 1;
// How long a write to the archive may wait once the run is interrupted.
constexpr std::chrono::milliseconds kWaitBeforeGivingUp{500};

// The signal that interrupted the run, or 0. Lock-free, so that the handler
// may set it whatever thread it lands on.
std::atomic<int> caught_interruption{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the interruption flag must be safe in a signal handler");

// The text of a small file of the kernel's, read through a small buffer:
// the run may have a stack of a few KiB. False where it cannot be read.
bool ReadKernelFile(const char* path, std::string* text) {
  FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char buffer[256];
  size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text->append(buffer, read);
  }
  std::fclose(file);
  return true;
}

// Calls |line|(text) for each line of the kernel's file |path|, NUL
// ended, read through buffers on the stack: the limits are read again while
// the process may have no memory left. A longer line is cut to fit. False
// where the file cannot be read.
template <typename Line>
bool ForEachKernelLine(const char* path, Line line) {
  int file = Retried([path] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (file < 0) return false;
  char chunk[256];
  char text[128];
  size_t length = 0;
  ssize_t got;
  while ((got = Retried([&] { return read(file, chunk, sizeof chunk); })) >
         0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != '\n') {
        if (length + 1 < sizeof text) text[length++] = chunk[i];
        continue;
      }
      text[length] = '\0';
      line(text);
      length = 0;
    }
  }
  if (length > 0) {
    text[length] = '\0';
    line(text);
  }
  close(file);
  return got == 0;
}

// The number a control file of a cgroup holds; false for "max" or no file.
bool ReadCgroupNumber(const std::string& path, uint64_t* number) {
  bool read = false;
  ForEachKernelLine(path.c_str(), [&](const char* text) {
    if (read || text[0] < '0' || text[0] > '9') return;
    *number = std::strtoull(text, nullptr, 10);
    read = true;
  });
  return read;
}

// The value of the line "|key| VALUE" of a cgroup's memory.stat.
bool ReadStatField(const std::string& path, const char* key,
                   uint64_t* value) {
  const size_t key_length = std::strlen(key);
  bool read = false;
  ForEachKernelLine(path.c_str(), [&](const char* text) {
    if (std::strncmp(text, key, key_length) != 0 || text[key_length] != ' ') {
      return;
    }
    *value = std::strtoull(text + key_length + 1, nullptr, 10);
    read = true;
  });
  return read;
}

// What the process holds as the limits on memory count it.
struct HeldMemory {
  uint64_t address_space = 0;  // every mapping, reserved or not
  uint64_t data = 0;           // data and stack
};

// Reads the first and the sixth field of statm, in pages.
bool ReadHeldMemory(HeldMemory* held) {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  bool read = false;
  ForEachKernelLine("/proc/self/statm", [&](const char* text) {
    if (read) return;
    char* field = nullptr;
    const uint64_t size = std::strtoull(text, &field, 10);
    for (int skipped = 0; skipped < 4 && field; ++skipped) {
      field = std::strchr(field + 1, ' ');
    }
    if (!field) return;
    held->address_space = size * static_cast<uint64_t>(page_size);
    held->data = std::strtoull(field, nullptr, 10) *
                 static_cast<uint64_t>(page_size);
    read = true;
  });
  return read;
}

// The control files of one memory cgroup holding the process.
struct CgroupLevel {
  std::string limit;  // memory.limit_in_bytes (v1), memory.max (v2)
  std::string high;   // memory.high (v2), where the kernel starts to reclaim
  std::string usage;  // memory.usage_in_bytes (v1), memory.current (v2)
  std::string stat;
  // The field of memory.stat counting page cache that the kernel takes
  // back before it would kill anything: file pages not used lately.
  const char* reclaimable;
};

// The memory cgroups that hold this process and could limit it: its own
// and each one above it but the root, whose limit cannot be set, in the
// unified hierarchy ("0::PATH", mounted on /sys/fs/cgroup, or beside the
// first hierarchy on /sys/fs/cgroup/unified) and in the memory one of the
// first ("N:...memory...:PATH").
std::vector<CgroupLevel> FindCgroupLevels() {
  std::vector<CgroupLevel> levels;
  std::string membership;
  if (!ReadKernelFile("/proc/self/cgroup", &membership)) return levels;
  size_t line_start = 0;
  while (line_start < membership.size()) {
    size_t line_end = membership.find('\n', line_start);
    if (line_end == std::string::npos) line_end = membership.size();
    const std::string entry =
        membership.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    size_t first = entry.find(':');
    size_t second = entry.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers =
        "," + entry.substr(first + 1, second - first - 1) + ",";
    const bool unified = controllers == ",,";
    if (!unified && controllers.find(",memory,") == std::string::npos) {
      continue;
    }
    std::vector<const char*> roots = {"/sys/fs/cgroup/memory"};
    if (unified) roots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    for (const char* root : roots) {
      for (std::string path = entry.substr(second + 1);
           path.size() > 1 && path[0] == '/'; path.resize(path.rfind('/'))) {
        const std::string directory = root + path;
        CgroupLevel level;
        level.limit = directory +
                      (unified ? "/memory.max" : "/memory.limit_in_bytes");
        if (access(level.limit.c_str(), R_OK) != 0) continue;
        if (unified) level.high = directory + "/memory.high";
        level.usage = directory +
                      (unified ? "/memory.current" : "/memory.usage_in_bytes");
        level.stat = directory + "/memory.stat";
        level.reclaimable = unified ? "inactive_file" : "total_inactive_file";
        levels.push_back(std::move(level));
      }
    }
  }
  return levels;
}

// The process's limit on data, fitted to what its memory cgroups can still
// give it. The kernel kills a process that passes a cgroup's limit, leaving
// its archive unfinished; a data limit (ulimit -d) makes the allocator
// refuse first, so that the run says it is out of memory and finishes the
// archive with what it holds.
class MemoryLimits {
 public:
  // Finds the cgroups to follow, before any thread follows them.
  void Find() { levels_ = FindCgroupLevels(); }
  bool following_cgroups() const { return !levels_.empty(); }

  // Reads the cgroups' room and the data limit again and sets the latter
  // to what the process holds now and what the tightest cgroup can still
  // give, less an eighth of that cgroup's limit, kept for what the kernel
  // charges beside (page tables, the archive's pages not yet on disk):
  // lower as the room shrinks, higher as it grows, never above a limit
  // given from outside (ulimit -d at the start, prlimit since). A room
  // above the machine's memory limits nothing. Takes no memory, and one
  // descriptor for a moment: the lock keeps a second thread from taking
  // another. Any thread may call it.
  void Follow() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    uint64_t room = UINT64_MAX;
    uint64_t kept = 0;
    for (const CgroupLevel& level : levels_) {
      uint64_t limit = 0, high = 0, usage = 0, reclaimable = 0;
      bool limited = ReadCgroupNumber(level.limit, &limit);
      if (!level.high.empty() && ReadCgroupNumber(level.high, &high) &&
          (!limited || high < limit)) {
        limit = high;
        limited = true;
      }
      if (!limited || !ReadCgroupNumber(level.usage, &usage)) continue;
      ReadStatField(level.stat, level.reclaimable, &reclaimable);
      const uint64_t held = usage - std::min(usage, reclaimable);
      const uint64_t level_room = limit > held ? limit - held : 0;
      if (level_room < room) {
        room = level_room;
        kept = limit / 8;
      }
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const bool cgroup_limits = pages > 0 && page_size > 0 &&
                               room / static_cast<uint64_t>(page_size) <
                                   static_cast<uint64_t>(pages);
    HeldMemory held;
    if (cgroup_limits && !ReadHeldMemory(&held)) return;
    // Read under the lock, so that no other thread's limit, set meanwhile,
    // is taken for one given from outside.
    struct rlimit data;
    if (getrlimit(RLIMIT_DATA, &data) != 0) return;
    // A limit this process did not set was given from outside.
    if (!own_limit_set_ || data.rlim_cur != own_limit_) {
      outside_limit_ = data.rlim_cur;
    }
    rlim_t wanted = outside_limit_;
    if (cgroup_limits) {
      wanted = std::min<uint64_t>(wanted,
                                  held.data + room - std::min(room, kept));
    }
    if (data.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, data.rlim_max);
    if (wanted == data.rlim_cur) return;
    data.rlim_cur = wanted;
    if (setrlimit(RLIMIT_DATA, &data) != 0) return;
    own_limit_ = wanted;
    own_limit_set_ = true;
  }

 private:
  std::vector<CgroupLevel> levels_;  // set by Find alone
  Mutex mutex_;
  rlim_t outside_limit_ GUARDED_BY(mutex_) = RLIM_INFINITY;
  rlim_t own_limit_ GUARDED_BY(mutex_) = RLIM_INFINITY;
  bool own_limit_set_ GUARDED_BY(mutex_) = false;
};

// How often the limits are followed while nothing allocates much: a lowered
// limit is met before the kernel's would be passed.
constexpr long kFollowingMilliseconds = 100;

void FollowMemoryLimitsForever(void* limits) {
  for (;;) {
    struct timespec pause = {0, kFollowingMilliseconds * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    static_cast<MemoryLimits*>(limits)->Follow();
  }
}

// What the allocator's arenas may reserve at most: one for each of the
// walk's workers (the run's own thread has the heap), 64 MiB of address
// space apiece.
constexpr uint64_t kArenasAddressSpace = uint64_t{kMostWalkWorkers} << 26;

// Memory a thread frees goes back where any thread can have it. Blocks of
// 256 KiB and more (a large listing, the central directory's blocks) are
// mapped apart and given back to the system when freed, instead of staying
// with the arena of the thread that freed them, as the allocator's own
// threshold, which grows with each such block freed, would have it. Under
// a limit on the address space that the arenas would take half of or
// more, every thread allocates from one: where its own cannot be had, a
// thread would map a page of its own for each allocation. A limit on data
// (or a memory cgroup, followed as one) leaves them: what an arena
// reserves and has not used counts for neither.
void ShareFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  struct rlimit address_space;
  if (getrlimit(RLIMIT_AS, &address_space) == 0 &&
      address_space.rlim_cur < 2 * kArenasAddressSpace) {
    mallopt(M_ARENA_MAX, 1);
  }
}

// Installs the nudge's handler: with |restarting|, so that the calls it
// cuts short are made again, before any interruption; without, once the
// run is interrupted.
void InstallNudge(void (*handler)(int), bool restarting) {
  struct sigaction nudge = {};
  nudge.sa_handler = handler;
  sigemptyset(&nudge.sa_mask);
  nudge.sa_flags = restarting ? SA_RESTART : 0;
  sigaction(kNudge, &nudge, nullptr);
}

// Once the run is interrupted, cuts short the call the run's own thread
// waits in, and comes again: an interruption misses a write that it came
// just before, or that resumes after it had written part of its bytes.
// Before that, a SIGALRM from outside changes nothing.
extern "C" void OnNudge(int) {
  if (caught_interruption.load() == 0) return;
  int saved_errno = errno;
  alarm(kNudgeSeconds);
  errno = saved_errno;
}

extern "C" void OnInterruption(int signal_number) {
  int saved_errno = errno;
  int none = 0;
  if (caught_interruption.compare_exchange_strong(none, signal_number)) {
    InstallNudge(OnNudge, false);
    alarm(kNudgeSeconds);
    errno = saved_errno;
    return;
  }
  // A second interruption ends the run at once.
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

FileIdentity IdentityOf(const struct stat& status) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(status.st_dev);
  identity.inode = static_cast<uint64_t>(status.st_ino);
  return identity;
}

FileType TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISREG(mode)) return FileType::kRegular;
  return FileType::kSpecial;
}

class DescriptorScratchFile : public ScratchFile {
 public:
  explicit DescriptorScratchFile(int descriptor) : descriptor_(descriptor) {}
  ~DescriptorScratchFile() override { close(descriptor_); }

  Result Identify(FileIdentity* identity) override {
    struct stat status;
    if (Retried([&] { return fstat(descriptor_, &status); }) != 0) {
      return LastError();
    }
    *identity = IdentityOf(status);
    return Result::Ok();
  }

  Result Write(uint64_t offset, const void* data, size_t length,
               size_t* written) override {
    ssize_t done = Retried([&] {
      return pwrite(descriptor_, data, length, static_cast<off_t>(offset));
    });
    if (done < 0) return LastError();
    *written = static_cast<size_t>(done);
    return Result::Ok();
  }

  Result Read(uint64_t offset, void* data, size_t length,
              size_t* read) override {
    ssize_t done = Retried([&] {
      return pread(descriptor_, data, length, static_cast<off_t>(offset));
    });
    if (done < 0) return LastError();
    *read = static_cast<size_t>(done);
    return Result::Ok();
  }

  int descriptor() const { return descriptor_; }

 private:
  const int descriptor_;
};

// An unnamed file in |directory| where its file system makes them, else a
// named one removed at once, so that no file is left behind and no listing
// meets it. Into |*descriptor|, unchanged on failure.
Result OpenScratchIn(const std::string& directory, int* descriptor) {
  int opened = Retried([&] {
    return open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC,
                0600);
  });
  if (opened < 0) {
    std::string name = directory + "/.zipcatalog-XXXXXX";
    opened = mkostemp(&name[0], O_CLOEXEC);
    if (opened < 0) return LastError();
    if (unlink(name.c_str()) != 0) {
      Result result = LastError();
      close(opened);
      return result;
    }
  }
  *descriptor = opened;
  return Result::Ok();
}

// How many descriptors above standard error and below |numbers| are
// open: read from the kernel's list of them, so that the count costs
// what is open, not what the limit allows; else each number is tried.
size_t OpenAboveStandard(size_t numbers) {
  size_t open_count = 0;
  if (DIR* listing = opendir("/proc/self/fd")) {
    const int own = dirfd(listing);
    while (const struct dirent* entry = readdir(listing)) {
      char* end;
      const long number = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || end == entry->d_name || number == own) continue;
      if (number > STDERR_FILENO && static_cast<size_t>(number) < numbers) {
        open_count += 1;
      }
    }
    closedir(listing);
    return open_count;
  }
  for (size_t number = STDERR_FILENO + 1; number < numbers; ++number) {
    if (fcntl(static_cast<int>(number), F_GETFD) != -1 || errno != EBADF) {
      open_count += 1;
    }
  }
  return open_count;
}

// How many descriptor numbers above standard error the soft limit leaves
// free now (below _POSIX_OPEN_MAX where the limit cannot be read).
size_t FreeDescriptorNumbers() {
  struct rlimit limit;
  size_t numbers = _POSIX_OPEN_MAX;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    numbers = static_cast<size_t>(
        std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(INT_MAX)));
  }
  if (numbers <= STDERR_FILENO + 1) return 0;
  const size_t above_standard = numbers - (STDERR_FILENO + 1);
  return above_standard - std::min(above_standard, OpenAboveStandard(numbers));
}

// The archive's file through its descriptor. Nothing is held back here;
// the writer's buffer gathers the writes.
class DescriptorOutputFile : public OutputFile {
 public:
  // A scratch file is made only where |walk_budget| descriptors are still
  // free beside it.
  DescriptorOutputFile(int descriptor, bool special, size_t walk_budget)
      : descriptor_(descriptor), special_(special), walk_budget_(walk_budget) {}
  ~DescriptorOutputFile() override {
    if (descriptor_ >= 0) close(descriptor_);
  }

  Result Identify(FileIdentity* identity) override {
    struct stat status;
    if (Retried([&] { return fstat(descriptor_, &status); }) != 0) {
      return LastError();
    }
    *identity = IdentityOf(status);
    return Result::Ok();
  }

  Result Seek(uint64_t position) override {
    off_t moved = Retried([&] {
      return lseek(descriptor_, static_cast<off_t>(position), SEEK_SET);
    });
    return moved >= 0 ? Result::Ok() : LastError();
  }

  // A write that waits (a pipe whose reader stopped reading) is given up
  // with kInterrupted once the run is interrupted, at the first cut (the
  // signal, or a nudge) that finds it waiting for half a second without a
  // byte taken: a reader still reading takes some before then.
  Result Write(const void* data, size_t length, size_t* written) override {
    const auto waiting_since = std::chrono::steady_clock::now();
    ssize_t done;
    while ((done = write(descriptor_, data, length)) < 0 && errno == EINTR) {
      if (caught_interruption.load() != 0 &&
          std::chrono::steady_clock::now() - waiting_since >=
              kWaitBeforeGivingUp) {
        return LastError();
      }
    }
    if (done < 0) return LastError();
    *written = static_cast<size_t>(done);
    return Result::Ok();
  }

  bool IsSpecial() override { return special_; }

  // The archive's own directory is the one its descriptor lies in, as the
  // kernel names it: the path typed may be a link elsewhere, or
  // /dev/stdout. A FIFO or a device has none worth the name.
  Result CreateScratchFile(std::unique_ptr<ScratchFile>* scratch) override {
    std::vector<std::string> directories;
    std::string path;
    if (!special_ && ReadLink("/proc/self/fd/" + std::to_string(descriptor_),
                              &path) &&
        !path.empty() && path[0] == '/') {
      directories.push_back(path.substr(0, std::max<size_t>(
                                               path.rfind('/'), 1)));
    }
    const char* temporary = std::getenv("TMPDIR");
    if (temporary && temporary[0] != '\0') directories.push_back(temporary);
    directories.push_back("/tmp");
    Result result = Result::Error(ErrorKind::kNotFound);
    for (const std::string& directory : directories) {
      int opened;
      result = OpenScratchIn(directory, &opened);
      if (!result.ok()) continue;
      // Under the least limits the walk's budget counts on the descriptor
      // the file took: the central directory then stays in memory.
      if (FreeDescriptorNumbers() < walk_budget_) {
        close(opened);
        return Result::Error(ErrorKind::kTooManyOpenFiles);
      }
      scratch->reset(new DescriptorScratchFile(opened));
      return result;
    }
    return result;
  }

  // copy_file_range copies within the kernel, between regular files; where
  // it cannot copy these, the caller copies through its buffer.
  Result CopyFrom(ScratchFile* source, uint64_t offset, uint64_t length,
                  uint64_t* copied) override {
    *copied = 0;
    auto* scratch = dynamic_cast<DescriptorScratchFile*>(source);
    if (special_ || !scratch) return Result::Ok();
    auto from = static_cast<loff_t>(offset);
    while (*copied < length) {
      ssize_t done = Retried([&] {
        return copy_file_range(
            scratch->descriptor(), &from, descriptor_, nullptr,
            static_cast<size_t>(std::min<uint64_t>(length - *copied,
                                                   kMaxCopyPiece)),
            0);
      });
      if (done < 0) {
        if (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
            errno == EOPNOTSUPP || errno == EBADF) {
          return Result::Ok();
        }
        return LastError();
      }
      if (done == 0) break;  // the rest is the caller's to find missing
      *copied += static_cast<uint64_t>(done);
    }
    return Result::Ok();
  }

  Result Close() override {
    int descriptor = std::exchange(descriptor_, -1);
    // Linux gives the descriptor back even when a signal cuts close short,
    // after the data is handed over: a retry could close another file.
    return close(descriptor) == 0 || errno == EINTR ? Result::Ok()
                                                    : LastError();
  }

 private:
  static constexpr uint64_t kMaxCopyPiece = 1u << 30;

  // The target of the link at |path|, into |*target|.
  static bool ReadLink(const std::string& path, std::string* target) {
    std::string resolved(256, '\0');
    for (;;) {
      ssize_t length = readlink(path.c_str(), &resolved[0], resolved.size());
      if (length < 0) return false;
      if (static_cast<size_t>(length) < resolved.size()) {
        resolved.resize(static_cast<size_t>(length));
        *target = std::move(resolved);
        return true;
      }
      resolved.resize(resolved.size() * 2);
    }
  }

  int descriptor_;
  const bool special_;
  const size_t walk_budget_;
};

// Opens |path| for writing without truncating it, takes it for this process
// alone, and only then truncates it, so that a second run finds the file
// held before it can destroy anything. The open does not wait, so that a
// serial line without its carrier cannot hold the run, and takes no
// controlling terminal; a terminal is refused, as the archive would be
// binary on the screen. A FIFO with no reader yet is waited for, as any
// writer of a FIFO waits, until an interruption ends the wait with
// kInterrupted.
Result OpenExclusively(const char* path, size_t walk_budget,
                       std::unique_ptr<OutputFile>* file) {
  int opened = Retried([path] {
    return open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                0666);
  });
  struct stat status;
  if (opened < 0 && errno == ENXIO &&
      Retried([&] { return stat(path, &status); }) == 0 &&
      S_ISFIFO(status.st_mode)) {
    opened = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (opened < 0) return LastError();
  Result result = Result::Ok();
  // Only a regular file is locked and truncated: a lock on a device or a
  // pipe, which anyone may take, would only keep other writers out. A lock
  // refused for any other reason (a file system without locks) leaves the
  // file to this run unlocked.
  if (isatty(opened)) {
    result = Result::Error(ErrorKind::kTerminal);
  } else if (Retried([&] { return fstat(opened, &status); }) != 0) {
    result = LastError();
  } else if ((S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) &&
             fcntl(opened, F_SETFL,
                   fcntl(opened, F_GETFL) & ~O_NONBLOCK) != 0) {
    // A file or a pipe is written with writes that wait, as they should.
    result = LastError();
  } else if (S_ISREG(status.st_mode)) {
    if (flock(opened, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      result = Result::Error(ErrorKind::kInUse);
    } else if (Retried([opened] { return ftruncate(opened, 0); }) != 0) {
      result = LastError();
    }
  }
  if (!result.ok()) {
    close(opened);
    return result;
  }
  file->reset(new DescriptorOutputFile(
      opened,
      S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) ||
          S_ISBLK(status.st_mode),
      walk_budget));
  return Result::Ok();
}

// Surrogates are no characters of UTF-8.
bool IsValidUtf8(const std::string& text) {
  size_t at = 0;
  uint32_t code_point;
  while (at < text.size()) {
    if (!DecodeUtf8(text, &at, &code_point) ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
  }
  return true;
}

bool SystemLocalTime(int64_t time, LocalTime* local) {
  auto seconds = static_cast<time_t>(time);
  if (static_cast<int64_t>(seconds) != time) return false;
  struct tm broken_down;
  if (!localtime_r(&seconds, &broken_down)) return false;
  *local = LocalTimeOf(broken_down);
  return true;
}

size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// An iconv conversion for the platform's life; |handle| is (iconv_t)-1
// where the C library lacks it.
struct IconvHandle {
  IconvHandle(const char* to, const char* from)
      : handle(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (handle != reinterpret_cast<iconv_t>(-1)) iconv_close(handle);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  iconv_t handle;
};

class PosixPlatform : public Platform {
 public:
  PosixPlatform()
      : to_ansi_(iconv_open("WINDOWS-1251", "UTF-8")),
        to_ansi_error_(to_ansi_ == reinterpret_cast<iconv_t>(-1)
                           ? LastError()
                           : Result::Ok()),
        budget_(DescriptorBudget()) {}
  ~PosixPlatform() override {
    if (to_ansi_ != reinterpret_cast<iconv_t>(-1)) iconv_close(to_ansi_);
    for (;;) {
      int descriptor;
      {
        MutexLock lock(&mutex_);
        if (oldest_ == kTypedPath) break;
        descriptor = Evict(oldest_);
        descriptors_in_use_ -= 1;
      }
      close(descriptor);
    }
  }

  Result PrepareProcess() override {
    for (int standard = 0; standard <= 2; ++standard) {
      if (fcntl(standard, F_GETFD) == -1 && errno == EBADF) {
        // The lowest free descriptor is |standard| itself.
        open("/dev/null", O_RDONLY);
      }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Before any thread, so that no SIGALRM ever finds the default action,
    // which ends the process.
    InstallNudge(OnNudge, true);
    if (!memory_follower_) memory_limits_.Find();
    memory_limits_.Follow();
    ShareFreedMemory();
    GrowDescriptorTable();
    // Followed from now on by a thread of its own, which takes no memory,
    // so that a limit lowered while the run waits or walks is met too.
    if (memory_limits_.following_cgroups() && RoomToFollowMemoryLimits() &&
        !memory_follower_) {
      StartThread(FollowMemoryLimitsForever, &memory_limits_,
                  kFollowerStackSize, &memory_follower_);
    }
    // Without the conversion every name that is not ASCII would be stored
    // wrong.
    if (to_ansi_ == reinterpret_cast<iconv_t>(-1)) return to_ansi_error_;
    return Result::Ok();
  }

  // Grows the kernel's table of this process's descriptors to what the
  // walk's budget reaches, up to 1,024, while the process has one thread:
  // the kernel grows the table of a process with several only after a wait
  // for every CPU to pass a quiescent point, which each doubling past 64
  // open descriptors would cost the walk. The table never shrinks.
  void GrowDescriptorTable() {
    const size_t reach = std::min<size_t>(
        budget_ + kDescriptorsBeside + STDERR_FILENO, kTableGrownTo - 1);
    const int probe = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC,
                            static_cast<int>(reach));
    if (probe >= 0) close(probe);
  }

  void CatchInterruptions() override {
    struct sigaction action = {};
    action.sa_handler = OnInterruption;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART: a call that waits, such as a write to a pipe
    // nobody reads, ends with EINTR, so that the run can give it up and
    // finish the archive. The seam makes every other call again.
    action.sa_flags = 0;
    for (int signal_number : kInterruptions) {
      struct sigaction previous;
      // A signal the run was started to ignore (nohup, a background job)
      // stays ignored.
      if (sigaction(signal_number, nullptr, &previous) == 0 &&
          previous.sa_handler == SIG_IGN) {
        continue;
      }
      sigaction(signal_number, &action, nullptr);
    }
  }

  bool Interrupted() override { return caught_interruption.load() != 0; }

  void FollowMemoryLimits() override {
    if (RoomToFollowMemoryLimits()) memory_limits_.Follow();
  }

  size_t MemoryHeadroom() override {
    FollowMemoryLimits();
    struct rlimit address_space, data;
    const bool address_space_limited =
        getrlimit(RLIMIT_AS, &address_space) == 0 &&
        address_space.rlim_cur != RLIM_INFINITY;
    const bool data_limited =
        getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!address_space_limited && !data_limited) return SIZE_MAX;
    HeldMemory held;
    if (!RoomToFollowMemoryLimits() || !ReadHeldMemory(&held)) return 0;
    auto room = [](rlim_t limit, uint64_t used) {
      return limit > used ? limit - used : 0;
    };
    uint64_t headroom = SIZE_MAX - 1;
    if (address_space_limited) {
      headroom = std::min(headroom, room(address_space.rlim_cur,
                                         held.address_space));
    }
    if (data_limited) {
      headroom = std::min(headroom, room(data.rlim_cur, held.data));
    }
    return static_cast<size_t>(headroom);
  }

  std::chrono::microseconds ProcessorTime() override {
    struct timespec used;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return {};
    return std::chrono::seconds(used.tv_sec) +
           std::chrono::microseconds(used.tv_nsec / 1000);
  }

  // Started with the interruptions and the nudge blocked, which the thread
  // keeps: they land on the run's own thread, where they cut short the
  // call that waits (a write to standard output).
  Result StartThread(void (*body)(void*), void* argument, size_t stack_size,
                     std::unique_ptr<Thread>* thread) override {
    sigset_t for_run_thread;
    sigemptyset(&for_run_thread);
    sigaddset(&for_run_thread, kNudge);
    for (int signal_number : kInterruptions) {
      sigaddset(&for_run_thread, signal_number);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &for_run_thread, &previous);
    Result started =
        Platform::StartThread(body, argument, stack_size, thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
  }

  void EndAsInterrupted() override {
    int signal_number = caught_interruption.load();
    if (signal_number == 0) return;
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
  }

  Result CreateOutputFile(const std::string& path,
                          std::unique_ptr<OutputFile>* file) override {
    return OpenExclusively(path.c_str(), budget_, file);
  }

  Result OpenDirectory(MadeFor made_for, DirectoryToken parent,
                       const std::string& name, DirectoryToken* directory,
                       FileIdentity* identity) override {
    const char* path = parent == kTypedPath && name.empty() ? "." : name.c_str();
    Pin below(*this, made_for, parent);
    if (!below.reached.ok()) return below.reached;
    int opened;
    struct stat status;
    Result result = OpenInSlot(made_for, below.descriptor, path,
                               kDirectoryFlags, &opened, &status);
    if (!result.ok()) return result;
    MutexLock lock(&mutex_);
    try {
      *directory = NewToken(parent, name, IdentityOf(status), opened);
    } catch (...) {
      CloseInSlot(opened);
      throw;
    }
    *identity = IdentityOf(status);
    return Result::Ok();
  }

  // Each worker makes one call at a time, so the budget bounds the
  // workers: each has one call's share of it, and the run's own thread one
  // call's share and the last slot, so that no call finds every slot held
  // by the other threads' calls and is refused.
  size_t WalkWorkers(size_t wanted) override {
    const size_t writer_share = kDescriptorsPerCall + kKeptForWriter;
    const size_t workers =
        budget_ > writer_share ? (budget_ - writer_share) / kDescriptorsPerCall
                               : 0;
    return std::min(wanted, workers);
  }

  // Whether the budget left the descriptor beside it that reading the
  // limits on memory takes: under the least limits on descriptors every
  // one is the walk's, and the limits are read at the start alone.
  bool RoomToFollowMemoryLimits() const {
    return budget_ > kDescriptorsPerCall;
  }

  // A third of the budget: the rest holds the writer's descent, the calls
  // under way, and the directories given up that wait to be closed.
  size_t DirectoriesAhead() override { return budget_ / 3; }

  Result ListDirectory(MadeFor made_for, DirectoryToken directory,
                       size_t most_records,
                       std::vector<DirectoryRecord>* records) override {
    records->clear();
    Pin listed(*this, made_for, directory);
    Result result = listed.reached;
    if (!result.ok()) return result;
    const int descriptor = listed.descriptor;
    bool listed_before;
    {
      MutexLock lock(&mutex_);
      listed_before = directories_[directory].listed;
      directories_[directory].listed = true;
    }
    // A second listing of one directory starts from its beginning.
    if (listed_before &&
        Retried([descriptor] { return lseek(descriptor, 0, SEEK_SET); }) < 0) {
      return LastError();
    }
    // Not filled in first: the kernel fills what it returns.
    std::unique_ptr<char[]> listing_buffer(new char[kListingBufferSize]);
    // The records come straight from the kernel, a buffer at a time.
    while (result.ok()) {
      ssize_t filled = Retried([&] {
        return getdents64(descriptor, listing_buffer.get(), kListingBufferSize);
      });
      if (filled <= 0) {
        if (filled < 0) result = LastError();
        break;
      }
      for (ssize_t at = 0; at < filled;) {
        const auto* entry =
            reinterpret_cast<const struct dirent64*>(&listing_buffer[at]);
        at += entry->d_reclen;
        if (records->size() == most_records) {
          result = Result::Error(ErrorKind::kTooManyRecords);
          break;
        }
        records->emplace_back();
        DirectoryRecord& record = records->back();
        record.name = entry->d_name;
        TypeOfEntry(descriptor, entry->d_type, &record);
      }
    }
    if (!result.ok()) {
      records->clear();
      return result;
    }
    if (records->empty()) return Result::Error(ErrorKind::kNoMatch);
    SortByName(records);
    return Result::Ok();
  }

  Result ExamineFile(MadeFor made_for, DirectoryToken directory,
                     const std::string& name, FileStatus* status) override {
    Pin listed(*this, made_for, directory);
    if (!listed.reached.ok()) return listed.reached;
    return Examine(listed.descriptor, name, status);
  }

  // The directory's descriptor is pinned once for all its files.
  void ExamineListed(MadeFor made_for, DirectoryToken directory,
                     const std::vector<DirectoryRecord>& records, size_t begin,
                     size_t end, Examination* examinations) override {
    Pin listed(*this, made_for, directory);
    ExamineRegularFiles(records, begin, end, examinations,
                        [&listed, &records](size_t index, FileStatus* status) {
                          return listed.reached.ok()
                                     ? Examine(listed.descriptor,
                                               records[index].name, status)
                                     : listed.reached;
                        });
  }

  Result RealPath(MadeFor made_for, DirectoryToken directory,
                  const std::string& name, std::string* real_path) override {
    int target;
    {
      Pin base(*this, made_for, directory);
      if (!base.reached.ok()) return base.reached;
      Result opened = OpenInSlot(made_for, base.descriptor,
                                 name.empty() ? "." : name.c_str(),
                                 O_PATH | O_CLOEXEC, &target, nullptr);
      if (!opened.ok()) return opened;
    }
    // The kernel knows the path of what a descriptor holds.
    std::string link = "/proc/self/fd/" + std::to_string(target);
    std::string resolved(256, '\0');
    Result result = Result::Ok();
    for (;;) {
      ssize_t length = Retried([&] {
        return readlink(link.c_str(), &resolved[0], resolved.size());
      });
      if (length < 0) {
        result = LastError();
        break;
      }
      if (static_cast<size_t>(length) < resolved.size()) {
        resolved.resize(static_cast<size_t>(length));
        *real_path = std::move(resolved);
        break;
      }
      resolved.resize(resolved.size() * 2);
    }
    close(target);
    MutexLock lock(&mutex_);
    GiveBackSlot();
    return result;
  }

  // Needs no memory, so that it works when there is none.
  void CloseDirectory(MadeFor made_for, DirectoryToken directory) override {
    MutexLock lock(&mutex_);
    OpenedDirectory& closing = directories_[directory];
    const DirectoryToken parent = closing.parent;
    const int descriptor = closing.descriptor >= 0 ? Evict(directory) : -1;
    closing.name.clear();
    free_tokens_.push_back(directory);
    if (descriptor < 0) return;
    // A parent that gave its descriptor back is reached again through
    // "..", which costs no walk from the top, as the walk returns to it.
    const bool take_over =
        parent != kTypedPath && directories_[parent].descriptor < 0;
    int opened = -1;
    struct stat status;
    lock.Unlock();
    const bool reached =
        take_over && OpenInSlot(made_for, descriptor, "..", kDirectoryFlags,
                                &opened, &status)
                         .ok();
    close(descriptor);
    lock.Lock();
    GiveBackSlot();
    if (!reached) return;
    if (IdentityOf(status) == directories_[parent].identity &&
        directories_[parent].descriptor < 0) {
      HoldDescriptor(parent, opened);
    } else {
      CloseInSlot(opened);
    }
  }

  int64_t CurrentTime() override {
    return static_cast<int64_t>(std::time(nullptr));
  }

  bool ToLocalTime(int64_t time, LocalTime* local) override {
    return local_times_.ToLocalTime(time, local);
  }

  void ToArchiveName(const std::string& native_name,
                     ArchiveName* name) override {
    name->ansi_lossy = false;
    if (IsAscii(native_name)) {
      name->ansi = native_name;
      name->utf8 = native_name;
      name->has_utf8 = true;
      return;
    }
    // Names that are not UTF-8 are legacy names already in the ANSI code
    // page, copied from old disks; they are kept byte for byte, and read
    // as that code page for their UTF-8 form.
    if (!IsValidUtf8(native_name) ||
        to_ansi_ == reinterpret_cast<iconv_t>(-1)) {
      name->ansi = native_name;
      name->has_utf8 =
          Convert(from_ansi_.handle, native_name, &name->utf8);
      return;
    }
    name->utf8 = native_name;
    name->has_utf8 = true;
    name->ansi_lossy = !Convert(to_ansi_, native_name, &name->ansi);
  }

  char PathSeparator() const override { return '/'; }
  bool IsPathTerminator(char c) const override { return c == '/'; }
  // "/?" is a path here, as any argument may be.
  std::string SystemHelpOption() const override { return std::string(); }
  std::string Documentation() const override {
    return "the manual page zipcatalog(1) or the README";
  }

  // The C stream's buffer is dropped, so that the exit does not write it.
  void AbandonStandardOutput() override { __fpurge(stdout); }

  bool OutputIsTerminal() override { return isatty(STDOUT_FILENO) == 1; }

  Result IdentifyStandardStream(StandardStream stream,
                                FileIdentity* identity) override {
    struct stat status;
    int descriptor =
        stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
    if (Retried([&] { return fstat(descriptor, &status); }) != 0) {
      return LastError();
    }
    // A device keeps no bytes of its own: a stream on /dev/null is not an
    // archive on /dev/null. Only a file or a pipe can be the archive.
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
      return Result::Error(ErrorKind::kNotDiskFile);
    }
    *identity = IdentityOf(status);
    return Result::Ok();
  }

  std::string Describe(const Result& result) override {
    if (result.system_code != 0) return std::strerror(result.system_code);
    return DescribeKind(result.kind);
  }

 protected:
  Result FromErrno(int error_number) override {
    return ErrnoResult(error_number);
  }

 private:
  // The listing's type costs nothing; only a link, or a file system that
  // does not say, needs a stat. A link counts as what it leads to; a
  // dangling one as a file, which then fails to be examined and is
  // reported.
  static void TypeOfEntry(int directory, unsigned char listed_type,
                          DirectoryRecord* record) {
    switch (listed_type) {
      case DT_DIR: record->type = FileType::kDirectory; return;
      case DT_REG: record->type = FileType::kRegular; return;
      case DT_LNK: record->link = true; break;
      case DT_UNKNOWN: break;
      default: record->type = FileType::kSpecial; return;
    }
    struct stat status;
    const char* name = record->name.c_str();
    if (listed_type == DT_UNKNOWN) {
      if (Retried([&] {
            return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW);
          }) != 0) {
        return;
      }
      record->link = S_ISLNK(status.st_mode);
      if (!record->link) {
        record->type = TypeOf(status.st_mode);
        return;
      }
    }
    if (Retried([&] { return fstatat(directory, name, &status, 0); }) != 0) {
      return;
    }
    record->type = TypeOf(status.st_mode);
  }

  // Examined, never opened: opening a FIFO or a device swapped in since the
  // listing could block or act on it, and opening breaks leases.
  static Result Examine(int directory, const std::string& name,
                        FileStatus* status) {
    struct stat examined;
    if (Retried([&] {
          return fstatat(directory, name.c_str(), &examined, 0);
        }) != 0) {
      return LastError();
    }
    if (!S_ISREG(examined.st_mode)) {
      // So that the archive, where it is a FIFO in the tree, is known.
      status->identity = IdentityOf(examined);
      return Result::Error(ErrorKind::kNotRegularFile);
    }
    status->modification_time = static_cast<int64_t>(examined.st_mtime);
    status->size = static_cast<uint64_t>(examined.st_size);
    status->identity = IdentityOf(examined);
    return Result::Ok();
  }

  // Sorts |records| by the bytes of their names, so that two catalogues of
  // one tree list it alike.
  static void SortByName(std::vector<DirectoryRecord>* records) {
    std::sort(records->begin(), records->end(),
              [](const DirectoryRecord& a, const DirectoryRecord& b) {
                return a.name < b.name;
              });
  }

  // The directories the walk holds, one for each token. Each keeps its
  // descriptor while the budget leaves room: beyond that, the one used
  // longest ago gives its descriptor back, and is opened again below its
  // parent when it is needed, provided it is still the directory it was.
  struct OpenedDirectory {
    DirectoryToken parent = kTypedPath;
    std::string name;  // below the parent, or the path typed
    FileIdentity identity;
    int descriptor = -1;  // -1: given back
    bool listed = false;
    // Calls using the descriptor now; it is not given back under them.
    int users = 0;
    // Neighbours in the order of use, among those holding a descriptor.
    DirectoryToken older = kTypedPath;
    DirectoryToken newer = kTypedPath;
  };
  // Left beside the budget: the archive, its scratch file, the one that
  // reads the limits on memory while the run goes, and the few descriptors
  // libraries open on their own (the time-zone file, iconv's modules).
  static constexpr size_t kDescriptorsBeside = 6;
  // What one call holds at most: the directory it reaches, pinned, and
  // the one it opens there: a subdirectory, the directory itself again
  // below its parent, the parent through "..", or a link it resolves.
  static constexpr size_t kDescriptorsPerCall = 2;
  // The last slot, which a worker never takes.
  static constexpr size_t kKeptForWriter = 1;
  static constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  static constexpr size_t kListingBufferSize = 32768;

  // The slots the process's soft limit on descriptors leaves: the numbers
  // below it still free, as the kernel gives the lowest free number and
  // refuses one at the limit or beyond, less kDescriptorsBeside. However
  // high the limit, all of it: with a slot for every directory the walk
  // holds, none is opened twice. A closed standard stream counts as open,
  // since PrepareProcess opens it again. At least one call's share, so
  // that a run under the least limit still tries.
  static size_t DescriptorBudget() {
    const size_t free_numbers = FreeDescriptorNumbers();
    return std::max(free_numbers > kDescriptorsBeside
                        ? free_numbers - kDescriptorsBeside
                        : 0,
                    kDescriptorsPerCall);
  }

  DirectoryToken NewToken(DirectoryToken parent, const std::string& name,
                          const FileIdentity& identity, int descriptor)
      REQUIRES(mutex_) {
    DirectoryToken token;
    if (free_tokens_.empty()) {
      token = static_cast<DirectoryToken>(directories_.size());
      directories_.emplace_back();
      // Closing a directory then needs no memory, even when there is none.
      free_tokens_.reserve(directories_.size());
    } else {
      token = free_tokens_.back();
      free_tokens_.pop_back();
    }
    OpenedDirectory& directory = directories_[token];
    directory.parent = parent;
    directory.name = name;
    directory.identity = identity;
    HoldDescriptor(token, descriptor);
    return token;
  }

  // Gives |token| the fresh |descriptor|, whose slot it keeps, as the one
  // used last.
  void HoldDescriptor(DirectoryToken token, int descriptor) REQUIRES(mutex_) {
    directories_[token].descriptor = descriptor;
    // A fresh descriptor reads its listing from the start.
    directories_[token].listed = false;
    Link(token);
  }

  // Puts |token| last in the order of use.
  void Link(DirectoryToken token) REQUIRES(mutex_) {
    OpenedDirectory& directory = directories_[token];
    directory.older = newest_;
    directory.newer = kTypedPath;
    if (newest_ != kTypedPath) directories_[newest_].newer = token;
    newest_ = token;
    if (oldest_ == kTypedPath) oldest_ = token;
  }

  // Takes |token| out of the order of use; its descriptor stays as it is.
  void Unlink(DirectoryToken token) REQUIRES(mutex_) {
    OpenedDirectory& directory = directories_[token];
    if (directory.older != kTypedPath) {
      directories_[directory.older].newer = directory.newer;
    } else {
      oldest_ = directory.newer;
    }
    if (directory.newer != kTypedPath) {
      directories_[directory.newer].older = directory.older;
    } else {
      newest_ = directory.older;
    }
  }

  // Takes |token|'s descriptor from it, to be closed outside the lock; its
  // slot stays taken until then.
  int Evict(DirectoryToken token) REQUIRES(mutex_) {
    Unlink(token);
    return std::exchange(directories_[token].descriptor, -1);
  }

  // Takes a slot for one more descriptor: a free one, or else the slot of
  // the directory used longest ago that no call uses, whose descriptor goes
  // into |*evicted| for the caller to close, outside the lock, before it
  // opens anything. A call made ahead of the writer leaves the last slot to
  // the writer's. False, with nothing taken, when there is no slot.
  bool TakeSlot(MadeFor made_for, int* evicted) REQUIRES(mutex_) {
    *evicted = -1;
    size_t room = budget_;
    if (made_for == MadeFor::kLookAhead) {
      room -= std::min(room, kKeptForWriter);
    }
    if (descriptors_in_use_ < room) {
      descriptors_in_use_ += 1;
      return true;
    }
    DirectoryToken victim = oldest_;
    while (victim != kTypedPath && directories_[victim].users > 0) {
      victim = directories_[victim].newer;
    }
    if (victim == kTypedPath) return false;
    *evicted = Evict(victim);
    return true;
  }

  // For a slot whose descriptor is closed or was never opened.
  void GiveBackSlot() REQUIRES(mutex_) { descriptors_in_use_ -= 1; }

  // Closes |descriptor| outside the lock, then gives its slot back.
  void CloseInSlot(int descriptor) REQUIRES(mutex_) {
    mutex_.Unlock();
    close(descriptor);
    mutex_.Lock();
    GiveBackSlot();
  }

  // Opens |path| below |directory| with |flags| in a slot taken for it,
  // once what was evicted to make the slot is closed, so that the budget
  // holds at every moment; with |status|, learns what was opened. Where
  // the call finds no slot for its share, kTooManyOpenFiles without a
  // system call. On failure nothing is held.
  Result OpenInSlot(MadeFor made_for, int directory, const char* path,
                    int flags, int* opened, struct stat* status)
      EXCLUDES(mutex_) {
    int evicted;
    {
      MutexLock lock(&mutex_);
      if (!TakeSlot(made_for, &evicted)) {
        return Result::Error(ErrorKind::kTooManyOpenFiles);
      }
    }
    if (evicted >= 0) close(evicted);
    Result result = Result::Ok();
    *opened = Retried([&] { return openat(directory, path, flags); });
    if (*opened < 0) {
      result = LastError();
    } else if (status &&
               Retried([&] { return fstat(*opened, status); }) != 0) {
      result = LastError();
      close(*opened);
    }
    if (!result.ok()) {
      MutexLock lock(&mutex_);
      GiveBackSlot();
    }
    return result;
  }

  // The descriptor of a directory, or the current directory's for
  // kTypedPath, held for one call: no other thread gives it back meanwhile.
  struct Pin {
    Pin(PosixPlatform& platform, MadeFor made_for, DirectoryToken token)
        : platform(platform), token(token) {
      if (token != kTypedPath) {
        reached = platform.PinDescriptor(made_for, token, &descriptor);
      }
    }
    ~Pin() {
      if (token != kTypedPath && reached.ok()) platform.Unpin(token);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    PosixPlatform& platform;
    DirectoryToken token;
    Result reached = Result::Ok();
    int descriptor = AT_FDCWD;
  };

  // Marks |token|, which holds a descriptor, as used by one more call and
  // as the one used last.
  void PinHeld(DirectoryToken token) REQUIRES(mutex_) {
    directories_[token].users += 1;
    if (newest_ != token) {
      Unlink(token);
      Link(token);
    }
  }

  void Unpin(DirectoryToken token) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    directories_[token].users -= 1;
  }

  // Pins the descriptor of |token| into |*descriptor|, opening the
  // directory again, if it gave its own back, from its nearest ancestor
  // that holds one: each on the way is opened below its pinned parent.
  // kChanged when a directory met on the way is no longer the one listed.
  // On failure nothing is pinned.
  Result PinDescriptor(MadeFor made_for, DirectoryToken token, int* descriptor)
      EXCLUDES(mutex_) {
    std::vector<DirectoryToken> reopened;  // from |token| up
    MutexLock lock(&mutex_);
    DirectoryToken held = token;
    while (held != kTypedPath && directories_[held].descriptor < 0) {
      reopened.push_back(held);
      held = directories_[held].parent;
    }
    if (held != kTypedPath) PinHeld(held);
    Result result = Result::Ok();
    try {
      for (size_t i = reopened.size(); i-- > 0 && result.ok();) {
        DirectoryToken at = reopened[i];
        if (directories_[at].descriptor >= 0) {
          PinHeld(at);
        } else {
          result = Reopen(
              made_for, at,
              held == kTypedPath ? AT_FDCWD : directories_[held].descriptor);
        }
        if (held != kTypedPath) directories_[held].users -= 1;
        held = at;
      }
    } catch (...) {
      // Memory for a name ran out: the pin taken so far goes.
      if (held != kTypedPath) directories_[held].users -= 1;
      throw;
    }
    if (result.ok()) *descriptor = directories_[token].descriptor;
    return result;
  }

  // Opens |at| again below |parent|, the pinned descriptor of its parent,
  // outside the lock, and pins it. Another thread may open it again
  // meanwhile: the one that comes second pins the first's descriptor before
  // it leaves the lock to close its own, which no one could evict.
  Result Reopen(MadeFor made_for, DirectoryToken at, int parent)
      REQUIRES(mutex_) {
    const std::string name = directories_[at].name;
    const FileIdentity identity = directories_[at].identity;
    int opened;
    struct stat status;
    mutex_.Unlock();
    Result result =
        OpenInSlot(made_for, parent, name.empty() ? "." : name.c_str(),
                   kDirectoryFlags, &opened, &status);
    mutex_.Lock();
    if (!result.ok()) return result;
    if (!(IdentityOf(status) == identity)) {
      CloseInSlot(opened);
      return Result::Error(ErrorKind::kChanged);
    }
    if (directories_[at].descriptor >= 0) {
      PinHeld(at);
      CloseInSlot(opened);
    } else {
      HoldDescriptor(at, opened);
      PinHeld(at);
    }
    return Result::Ok();
  }

  // Converts |text| through |converter| into |*converted|; a character
  // the target lacks becomes '?'. Returns whether every character had its
  // form there (false too where the converter is not at hand).
  static bool Convert(iconv_t converter, const std::string& text,
                      std::string* converted) {
    converted->clear();
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    bool whole = true;
    char buffer[256];
    while (in_left > 0) {
      char* out = buffer;
      size_t out_left = sizeof(buffer);
      size_t done = iconv(converter, &in, &in_left, &out, &out_left);
      converted->append(buffer, static_cast<size_t>(out - buffer));
      if (done != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // EILSEQ: a character with no form in the target.
      size_t skip = std::min(Utf8SequenceLength(
                                 static_cast<unsigned char>(*in)), in_left);
      in += skip;
      in_left -= skip;
      converted->push_back('?');
      whole = false;
    }
    return whole;
  }

  static constexpr size_t kFollowerStackSize = 64 << 10;
  // The descriptors the table is grown to hold before any thread starts.
  static constexpr size_t kTableGrownTo = 1024;

  iconv_t to_ansi_;
  Result to_ansi_error_;
  MemoryLimits memory_limits_;
  // Never joined: it follows the limits until the process ends.
  std::unique_ptr<Thread> memory_follower_;
  // Without it, a legacy name has no UTF-8 form and stays in CP866.
  IconvHandle from_ansi_{"UTF-8", "WINDOWS-1251"};
  // Guards the directories, their tokens, the order of use and the slots
  // in use; no system call is made under it.
  mutable Mutex mutex_;
  LocalTimeCache local_times_{SystemLocalTime};
  const size_t budget_;  // slots for descriptors
  std::vector<OpenedDirectory> directories_ GUARDED_BY(mutex_);
  std::vector<DirectoryToken> free_tokens_ GUARDED_BY(mutex_);
  // Of those holding a descriptor.
  DirectoryToken oldest_ GUARDED_BY(mutex_) = kTypedPath;
  DirectoryToken newest_ GUARDED_BY(mutex_) = kTypedPath;
  // Descriptors held by directories, and slots taken for opens not yet
  // given to one or closed again.
  size_t descriptors_in_use_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

Platform& Native() {
  // Never destroyed: a worker still stuck in a system call when the run
  // ends (a hung network file system) returns into it. Made in place, not
  // on the heap, which may be exhausted before the run can say so.
  alignas(PosixPlatform) static unsigned char room[sizeof(PosixPlatform)];
  static PosixPlatform* native = new (room) PosixPlatform;
  return *native;
}

std::unique_ptr<Platform> NewPosixPlatform() {
  return std::unique_ptr<Platform>(new PosixPlatform);
}

}  // namespace platform
