// The operating-system seam: everything zipcatalog asks of the OS goes
// through Platform, so the walk and the writer never see errno, HANDLEs or
// OS structures. One implementation per OS is chosen by the build; tests
// install the fake with ScopedPlatform.
#ifndef ZIPCATALOG_PLATFORM_PLATFORM_H_
#define ZIPCATALOG_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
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
  kInUse,  // another process holds the file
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

// Identifies a file independently of the path that reached it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// A file opened to receive the archive: a byte stream with an absolute
// 64-bit position, starting at 0, written without any text translation and
// without buffering of its own.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // The identity of the open file; on failure |*identity| is unchanged.
  virtual Result Identify(FileIdentity* identity) = 0;
  virtual Result Seek(uint64_t position) = 0;
  // One write of up to |length| bytes at the current position, which may
  // take fewer; |*written| tells how many went out. Taking none means the
  // file has no more room.
  virtual Result Write(const void* data, size_t length, size_t* written) = 0;
  // Closes the file, which is closed even on failure.
  virtual Result Close() = 0;
};

// What a listed name is, after following symbolic links. kSpecial (FIFOs,
// sockets, devices) is never opened. A link that leads nowhere is listed as
// kRegular, so that examining it reports why.
enum class FileType { kRegular, kDirectory, kSpecial };

struct DirectoryRecord {
  std::string name;
  FileType type = FileType::kRegular;
};

// What one open of a file tells about it.
struct FileStatus {
  int64_t modification_time = 0;  // seconds since 1970-01-01 UTC
  uint64_t size = 0;
  FileIdentity identity;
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

  // The process's arguments, program name first, as UTF-8 where the system
  // gives them in another form; |argc| and |argv| are what main received.
  virtual std::vector<std::string> Arguments(int argc, char** argv);

  // Makes the process safe for a run whatever it was started with: standard
  // streams that were closed are reopened on the null device, read-only, so
  // that no file the run opens takes their place; and a closed pipe or a
  // file-size limit fails a write instead of killing the process.
  virtual void PrepareProcess() {}

  // Takes |path| for writing by this run alone, then truncates it if it is
  // a regular file; the file is overwritten in place, not replaced. kInUse
  // when another process holds it: the file is then left untouched. Where
  // the file system cannot lock, the file is taken unlocked. On failure
  // |*file| is unchanged.
  virtual Result CreateOutputFile(const std::string& path,
                                  std::unique_ptr<OutputFile>* file) = 0;

  // Lists the records that |search_path| (a directory part followed by a
  // file-name pattern, as "dir/*") matches, in the platform's order, each
  // with its type, and learns the listed directory's identity (after
  // following symbolic links) into |*identity|. "." and ".." are listed
  // like any other directory. A listing that matches nothing yields
  // kNoMatch, with |*identity| set. On any other failure |*records| is
  // empty and |*identity| unchanged.
  virtual Result ListDirectory(const std::string& search_path,
                               std::vector<DirectoryRecord>* records,
                               FileIdentity* identity) = 0;

  // Opens the file at |path| for reading, following symbolic links, takes
  // its modification time, size and identity from the open file and closes
  // it. No data is read. Something that proves not to be a regular file
  // once open yields kNotRegularFile. On failure |*status| is unchanged.
  virtual Result ExamineFile(const std::string& path, FileStatus* status) = 0;

  // Seconds since 1970-01-01 UTC.
  virtual int64_t CurrentTime() = 0;
  // False when the platform cannot express |time| as a local time.
  virtual bool ToLocalTime(int64_t time, LocalTime* local) = 0;

  // Turns a name as the file system spells it into the Windows ANSI
  // Cyrillic code page (Windows-1251) that archive names are converted from.
  // A name that is ASCII throughout comes back as it is.
  virtual std::string ToAnsiName(const std::string& native_name) = 0;

  // The separator appended to a directory path, and whether a character
  // already ends a path as a separator would.
  virtual char PathSeparator() const = 0;
  virtual bool IsPathTerminator(char c) const = 0;

  enum class StandardStream { kOutput, kError };

  // The identity of the file behind |stream|; on failure (a stream with no
  // file behind it) |*identity| is unchanged.
  virtual Result IdentifyStandardStream(StandardStream stream,
                                        FileIdentity* identity) = 0;

  // Writes nothing more to |stream|, which is the archive itself.
  void SetAside(StandardStream stream);

  // Standard output (the visited-directory lines) and standard error,
  // through the C streams unless a test captures them. A failure to write
  // or flush standard output is returned by the call that meets it, which
  // may come after the line it lost; messages on standard error are written
  // as well as can be, and never fail the run.
  virtual Result PrintLine(const std::string& line);
  virtual void PrintError(const std::string& message);
  // Writes out what standard output still holds.
  virtual Result FlushOutput();
  // Whether standard output is a terminal, where control characters act.
  virtual bool OutputIsTerminal() = 0;

  // The system's own wording for |result|.
  virtual std::string Describe(const Result& result) = 0;

 protected:
  bool IsSetAside(StandardStream stream) const {
    return set_aside_[static_cast<int>(stream)];
  }

  // Writes |text| and a line break to |stream|; the base writes the bytes
  // through the C stream.
  virtual Result WriteLine(StandardStream stream, const std::string& text);

  // The failure that the C runtime's |error_number| describes.
  virtual Result FromErrno(int error_number);

 private:
  // Keeps the first failure of standard output, whichever call met it.
  void NoteOutputError(const Result& failure);

  Result output_error_;
  bool set_aside_[2] = {false, false};
};

// The fields of the C runtime's broken-down time.
LocalTime LocalTimeOf(const std::tm& broken_down);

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
