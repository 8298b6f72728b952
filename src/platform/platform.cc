/*
 * Holds the parts of Platform that need no code of their own per OS: the pointer Current()
 * follows, threads made through POSIX threads, standard-stream writes through C stdio, errno
 * translation and words for each ErrorKind. ScopedPlatform saves the pointer it replaces and
 * restores it when destroyed, so nested installs unwind in reverse order. The pointer has no lock.
 */
#include "platform/platform.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/errno_kind.h"

namespace platform {
namespace {

Platform* installed = nullptr;

class PosixThread : public Platform::Thread {
 public:
  ~PosixThread() override {
    // Detaching lets the thread's resources go when its body returns, without the destructor
    // waiting for it.
    if (running_) pthread_detach(thread_);
  }
  void Started(pthread_t thread) {
    thread_ = thread;
    running_ = true;
  }
  void Join() override {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    // Cleared so that a second Join, or the destructor, leaves the joined thread alone.
    running_ = false;
  }

 private:
  pthread_t thread_{};
  bool running_ = false;  // started, and neither joined nor detached
};

}  // namespace

Platform& Current() { return installed ? *installed : Native(); }

ScopedPlatform::ScopedPlatform(Platform* replacement) : previous_(installed) {
  installed = replacement;
}

ScopedPlatform::~ScopedPlatform() { installed = previous_; }

std::vector<std::string> Platform::Arguments(int argc, char** argv) {
  // Each argument's bytes are copied unchanged; no conversion happens here.
  return std::vector<std::string>(argv, argv + argc);
}

// POSIX threads, as Linux has them and mingw-w64's winpthreads gives them
// on Windows.
Result Platform::StartThread(void (*body)(void*), void* argument,
                             size_t stack_size,
                             std::unique_ptr<Thread>* thread) {
  struct Start {
    void (*body)(void*);
    void* argument;
    // Run owns the block: it copies it and frees it before calling the body, so the block never
    // outlives the start however long the body runs.
    static void* Run(void* start_pointer) {
      Start start = *static_cast<Start*>(start_pointer);
      delete static_cast<Start*>(start_pointer);
      start.body(start.argument);
      return nullptr;
    }
  };
  // Had first, so that a thread once started is always handed back.
  std::unique_ptr<PosixThread> started(new (std::nothrow) PosixThread);
  Start* start = new (std::nothrow) Start{body, argument};
  if (!start || !started) {
    delete start;
    return Result::Error(ErrorKind::kNoMemory);
  }
  pthread_attr_t attributes;
  // The pthread functions return their error number rather than setting errno, so that number is
  // what FromErrno receives.
  int error = pthread_attr_init(&attributes);
  if (error != 0) {
    delete start;
    return FromErrno(error);
  }
  // A rejected stack size skips the create but still reaches the destroy of the attributes.
  error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t created;
  if (error == 0) {
    error = pthread_create(&created, &attributes, Start::Run, start);
  }
  pthread_attr_destroy(&attributes);
  // With no thread created, nothing else frees |start|.
  if (error != 0) {
    delete start;
    return FromErrno(error);
  }
  started->Started(created);
  *thread = std::move(started);
  return Result::Ok();
}

void WalkCalls::ExamineListed(MadeFor made_for, DirectoryToken directory,
                              const std::vector<DirectoryRecord>& records,
                              size_t begin, size_t end,
                              Examination* examinations) {
  ExamineRegularFiles(
      records, begin, end, examinations,
      [this, made_for, directory, &records](size_t index, FileStatus* status) {
        // This base keeps no statuses from the listing, so each regular record's name goes to
        // ExamineFile. |records| is captured by reference and stays valid for this call.
        return ExamineFile(made_for, directory, records[index].name, status);
      });
}

Result Platform::WriteLine(StandardStream stream, std::string_view text) {
  FILE* file = stream == StandardStream::kOutput ? stdout : stderr;
  // The newline is written only when all of |text| went out.
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
      std::fputc('\n', file) == EOF) {
    return FromErrno(errno);
  }
  return Result::Ok();
}

Result Platform::FlushStandardOutput() {
  if (std::fflush(stdout) != 0) return FromErrno(errno);
  return Result::Ok();
}

Result Platform::FromErrno(int error_number) {
  // The raw number is kept as system_code, so Describe can give the system's own wording.
  return Result::Error(KindOfErrno(error_number), error_number);
}

LocalTime LocalTimeOf(const std::tm& broken_down) {
  LocalTime local;
  // struct tm already counts years from 1900 and months from 0, so no field is adjusted.
  local.year = broken_down.tm_year;
  local.month = broken_down.tm_mon;
  local.day = broken_down.tm_mday;
  local.hour = broken_down.tm_hour;
  local.minute = broken_down.tm_min;
  local.second = broken_down.tm_sec;
  return local;
}

const char* DescribeKind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOk: return "success";
    case ErrorKind::kNoMatch: return "no matching files";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kAccessDenied: return "access denied";
    case ErrorKind::kNameTooLong: return "name too long";
    case ErrorKind::kNotRegularFile: return "not a regular file";
    case ErrorKind::kNoSpace: return "no space left";
    case ErrorKind::kInUse: return "in use by another process";
    case ErrorKind::kNotDiskFile: return "not a disk file";
    case ErrorKind::kTerminal: return "is a terminal";
    case ErrorKind::kStandardOutput: return "is also standard output";
    case ErrorKind::kStandardError: return "is also standard error";
    case ErrorKind::kChanged: return "changed during the walk";
    case ErrorKind::kNoMemory: return "out of memory";
    case ErrorKind::kInterrupted: return "interrupted";
    case ErrorKind::kTooManyOpenFiles: return "too many open files";
    case ErrorKind::kTooManyRecords: return "too many names to hold";
    case ErrorKind::kOther: return "unknown error";
  }
  // Every enumerator has a case; this line is reached only by a value outside them.
  return "unknown error";
}

}  // namespace platform
