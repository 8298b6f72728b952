// The floors for a catalogue run: only system calls, so that the tool's own
// cost shows as the difference. Both list each directory trusting d_type,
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
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Counts {
  long files = 0;
  long directories = 0;
  long failures = 0;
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

namespace strict {

const int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

using Identity = std::pair<dev_t, ino_t>;

// Directories reached through links on the way down: a cycle comes back to
// one of them, and is not followed round again. Only these are known, which
// spares an fstat per directory; a cycle may so be walked once more than the
// tool walks it.
using LinkedAbove = std::vector<Identity>;

unsigned char type_of(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return DT_DIR;
  if (S_ISREG(status.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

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

}  // namespace

int main(int argc, char** argv) {
  const bool strict_mode = argc == 3 && std::strcmp(argv[1], "strict") == 0;
  const bool by_path_mode = argc == 3 && std::strcmp(argv[1], "by-path") == 0;
  if ((!strict_mode && !by_path_mode) || argv[2][0] == '\0') {
    std::fprintf(stderr, "usage: floor strict|by-path DIRECTORY\n");
    return 2;
  }
  std::string path = argv[2];
  if (path.back() != '/') path.push_back('/');
  Counts counts;
  if (strict_mode) {
    int top = open(path.c_str(), strict::kOpenFlags | O_DIRECTORY);
    if (top < 0) {
      report_failure(path, &counts);
    } else {
      strict::LinkedAbove linked_above;
      strict::walk(top, &path, &linked_above, &counts);
    }
  } else {
    by_path::walk(&path, &counts);
  }
  std::printf("%ld files, %ld directories\n", counts.files, counts.directories);
  return counts.failures == 0 ? 0 : 1;
}
