// The platform on POSIX systems, as Linux provides them: a descriptor for
// the archive, getdents64 for listings, UTF-8 names converted to Windows-1251
// with iconv.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/errno_kind.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace platform {
namespace {

Result ErrnoResult(int error) {
  // A full quota is a full disk to the user.
  ErrorKind kind = error == EDQUOT ? ErrorKind::kNoSpace : KindOfErrno(error);
  return Result::Error(kind, error);
}

Result LastError() { return ErrnoResult(errno); }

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

// The archive's file through its descriptor. Nothing is held back here;
// the writer's buffer gathers the writes.
class DescriptorOutputFile : public OutputFile {
 public:
  explicit DescriptorOutputFile(int descriptor) : descriptor_(descriptor) {}
  ~DescriptorOutputFile() override {
    if (descriptor_ >= 0) close(descriptor_);
  }

  Result Identify(FileIdentity* identity) override {
    struct stat status;
    if (fstat(descriptor_, &status) != 0) return LastError();
    *identity = IdentityOf(status);
    return Result::Ok();
  }

  Result Seek(uint64_t position) override {
    off_t moved = lseek(descriptor_, static_cast<off_t>(position), SEEK_SET);
    return moved >= 0 ? Result::Ok() : LastError();
  }

  Result Write(const void* data, size_t length, size_t* written) override {
    ssize_t done;
    do {
      done = write(descriptor_, data, length);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return LastError();
    *written = static_cast<size_t>(done);
    return Result::Ok();
  }

  Result Close() override {
    int descriptor = std::exchange(descriptor_, -1);
    return close(descriptor) == 0 ? Result::Ok() : LastError();
  }

 private:
  int descriptor_;
};

// Opens |path| for writing without truncating it, takes it for this process
// alone, and only then truncates it, so that a second run finds the file
// held before it can destroy anything.
Result OpenExclusively(const char* path, std::unique_ptr<OutputFile>* file) {
  int opened = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (opened < 0) return LastError();
  Result result = Result::Ok();
  struct stat status;
  // A lock refused for any other reason (a file system without locks, a
  // device) leaves the file to this run unlocked.
  if (flock(opened, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    result = Result::Error(ErrorKind::kInUse);
  } else if (fstat(opened, &status) != 0) {
    result = LastError();
  } else if (S_ISREG(status.st_mode) && ftruncate(opened, 0) != 0) {
    result = LastError();
  }
  if (!result.ok()) {
    close(opened);
    return result;
  }
  file->reset(new DescriptorOutputFile(opened));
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

size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

class PosixPlatform : public Platform {
 public:
  PosixPlatform()
      : to_ansi_(iconv_open("WINDOWS-1251", "UTF-8")) {}
  ~PosixPlatform() override {
    if (to_ansi_ != reinterpret_cast<iconv_t>(-1)) iconv_close(to_ansi_);
    LeaveDirectories(0);
  }

  void PrepareProcess() override {
    for (int standard = 0; standard <= 2; ++standard) {
      if (fcntl(standard, F_GETFD) == -1 && errno == EBADF) {
        // The lowest free descriptor is |standard| itself.
        open("/dev/null", O_RDONLY);
      }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
  }

  Result CreateOutputFile(const std::string& path,
                          std::unique_ptr<OutputFile>* file) override {
    return OpenExclusively(path.c_str(), file);
  }

  Result ListDirectory(const std::string& search_path,
                       std::vector<DirectoryRecord>* records,
                       FileIdentity* identity) override {
    records->clear();
    size_t slash = search_path.rfind('/');
    std::string prefix;
    std::string pattern;
    if (slash == std::string::npos) {
      // No directory part: the current directory, as "C:*" lists the current
      // directory of a drive.
      pattern = search_path;
    } else {
      prefix = search_path.substr(0, slash + 1);
      pattern = search_path.substr(slash + 1);
    }

    int directory = OpenDirectory(prefix);
    if (directory < 0) return LastError();
    struct stat listed;
    Result result = Result::Ok();
    if (fstat(directory, &listed) != 0) result = LastError();
    bool match_all = pattern == "*";
    // The records come straight from the kernel, a buffer at a time.
    while (result.ok()) {
      ssize_t filled = getdents64(directory, listing_buffer_.data(),
                                  listing_buffer_.size());
      if (filled <= 0) {
        if (filled < 0) result = LastError();
        break;
      }
      for (ssize_t at = 0; at < filled;) {
        const auto* entry =
            reinterpret_cast<const struct dirent64*>(&listing_buffer_[at]);
        at += entry->d_reclen;
        if (!match_all && fnmatch(pattern.c_str(), entry->d_name, 0) != 0) {
          continue;
        }
        records->emplace_back();
        records->back().name = entry->d_name;
        records->back().type =
            TypeOfEntry(directory, entry->d_name, entry->d_type);
      }
    }
    if (!result.ok()) {
      close(directory);
      records->clear();
      return result;
    }
    KeepOpen(directory, prefix);
    *identity = IdentityOf(listed);
    if (records->empty()) return Result::Error(ErrorKind::kNoMatch);
    SortByName(records);
    return Result::Ok();
  }

  Result ExamineFile(const std::string& path, FileStatus* status) override {
    // The listing already refused what is not a regular file; O_NONBLOCK
    // and the check below guard against one that changed type since.
    const char* name = nullptr;
    int directory = RelativeToListed(path, &name);
    int descriptor = openat(directory, name,
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return LastError();
    struct stat opened;
    Result result = Result::Ok();
    if (fstat(descriptor, &opened) != 0) {
      result = LastError();
    } else if (!S_ISREG(opened.st_mode)) {
      result = Result::Error(ErrorKind::kNotRegularFile);
    } else {
      status->modification_time = static_cast<int64_t>(opened.st_mtime);
      status->size = static_cast<uint64_t>(opened.st_size);
      status->identity = IdentityOf(opened);
    }
    close(descriptor);
    return result;
  }

  int64_t CurrentTime() override {
    return static_cast<int64_t>(std::time(nullptr));
  }

  bool ToLocalTime(int64_t time, LocalTime* local) override {
    auto seconds = static_cast<time_t>(time);
    if (static_cast<int64_t>(seconds) != time) return false;
    struct tm broken_down;
    if (!localtime_r(&seconds, &broken_down)) return false;
    *local = LocalTimeOf(broken_down);
    return true;
  }

  std::string ToAnsiName(const std::string& native_name) override {
    bool ascii = std::all_of(native_name.begin(), native_name.end(),
                             [](char c) { return (c & 0x80) == 0; });
    // Names that are not UTF-8 are legacy names already in the ANSI code
    // page, copied from old disks; they are kept byte for byte.
    if (ascii || !IsValidUtf8(native_name) ||
        to_ansi_ == reinterpret_cast<iconv_t>(-1)) {
      return native_name;
    }
    return Utf8ToAnsi(native_name);
  }

  char PathSeparator() const override { return '/'; }
  bool IsPathTerminator(char c) const override { return c == '/'; }

  bool OutputIsTerminal() override { return isatty(STDOUT_FILENO) == 1; }

  Result IdentifyStandardStream(StandardStream stream,
                                FileIdentity* identity) override {
    struct stat status;
    int descriptor =
        stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
    if (fstat(descriptor, &status) != 0) return LastError();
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
  // does not say, needs a stat.
  static FileType TypeOfEntry(int directory, const char* name,
                              unsigned char listed_type) {
    switch (listed_type) {
      case DT_DIR: return FileType::kDirectory;
      case DT_REG: return FileType::kRegular;
      case DT_LNK:
      case DT_UNKNOWN: break;
      default: return FileType::kSpecial;
    }
    // A link counts as what it leads to; a dangling one as a file, which
    // then fails to open and is reported.
    struct stat status;
    if (fstatat(directory, name, &status, 0) != 0) return FileType::kRegular;
    return TypeOf(status.st_mode);
  }

  // Sorts |records| by the bytes of their names, so that two catalogues of
  // one tree list it alike. Names mostly differ within their first eight
  // bytes, which are compared as one number before the rest.
  void SortByName(std::vector<DirectoryRecord>* records) {
    sort_keys_.clear();
    for (size_t i = 0; i < records->size(); ++i) {
      const std::string& name = (*records)[i].name;
      uint64_t leading = 0;
      for (size_t k = 0; k < 8; ++k) {
        unsigned char byte =
            k < name.size() ? static_cast<unsigned char>(name[k]) : 0;
        leading = (leading << 8) | byte;
      }
      sort_keys_.push_back({leading, i});
    }
    std::sort(sort_keys_.begin(), sort_keys_.end(),
              [records](const SortKey& a, const SortKey& b) {
                if (a.leading != b.leading) return a.leading < b.leading;
                return (*records)[a.index].name < (*records)[b.index].name;
              });
    sorted_.clear();
    for (const SortKey& key : sort_keys_) {
      sorted_.push_back(std::move((*records)[key.index]));
    }
    records->swap(sorted_);
  }

  // The listed directories of the walk's current descent stay open, each
  // under the prefix it was listed by, so that the kernel never walks a
  // whole path again: a subdirectory is opened relative to its parent, and
  // the files just listed relative to their directory. A very deep descent
  // keeps only its deepest directories open, as many as the process's limit
  // on descriptors leaves room for beside the ones a run needs.
  struct OpenedDirectory {
    std::string prefix;  // ends in '/', or is empty for "."
    int descriptor;
  };
  static constexpr size_t kMaxOpenDirectories = 64;
  // The standard streams, the archive and the file being examined, with
  // room to spare.
  static constexpr rlim_t kDescriptorsKept = 8;

  static size_t OpenDirectoriesAllowed() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= kMaxOpenDirectories + kDescriptorsKept) {
      return kMaxOpenDirectories;
    }
    return limit.rlim_cur > kDescriptorsKept + 1
               ? static_cast<size_t>(limit.rlim_cur - kDescriptorsKept)
               : 1;
  }

  // |index| of the open directory whose entry |path| names directly, by
  // the name after |*name_at|; false if none.
  bool FindParent(const std::string& path, size_t* index,
                  size_t* name_at) const {
    for (size_t i = open_directories_.size(); i-- > 0;) {
      const std::string& prefix = open_directories_[i].prefix;
      size_t length = prefix.size();
      if (path.size() > length && path.compare(0, length, prefix) == 0) {
        size_t slash = path.find('/', length);
        if (slash != std::string::npos && slash + 1 != path.size()) continue;
        *index = i;
        *name_at = length;
        return true;
      }
    }
    return false;
  }

  // Closes the open directories from |depth| on.
  void LeaveDirectories(size_t depth) {
    while (open_directories_.size() > depth) {
      close(open_directories_.back().descriptor);
      open_directories_.pop_back();
    }
  }

  // Opens the directory that |prefix| (ending in '/', or empty) names;
  // negative with errno set on failure.
  int OpenDirectory(const std::string& prefix) {
    size_t parent = 0;
    size_t name_at = 0;
    if (!prefix.empty() && FindParent(prefix, &parent, &name_at)) {
      // The walk has left whatever lies below the parent.
      LeaveDirectories(parent + 1);
      std::string name(prefix, name_at, prefix.size() - name_at - 1);
      return openat(open_directories_[parent].descriptor, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    LeaveDirectories(0);
    // The empty prefix is the current directory.
    return open(prefix.empty() ? "." : prefix.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  void KeepOpen(int descriptor, const std::string& prefix) {
    if (open_directories_.size() >= max_open_directories_) {
      close(open_directories_.front().descriptor);
      open_directories_.erase(open_directories_.begin());
    }
    open_directories_.push_back({prefix, descriptor});
  }

  // The directory and the name to reach |path| by: the directory listed
  // last when |path| names an entry directly in it, as the files just
  // listed do.
  int RelativeToListed(const std::string& path, const char** name) const {
    if (!open_directories_.empty()) {
      const OpenedDirectory& listed = open_directories_.back();
      size_t length = listed.prefix.size();
      if (path.size() > length &&
          path.compare(0, length, listed.prefix) == 0 &&
          path.find('/', length) == std::string::npos) {
        *name = path.c_str() + length;
        return listed.descriptor;
      }
    }
    *name = path.c_str();
    return AT_FDCWD;
  }

  // Converts valid UTF-8; a character Windows-1251 lacks becomes '?'.
  std::string Utf8ToAnsi(const std::string& text) {
    std::string converted;
    converted.reserve(text.size());
    iconv(to_ansi_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char buffer[256];
    while (in_left > 0) {
      char* out = buffer;
      size_t out_left = sizeof(buffer);
      size_t done = iconv(to_ansi_, &in, &in_left, &out, &out_left);
      converted.append(buffer, static_cast<size_t>(out - buffer));
      if (done != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // EILSEQ: a character with no Windows-1251 form.
      size_t skip = std::min(Utf8SequenceLength(
                                 static_cast<unsigned char>(*in)), in_left);
      in += skip;
      in_left -= skip;
      converted.push_back('?');
    }
    return converted;
  }

  struct SortKey {
    uint64_t leading;  // the name's first eight bytes, zero-padded
    size_t index;
  };

  iconv_t to_ansi_;
  size_t max_open_directories_ = OpenDirectoriesAllowed();
  std::vector<OpenedDirectory> open_directories_;
  std::vector<char> listing_buffer_ = std::vector<char>(32768);
  std::vector<SortKey> sort_keys_;
  std::vector<DirectoryRecord> sorted_;
};

}  // namespace

Platform& Native() {
  static PosixPlatform native;
  return native;
}

}  // namespace platform
