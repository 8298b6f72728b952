// An in-memory platform for tests: a file system of paths with sizes and
// times, scripted failures, a fixed clock in UTC, and captured output. Its
// walk calls may come from several threads, as the real ones do, with
// delays that shuffle their order.
#ifndef ZIPCATALOG_PLATFORM_FAKE_FAKE_PLATFORM_H_
#define ZIPCATALOG_PLATFORM_FAKE_FAKE_PLATFORM_H_

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

class FakePlatform : public Platform {
 public:
  // Paths use '/'; a path's parent directories are created as needed.
  // Listings follow the order of creation, like a file system that does not
  // sort.
  void AddFile(const std::string& path, uint64_t size, int64_t mtime = 0);
  void AddDirectory(const std::string& path);
  // A directory entry at |path| that leads to the existing |target|.
  void AddDirectoryLink(const std::string& path, const std::string& target);
  // A FIFO, socket or device: listed as such, and never to be opened.
  void AddSpecial(const std::string& path);

  // Opening or examining |path|, as reached before any link is followed,
  // or creating an output file there, gives the narrow identity of a system
  // without 128-bit file IDs. Identities are otherwise wide, with bits above
  // the narrow widths, as on ReFS.
  void GiveNarrowIdentity(const std::string& path);

  // Scripted failures of one path.
  void FailListing(const std::string& path, ErrorKind kind);
  void FailOpen(const std::string& path, ErrorKind kind);

  // Output files: creating |path| fails with |kind|, or its writes stop
  // after |bytes| in all, or closing it fails.
  void FailCreate(const std::string& path, ErrorKind kind);
  void LimitOutput(const std::string& path, uint64_t bytes);
  void FailClose(const std::string& path);
  // Each write to |path| takes at most |bytes|, as a pipe's may.
  void ShortenWrites(const std::string& path, size_t bytes);

  // The bytes written to an output file, and how often it was sought.
  const std::string& Output(const std::string& path) const;
  int SeekCount(const std::string& path) const;
  // How often a file was opened to be examined; a special file must never
  // be.
  int OpenCount(const std::string& path) const;

  // Standard output takes |lines| lines, then fails |failures| writes with
  // |kind|, as a full device does until room is made, then works again.
  void FailOutputAfter(size_t lines, ErrorKind kind,
                       size_t failures = SIZE_MAX);
  // |stream| writes to the file at |path|.
  void SetStandardStreamFile(StandardStream stream, const std::string& path);
  void SetOutputIsTerminal(bool terminal) { terminal_ = terminal; }

  void SetCurrentTime(int64_t time) { now_ = time; }

  const std::vector<std::string>& stdout_lines() const { return stdout_; }
  const std::vector<std::string>& stderr_lines() const { return stderr_; }

  // The walk runs |workers| threads beside the writer; none unless set.
  void SetWalkWorkers(size_t workers) { walk_workers_ = workers; }
  size_t WalkWorkers() override { return walk_workers_; }
  // Threads after the first |started| cannot be made.
  void FailThreadsAfter(size_t started) { threads_allowed_ = started; }
  Result StartThread(void (*body)(void*), void* argument, size_t stack_size,
                     std::unique_ptr<Thread>* thread) override;
  // Each walk call first sleeps up to |max_microseconds|, as drawn for its
  // thread from |seed| and the order in which threads first call.
  void DelayWalkCalls(uint32_t seed, int max_microseconds);
  // Examining |path| waits until Unblock(), as a call to a hung network
  // file system would.
  void BlockExamining(const std::string& path);
  void Unblock();

  Result CreateOutputFile(const std::string& path,
                          std::unique_ptr<OutputFile>* file) override;
  Result OpenDirectory(DirectoryToken parent, const std::string& name,
                       DirectoryToken* directory,
                       FileIdentity* identity) override;
  Result ListDirectory(DirectoryToken directory, const std::string& pattern,
                       std::vector<DirectoryRecord>* records) override;
  Result ExamineFile(DirectoryToken directory, const std::string& name,
                     FileStatus* status) override;
  Result RealPath(DirectoryToken directory, const std::string& name,
                  std::string* real_path) override;
  void CloseDirectory(DirectoryToken directory) override;

  // Interrupted() answers true from its |checks|-th call on.
  void InterruptAfter(int checks) { checks_before_interruption_ = checks; }
  bool Interrupted() override {
    return checks_before_interruption_ >= 0 &&
           interruption_checks_++ >= checks_before_interruption_;
  }
  void EndAsInterrupted() override { ended_as_interrupted_ = true; }
  bool ended_as_interrupted() const { return ended_as_interrupted_; }
  // The status the run last asked to end with after an interruption, or
  // -1; the fake ends nothing.
  void EndAfterInterruption(int status) override {
    ended_after_interruption_with_ = status;
  }
  int ended_after_interruption_with() const {
    return ended_after_interruption_with_;
  }

  // Memory runs out while |path| is listed, or while |native_name| is
  // converted: the call throws std::bad_alloc, as a container in it would.
  void ExhaustMemoryListing(const std::string& path);
  void ExhaustMemoryConverting(const std::string& native_name) {
    exhausting_name_ = native_name;
  }

  // The name conversion cannot be had.
  void FailPreparation(ErrorKind kind) { preparation_error_ = kind; }
  Result PrepareProcess() override {
    if (preparation_error_ == ErrorKind::kOk) return Result::Ok();
    return Result::Error(preparation_error_);
  }
  // How many directories are open: none once a walk is over.
  size_t OpenDirectoryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_directories_.size();
  }
  int64_t CurrentTime() override { return now_; }
  // UTC; negative times are refused, as the Windows runtime does.
  bool ToLocalTime(int64_t time, LocalTime* local) override;
  // Names are taken to be in the ANSI code page already, unless a test
  // gave one that is not ASCII its own spelling there.
  void SetAnsiName(const std::string& native_name, const std::string& ansi);
  std::string ToAnsiName(const std::string& native_name) override;
  char PathSeparator() const override { return '/'; }
  bool IsPathTerminator(char c) const override { return c == '/'; }
  // None unless a test gives one, as Windows has /?.
  void SetSystemHelpOption(const std::string& option) {
    system_help_option_ = option;
  }
  bool IsSystemHelpOption(const std::string& argument) const override {
    return !system_help_option_.empty() && argument == system_help_option_;
  }
  Result IdentifyStandardStream(StandardStream stream,
                                FileIdentity* identity) override;
  Result WriteLine(StandardStream stream, std::string_view text) override;
  Result FlushStandardOutput() override { return Result::Ok(); }
  bool OutputIsTerminal() override { return terminal_; }
  std::string Describe(const Result& result) override;

  struct OutputState {
    std::string bytes;
    uint64_t limit = UINT64_MAX;
    size_t write_piece = SIZE_MAX;
    bool fail_close = false;
    int seeks = 0;
  };

 private:
  struct Node {
    bool is_directory = false;
    bool is_special = false;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string link_target;  // for directory links
    uint64_t inode = 0;
    ErrorKind list_error = ErrorKind::kOk;
    ErrorKind open_error = ErrorKind::kOk;
    bool exhausts_memory = false;  // when listed
    int opens = 0;
    std::vector<std::string> children;  // names, in creation order
  };

  Node& Ensure(const std::string& path, bool is_directory);
  // Sleeps as DelayWalkCalls asked, then waits while |path| is blocked.
  void BeforeWalkCall(const std::string& path = std::string());
  // The identity |node| has when reached as |path|.
  FileIdentity IdentityOf(const std::string& path, const Node& node) const;
  Result ExamineFile(const std::string& path, FileStatus* status);
  // The node |path| names after following directory links, or null; the
  // path it was found under goes to |resolved_path|.
  Node* Resolve(const std::string& path, std::string* resolved_path = nullptr);

  std::map<std::string, Node> nodes_;
  std::map<std::string, std::string> ansi_names_;
  std::set<std::string> narrow_paths_;
  std::string standard_stream_files_[2];
  std::map<std::string, ErrorKind> create_errors_;
  std::map<std::string, std::shared_ptr<OutputState>> outputs_;
  std::map<std::string, uint64_t> pending_limits_;
  std::map<std::string, bool> pending_close_failures_;
  std::map<std::string, size_t> pending_write_pieces_;
  uint64_t next_inode_ = 1;
  int64_t now_ = 0;
  std::vector<std::string> stdout_;
  std::vector<std::string> stderr_;
  size_t output_limit_ = SIZE_MAX;
  size_t output_failures_left_ = 0;
  ErrorKind output_failure_ = ErrorKind::kOk;
  // The path each open directory was reached by, by token.
  std::map<DirectoryToken, std::string> open_directories_;
  DirectoryToken next_token_ = 0;
  bool terminal_ = false;
  int checks_before_interruption_ = -1;
  int interruption_checks_ = 0;
  bool ended_as_interrupted_ = false;
  int ended_after_interruption_with_ = -1;
  ErrorKind preparation_error_ = ErrorKind::kOk;
  std::string exhausting_name_;
  std::string system_help_option_;

  size_t walk_workers_ = 0;
  size_t threads_allowed_ = SIZE_MAX;
  size_t threads_started_ = 0;
  uint32_t delay_seed_ = 0;
  int max_delay_microseconds_ = 0;
  uint32_t threads_delayed_ = 0;
  std::string blocked_path_;
  // Guards the file system and the open directories against the walk's
  // threads, and the blocked path and delays.
  mutable std::mutex mutex_;
  std::condition_variable unblocked_;
};

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_FAKE_FAKE_PLATFORM_H_
