// The floor for a catalogue run: only the system calls the tool cannot do
// without for each file, so that its own cost shows as the difference.
// It lists each directory (trusting d_type), and for each regular file
// learns its modification time, opens it, learns that it is a regular file
// and its size, and closes it. It writes nothing but a count.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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
    // As in the tool: ".", ".." and hidden directories are passed over.
    if (type == DT_DIR && entry->d_name[0] != '.') {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: floor DIRECTORY\n");
    return 2;
  }
  std::string path = argv[1];
  if (path.back() != '/') path.push_back('/');
  Counts counts;
  walk(&path, &counts);
  std::printf("%ld files, %ld directories\n", counts.files, counts.directories);
  return counts.failures == 0 ? 0 : 1;
}
