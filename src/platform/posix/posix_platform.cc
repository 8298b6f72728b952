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

#include "platform/buffered_output_file.h"
#include "platform/errno_kind.h"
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
// the buffer in front of it gathers the writes.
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

  Result Tell(uint64_t* position) override {
    off_t at = lseek(descriptor_, 0, SEEK_CUR);
    if (at < 0) return LastError();
    *position = static_cast<uint64_t>(at);
    return Result::Ok();
  }

  Result Seek(uint64_t position) override {
    if (lseek(descriptor_, static_cast<off_t>(position), SEEK_SET) < 0) {
      return LastError();
    }
    return Result::Ok();
  }

  Result Write(const void* data, size_t length, size_t* written) override {
    const auto* bytes = static_cast<const char*>(data);
    *written = 0;
    while (*written < length) {
      ssize_t done = write(descriptor_, bytes + *written, length - *written);
      if (done < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      if (done == 0) return Result::Error(ErrorKind::kNoSpace);
      *written += static_cast<size_t>(done);
    }
    return Result::Ok();
  }

  Result Flush() override { return Result::Ok(); }

  Result Close() override {
    int descriptor = descriptor_;
    descriptor_ = -1;
    if (close(descriptor) != 0) return LastError();
    return Result::Ok();
  }

 private:
  int descriptor_;
};

// Opens |path| for writing without truncating it, takes it for this process
// alone, and only then truncates it, so that a second run finds the file
// held before it can destroy anything.
Result OpenExclusively(const char* path, int* descriptor) {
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
  *descriptor = opened;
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
  explicit PosixPlatform(
      size_t max_open_directories = OpenDirectoriesAllowed())
      : to_ansi_(iconv_open("WINDOWS-1251", "UTF-8")),
        max_open_directories_(max_open_directories) {}
  ~PosixPlatform() override {
    if (to_ansi_ != reinterpret_cast<iconv_t>(-1)) iconv_close(to_ansi_);
    while (oldest_ != kTypedPath) ForgetDescriptor(oldest_);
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
    int descriptor = -1;
    Result opened = OpenExclusively(path.c_str(), &descriptor);
    if (!opened.ok()) return opened;
    file->reset(new BufferedOutputFile(
        std::unique_ptr<OutputFile>(new DescriptorOutputFile(descriptor)),
        kArchiveBufferSize));
    return Result::Ok();
  }

  Result OpenDirectory(DirectoryToken parent, const std::string& name,
                       DirectoryToken* directory,
                       FileIdentity* identity) override {
    int parent_descriptor = AT_FDCWD;
    const char* path = name.c_str();
    if (parent == kTypedPath) {
      if (name.empty()) path = ".";
    } else {
      Result reached = Descriptor(parent, &parent_descriptor);
      if (!reached.ok()) return reached;
    }
    MakeRoomBeside(parent);
    int opened = openat(parent_descriptor, path,
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return LastError();
    struct stat status;
    if (fstat(opened, &status) != 0) {
      Result failed = LastError();
      close(opened);
      return failed;
    }
    directories_opened_ += 1;
    *directory = NewToken(parent, name, IdentityOf(status), opened);
    *identity = IdentityOf(status);
    return Result::Ok();
  }

  Result ListDirectory(DirectoryToken directory, const std::string& pattern,
                       std::vector<DirectoryRecord>* records) override {
    records->clear();
    int descriptor = -1;
    Result result = Descriptor(directory, &descriptor);
    if (!result.ok()) return result;
    // A second listing of one directory starts from its beginning.
    if (directories_[directory].listed && lseek(descriptor, 0, SEEK_SET) < 0) {
      return LastError();
    }
    directories_[directory].listed = true;
    bool match_all = pattern == "*";
    // The records come straight from the kernel, a buffer at a time.
    while (result.ok()) {
      ssize_t filled = getdents64(descriptor, listing_buffer_.data(),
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
        records->back().type = TypeOfEntry(
            descriptor, entry->d_name,
            ignore_listed_types_ ? DT_UNKNOWN : entry->d_type);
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

  Result ExamineFile(DirectoryToken directory, const std::string& name,
                     FileStatus* status) override {
    int listed = -1;
    Result reached = Descriptor(directory, &listed);
    if (!reached.ok()) return reached;
    // The listing already refused what is not a regular file; O_NONBLOCK
    // and the check below guard against one that changed type since.
    int descriptor = openat(listed, name.c_str(),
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

  void CloseDirectory(DirectoryToken directory) override {
    OpenedDirectory& closing = directories_[directory];
    if (closing.descriptor >= 0) {
      // A parent that gave its descriptor back is reached again through
      // "..", which costs no walk from the top, as the walk returns to it.
      bool handed_over = closing.parent != kTypedPath &&
                         directories_[closing.parent].descriptor < 0 &&
                         TakeOverParent(directory);
      if (!handed_over) ForgetDescriptor(directory);
    }
    closing.name.clear();
    free_tokens_.push_back(directory);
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
    bool ascii = IsAscii(native_name);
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

  // For tests of the seam.
  size_t directories_opened() const { return directories_opened_; }
  size_t descriptors_held() const { return open_descriptors_; }
  void ignore_listed_types() { ignore_listed_types_ = true; }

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

  // The directories the walk holds, one for each token. Each keeps its
  // descriptor while the process's limit on descriptors leaves room: beyond
  // that, the one used longest ago gives its descriptor back, and is opened
  // again below its parent when it is needed, provided it is still the
  // directory it was.
  struct OpenedDirectory {
    DirectoryToken parent = kTypedPath;
    std::string name;  // below the parent, or the path typed
    FileIdentity identity;
    int descriptor = -1;  // -1: given back
    bool listed = false;
    // Neighbours in the order of use, among those holding a descriptor.
    DirectoryToken older = kTypedPath;
    DirectoryToken newer = kTypedPath;
  };
  static constexpr size_t kMaxOpenDirectories = 64;
  // The standard streams, the archive and the file being examined, with
  // room to spare.
  static constexpr rlim_t kDescriptorsKept = 8;

  // As many as the process's limit on descriptors leaves room for beside
  // the ones a run needs.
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

  DirectoryToken NewToken(DirectoryToken parent, const std::string& name,
                          const FileIdentity& identity, int descriptor) {
    DirectoryToken token;
    if (free_tokens_.empty()) {
      token = static_cast<DirectoryToken>(directories_.size());
      directories_.emplace_back();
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

  // Gives |token| the fresh |descriptor|, as the one used last.
  void HoldDescriptor(DirectoryToken token, int descriptor) {
    directories_[token].descriptor = descriptor;
    // A fresh descriptor reads its listing from the start.
    directories_[token].listed = false;
    Link(token);
    // The parent it was opened below had to stay open for the open; where
    // the limit left no room beside it, it gives its descriptor up now.
    while (open_descriptors_ > max_open_directories_ && oldest_ != token) {
      ForgetDescriptor(oldest_);
    }
  }

  // Puts |token| last in the order of use.
  void Link(DirectoryToken token) {
    OpenedDirectory& directory = directories_[token];
    directory.older = newest_;
    directory.newer = kTypedPath;
    if (newest_ != kTypedPath) directories_[newest_].newer = token;
    newest_ = token;
    if (oldest_ == kTypedPath) oldest_ = token;
    open_descriptors_ += 1;
  }

  // Takes |token| out of the order of use; its descriptor stays as it is.
  void Unlink(DirectoryToken token) {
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
    open_descriptors_ -= 1;
  }

  void ForgetDescriptor(DirectoryToken token) {
    Unlink(token);
    close(directories_[token].descriptor);
    directories_[token].descriptor = -1;
  }

  // Gives back descriptors, the ones used longest ago first, until one more
  // fits; |kept|'s stays.
  void MakeRoomBeside(DirectoryToken kept) {
    while (open_descriptors_ >= max_open_directories_) {
      DirectoryToken victim = oldest_;
      if (victim == kept) victim = directories_[victim].newer;
      if (victim == kTypedPath) return;
      ForgetDescriptor(victim);
    }
  }

  // The descriptor of |token| into |*descriptor|, opening the directory
  // again from its nearest ancestor that holds one if it gave its own back.
  // kChanged when a directory met on the way is no longer the one listed.
  Result Descriptor(DirectoryToken token, int* descriptor) {
    OpenedDirectory& wanted = directories_[token];
    if (wanted.descriptor >= 0) {
      if (newest_ != token) {
        Unlink(token);
        Link(token);
      }
      *descriptor = wanted.descriptor;
      return Result::Ok();
    }
    reopen_chain_.clear();
    for (DirectoryToken at = token;
         at != kTypedPath && directories_[at].descriptor < 0;
         at = directories_[at].parent) {
      reopen_chain_.push_back(at);
    }
    for (size_t i = reopen_chain_.size(); i-- > 0;) {
      DirectoryToken at = reopen_chain_[i];
      const OpenedDirectory& directory = directories_[at];
      int parent_descriptor = AT_FDCWD;
      const char* path = directory.name.empty() ? "." : directory.name.c_str();
      if (directory.parent != kTypedPath) {
        parent_descriptor = directories_[directory.parent].descriptor;
      }
      MakeRoomBeside(directory.parent);
      int opened = openat(parent_descriptor, path,
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (opened < 0) return LastError();
      directories_opened_ += 1;
      struct stat status;
      if (fstat(opened, &status) != 0 ||
          !(IdentityOf(status) == directory.identity)) {
        close(opened);
        return Result::Error(ErrorKind::kChanged);
      }
      HoldDescriptor(at, opened);
    }
    *descriptor = directories_[token].descriptor;
    return Result::Ok();
  }

  // Opens ".." of |child| as its parent's descriptor; false (nothing
  // changed) unless that is the parent the walk knows.
  bool TakeOverParent(DirectoryToken child) {
    OpenedDirectory& directory = directories_[child];
    DirectoryToken parent = directory.parent;
    int opened = openat(directory.descriptor, "..",
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return false;
    struct stat status;
    if (fstat(opened, &status) != 0 ||
        !(IdentityOf(status) == directories_[parent].identity)) {
      close(opened);
      return false;
    }
    directories_opened_ += 1;
    ForgetDescriptor(child);
    HoldDescriptor(parent, opened);
    return true;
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
  size_t max_open_directories_;
  std::vector<OpenedDirectory> directories_;
  std::vector<DirectoryToken> free_tokens_;
  std::vector<DirectoryToken> reopen_chain_;
  DirectoryToken oldest_ = kTypedPath;  // of those holding a descriptor
  DirectoryToken newest_ = kTypedPath;
  size_t open_descriptors_ = 0;
  size_t directories_opened_ = 0;
  bool ignore_listed_types_ = false;
  std::vector<char> listing_buffer_ = std::vector<char>(32768);
  std::vector<SortKey> sort_keys_;
  std::vector<DirectoryRecord> sorted_;
};

}  // namespace

Platform& Native() {
  static PosixPlatform native;
  return native;
}

std::unique_ptr<Platform> PosixTestHelper::Create(
    size_t max_open_directories) {
  return std::unique_ptr<Platform>(new PosixPlatform(max_open_directories));
}

size_t PosixTestHelper::DirectoriesOpened(const Platform& posix) {
  return static_cast<const PosixPlatform&>(posix).directories_opened();
}

size_t PosixTestHelper::DescriptorsHeld(const Platform& posix) {
  return static_cast<const PosixPlatform&>(posix).descriptors_held();
}

void PosixTestHelper::IgnoreListedTypes(Platform* posix) {
  static_cast<PosixPlatform*>(posix)->ignore_listed_types();
}

}  // namespace platform
