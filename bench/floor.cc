// The floors for a catalogue run: only system calls, so that the tool's own
// cost shows as the difference. All list each directory trusting d_type,
// pass over hidden directories as the tool does, and write nothing but a
// count.
//
// strict: what any catalogue run must do. Each directory is opened relative
// to its parent; each regular file is opened relative to its listed
// directory, then fstat gives its time, size and type, then it is closed.
// A link or an entry of unknown type is first given an fstatat, which
// follows links, as the tool must do to learn what it is; a directory found
// so is walked, and a special file is not opened.
//
// by-path: the first floor, kept so that figures stay comparable: for each
// regular file stat, open, fstat and close, each by its full path.
//
// parallel THREADS: what a catalogue that keeps no order and writes nothing
// needs at the least, spread over THREADS threads: each regular file gets
// one fstatat relative to its listed directory, never an open. Whichever
// thread is free takes the next directory to list or the next run of names
// to examine; a long listing is handed out in runs as it is read, so that
// one directory of many files is examined by all threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace {

struct Counts {
  long files = 0;
  long directories = 0;
  long failures = 0;

  void add(const Counts& other) {
    files += other.files;
    directories += other.directories;
    failures += other.failures;
  }
};

void report_failure(const std::string& path, Counts* counts) {
  std::fprintf(stderr, "floor: %s: %s\n", path.c_str(), std::strerror(errno));
  counts->failures += 1;
}

bool is_walked_directory(unsigned char type, const char* name) {
  // ".", ".." and hidden directories are passed over.
  return type == DT_DIR && name[0] != '.';
}

namespace by_path {

unsigned char type_by_stat(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) return DT_UNKNOWN;
  if (S_ISDIR(status.st_mode)) return DT_DIR;
  if (S_ISREG(status.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

void measure_file(const std::string& path, Counts* counts) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return report_failure(path, counts);
  int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (descriptor < 0) return report_failure(path, counts);
  if (fstat(descriptor, &status) != 0) {
    report_failure(path, counts);
  } else if (S_ISREG(status.st_mode)) {
    counts->files += 1;
  }
  close(descriptor);
}

// |path| names a directory and ends in '/'; it is restored on return.
void walk(std::string* path, Counts* counts) {
  DIR* listing = opendir(path->c_str());
  if (!listing) return report_failure(*path, counts);
  const size_t length = path->size();
  while (struct dirent* entry = readdir(listing)) {
    path->append(entry->d_name);
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) type = type_by_stat(path->c_str());
    if (is_walked_directory(type, entry->d_name)) {
      counts->directories += 1;
      path->push_back('/');
      walk(path, counts);
    } else if (type == DT_REG) {
      measure_file(*path, counts);
    }
    path->resize(length);
  }
  closedir(listing);
}

}  // namespace by_path

const int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

using Identity = std::pair<dev_t, ino_t>;

unsigned char type_of(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return DT_DIR;
  if (S_ISREG(status.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

namespace strict {

// Directories reached through links on the way down: a cycle comes back to
// one of them, and is not followed round again. Only these are known, which
// spares an fstat per directory; a cycle may so be walked once more than the
// tool walks it.
using LinkedAbove = std::vector<Identity>;

void measure_file(int directory, const std::string& path, const char* name,
                  Counts* counts) {
  int descriptor = openat(directory, name, kOpenFlags);
  if (descriptor < 0) return report_failure(path + name, counts);
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    report_failure(path + name, counts);
  } else if (S_ISREG(status.st_mode)) {
    counts->files += 1;
  }
  close(descriptor);
}

// |path| names |descriptor|'s directory, for messages, and ends in '/'; it
// is restored on return. Takes |descriptor| over.
void walk(int descriptor, std::string* path, LinkedAbove* linked_above,
          Counts* counts) {
  DIR* listing = fdopendir(descriptor);
  if (!listing) {
    report_failure(*path, counts);
    close(descriptor);
    return;
  }
  const size_t length = path->size();
  while (struct dirent* entry = readdir(listing)) {
    unsigned char type = entry->d_type;
    const bool linked = type == DT_LNK;
    struct stat status;
    if (linked || type == DT_UNKNOWN) {
      if (fstatat(descriptor, entry->d_name, &status, 0) != 0) continue;
      type = type_of(status);
    }
    if (is_walked_directory(type, entry->d_name)) {
      Identity identity;
      if (linked) {
        identity = Identity(status.st_dev, status.st_ino);
        if (std::find(linked_above->begin(), linked_above->end(),
                      identity) != linked_above->end()) {
          continue;
        }
      }
      int subdirectory =
          openat(descriptor, entry->d_name, kOpenFlags | O_DIRECTORY);
      if (subdirectory < 0) {
        report_failure(*path + entry->d_name, counts);
        continue;
      }
      counts->directories += 1;
      if (linked) linked_above->push_back(identity);
      path->append(entry->d_name);
      path->push_back('/');
      walk(subdirectory, path, linked_above, counts);
      path->resize(length);
      if (linked) linked_above->pop_back();
    } else if (type == DT_REG) {
      measure_file(descriptor, *path, entry->d_name, counts);
    }
  }
  closedir(listing);
}

}  // namespace strict

namespace parallel {

// How many names of one listing a thread examines as one piece of work: few
// enough that a listing of thousands is shared out, enough that the queue
// is not taken for every file.
constexpr size_t kNamesPerRun = 256;

// A directory being listed or examined, closed once the last piece of work
// that needs it is done.
class OpenDirectory {
 public:
  OpenDirectory(DIR* listing, std::string path)
      : listing_(listing), path_(std::move(path)) {}
  ~OpenDirectory() { closedir(listing_); }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  int descriptor() const { return dirfd(listing_); }
  // For messages; ends in '/'.
  const std::string& path() const { return path_; }

 private:
  DIR* const listing_;
  const std::string path_;
};

// To list |names|, the one name of a subdirectory of |directory| (or, for
// the top, a path, |directory| being null); or to examine |names|, a run of
// regular files of |directory|, each name ended by '\0'.
struct Work {
  enum class Kind { kList, kExamine };
  Kind kind = Kind::kList;
  std::shared_ptr<OpenDirectory> directory;
  std::string names;
};

// The work not yet done, taken by any of the threads.
class Walk {
 public:
  // Each call runs on one of the walk's threads; returns when no work is
  // left anywhere.
  void run() {
    Counts counts;
    for (Work work; take(&work); work = Work()) {
      if (work.kind == Work::Kind::kList) {
        list(work, &counts);
      } else {
        examine(*work.directory, work.names, &counts);
      }
      finish();
    }
    platform::MutexLock lock(&mutex_);
    counts_.add(counts);
  }

  void add(Work work) {
    platform::MutexLock lock(&mutex_);
    queued_.push_back(std::move(work));
    unfinished_ += 1;
    work_queued_.Signal();
  }

  Counts counts() {
    platform::MutexLock lock(&mutex_);
    return counts_;
  }

 private:
  // Waits for work; false once none is queued and none is being done, which
  // no more can add to.
  bool take(Work* work) {
    platform::MutexLock lock(&mutex_);
    while (queued_.empty()) {
      if (unfinished_ == 0) return false;
      work_queued_.Wait(&mutex_);
    }
    // The newest first, so that the walk goes down before it goes across
    // and few directories stay open.
    *work = std::move(queued_.back());
    queued_.pop_back();
    return true;
  }

  void finish() {
    platform::MutexLock lock(&mutex_);
    unfinished_ -= 1;
    if (unfinished_ == 0) work_queued_.SignalAll();
  }

  // Whether a directory reached through a link is new to the walk. Each
  // such directory is walked once, wherever the links to it are.
  bool first_through_link(const struct stat& status) {
    Identity identity(status.st_dev, status.st_ino);
    platform::MutexLock lock(&mutex_);
    if (std::find(linked_.begin(), linked_.end(), identity) != linked_.end()) {
      return false;
    }
    linked_.push_back(identity);
    return true;
  }

  void list(const Work& work, Counts* counts) {
    const int parent = work.directory ? work.directory->descriptor() : AT_FDCWD;
    std::string path =
        (work.directory ? work.directory->path() : std::string()) + work.names;
    int descriptor =
        openat(parent, work.names.c_str(), kOpenFlags | O_DIRECTORY);
    if (descriptor < 0) return report_failure(path, counts);
    DIR* listing = fdopendir(descriptor);
    if (!listing) {
      report_failure(path, counts);
      close(descriptor);
      return;
    }
    if (path.back() != '/') path.push_back('/');
    auto directory = std::make_shared<OpenDirectory>(listing, std::move(path));
    Work run{Work::Kind::kExamine, directory, std::string()};
    size_t run_length = 0;
    while (struct dirent* entry = readdir(listing)) {
      unsigned char type = entry->d_type;
      const bool linked = type == DT_LNK;
      struct stat status;
      if (linked || type == DT_UNKNOWN) {
        if (fstatat(directory->descriptor(), entry->d_name, &status, 0) != 0) {
          continue;
        }
        type = type_of(status);
        // That was the examination, for a file.
        if (type == DT_REG) {
          counts->files += 1;
          continue;
        }
      }
      if (is_walked_directory(type, entry->d_name)) {
        if (linked && !first_through_link(status)) continue;
        counts->directories += 1;
        add(Work{Work::Kind::kList, directory, entry->d_name});
      } else if (type == DT_REG) {
        run.names.append(entry->d_name, std::strlen(entry->d_name) + 1);
        if (++run_length == kNamesPerRun) {
          add(std::move(run));
          run = Work{Work::Kind::kExamine, directory, std::string()};
          run_length = 0;
        }
      }
    }
    // The listing's last run, too short to be worth handing over.
    examine(*directory, run.names, counts);
  }

  static void examine(const OpenDirectory& directory, const std::string& names,
                      Counts* counts) {
    for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
      const char* name = names.c_str() + at;
      struct stat status;
      if (fstatat(directory.descriptor(), name, &status, 0) != 0) {
        report_failure(directory.path() + name, counts);
      } else if (S_ISREG(status.st_mode)) {
        counts->files += 1;
      }
    }
  }

  platform::Mutex mutex_;
  platform::CondVar work_queued_;
  std::vector<Work> queued_ GUARDED_BY(mutex_);
  // Queued, or taken and not yet done.
  size_t unfinished_ GUARDED_BY(mutex_) = 0;
  std::vector<Identity> linked_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

// Walks |top| with |threads| threads, this one among them.
Counts walk(const std::string& top, int threads) {
  Walk walk;
  walk.add(Work{Work::Kind::kList, nullptr, top});
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i)
    helpers.emplace_back([&walk] { walk.run(); });
  walk.run();
  for (std::thread& helper : helpers) helper.join();
  return walk.counts();
}

}  // namespace parallel

}  // namespace

int main(int argc, char** argv) {
  const bool strict_mode = argc == 3 && std::strcmp(argv[1], "strict") == 0;
  const bool by_path_mode = argc == 3 && std::strcmp(argv[1], "by-path") == 0;
  const int threads = argc == 4 && std::strcmp(argv[1], "parallel") == 0
                          ? std::atoi(argv[2])
                          : 0;
  if ((!strict_mode && !by_path_mode && threads < 1) ||
      argv[argc - 1][0] == '\0') {
    std::fprintf(stderr,
                 "usage: floor strict|by-path DIRECTORY\n"
                 "       floor parallel THREADS DIRECTORY\n");
    return 2;
  }
  std::string path = argv[argc - 1];
  Counts counts;
  if (threads > 0) {
    counts = parallel::walk(path, threads);
  } else {
    if (path.back() != '/') path.push_back('/');
    if (strict_mode) {
      int top = open(path.c_str(), kOpenFlags | O_DIRECTORY);
      if (top < 0) {
        report_failure(path, &counts);
      } else {
        strict::LinkedAbove linked_above;
        strict::walk(top, &path, &linked_above, &counts);
      }
    } else {
      by_path::walk(&path, &counts);
    }
  }
  std::printf("%ld files, %ld directories\n", counts.files, counts.directories);
  return counts.failures == 0 ? 0 : 1;
}
