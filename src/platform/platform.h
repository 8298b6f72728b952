// The operating-system seam: everything zipcatalog asks of the OS goes
// through Platform, so the walk and the writer never see errno, HANDLEs or
// OS structures. One implementation per OS is chosen by the build; tests
// install the fake with ScopedPlatform.
#ifndef ZIPCATALOG_PLATFORM_PLATFORM_H_
#define ZIPCATALOG_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// What kind of failure a call met. kNoMatch is a listing that worked but
// matched nothing (Win32's ERROR_FILE_NOT_FOUND); every other kind is a
// real failure.
enum class ErrorKind {
  kOk = 0,
  kNoMatch,
  kNotFound,
  kAccessDenied,
  kNameTooLong,
  kNotRegularFile,
  kNoSpace,
  kOther,
};

// A call's outcome: the kind, plus the OS's own code so that the message
// can carry the system's reason.
struct Result {
  ErrorKind kind = ErrorKind::kOk;
  int system_code = 0;

  bool ok() const { return kind == ErrorKind::kOk; }
  static Result Ok() { return Result{}; }
  static Result Error(ErrorKind kind, int system_code = 0) {
    return Result{kind, system_code};
  }
};

// A file opened to receive the archive: a byte stream with an absolute
// 64-bit position, written without any text translation.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual Result Tell(uint64_t* position) = 0;
  virtual Result Seek(uint64_t position) = 0;
  // Writes up to |length| bytes at the current position; |*written| tells
  // how many went out even when the result is a failure.
  virtual Result Write(const void* data, size_t length, size_t* written) = 0;
  virtual Result Flush() = 0;
  // Flushes what is left and closes; the file is closed even on failure.
  virtual Result Close() = 0;
};

struct DirectoryRecord {
  std::string name;
  bool is_directory = false;
};

// Identifies a file independently of the path that reached it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Local broken-down time, with the fields counted as in struct tm.
struct LocalTime {
  int year = 0;    // years since 1900
  int month = 0;   // 0 to 11
  int day = 0;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Creates or truncates |path| for writing.
  virtual Result CreateOutputFile(const std::string& path,
                                  std::unique_ptr<OutputFile>* file) = 0;

  // Lists the records that |search_path| (a directory part followed by a
  // file-name pattern, as "dir/*") matches, in the platform's order. "." and
  // ".." are listed like any other directory. A listing that matches nothing
  // yields kNoMatch.
  virtual Result ListDirectory(const std::string& search_path,
                               std::vector<DirectoryRecord>* records) = 0;

  // The last-modification time of |path| in seconds since 1970-01-01 UTC,
  // following symbolic links.
  virtual Result ModificationTime(const std::string& path, int64_t* time) = 0;

  // Opens an existing file for reading, learns its size and closes it again.
  // No data is read; something that is not a regular file is refused rather
  // than opened, so that a FIFO or a device is never touched.
  virtual Result MeasureFile(const std::string& path, uint64_t* size) = 0;

  // The identity of |path| after following symbolic links.
  virtual Result Identify(const std::string& path, FileIdentity* identity) = 0;

  // Seconds since 1970-01-01 UTC.
  virtual int64_t CurrentTime() = 0;
  // False when the platform cannot express |time| as a local time.
  virtual bool ToLocalTime(int64_t time, LocalTime* local) = 0;

  // Turns a name as the file system spells it into the Windows ANSI
  // Cyrillic code page (Windows-1251) that archive names are converted from.
  virtual std::string ToAnsiName(const std::string& native_name) = 0;

  // The separator appended to a directory path, and whether a character
  // already ends a path as a separator would.
  virtual char PathSeparator() const = 0;
  virtual bool IsPathTerminator(char c) const = 0;

  // Standard output (the visited-directory lines) and standard error,
  // through the C streams unless a test captures them.
  virtual void PrintLine(const std::string& line);
  virtual void PrintError(const std::string& message);

  // The system's own wording for |result|.
  virtual std::string Describe(const Result& result) = 0;
};

// Words for a kind of failure, where the system has none of its own.
const char* DescribeKind(ErrorKind kind);

// The platform of this build, or the one a test installed.
Platform& Current();

// The build's own implementation, created on first use.
Platform& Native();

// Installs |replacement| as Current() for the lifetime of this object.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform* replacement);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_PLATFORM_H_
