// The operating-system seam: everything zipcatalog asks of the OS goes
// through Platform, so the walk and the writer never see errno, HANDLEs or
// OS structures. One implementation per OS is chosen by the build; tests
// install the fake with ScopedPlatform.
#ifndef ZIPCATALOG_PLATFORM_PLATFORM_H_
#define ZIPCATALOG_PLATFORM_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
  // Refusals of the archive's path, which is then left untouched:
  kNotDiskFile,     // a device other than the null device
  kTerminal,        // a terminal, where the archive would show as text
  kStandardOutput,  // held by this process's own standard output
  kStandardError,   // held by this process's own standard error
  kChanged,  // a directory is no longer the one that was listed
  kNoMemory,
  // A call that waits (a write to a pipe nobody reads, the open of a FIFO)
  // was cut short by an interruption.
  kInterrupted,
  // No descriptor or handle was free: the process's limit, or the share of
  // it that a worker may take. The writer makes the call again itself.
  kTooManyOpenFiles,
  // A listing held more records than its caller allowed.
  kTooManyRecords,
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

// One name in the forms an archive stores names in.
struct ArchiveName {
  // In the Windows ANSI Cyrillic code page (Windows-1251), which the archive
  // converts to CP866. A character that code page lacks is '?', and
  // |ansi_lossy| says so.
  std::string ansi;
  bool ansi_lossy = false;
  // In UTF-8, where |has_utf8|: a name holding bytes that Windows-1251
  // leaves undefined, or a lone surrogate, has no UTF-8 form.
  std::string utf8;
  bool has_utf8 = false;
};

// Identifies a file independently of the path that reached it: a device
// (volume) number and a file number of up to 128 bits. Where the system
// gave only a narrow identity, a 32-bit device number and a 64-bit file
// number, |narrow| is set, and a comparison with it looks at those widths
// alone, so that a file still matches itself whichever way it was
// identified.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;       // the file number's low 64 bits
  uint64_t inode_high = 0;  // and its high 64 bits
  bool narrow = false;
  bool operator==(const FileIdentity& other) const {
    if (narrow || other.narrow) {
      return static_cast<uint32_t>(device) ==
                 static_cast<uint32_t>(other.device) &&
             inode == other.inode;
    }
    return device == other.device && inode == other.inode &&
           inode_high == other.inode_high;
  }
};

// A hash that agrees with FileIdentity's ==: it looks only at the widths a
// narrow identity has.
struct FileIdentityHash {
  size_t operator()(const FileIdentity& identity) const {
    return std::hash<uint64_t>()(identity.inode * 0x9E3779B97F4A7C15u ^
                                 static_cast<uint32_t>(identity.device));
  }
};

// A temporary file that only this run sees, for what the run keeps out of
// memory until its end. It has no name, or loses it as soon as it is open
// (on Windows it is deleted when closed), so that the system removes it
// when it is closed or the process ends, however the process ends.
// Written and read at absolute offsets, without buffering of its own.
class ScratchFile {
 public:
  // Closes the file, and so removes it.
  virtual ~ScratchFile() = default;
  // The identity of the file; on failure |*identity| is unchanged.
  virtual Result Identify(FileIdentity* identity) = 0;
  // One write of up to |length| bytes at |offset|, which may take fewer;
  // |*written| tells how many went out. Taking none means the file has no
  // more room.
  virtual Result Write(uint64_t offset, const void* data, size_t length,
                       size_t* written) = 0;
  // One read of up to |length| bytes at |offset|; |*read| tells how many
  // came, none at the file's end.
  virtual Result Read(uint64_t offset, void* data, size_t length,
                      size_t* read) = 0;
};

// A file opened to receive the archive: a byte stream with an absolute
// 64-bit position, starting at 0, written without any text translation and
// without buffering of its own.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // The identity of the open file; on failure |*identity| is unchanged.
  virtual Result Identify(FileIdentity* identity) = 0;
  // Whether the file is a FIFO or a device, which a walk lists as a
  // special file.
  virtual bool IsSpecial() { return false; }
  // Makes a scratch file in this file's own directory where that takes
  // one, so that what is copied from it stays on one file system, else in
  // the system's directory for temporary files ($TMPDIR or /tmp; on
  // Windows GetTempPath's). Fails where none can be made, |*scratch| then
  // unchanged.
  virtual Result CreateScratchFile(std::unique_ptr<ScratchFile>* scratch) {
    (void)scratch;
    return Result::Error(ErrorKind::kOther);
  }
  // Writes the |length| bytes of |source| from |offset| on at the current
  // position, as far as the system copies them itself, without passing
  // them through the process; |*copied| tells how many, and the position
  // moved by as many. Where the system cannot copy between the two files
  // (a pipe, another file system, an older kernel) it copies fewer, without
  // a failure, and the caller writes the rest. |source| is a scratch file
  // this file made.
  virtual Result CopyFrom(ScratchFile* source, uint64_t offset,
                          uint64_t length, uint64_t* copied) {
    (void)source;
    (void)offset;
    (void)length;
    *copied = 0;
    return Result::Ok();
  }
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
  // Reached through a symbolic link (on Windows, a link or a junction).
  bool link = false;
};

// How many workers the walk starts with unless the user chooses, as
// measured on two cores, warm and cold (README, "How the walk runs"): cold
// wants more requests in flight than there are cores. Where each call waits
// on a device or a network, more start, up to the most.
constexpr size_t kMeasuredWalkWorkers = 8;
constexpr size_t kMostWalkWorkers = 64;

// A directory the walk has opened, as the platform keeps it: what it needs
// to reach the directory's entries again without walking a path.
using DirectoryToken = uint32_t;
// The parent of the directory the user typed.
constexpr DirectoryToken kTypedPath = UINT32_MAX;

// What examining a file tells about it.
struct FileStatus {
  int64_t modification_time = 0;  // seconds since 1970-01-01 UTC
  uint64_t size = 0;
  FileIdentity identity;
};

// What examining one listed file found: ExamineFile's result, and on
// success the file's status.
struct Examination {
  Result result;
  FileStatus status;
};

// Who a walk call is made for, which decides the share of descriptors it
// may take: a call for the writer, which waits for it, may take the last
// one, which no call made ahead of the writer takes.
enum class MadeFor { kLookAhead, kWriter };

// The walk's calls, apart from the rest of the system (the console, the
// process, the archive's file), as the walk's workers need them.
// WalkWorkers(wanted) threads besides the run's own may make them at once,
// each on tokens of its own except a parent shared for opening below it and
// a directory whose listing several examine at once.
class WalkCalls {
 public:
  virtual ~WalkCalls() = default;

  // How many of |wanted| workers the platform holds: fewer where its
  // budget of descriptors holds fewer, 0 where all calls must come from one
  // thread.
  virtual size_t WalkWorkers(size_t /*wanted*/) { return 0; }
  // How many directories the calls made ahead of the writer may keep open
  // at once without any being given back and opened again; SIZE_MAX where
  // nothing but memory bounds them.
  virtual size_t DirectoriesAhead() { return SIZE_MAX; }

  // Opens the directory |name| below |parent| for the walk, or, with
  // kTypedPath as |parent|, the directory the user typed as |name| (empty:
  // the current directory), following symbolic links, and learns its
  // identity. Only what the user typed goes through the system's path
  // rules; a name below a directory is taken exactly as it was listed. On
  // success |*directory| is a token for it until CloseDirectory; on failure
  // |*directory| and |*identity| are unchanged and nothing is held.
  virtual Result OpenDirectory(MadeFor made_for, DirectoryToken parent,
                               const std::string& name,
                               DirectoryToken* directory,
                               FileIdentity* identity) = 0;

  // Lists the records of |directory|, in the platform's order, each with
  // its type. "." and ".." are listed like any other directory. An empty
  // listing yields kNoMatch, and one of more than |most_records| records
  // kTooManyRecords, as soon as that is known; on any failure |*records| is
  // empty. A platform whose listing tells each file's status (Windows)
  // keeps, for the token, what each record told, index by index, until
  // the token's next listing or CloseDirectory; ExamineListed answers from
  // it.
  virtual Result ListDirectory(MadeFor made_for, DirectoryToken directory,
                               size_t most_records,
                               std::vector<DirectoryRecord>* records) = 0;

  // Takes the modification time, size and identity of the entry |name| of
  // |directory|, following symbolic links. No data is read. Something that
  // proves not to be a regular file yields kNotRegularFile, with
  // |status->identity| set where the system told it. On any other failure
  // |*status| is unchanged.
  virtual Result ExamineFile(MadeFor made_for, DirectoryToken directory,
                             const std::string& name, FileStatus* status) = 0;

  // Examines, as ExamineFile does, each of |records| from |begin| to |end|
  // (|directory|'s last listing, as ListDirectory gave it) that the listing
  // calls a regular file, into |examinations|, which holds one element per
  // record from |begin| on; the others are left as they are. One call for
  // a run of a listing, so that the directory is reached once for all its
  // files; several threads may examine runs of one listing at once. Where
  // the platform kept what the listing's records told (Windows), a file is
  // answered from that without being opened, the threads reading the kept
  // statuses at once, which nothing changes until the token is listed
  // again or closed; only a link is examined by ExamineFile.
  virtual void ExamineListed(MadeFor made_for, DirectoryToken directory,
                             const std::vector<DirectoryRecord>& records,
                             size_t begin, size_t end,
                             Examination* examinations);

  // The real path of the entry |name| of |directory| (of what the user
  // typed, with kTypedPath), every link resolved, into |*real_path|, with
  // the platform's separators. On failure |*real_path| is unchanged.
  virtual Result RealPath(MadeFor made_for, DirectoryToken directory,
                          const std::string& name, std::string* real_path) = 0;

  // Gives back what OpenDirectory holds for |directory|, after every
  // directory opened below it has been closed. The token is not used again.
  virtual void CloseDirectory(MadeFor made_for, DirectoryToken directory) = 0;

 protected:
  // ExamineListed's work, each file examined by |examine|(index, status),
  // |index| being its record's in |records|.
  template <typename Examine>
  static void ExamineRegularFiles(const std::vector<DirectoryRecord>& records,
                                  size_t begin, size_t end,
                                  Examination* examinations, Examine examine) {
    for (size_t i = begin; i < end; ++i) {
      if (records[i].type != FileType::kRegular) continue;
      Examination& examination = examinations[i - begin];
      examination.result = examine(i, &examination.status);
    }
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

// Everything the system gives: the walk's calls, and the rest, which the
// run's own thread alone calls.
class Platform : public WalkCalls {
 public:
  virtual ~Platform() = default;

  // The process's arguments, program name first, as UTF-8 where the system
  // gives them in another form; |argc| and |argv| are what main received.
  virtual std::vector<std::string> Arguments(int argc, char** argv);

  // Makes the process safe for a run whatever it was started with: standard
  // streams that were closed are reopened on the null device, read-only, so
  // that no file the run opens takes their place; and a closed pipe or a
  // file-size limit fails a write instead of killing the process; a limit
  // on memory that the system enforces by killing (a memory cgroup) becomes
  // one that the allocator meets first, and is followed from then on, at
  // least once a second, as it changes. Fails when something the run needs
  // cannot be had (the name conversion).
  virtual Result PrepareProcess() { return Result::Ok(); }
  // Follows the limits on memory now, as PrepareProcess does on its own:
  // called before a large allocation, which could otherwise pass a limit
  // lowered since. Takes no memory; any thread may call it.
  virtual void FollowMemoryLimits() {}
  // What the limits on memory leave the process now, in bytes: the least,
  // over the limit on its address space (ulimit -v) and the one on its data
  // (ulimit -d, which PrepareProcess fits to what a memory cgroup can still
  // give), of the limit less what the process holds as that limit counts
  // it, threads' stacks and the allocator's reservations included; SIZE_MAX
  // where nothing limits it, 0 where what it holds cannot be read. Follows
  // the limits first. Takes no memory, and one descriptor for a moment; any
  // thread may call it.
  virtual size_t MemoryHeadroom() { return SIZE_MAX; }
  // The processor time the process's threads have used so far; zero where
  // it cannot be read. Any thread may call it.
  virtual std::chrono::microseconds ProcessorTime() { return {}; }

  // From now on, an interruption (SIGINT, SIGTERM, SIGHUP; Ctrl+C,
  // Ctrl+Break, a console closed) only sets a flag that Interrupted()
  // reads, so that the run can finish the archive; a second one ends the
  // process at once. A write to the archive that waits (a pipe whose
  // reader stopped) is given up within about a second of the first, with
  // kInterrupted.
  virtual void CatchInterruptions() {}
  virtual bool Interrupted() { return false; }
  // Ends the process as the interruption would have, had it not been
  // caught. Returns only where there was none.
  virtual void EndAsInterrupted() {}
  // Where an interruption came, ends the process with |status|, standard
  // output and error written out first, without the exit code that a
  // return from main runs: on Windows that code (the runtime's, each DLL's
  // detach) can wait forever on a lock held by a worker the interrupted
  // run no longer waits for, still inside the system. Returns where there
  // was no interruption, and on systems where that return is safe.
  virtual void EndAfterInterruption(int /*status*/) {}

  // How this system's own programs are asked for help, beside the --help
  // and -h every build takes: "/?" on Windows, empty elsewhere.
  virtual std::string SystemHelpOption() const = 0;
  // Where the help sends the user for the details: the manual page and the
  // README where the system has manual pages, the README alone on Windows.
  virtual std::string Documentation() const = 0;

  // Takes |path| for writing by this run alone, then truncates it if it is
  // a regular file; the file is overwritten in place, not replaced. Where
  // the file system cannot lock, the file is taken unlocked. kInUse when
  // another process holds it, kStandardError or kStandardOutput when what
  // holds it is this process's own standard error or output (standard
  // error where both are), kTerminal for a terminal, kNotDiskFile for a
  // device other than the null device: the file is then left untouched. On
  // failure |*file| is unchanged.
  virtual Result CreateOutputFile(const std::string& path,
                                  std::unique_ptr<OutputFile>* file) = 0;

  // A thread that StartThread made. Destroying it without Join leaves the
  // thread to end on its own, with the process if need be.
  class Thread {
   public:
    virtual ~Thread() = default;
    // Waits until the thread has ended, its body returned.
    virtual void Join() = 0;
  };

  // Starts |body|(|argument|) on a thread of its own, with a stack of
  // |stack_size| bytes, that ends when |body| returns, into |*thread|.
  // Fails, with nothing started and |*thread| unchanged, where the system
  // cannot make the thread.
  virtual Result StartThread(void (*body)(void*), void* argument,
                             size_t stack_size,
                             std::unique_ptr<Thread>* thread);

  // Seconds since 1970-01-01 UTC.
  virtual int64_t CurrentTime() = 0;
  // False when the platform cannot express |time| as a local time.
  virtual bool ToLocalTime(int64_t time, LocalTime* local) = 0;

  // Turns a name as the file system spells it into the two forms an archive
  // stores names in, into |*name|; a name that is ASCII throughout is itself
  // in both. Not for several threads at once: the walk alone calls it.
  virtual void ToArchiveName(const std::string& native_name,
                             ArchiveName* name) = 0;

  // The separator appended to a directory path, and whether a character
  // already ends a path as a separator would.
  virtual char PathSeparator() const = 0;
  virtual bool IsPathTerminator(char c) const = 0;

  enum class StandardStream { kOutput, kError };

  // The identity of the file behind |stream|, where writes to it could be
  // writes to the archive: a file or a pipe. On failure (a stream with no
  // file behind it; kNotDiskFile for a device, which keeps no bytes of its
  // own) |*identity| is unchanged.
  virtual Result IdentifyStandardStream(StandardStream stream,
                                        FileIdentity* identity) = 0;

  // Writes |text| and a line break to |stream|, as bytes; the base writes
  // through the C stream. A failure may also surface at a later call.
  virtual Result WriteLine(StandardStream stream, std::string_view text);
  // Writes out what standard output still holds.
  virtual Result FlushStandardOutput();
  // Gives standard output up: what it still holds is dropped, so that no
  // later write, not even the C runtime's at exit, can wait on it.
  virtual void AbandonStandardOutput() {}
  // Whether standard output is a terminal, where control characters act.
  virtual bool OutputIsTerminal() = 0;

  // The system's own wording for |result|.
  virtual std::string Describe(const Result& result) = 0;

 protected:
  // The failure that the C runtime's |error_number| describes.
  virtual Result FromErrno(int error_number);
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
