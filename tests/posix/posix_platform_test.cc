// The POSIX seam against the real file system, each test in a fresh
// directory of its own: listings, examining files, the archive's lock and
// the cache of open directories.
#include "platform/posix/posix_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/tree_walk.h"
#include "archive/archive_writer.h"
#include "platform/buffered_output_file.h"

namespace platform {
namespace {

using Names = std::vector<std::string>;

FileIdentity IdentityOfPath(const std::string& path) {
  struct stat status;
  EXPECT_EQ(0, stat(path.c_str(), &status)) << path;
  return FileIdentity{static_cast<uint64_t>(status.st_dev),
                      static_cast<uint64_t>(status.st_ino)};
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// How many descriptors the process holds, as the kernel lists them.
size_t OpenDescriptors() {
  size_t listed = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    listed += 1;
  }
  return listed - 1;  // the listing's own
}

std::string ContentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The soft limit on descriptors under which exactly |room| more can be
// opened now: the kernel gives the lowest free number, and refuses one at
// the limit or beyond.
rlim_t LimitLeaving(size_t room) {
  rlim_t limit = 0;
  for (size_t free_numbers = 0; free_numbers < room; ++limit) {
    if (fcntl(static_cast<int>(limit), F_GETFD) == -1 && errno == EBADF) {
      free_numbers += 1;
    }
  }
  return limit;
}

// Holds the process's soft limit on descriptors at |soft| for its life.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    set_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit saved_;
  bool set_ = false;
};

// A POSIX platform made as a run's is under a limit that leaves |room|
// descriptors free, so that its budget is what that room allows; the
// process's limit is back once it is made. With |room| 0, under the
// process's own limit.
std::unique_ptr<Platform> PlatformMadeWithRoom(size_t room) {
  if (room == 0) return NewPosixPlatform();
  ScopedDescriptorLimit lowered(LimitLeaving(room));
  EXPECT_TRUE(lowered.set()) << std::strerror(errno);
  return NewPosixPlatform();
}

// The least room a walk here works in: under the least limit the seam
// still holds one call's share, a directory and one opened below it, and
// the walk must leave two beside them, for the archive and its scratch
// file (the sanitizers' checks take two as well, for a pipe).
constexpr size_t kLeastRoom = 4;

// The type a listing of |directory| gives |name|, as the kernel hands it
// over.
unsigned char ListedType(const std::string& directory, const char* name) {
  unsigned char type = DT_UNKNOWN;
  if (DIR* listing = opendir(directory.c_str())) {
    while (const struct dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, name) == 0) type = entry->d_type;
    }
    closedir(listing);
  }
  return type;
}

// Runs |argv| and gives its exit status, its output and errors into
// |output_path|; -1 where it cannot start.
int RunProgram(const std::vector<std::string>& argv,
               const std::string& output_path) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child;
  const int spawned = posix_spawnp(&child, arguments[0], &actions, nullptr,
                                   arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// |source| as the tests' own FUSE file system passes it through, mounted
// beside it at |source|-fuse with |options| (see passthrough_fs.c), for a
// file system unlike the one the tests run on; unmounted with the object.
// Where FUSE cannot be mounted here, why, for the test to skip.
class PassthroughMount {
 public:
  PassthroughMount(const std::string& source,
                   const std::vector<std::string>& options)
      : path_(source + "-fuse") {
#ifndef ZIPCATALOG_PASSTHROUGH_FS
    (void)options;
    why_not_ = "built without libfuse3";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    if (mkdir(path_.c_str(), 0777) != 0) {
      why_not_ = path_ + ": " + std::strerror(errno);
      return;
    }
    std::vector<std::string> argv = {ZIPCATALOG_PASSTHROUGH_FS};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(source);
    argv.push_back(path_);
    const std::string log = source + "-fuse.log";
    const int status = RunProgram(argv, log);
    std::ifstream said(log);
    std::getline(said, why_not_);
    unlink(log.c_str());
    if (status == 0) {
      mounted_ = true;
      why_not_.clear();
      return;
    }
    why_not_ = "FUSE cannot be mounted here: " + why_not_;
    rmdir(path_.c_str());
#endif
  }
  ~PassthroughMount() {
    if (!mounted_) return;
    // Without the right to unmount, as a user, FUSE's own helper does.
    if (umount2(path_.c_str(), MNT_DETACH) != 0) {
      RunProgram({"fusermount3", "-u", "-z", path_}, "/dev/null");
    }
    rmdir(path_.c_str());
  }
  PassthroughMount(const PassthroughMount&) = delete;
  PassthroughMount& operator=(const PassthroughMount&) = delete;

  const std::string& path() const { return path_; }
  // Empty where it is mounted.
  const std::string& why_not() const { return why_not_; }

 private:
  std::string path_;
  std::string why_not_;
  bool mounted_ = false;
};

// Counts the opens of the directories of a tree, those there as it starts,
// as the kernel reports them: each open of a directory is an event of its
// own watch. Its closes are watched too, since the kernel merges an event
// with the same one still unread before it.
class DirectoryOpens {
 public:
  explicit DirectoryOpens(const std::string& root)
      : watcher_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_LE(0, watcher_) << std::strerror(errno);
    // Listed before any is watched: the listing opens them too.
    std::vector<std::string> directories = {root};
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_directory() && !entry.is_symlink()) {
        directories.push_back(entry.path());
      }
    }
    for (const std::string& directory : directories) {
      EXPECT_LE(0, inotify_add_watch(watcher_, directory.c_str(),
                                     IN_OPEN | IN_CLOSE_NOWRITE | IN_ONLYDIR))
          << directory << ": " << std::strerror(errno);
    }
  }
  ~DirectoryOpens() { close(watcher_); }
  DirectoryOpens(const DirectoryOpens&) = delete;
  DirectoryOpens& operator=(const DirectoryOpens&) = delete;

  // The opens so far.
  size_t Count() {
    alignas(inotify_event) char events[16384];
    for (;;) {
      ssize_t got = read(watcher_, events, sizeof(events));
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        EXPECT_EQ(0u, event->mask & IN_Q_OVERFLOW) << "events were lost";
        // An event of an entry, not of the watched directory itself, names
        // the entry.
        if ((event->mask & IN_OPEN) && event->len == 0) opens_ += 1;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int watcher_;
  size_t opens_ = 0;
};

// A chain five directories deep from the top, and a sibling at the top.
// Each file holds its own path, so that its size tells which one it is.
const char* const kTree[] = {
    "a/",    "a/b/", "a/b/c/", "a/b/c/d/", "a/b/c/d/f", "a/b/c/f",
    "a/b/f", "a/f",  "f",      "s/",       "s/f",
};

// How a test's entry comes to be.
enum class Make { kNothing, kFile, kDirectory, kFifo, kSocket, kLink };

class PosixPlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "zipcatalog-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern.data())) << std::strerror(errno);
    root_ = pattern;
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string PathOf(const std::string& name) const {
    return root_ + "/" + name;
  }

  // Makes |name| below the test's directory; a link leads to |target|.
  void MakeEntry(const std::string& name, Make make,
                 const char* target = nullptr) {
    const std::string path = PathOf(name);
    switch (make) {
      case Make::kNothing:
        return;
      case Make::kFile:
        WriteFile(name, "");
        return;
      case Make::kDirectory:
        ASSERT_EQ(0, mkdir(path.c_str(), 0777)) << path;
        return;
      case Make::kFifo:
        ASSERT_EQ(0, mkfifo(path.c_str(), 0666)) << path;
        return;
      case Make::kSocket: {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path)) << path;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int bound = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(bound, 0);
        EXPECT_EQ(0, bind(bound, reinterpret_cast<sockaddr*>(&address),
                          sizeof(address)))
            << path << ": " << std::strerror(errno);
        close(bound);
        return;
      }
      case Make::kLink:
        ASSERT_EQ(0, symlink(target, path.c_str())) << path;
        return;
    }
  }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream file(PathOf(name), std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    ASSERT_TRUE(file) << name;
  }

  // Makes kTree in the directory |top|, new below the test's directory.
  void MakeTree(const std::string& top) {
    ASSERT_NO_FATAL_FAILURE(MakeEntry(top, Make::kDirectory));
    for (std::string entry : kTree) {
      if (entry.back() == '/') {
        entry.pop_back();
        ASSERT_NO_FATAL_FAILURE(MakeEntry(top + "/" + entry, Make::kDirectory));
      } else {
        ASSERT_NO_FATAL_FAILURE(WriteFile(top + "/" + entry, entry));
      }
    }
  }

  // Makes kListing in the test's directory.
  void MakeListing();

  std::string ReadFile(const std::string& name) {
    return ContentOf(PathOf(name));
  }

  std::string root_;
};

// A listed name with its type shown the way ls -F shows it.
std::string Shown(const std::string& name, FileType type) {
  switch (type) {
    case FileType::kDirectory: return name + "/";
    case FileType::kSpecial: return name + "|";
    case FileType::kRegular: break;
  }
  return name;
}

struct ListedEntry {
  const char* name;
  Make make;
  const char* link_target;
  FileType type;
};

// In the order of the listing: by unsigned bytes, so bytes from 0x80 come
// after ASCII, both within a name's first eight bytes and beyond them.
const ListedEntry kListing[] = {
    {".", Make::kNothing, nullptr, FileType::kDirectory},
    {"..", Make::kNothing, nullptr, FileType::kDirectory},
    {"Z", Make::kFile, nullptr, FileType::kRegular},
    {"a", Make::kDirectory, nullptr, FileType::kDirectory},
    {"abcdefgh", Make::kFile, nullptr, FileType::kRegular},
    {"abcdefghz", Make::kFifo, nullptr, FileType::kSpecial},
    {"abcdefgh\x80", Make::kSocket, nullptr, FileType::kSpecial},
    {"ab\xc3\xa9", Make::kLink, "a", FileType::kDirectory},
    {"dangling", Make::kLink, "missing", FileType::kRegular},
    {"link", Make::kLink, "Z", FileType::kRegular},
    {"z", Make::kFile, nullptr, FileType::kRegular},
    {"\xc3\xa9", Make::kFile, nullptr, FileType::kRegular},
    {"\xff", Make::kFile, nullptr, FileType::kRegular},
};

void PosixPlatformTest::MakeListing() {
  // Made backwards, so that the order is the listing's own.
  for (auto entry = std::rbegin(kListing); entry != std::rend(kListing);
       ++entry) {
    ASSERT_NO_FATAL_FAILURE(
        MakeEntry(entry->name, entry->make, entry->link_target));
  }
}

// Lists kListing, made in |directory|, through a platform of its own.
void ExpectListing(const std::string& directory) {
  Names expected;
  for (const ListedEntry& entry : kListing) {
    expected.push_back(Shown(entry.name, entry.type));
  }
  std::unique_ptr<Platform> os = NewPosixPlatform();
  const size_t descriptors = OpenDescriptors();
  DirectoryToken token;
  FileIdentity identity;
  ASSERT_TRUE(os->OpenDirectory(MadeFor::kWriter, kTypedPath, directory,
                                &token, &identity)
                  .ok());
  EXPECT_EQ(IdentityOfPath(directory), identity);
  std::vector<DirectoryRecord> records;
  ASSERT_TRUE(
      os->ListDirectory(MadeFor::kWriter, token, SIZE_MAX, &records).ok());
  Names listed;
  for (const DirectoryRecord& record : records) {
    listed.push_back(Shown(record.name, record.type));
  }
  EXPECT_EQ(expected, listed);
  // A listing held to fewer records than it has is refused whole; one
  // held to as many is whole.
  EXPECT_EQ(
      ErrorKind::kTooManyRecords,
      os->ListDirectory(MadeFor::kWriter, token, records.size() - 1, &records)
          .kind);
  EXPECT_EQ(0u, records.size());
  EXPECT_TRUE(
      os->ListDirectory(MadeFor::kWriter, token, expected.size(), &records)
          .ok());
  EXPECT_EQ(expected.size(), records.size());
  os->CloseDirectory(MadeFor::kWriter, token);
  EXPECT_EQ(descriptors, OpenDescriptors());
}

TEST_F(PosixPlatformTest, ListsByUnsignedBytesWithEachNamesType) {
  ASSERT_NO_FATAL_FAILURE(MakeListing());
  ExpectListing(root_);
}

// As some file systems list, with every type unknown: each is looked up.
TEST_F(PosixPlatformTest, ListsEachNamesTypeWhereTheListingGivesNone) {
  ASSERT_NO_FATAL_FAILURE(MakeListing());
  PassthroughMount mount(root_, {"--no-types"});
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  ASSERT_EQ(DT_UNKNOWN, ListedType(mount.path(), "a"));
  ExpectListing(mount.path());
}

struct ExaminedEntry {
  const char* name;
  Make make;
  const char* link_target;
  uint64_t size;
  int64_t modification_time;
  ErrorKind expected;
};

const ExaminedEntry kExamined[] = {
    {"empty", Make::kFile, nullptr, 0, 1000000000, ErrorKind::kOk},
    {"before-1970", Make::kFile, nullptr, 7, -86400, ErrorKind::kOk},
    {"beyond-4-GiB", Make::kFile, nullptr, (uint64_t{1} << 32) + 1,
     4102444800, ErrorKind::kOk},
    {"link", Make::kLink, "beyond-4-GiB", 0, 0, ErrorKind::kOk},
    {"directory", Make::kDirectory, nullptr, 0, 0, ErrorKind::kNotRegularFile},
    {"fifo", Make::kFifo, nullptr, 0, 0, ErrorKind::kNotRegularFile},
    {"dangling", Make::kLink, "missing", 0, 0, ErrorKind::kNotFound},
    {"missing", Make::kNothing, nullptr, 0, 0, ErrorKind::kNotFound},
};

TEST_F(PosixPlatformTest, ExaminesAsStatSeesItAlsoAfterTheDirectoryWasEvicted) {
  for (const ExaminedEntry& entry : kExamined) {
    ASSERT_NO_FATAL_FAILURE(
        MakeEntry(entry.name, entry.make, entry.link_target));
    if (entry.make != Make::kFile) continue;
    const std::string path = PathOf(entry.name);
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(entry.size)));
    const time_t when = static_cast<time_t>(entry.modification_time);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
  }
  ASSERT_NO_FATAL_FAILURE(MakeEntry("directory/below", Make::kDirectory));

  for (const ExaminedEntry& entry : kExamined) {
    for (bool evicted : {false, true}) {
      SCOPED_TRACE(std::string(entry.name) + (evicted ? ", directory evicted"
                                                      : ", directory held"));
      std::unique_ptr<Platform> os = PlatformMadeWithRoom(kLeastRoom);
      DirectoryOpens opens(root_);
      const size_t descriptors = OpenDescriptors();
      DirectoryToken top, directory, below;
      FileIdentity identity;
      ASSERT_TRUE(os->OpenDirectory(MadeFor::kWriter, kTypedPath, root_, &top,
                                    &identity)
                      .ok());
      if (evicted) {
        // Two below take what the least limit leaves the seam, so the top
        // gives its descriptor up.
        ASSERT_TRUE(os->OpenDirectory(MadeFor::kWriter, top, "directory",
                                      &directory, &identity)
                        .ok());
        ASSERT_TRUE(os->OpenDirectory(MadeFor::kWriter, directory, "below",
                                      &below, &identity)
                        .ok());
      }
      size_t opened = opens.Count();

      FileStatus status;
      Result examined =
          os->ExamineFile(MadeFor::kWriter, top, entry.name, &status);
      EXPECT_EQ(entry.expected, examined.kind) << DescribeKind(examined.kind);
      EXPECT_EQ(opened + (evicted ? 1 : 0), opens.Count());
      if (examined.ok()) {
        struct stat expected;
        ASSERT_EQ(0, stat(PathOf(entry.name).c_str(), &expected));
        EXPECT_EQ(static_cast<uint64_t>(expected.st_size), status.size);
        EXPECT_EQ(static_cast<int64_t>(expected.st_mtime),
                  status.modification_time);
        EXPECT_EQ(IdentityOfPath(PathOf(entry.name)), status.identity);
      }

      if (evicted) {
        os->CloseDirectory(MadeFor::kWriter, below);
        os->CloseDirectory(MadeFor::kWriter, directory);
      }
      os->CloseDirectory(MadeFor::kWriter, top);
      EXPECT_EQ(descriptors, OpenDescriptors());
    }
  }
}

TEST_F(PosixPlatformTest, OutputFileHeldByOneIsRefusedToAnotherAndKept) {
  ASSERT_NO_FATAL_FAILURE(WriteFile("out.zip", "an older archive"));
  std::unique_ptr<Platform> os = NewPosixPlatform();
  const std::string path = PathOf("out.zip");
  std::unique_ptr<OutputFile> first;
  ASSERT_TRUE(os->CreateOutputFile(path, &first).ok());
  EXPECT_EQ("", ReadFile("out.zip"));
  size_t written = 0;
  ASSERT_TRUE(first->Write("held", 4, &written).ok());

  std::unique_ptr<OutputFile> second;
  Result refused = os->CreateOutputFile(path, &second);
  EXPECT_EQ(ErrorKind::kInUse, refused.kind) << DescribeKind(refused.kind);
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ("held", ReadFile("out.zip"));

  // Closed, the file is free for the next run, which starts it afresh.
  ASSERT_TRUE(first->Close().ok());
  ASSERT_TRUE(os->CreateOutputFile(path, &second).ok());
  EXPECT_EQ("", ReadFile("out.zip"));
  EXPECT_TRUE(second->Close().ok());
}

// The names in |directory|, sorted.
Names NamesIn(const std::string& directory) {
  Names names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The directory that the open file |identity| lies in, as the kernel names
// the descriptor this process holds it by; empty where none is found.
std::string DirectoryOfOpenFile(const FileIdentity& identity) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat status;
    if (stat(entry.path().c_str(), &status) != 0 ||
        !(FileIdentity{static_cast<uint64_t>(status.st_dev),
                       static_cast<uint64_t>(status.st_ino)} == identity)) {
      continue;
    }
    std::string target = std::filesystem::read_symlink(entry.path());
    return target.substr(0, target.rfind('/'));
  }
  return "";
}

// Sets TMPDIR for its life.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& directory) {
    const char* saved = std::getenv("TMPDIR");
    if (saved) saved_ = saved;
    had_one_ = saved != nullptr;
    setenv("TMPDIR", directory.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (had_one_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::string saved_;
  bool had_one_ = false;
};

// Makes a scratch file of |size| bytes for the archive |directory|/out.zip,
// a FIFO with |fifo|, with TMPDIR at |directory|/tmp, both there already and
// nothing else: checks that it lies where |expected| says, unseen by any
// listing, and that what it holds is copied into the archive whole.
void ExpectScratchFile(const std::string& directory, bool fifo, size_t size,
                       const std::string& expected) {
  ScopedTmpdir tmpdir(directory + "/tmp");
  std::unique_ptr<Platform> os = NewPosixPlatform();
  const std::string archive = directory + "/out.zip";
  int reader = -1;
  if (fifo) {
    ASSERT_EQ(0, mkfifo(archive.c_str(), 0666)) << archive;
    reader = open(archive.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
  }
  std::unique_ptr<OutputFile> file;
  ASSERT_TRUE(os->CreateOutputFile(archive, &file).ok());
  std::unique_ptr<ScratchFile> scratch;
  ASSERT_TRUE(file->CreateScratchFile(&scratch).ok());
  FileIdentity identity;
  ASSERT_TRUE(scratch->Identify(&identity).ok());
  EXPECT_EQ(expected, DirectoryOfOpenFile(identity));
  EXPECT_EQ((Names{"out.zip", "tmp"}), NamesIn(directory));
  EXPECT_EQ(Names{}, NamesIn(directory + "/tmp"));

  std::string data(size, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (size_t at = 0; at < data.size();) {
    size_t written = 0;
    ASSERT_TRUE(
        scratch->Write(at, data.data() + at, data.size() - at, &written).ok());
    ASSERT_GT(written, 0u);
    at += written;
  }
  constexpr size_t kBuffer = 1 << 20;
  BufferedOutputFile buffered(
      std::move(file),
      std::unique_ptr<unsigned char[]>(new unsigned char[kBuffer]), kBuffer);
  ASSERT_TRUE(buffered.Append("head", 4).ok());
  ASSERT_TRUE(buffered.AppendCopy(scratch.get(), data.size()).ok());
  EXPECT_EQ(4 + data.size(), buffered.Position());
  ASSERT_TRUE(buffered.Append("tail", 4).ok());
  ASSERT_TRUE(buffered.Close().ok());
  std::string copied;
  if (fifo) {
    std::string piece(size + 100, '\0');
    ssize_t got = read(reader, &piece[0], piece.size());
    ASSERT_GE(got, 0);
    copied = piece.substr(0, static_cast<size_t>(got));
    close(reader);
  } else {
    copied = ContentOf(archive);
  }
  EXPECT_TRUE("head" + data + "tail" == copied) << copied.size();
  // Closed, the scratch file is gone with its data.
  scratch.reset();
  EXPECT_EQ("", DirectoryOfOpenFile(identity));
}

// The scratch file: unnamed beside the archive, or in TMPDIR where the
// archive is a FIFO, whose directory holds no file; copied by the kernel
// into a file, through the buffer into a FIFO.
TEST_F(PosixPlatformTest, ScratchFileLiesUnseenBesideTheArchiveElseInTmpdir) {
  const struct {
    const char* what;
    bool fifo;
    size_t size;
  } cases[] = {
      {"beside a file", false, 3 << 20},
      {"in TMPDIR, for a FIFO", true, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = PathOf(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeEntry(c.what, Make::kDirectory));
    ASSERT_NO_FATAL_FAILURE(
        MakeEntry(std::string(c.what) + "/tmp", Make::kDirectory));
    ExpectScratchFile(directory, c.fifo, c.size,
                      c.fifo ? directory + "/tmp" : directory);
  }
}

// Where the archive's file system makes no unnamed files, the scratch file
// is named, and removed at once.
TEST_F(PosixPlatformTest, ScratchFileIsNamedAndRemovedWhereNoneIsUnnamed) {
  ASSERT_NO_FATAL_FAILURE(MakeEntry("named", Make::kDirectory));
  ASSERT_NO_FATAL_FAILURE(MakeEntry("named/tmp", Make::kDirectory));
  PassthroughMount mount(PathOf("named"), {});
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  const int unnamed = open(mount.path().c_str(), O_TMPFILE | O_RDWR, 0600);
  if (unnamed >= 0) {
    close(unnamed);
    GTEST_SKIP() << "FUSE makes unnamed files on this kernel";
  }
  ExpectScratchFile(mount.path(), false, 3 << 20, mount.path());
}

// Runs walk orders over kTree below |root|, written as
// "open a, list a, examine a/f, close a" with "." for the top, through a
// platform made and run under a limit that leaves |room| descriptors free
// (0: the process's own limit), as a run under `ulimit -n` is. The kernel
// refuses any descriptor past the room, so a step fails where the seam
// holds more than its limit allows. Checks what each step lists or
// examines, and that two descriptors are still left after it.
class TreeWalker {
 public:
  TreeWalker(size_t room, const std::string& root)
      : root_(root), descriptors_before_(OpenDescriptors()) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit_ = room == 0 ? limit.rlim_cur : LimitLeaving(room);
    ScopedDescriptorLimit lowered(limit_);
    EXPECT_TRUE(lowered.set()) << std::strerror(errno);
    os_ = NewPosixPlatform();
  }

  // The descriptors the walker's platform holds now.
  size_t DescriptorsHeld() const {
    return OpenDescriptors() - descriptors_before_;
  }

  // Runs |steps| up to the first that fails, and gives its result.
  Result Run(const std::string& steps) {
    ScopedDescriptorLimit lowered(limit_);
    EXPECT_TRUE(lowered.set()) << std::strerror(errno);
    std::istringstream in(steps);
    std::string step;
    while (std::getline(in >> std::ws, step, ',')) {
      size_t space = step.find(' ');
      Result result = Step(step.substr(0, space), step.substr(space + 1));
      // The walk leaves the process two descriptors beside it, for the
      // archive and its scratch file: a pipe takes two at once.
      int spare[2];
      if (pipe2(spare, O_CLOEXEC) == 0) {
        close(spare[0]);
        close(spare[1]);
      } else {
        ADD_FAILURE() << "fewer than two left after " << step;
      }
      if (!result.ok()) return result;
    }
    return Result::Ok();
  }

 private:
  Result Step(const std::string& verb, const std::string& path) {
    Result result;
    if (verb == "open") {
      DirectoryToken parent = kTypedPath;
      std::string name = root_;
      if (path != ".") {
        parent = tokens_.at(ParentOf(path));
        name = NameOf(path);
      }
      DirectoryToken token;
      FileIdentity identity;
      result =
          os_->OpenDirectory(MadeFor::kWriter, parent, name, &token, &identity);
      if (result.ok()) tokens_[path] = token;
    } else if (verb == "list") {
      std::vector<DirectoryRecord> records;
      result = os_->ListDirectory(MadeFor::kWriter, tokens_.at(path), SIZE_MAX,
                                  &records);
      Names listed;
      for (const DirectoryRecord& record : records) {
        listed.push_back(Shown(record.name, record.type));
      }
      if (result.ok()) {
        EXPECT_EQ(ListingOf(path), listed) << path;
      }
    } else if (verb == "examine") {
      FileStatus status;
      result = os_->ExamineFile(MadeFor::kWriter, tokens_.at(ParentOf(path)),
                                NameOf(path), &status);
      if (result.ok()) {
        EXPECT_EQ(path.size(), status.size) << path;
      }
    } else if (verb == "close") {
      os_->CloseDirectory(MadeFor::kWriter, tokens_.at(path));
      tokens_.erase(path);
    } else {
      ADD_FAILURE() << "no step " << verb;
    }
    return result;
  }

  // What listing |directory| gives, from kTree.
  static Names ListingOf(const std::string& directory) {
    Names listing = {"./", "../"};
    for (std::string entry : kTree) {
      bool is_directory = entry.back() == '/';
      if (is_directory) entry.pop_back();
      if (ParentOf(entry) == directory) {
        listing.push_back(NameOf(entry) + (is_directory ? "/" : ""));
      }
    }
    return listing;
  }

  std::string root_;
  size_t descriptors_before_;
  rlim_t limit_;
  std::unique_ptr<Platform> os_;
  std::map<std::string, DirectoryToken> tokens_;
};

// The rooms the walk orders run in, in descriptors, from the least to
// well past what the seam keeps beside its budget and every directory of
// kTree; 0, the process's own limit.
std::vector<size_t> WalkRooms() {
  std::vector<size_t> rooms = {0};
  for (size_t room = kLeastRoom; room <= 16; ++room) rooms.push_back(room);
  return rooms;
}

struct WalkOrder {
  const char* name;
  const char* steps;
};

const WalkOrder kWalkOrders[] = {
    {"the whole tree in the walk's order",
     "open ., list ., open a, list a, open a/b, list a/b, open a/b/c, "
     "list a/b/c, open a/b/c/d, list a/b/c/d, examine a/b/c/d/f, "
     "close a/b/c/d, examine a/b/c/f, close a/b/c, examine a/b/f, close a/b, "
     "examine a/f, close a, examine f, open s, list s, examine s/f, close s, "
     "close ."},
    {"siblings one after the other, the top listed again",
     "open ., list ., open a, list a, examine a/f, close a, examine f, "
     "open s, list s, examine s/f, close s, list ., close ."},
    {"siblings open side by side",
     "open ., open a, open s, list a, list s, examine a/f, examine s/f, "
     "close a, close s, close ."},
    {"ancestors used while deep down",
     "open ., open a, open a/b, open a/b/c, examine f, examine a/f, "
     "examine a/b/c/f, close a/b/c, close a/b, close a, close ."},
    {"the top kept in use while going deep",
     "open ., open a, examine f, open a/b, examine f, open a/b/c, examine f, "
     "open a/b/c/d, examine f, close a/b/c/d, close a/b/c, close a/b, "
     "close a, close ."},
};

// However the directories are used, the cache never holds more descriptors
// than the limit allows, whatever room it leaves (the kernel would refuse
// a step), and nothing is lost: each listing and each examination finds
// what the tree holds, through directories given up and opened again.
// Under a shell's limit, with room for all, none is opened twice.
TEST_F(PosixPlatformTest, DirectoryCacheStaysWithinTheLimitAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeTree("tree"));
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  for (const WalkOrder& order : kWalkOrders) {
    size_t directories = 0;
    for (const char* at = order.steps; (at = std::strstr(at, "open ")); ++at) {
      directories += 1;
    }
    for (size_t room : WalkRooms()) {
      SCOPED_TRACE(std::string(order.name) + ", room " + std::to_string(room));
      DirectoryOpens opens(PathOf("tree"));
      TreeWalker walker(room, PathOf("tree"));
      Result walked = walker.Run(order.steps);
      EXPECT_TRUE(walked.ok()) << DescribeKind(walked.kind);
      EXPECT_LE(directories, opens.Count());
      if (room == 0 && limit.rlim_cur >= 1024) {
        EXPECT_EQ(directories, opens.Count());
      }
      EXPECT_EQ(0u, walker.DescriptorsHeld());
    }
  }
}

void Rename(const std::string& root, const char* from, const char* to) {
  const std::string from_path = root + "/" + from;
  const std::string to_path = root + "/" + to;
  ASSERT_EQ(0, rename(from_path.c_str(), to_path.c_str())) << from_path;
}

// "a" replaced by a directory that looks the same from the top.
void ReplaceWithCopy(const std::string& root) {
  Rename(root, "a", "old-a");
  std::filesystem::copy(root + "/old-a", root + "/a",
                        std::filesystem::copy_options::recursive);
}

// "a" and "s" trade names; each holds an "f" of the same size.
void SwapWithSibling(const std::string& root) {
  Rename(root, "a", "old-a");
  Rename(root, "s", "a");
  Rename(root, "old-a", "s");
}

struct ChangeWhileEvicted {
  const char* name;
  void (*change)(const std::string& root);
  const char* step;
};

const ChangeWhileEvicted kChanges[] = {
    {"the directory replaced by a copy", ReplaceWithCopy, "examine a/f"},
    {"the directory swapped with its sibling", SwapWithSibling, "examine a/f"},
    {"an ancestor swapped with its sibling", SwapWithSibling, "list a/b"},
};

TEST_F(PosixPlatformTest, DirectoryChangedWhileEvictedIsNotReopened) {
  for (const ChangeWhileEvicted& change : kChanges) {
    SCOPED_TRACE(change.name);
    const std::string top = change.name;
    ASSERT_NO_FATAL_FAILURE(MakeTree(top));
    // Down to a/b/c, then back at the top: "a" and "a/b" hold no descriptor.
    TreeWalker walker(kLeastRoom, PathOf(top));
    ASSERT_TRUE(
        walker.Run("open ., open a, open a/b, open a/b/c, examine f").ok());
    ASSERT_NO_FATAL_FAILURE(change.change(PathOf(top)));
    Result changed = walker.Run(change.step);
    EXPECT_EQ(ErrorKind::kChanged, changed.kind) << DescribeKind(changed.kind);
    EXPECT_TRUE(walker.Run("close a/b/c, close a/b, close a, close .").ok());
    EXPECT_EQ(0u, walker.DescriptorsHeld());
  }
}

// What calls made for |made_for| find once they hold the top, where the
// least limit leaves the seam one call's share: the directory below it,
// and the real path of the top's own entry.
struct LastSlot {
  Platform* os = nullptr;
  MadeFor made_for = MadeFor::kWriter;
  std::string top_path;
  Result opened_below;
  Result resolved;
  size_t descriptors_after = 0;  // beyond those held before

  void Run() {
    const size_t descriptors_before = OpenDescriptors();
    DirectoryToken top, below;
    FileIdentity identity;
    if (!os->OpenDirectory(made_for, kTypedPath, top_path, &top, &identity)
             .ok()) {
      return;
    }
    opened_below = os->OpenDirectory(made_for, top, "below", &below, &identity);
    std::string real_path;
    if (opened_below.ok()) os->CloseDirectory(made_for, below);
    resolved = os->RealPath(made_for, top, "below", &real_path);
    os->CloseDirectory(made_for, top);
    descriptors_after = OpenDescriptors() - descriptors_before;
  }
};

// Whichever thread makes them: the share is the call's.
TEST_F(PosixPlatformTest, OnlyCallsForTheWriterTakeTheLastSlot) {
  ASSERT_NO_FATAL_FAILURE(MakeEntry("below", Make::kDirectory));
  for (MadeFor made_for : {MadeFor::kWriter, MadeFor::kLookAhead}) {
    const bool ahead = made_for == MadeFor::kLookAhead;
    SCOPED_TRACE(ahead ? "ahead of the writer" : "for the writer");
    std::unique_ptr<Platform> os = PlatformMadeWithRoom(kLeastRoom);
    DirectoryOpens opens(root_);
    LastSlot last_slot;
    last_slot.os = os.get();
    last_slot.made_for = made_for;
    last_slot.top_path = root_;
    last_slot.Run();
    // Refused at once, with no system call and so no system's code.
    const ErrorKind expected =
        ahead ? ErrorKind::kTooManyOpenFiles : ErrorKind::kOk;
    EXPECT_EQ(expected, last_slot.opened_below.kind);
    EXPECT_EQ(0, last_slot.opened_below.system_code);
    EXPECT_EQ(expected, last_slot.resolved.kind);
    EXPECT_EQ(0, last_slot.resolved.system_code);
    EXPECT_EQ(ahead ? 1u : 2u, opens.Count());
    EXPECT_EQ(0u, last_slot.descriptors_after);
  }
}

// A failed open, of a directory or of a link's target, holds no slot:
// more failures than the budget has slots leave it whole for what opens,
// even under the least limit.
TEST_F(PosixPlatformTest, FailedOpensGiveTheirSlotsBack) {
  ASSERT_NO_FATAL_FAILURE(MakeEntry("below", Make::kDirectory));
  std::unique_ptr<Platform> os = PlatformMadeWithRoom(kLeastRoom);
  DirectoryOpens opens(root_);
  const size_t descriptors = OpenDescriptors();
  DirectoryToken top, below;
  FileIdentity identity;
  ASSERT_TRUE(
      os->OpenDirectory(MadeFor::kWriter, kTypedPath, root_, &top, &identity)
          .ok());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        ErrorKind::kNotFound,
        os->OpenDirectory(MadeFor::kWriter, top, "missing", &below, &identity)
            .kind);
    std::string real_path;
    EXPECT_EQ(ErrorKind::kNotFound,
              os->RealPath(MadeFor::kWriter, top, "missing", &real_path).kind);
  }
  EXPECT_EQ(descriptors + 1, OpenDescriptors());
  ASSERT_TRUE(
      os->OpenDirectory(MadeFor::kWriter, top, "below", &below, &identity)
          .ok());
  EXPECT_EQ(2u, opens.Count());
  os->CloseDirectory(MadeFor::kWriter, below);
  os->CloseDirectory(MadeFor::kWriter, top);
  EXPECT_EQ(descriptors, OpenDescriptors());
}

// At the limit the process has, which the tests run under as a user's
// shell leaves it (1,024 or more), and under one that leaves too little
// room for all that the workers could hold ahead, the walk and its workers open each
// directory once: more directories than they hold ahead, none given back
// to be opened again.
TEST_F(PosixPlatformTest, TheWalkOpensEachDirectoryOnce) {
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_cur < 1024) GTEST_SKIP() << "ulimit -n below 1024";
  size_t directories = 1;
  ASSERT_NO_FATAL_FAILURE(MakeEntry("top", Make::kDirectory));
  for (int a = 0; a < 20; ++a) {
    const std::string outer = "top/d" + std::to_string(a);
    ASSERT_NO_FATAL_FAILURE(MakeEntry(outer, Make::kDirectory));
    for (int b = 0; b < 20; ++b) {
      const std::string inner = outer + "/e" + std::to_string(b);
      ASSERT_NO_FATAL_FAILURE(MakeEntry(inner, Make::kDirectory));
      ASSERT_NO_FATAL_FAILURE(WriteFile(inner + "/f", "f"));
      directories += 1;
    }
    directories += 1;
  }
  for (size_t room : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE(room == 0 ? "at the limit" : "room " + std::to_string(room));
    std::unique_ptr<Platform> os = PlatformMadeWithRoom(room);
    ScopedPlatform use(os.get());
    if (os->WalkWorkers(kMeasuredWalkWorkers) == 0) {
      GTEST_SKIP() << "no workers: a memory limit";
    }
    DirectoryOpens opens(PathOf("top"));
    const size_t descriptors = OpenDescriptors();
    // The budget follows the limit: a third of what 1,024 leaves, at the
    // least, may stay open ahead of the writer.
    if (room == 0) {
      EXPECT_LE(size_t{300}, os->DirectoriesAhead());
    }
    ArchiveWriter writer{};
    ASSERT_EQ(1, open_archive_file(&writer, PathOf("out.zip").c_str()));
    Console console(*os);
    WalkContext context(*os, console);
    EXPECT_TRUE(walk_tree(&writer, PathOf("top"), context));
    EXPECT_EQ(1, finish_archive(&writer));
    EXPECT_EQ(1, close_archive(&writer));
    EXPECT_EQ(directories, opens.Count());
    EXPECT_EQ(descriptors, OpenDescriptors());
  }
}

// One opener of the race below: over and over, a directory of its own
// below the shared top, the one below that, its real path, a file of the
// top and the listing below, then both closed, so that descriptors are
// evicted, reopened, taken over through ".." and opened for a path at
// once.
struct Opener {
  Platform* os = nullptr;
  // Ahead of the writer on a worker, for it on the run's own thread.
  MadeFor made_for = MadeFor::kLookAhead;
  DirectoryToken top = kTypedPath;
  size_t first = 0;  // the directory it starts from
  size_t refused_by_the_budget = 0;  // kTooManyOpenFiles, no system call
  size_t other_failures = 0;
  Result last_other_failure;
  std::atomic<bool> done{false};

  static constexpr size_t kDirectories = 16;
  static constexpr int kRounds = 1000;

  static std::string NameOf(size_t directory) {
    return "d" + std::to_string(directory);
  }

  void Note(const Result& result) {
    if (result.kind == ErrorKind::kTooManyOpenFiles &&
        result.system_code == 0) {
      refused_by_the_budget += 1;
    } else if (!result.ok()) {
      other_failures += 1;
      last_other_failure = result;
    }
  }

  void Run() {
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = NameOf((first + round) % kDirectories);
      DirectoryToken directory, below;
      FileIdentity identity;
      Result opened =
          os->OpenDirectory(made_for, top, name, &directory, &identity);
      Note(opened);
      if (!opened.ok()) continue;
      Result opened_below =
          os->OpenDirectory(made_for, directory, "s", &below, &identity);
      Note(opened_below);
      std::string real_path;
      Note(os->RealPath(made_for, directory, "s", &real_path));
      // The top, given back meanwhile, is opened again by several at once.
      FileStatus status;
      Note(os->ExamineFile(made_for, top, "f", &status));
      if (opened_below.ok()) {
        std::vector<DirectoryRecord> records;
        Note(os->ListDirectory(made_for, below, SIZE_MAX, &records));
        os->CloseDirectory(made_for, below);
      }
      os->CloseDirectory(made_for, directory);
    }
    done = true;
  }

  static void RunOnWorker(void* opener) { static_cast<Opener*>(opener)->Run(); }
};

// The most descriptors |os| holds at once: the writer goes down |chain|,
// directories "c" one below the other, deeper than its budget, holding
// each, so that the seam holds all its budget allows and gives the rest
// back.
size_t MostHeld(Platform* os, const std::string& chain) {
  const size_t before = OpenDescriptors();
  std::vector<DirectoryToken> held;
  size_t most = 0;
  DirectoryToken parent = kTypedPath;
  std::string name = chain;
  for (;;) {
    DirectoryToken token;
    FileIdentity identity;
    if (!os->OpenDirectory(MadeFor::kWriter, parent, name, &token, &identity)
             .ok()) {
      break;
    }
    held.push_back(token);
    most = std::max(most, OpenDescriptors() - before);
    parent = token;
    name = "c";
  }
  for (auto token = held.rbegin(); token != held.rend(); ++token) {
    os->CloseDirectory(MadeFor::kWriter, *token);
  }
  return most;
}

struct Race {
  size_t room;  // that the limit leaves as the platform is made
  // 0: as many as WalkWorkers gives, so that no call is refused at all.
  size_t workers;
};

const Race kRaces[] = {{9, 15}, {10, 7}, {12, 7}, {15, 0}};

// Workers and the run's own thread open at once under a limit that leaves
// exactly what the seam was seen to hold at most: the budget refuses what
// would pass it, never the kernel, and under as many workers as
// WalkWorkers gives, no one.
TEST_F(PosixPlatformTest, OpenersRacingForTheLastSlotStayWithinTheBudget) {
  ASSERT_NO_FATAL_FAILURE(MakeEntry("f", Make::kFile));
  for (size_t i = 0; i < Opener::kDirectories; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        MakeEntry(Opener::NameOf(i), Make::kDirectory));
    ASSERT_NO_FATAL_FAILURE(
        MakeEntry(Opener::NameOf(i) + "/s", Make::kDirectory));
  }
  // Deeper than any budget the races' rooms give.
  std::string chain = "chain";
  for (size_t i = 0; i < 24; ++i, chain += "/c") {
    ASSERT_NO_FATAL_FAILURE(MakeEntry(chain, Make::kDirectory));
  }
  for (const Race& race : kRaces) {
    SCOPED_TRACE("room " + std::to_string(race.room) + ", " +
                 std::to_string(race.workers) + " workers");
    std::unique_ptr<Platform> os = PlatformMadeWithRoom(race.room);
    const size_t most_held = MostHeld(os.get(), PathOf("chain"));
    const size_t workers =
        race.workers ? race.workers : os->WalkWorkers(kMeasuredWalkWorkers);
    ASSERT_LT(0u, workers);
    const size_t descriptors = OpenDescriptors();
    std::vector<Opener> openers(workers + 1);
    std::vector<std::unique_ptr<Platform::Thread>> threads(workers);
    {
      ScopedDescriptorLimit lowered(LimitLeaving(most_held));
      ASSERT_TRUE(lowered.set()) << std::strerror(errno);
      DirectoryToken top;
      FileIdentity identity;
      ASSERT_TRUE(os->OpenDirectory(MadeFor::kWriter, kTypedPath, root_, &top,
                                    &identity)
                      .ok());
      for (size_t i = 0; i < openers.size(); ++i) {
        openers[i].os = os.get();
        openers[i].top = top;
        openers[i].first = i * 5;
      }
      for (size_t i = 0; i < workers; ++i) {
        EXPECT_TRUE(os->StartThread(Opener::RunOnWorker, &openers[i],
                                    size_t{1} << 20, &threads[i])
                        .ok());
      }
      openers.back().made_for = MadeFor::kWriter;
      openers.back().Run();  // the run's own thread
      // The workers end under the limit too; they are joined once the
      // limit is back, since the sanitizers' checks of a call take a
      // descriptor of their own.
      for (size_t i = 0; i < workers; ++i) {
        while (threads[i] && !openers[i].done) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      os->CloseDirectory(MadeFor::kWriter, top);
    }
    for (auto& thread : threads) {
      if (thread) thread->Join();
    }
    EXPECT_EQ(descriptors, OpenDescriptors());
    for (size_t i = 0; i < openers.size(); ++i) {
      const bool writer = i == workers;
      SCOPED_TRACE(writer ? "the run's own thread" : "a worker");
      if (race.workers == 0) {
        EXPECT_EQ(0u, openers[i].refused_by_the_budget);
      }
      EXPECT_EQ(0u, openers[i].other_failures)
          << "the last: " << os->Describe(openers[i].last_other_failure);
    }
  }
}

// Workers by the limit on descriptors: none under the least, no fewer for
// more room, as many as wanted within what the budget holds, and all that
// were measured worth having under a shell's limit (1,024 or more).
TEST(PosixWalkWorkersTest, ByTheDescriptorsTheBudgetHolds) {
  size_t fewer_room_gives = 0;
  for (size_t room = kLeastRoom; room <= 64; ++room) {
    SCOPED_TRACE("room " + std::to_string(room));
    std::unique_ptr<Platform> os = PlatformMadeWithRoom(room);
    const size_t workers = os->WalkWorkers(SIZE_MAX);
    if (room == kLeastRoom) {
      EXPECT_EQ(0u, workers);
    }
    EXPECT_LE(fewer_room_gives, workers);
    for (size_t wanted : {size_t{0}, size_t{1}, workers, workers + 1}) {
      EXPECT_EQ(std::min(wanted, workers), os->WalkWorkers(wanted));
    }
    fewer_room_gives = workers;
  }
  EXPECT_LT(kMeasuredWalkWorkers, fewer_room_gives);
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  std::unique_ptr<Platform> os = NewPosixPlatform();
  if (limit.rlim_cur >= 1024) {
    EXPECT_EQ(kMeasuredWalkWorkers, os->WalkWorkers(kMeasuredWalkWorkers));
  }
}

// What a limit on memory leaves: none without a limit; under a limit on
// the address space or on data, less than the limit, and less again by
// what the process maps and writes meanwhile. Set in a child of the test,
// which reports by its status which check failed.
TEST(PosixMemoryHeadroomTest, IsWhatEachLimitLeaves) {
  std::unique_ptr<Platform> os = NewPosixPlatform();
  struct rlimit address_space, data;
  ASSERT_EQ(0, getrlimit(RLIMIT_AS, &address_space));
  ASSERT_EQ(0, getrlimit(RLIMIT_DATA, &data));
  if (address_space.rlim_cur == RLIM_INFINITY &&
      data.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(SIZE_MAX, os->MemoryHeadroom());
  }
  constexpr size_t kMapped = 64 << 20;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    SCOPED_TRACE(resource == RLIMIT_AS ? "ulimit -v" : "ulimit -d");
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // 1 GiB beyond what the process holds as the limit counts it, the
      // sanitizers' reservations included.
      std::ifstream statm("/proc/self/statm");
      uint64_t pages[6] = {};
      for (uint64_t& field : pages) statm >> field;
      const uint64_t held =
          (resource == RLIMIT_AS ? pages[0] : pages[5]) * sysconf(_SC_PAGESIZE);
      struct rlimit limit;
      getrlimit(resource, &limit);
      limit.rlim_cur = held + (rlim_t{1} << 30);
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) {
        _exit(100);
      }
      if (setrlimit(resource, &limit) != 0) _exit(100);
      const size_t before = os->MemoryHeadroom();
      if (before == 0 || before >= limit.rlim_cur) _exit(1);
      void* mapped = mmap(nullptr, kMapped, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) _exit(101);
      std::memset(mapped, 1, kMapped);
      const size_t after = os->MemoryHeadroom();
      _exit(after + kMapped <= before ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
}

}  // namespace
}  // namespace platform
