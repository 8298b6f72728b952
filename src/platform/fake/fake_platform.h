// An in-memory platform for tests: a file system of paths with sizes and
// times, scripted failures, a fixed clock in UTC, and captured output. Its
// walk calls may come from several threads, as the real ones do, with
// delays that shuffle their order; it checks that the walk keeps the
// seam's rules for directory tokens and records where it does not.
#ifndef ZIPCATALOG_PLATFORM_FAKE_FAKE_PLATFORM_H_
#define ZIPCATALOG_PLATFORM_FAKE_FAKE_PLATFORM_H_

#include <cstdint>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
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

  // Failures of one path for good, also where a link leads to it: opening
  // or listing the directory |path| (a kNoMatch listing opens), or
  // examining the file |path|.
  void FailListing(const std::string& path, ErrorKind kind);
  void FailOpen(const std::string& path, ErrorKind kind);

  // The walk's calls that FailWalkCall can make fail.
  // The walk's calls, as failures and blocks name them. A close cannot
  // fail; it can only be blocked.
  enum class WalkCall { kOpen, kList, kExamine, kRealPath, kClose };
  // As a failure's |times|: every matching call from the first that fails.
  static constexpr size_t kEveryCall = SIZE_MAX;
  // Of the calls of kind |call| on a path that |path| matches (the path of
  // the directory opened or listed, or of the entry examined or resolved,
  // as the walk reached it, links not followed; '*' matches any run of
  // characters, '/' too, and '?' any one: "*" is any path), the first
  // |after| work, the next |times| fail with |kind| and |system_code|, or
  // throw std::bad_alloc where |out_of_memory|, before doing anything, and
  // the later ones work again. A failed OpenDirectory opens nothing.
  struct WalkCallFailure {
    WalkCall call = WalkCall::kOpen;
    std::string path;
    ErrorKind kind = ErrorKind::kOther;
    size_t times = 1;
    int system_code = 0;
    size_t after = 0;
    bool out_of_memory = false;
  };
  // Failures may be scripted for several calls: each call counts for every
  // failure it matches, and fails as the earliest scripted of those that
  // fail it says.
  void FailWalkCall(const WalkCallFailure& failure);
  // FailWalkCall's failure of |times| calls that throw std::bad_alloc, as
  // a container in the call would where memory runs out.
  void ExhaustMemoryAt(WalkCall call, const std::string& path,
                       size_t times = 1);

  // At most |limit| directories open at once: OpenDirectory beyond them
  // fails with kTooManyOpenFiles, opening nothing, as at the process's
  // descriptor limit.
  void LimitOpenDirectories(size_t limit);
  // At most |bound| directories may be open at once: an OpenDirectory
  // beyond them is recorded among the contract violations as it happens,
  // and opens all the same.
  void BoundOpenDirectories(size_t bound);
  // The most directories that were open at once.
  size_t PeakOpenDirectories() const;
  // The paths of the directories open now, as the walk reached them, in
  // the order they were opened: none once a walk is over.
  std::vector<std::string> OpenDirectories() const;
  // The walk's breaches of the seam's rules, in the order they happened,
  // each naming the call and the path: a directory closed while one opened
  // below it is still open, a token used after its CloseDirectory or never
  // given, or closed while a call on it waited. The call that misused a
  // token fails with kOther.
  std::vector<std::string> ContractViolations() const;

  // Output files: creating |path| fails with |kind|, or its writes stop
  // after |bytes| in all, failing with |error| (kInterrupted: a pipe whose
  // reader stopped, once the run is interrupted), or closing it fails.
  void FailCreate(const std::string& path, ErrorKind kind);
  void LimitOutput(const std::string& path, uint64_t bytes,
                   ErrorKind error = ErrorKind::kNoSpace);
  void FailClose(const std::string& path);
  // Each write to |path| takes at most |bytes|, as a pipe's may.
  void ShortenWrites(const std::string& path, size_t bytes);
  // Scratch files: the output file |path| makes none; or its scratch
  // file's writes stop after |bytes| in all (beyond what it holds, as a
  // full disk's do); or it stands in the output file's directory as
  // "|path|.scratch", listed as Windows lists a file deleted on close.
  void RefuseScratchFile(const std::string& path);
  void LimitScratchFile(const std::string& path, uint64_t bytes);
  void ListScratchFile(const std::string& path);
  // The bytes written to the scratch file of the output file |path|.
  const std::string& ScratchBytes(const std::string& path) const;

  // The bytes written to an output file, and how often it was sought.
  const std::string& Output(const std::string& path) const;
  // Whether the output file |path| was closed, its Close called.
  bool OutputClosed(const std::string& path) const;
  int SeekCount(const std::string& path) const;
  // How often ExamineFile reached the file at |path|, links followed,
  // whether it failed or not; a special file must never be examined.
  int ExaminationCount(const std::string& path) const;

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

  // The walk runs at most |workers| threads beside the writer, as a budget
  // holds them; none unless set.
  void SetWalkWorkers(size_t workers) { walk_workers_ = workers; }
  size_t WalkWorkers(size_t wanted) override {
    return std::min(wanted, walk_workers_);
  }
  // What the limits on memory leave, which any thread may change; no
  // limit unless set.
  void SetMemoryHeadroom(size_t bytes) { memory_headroom_ = bytes; }
  size_t MemoryHeadroom() override { return memory_headroom_.load(); }
  // The processor is busy the whole time unless the walk's threads are
  // said to wait on the storage: then it is never used.
  void SetWaitingOnStorage() { waiting_on_storage_ = true; }
  std::chrono::microseconds ProcessorTime() override;
  // Each OpenDirectory below the typed path waits until |opens| wait at
  // once, or |at_most| passed since the first did; then none waits again.
  void HoldOpensUntil(size_t opens, std::chrono::milliseconds at_most);
  // The most OpenDirectory calls that waited at once.
  size_t MostOpensHeld() const;
  // Threads after the first |started| cannot be made.
  void FailThreadsAfter(size_t started);
  Result StartThread(void (*body)(void*), void* argument, size_t stack_size,
                     std::unique_ptr<Thread>* thread) override;
  // Threads made through this fake whose body has not yet returned.
  size_t RunningThreads() const;
  // Each walk call first sleeps up to |max_microseconds|, as drawn for its
  // thread from |seed| and the order in which threads first call.
  void DelayWalkCalls(uint32_t seed, int max_microseconds);
  // A call |call| on |path| waits until Unblock(), as a call to a hung
  // network file system would.
  void BlockWalkCall(WalkCall call, const std::string& path);
  void Unblock();

  Result CreateOutputFile(const std::string& path,
                          std::unique_ptr<OutputFile>* file) override;
  // What the output file |path| makes as its scratch file.
  Result CreateScratchFile(const std::string& path,
                           std::unique_ptr<ScratchFile>* scratch);
  // Calls made for the writer and ahead of it are alike here.
  Result OpenDirectory(MadeFor made_for, DirectoryToken parent,
                       const std::string& name, DirectoryToken* directory,
                       FileIdentity* identity) override;
  Result ListDirectory(MadeFor made_for, DirectoryToken directory,
                       size_t most_records,
                       std::vector<DirectoryRecord>* records) override;
  Result ExamineFile(MadeFor made_for, DirectoryToken directory,
                     const std::string& name, FileStatus* status) override;
  void ExamineListed(MadeFor made_for, DirectoryToken directory,
                     const std::vector<DirectoryRecord>& records, size_t begin,
                     size_t end, Examination* examinations) override;
  Result RealPath(MadeFor made_for, DirectoryToken directory,
                  const std::string& name, std::string* real_path) override;
  void CloseDirectory(MadeFor made_for, DirectoryToken directory) override;

  // Interrupted() answers true once |names| names were converted for the
  // archive: the walk converts each entry's name once, as it adds the
  // entry, so the interruption comes as the |names|-th entry goes in,
  // however often anything looked for one before.
  void InterruptAfterNames(int names) { names_before_interruption_ = names; }
  // Interrupted() answers true once a blocked call waits.
  void InterruptWhenBlocked() { interrupt_when_blocked_ = true; }
  bool Interrupted() override {
    if (interrupt_when_blocked_ && blocked_call_waits_.load()) return true;
    return names_before_interruption_ >= 0 &&
           names_converted_.load() >= names_before_interruption_;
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

  // Memory runs out while |native_name| is converted: the call throws
  // std::bad_alloc, as a container in it would.
  void ExhaustMemoryConverting(const std::string& native_name) {
    exhausting_name_ = native_name;
  }

  // The name conversion cannot be had.
  void FailPreparation(ErrorKind kind) { preparation_error_ = kind; }
  Result PrepareProcess() override {
    if (preparation_error_ == ErrorKind::kOk) return Result::Ok();
    return Result::Error(preparation_error_);
  }
  int64_t CurrentTime() override { return now_; }
  // UTC; negative times are refused, as the Windows runtime does.
  bool ToLocalTime(int64_t time, LocalTime* local) override;
  // Names are taken to be in the ANSI code page already, with a UTF-8 form
  // only when ASCII, unless a test gave one its own forms.
  void SetArchiveName(const std::string& native_name,
                      const ArchiveName& name);
  void ToArchiveName(const std::string& native_name,
                     ArchiveName* name) override;
  char PathSeparator() const override { return '/'; }
  bool IsPathTerminator(char c) const override { return c == '/'; }
  // None unless a test gives one, as Windows has /?.
  void SetSystemHelpOption(const std::string& option) {
    system_help_option_ = option;
  }
  std::string SystemHelpOption() const override { return system_help_option_; }
  // Where the help sends the user; a manual page unless a test says else.
  void SetDocumentation(const std::string& documentation) {
    documentation_ = documentation;
  }
  std::string Documentation() const override { return documentation_; }
  Result IdentifyStandardStream(StandardStream stream,
                                FileIdentity* identity) override;
  Result WriteLine(StandardStream stream, std::string_view text) override;
  Result FlushStandardOutput() override { return Result::Ok(); }
  bool OutputIsTerminal() override { return terminal_; }
  // The kind's words, then the system code where there is one.
  std::string Describe(const Result& result) override;

  struct OutputState {
    std::string bytes;
    uint64_t limit = UINT64_MAX;
    ErrorKind limit_error = ErrorKind::kNoSpace;
    size_t write_piece = SIZE_MAX;
    bool fail_close = false;
    bool closed = false;
    int seeks = 0;
  };

 private:
  // Runs a thread's body, then counts it as ended.
  static void RunCounted(void* counted);
  struct Node {
    bool is_directory = false;
    bool is_special = false;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string link_target;  // for directory links
    uint64_t inode = 0;
    ErrorKind list_error = ErrorKind::kOk;
    ErrorKind open_error = ErrorKind::kOk;
    int examinations = 0;
    std::vector<std::string> children;  // names, in creation order
  };

  // A directory the walk holds open.
  struct OpenedDirectory {
    std::string path;  // as the walk reached it
    DirectoryToken parent = kTypedPath;  // the token opened below
  };

  // A scripted failure and how many calls it has matched so far.
  struct ScriptedFailure {
    WalkCallFailure failure;
    size_t calls = 0;
  };

  Node& Ensure(const std::string& path, bool is_directory) REQUIRES(mutex_);
  // The identity |node| has when reached as |path|.
  FileIdentity IdentityOf(const std::string& path, const Node& node) const
      REQUIRES(mutex_);
  // The node |path| names after following directory links, or null; the
  // path it was found under goes to |resolved_path|.
  Node* Resolve(const std::string& path, std::string* resolved_path = nullptr)
      REQUIRES(mutex_);

  // The path of the entry |name| of |directory| (|directory| itself where
  // |name| is empty; |name| alone for kTypedPath, where |typed_path| allows
  // it) into |*path|. False, with the breach recorded against |call|, where
  // |directory| is not open.
  bool PathOf(const char* call, DirectoryToken directory, bool typed_path,
              const std::string& name, std::string* path) REQUIRES(mutex_);
  // Begins the walk call |call| on the entry |name| of |directory| as
  // PathOf finds it: sleeps as DelayWalkCalls asked, waits while the
  // examination of |*path| is blocked, checks that |directory| is still
  // open, counts an examination, and gives what the scripted failures make
  // of the call. kOther where |directory| was not open at the start.
  Result BeginWalkCall(WalkCall call, DirectoryToken directory,
                       const std::string& name, std::string* path)
      EXCLUDES(mutex_);
  // What the scripted failures make of a call |call| on |path|: a failure,
  // a throw, or Ok. Counts the call.
  Result ScriptedResult(WalkCall call, const std::string& path)
      REQUIRES(mutex_);
  // Waits while a call |call| on |path| is blocked.
  void WaitWhileBlocked(WalkCall call, const std::string& path)
      REQUIRES(mutex_);
  // Waits as HoldOpensUntil asks, noting how many wait at once.
  void HoldOpen() REQUIRES(mutex_);
  void RecordViolation(std::string violation) REQUIRES(mutex_);

  // The file system and what scripts it, which the walk's threads read.
  std::map<std::string, Node> nodes_ GUARDED_BY(mutex_);
  std::set<std::string> narrow_paths_ GUARDED_BY(mutex_);
  std::vector<ScriptedFailure> walk_failures_ GUARDED_BY(mutex_);

  // The run's own thread alone uses these.
  std::map<std::string, ArchiveName> archive_names_;
  std::string standard_stream_files_[2];
  std::map<std::string, ErrorKind> create_errors_;
  std::map<std::string, std::shared_ptr<OutputState>> outputs_;
  std::map<std::string, std::pair<uint64_t, ErrorKind>> pending_limits_;
  std::map<std::string, bool> pending_close_failures_;
  std::map<std::string, size_t> pending_write_pieces_;
  std::set<std::string> refused_scratch_files_;
  std::set<std::string> listed_scratch_files_;
  std::map<std::string, uint64_t> scratch_limits_;
  std::map<std::string, std::shared_ptr<OutputState>> scratch_files_;
  uint64_t next_inode_ GUARDED_BY(mutex_) = 1;
  int64_t now_ = 0;
  std::vector<std::string> stdout_;
  std::vector<std::string> stderr_;
  size_t output_limit_ = SIZE_MAX;
  size_t output_failures_left_ = 0;
  ErrorKind output_failure_ = ErrorKind::kOk;
  bool terminal_ = false;
  int names_before_interruption_ = -1;
  bool interrupt_when_blocked_ = false;
  std::atomic<bool> blocked_call_waits_{false};
  // Read by Interrupted(), which any thread may call.
  std::atomic<int> names_converted_{0};
  bool ended_as_interrupted_ = false;
  int ended_after_interruption_with_ = -1;
  ErrorKind preparation_error_ = ErrorKind::kOk;
  std::string exhausting_name_;
  std::string system_help_option_;
  std::string documentation_ = "the manual page zipcatalog(1) or the README";
  size_t walk_workers_ = 0;
  std::atomic<size_t> memory_headroom_{SIZE_MAX};
  bool waiting_on_storage_ = false;
  const std::chrono::steady_clock::time_point made_ =
      std::chrono::steady_clock::now();

  // The directories open, by token; each token given is the index of the
  // path it was opened by, so that a closed one is still named.
  std::map<DirectoryToken, OpenedDirectory> open_directories_
      GUARDED_BY(mutex_);
  std::vector<std::string> paths_by_token_ GUARDED_BY(mutex_);
  size_t open_directory_limit_ GUARDED_BY(mutex_) = SIZE_MAX;
  size_t open_directory_bound_ GUARDED_BY(mutex_) = SIZE_MAX;
  size_t peak_open_directories_ GUARDED_BY(mutex_) = 0;
  std::vector<std::string> violations_ GUARDED_BY(mutex_);

  size_t threads_allowed_ GUARDED_BY(mutex_) = SIZE_MAX;
  size_t threads_started_ GUARDED_BY(mutex_) = 0;
  size_t threads_running_ GUARDED_BY(mutex_) = 0;
  uint32_t delay_seed_ GUARDED_BY(mutex_) = 0;
  int max_delay_microseconds_ GUARDED_BY(mutex_) = 0;
  uint32_t threads_delayed_ GUARDED_BY(mutex_) = 0;
  WalkCall blocked_call_ GUARDED_BY(mutex_) = WalkCall::kExamine;
  std::string blocked_path_ GUARDED_BY(mutex_);
  size_t opens_to_hold_ GUARDED_BY(mutex_) = 0;
  std::chrono::milliseconds opens_held_at_most_ GUARDED_BY(mutex_){0};
  size_t opens_held_ GUARDED_BY(mutex_) = 0;
  size_t most_opens_held_ GUARDED_BY(mutex_) = 0;
  // Guards what the walk's threads share, marked with it above.
  mutable Mutex mutex_;
  CondVar unblocked_;
  CondVar opens_released_;
};

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_FAKE_FAKE_PLATFORM_H_
