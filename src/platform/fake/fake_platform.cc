/*
 * Keeps an in-memory platform whose files, directories, directory links and special files are
 * nodes in a map keyed by normalized path, each directory listing its children by base name.
 * Output and scratch files write into shared OutputState strings, which stay readable through
 * Output and ScratchBytes after the file objects are gone. Every directory-walk call enters
 * through BeginWalkCall. It turns the directory token and name into a path, then applies any
 * seeded delay, block, held open and scripted failure before the call reads the tree. Misuse of
 * the walk contract is kept as text in violations_, such as using a closed token or closing a
 * directory above one still open. The node tree, open directories and walk scripting are guarded
 * by mutex_; the output, scratch-file and standard-stream settings are read and written without
 * it.
 */
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <thread>

#include "platform/local_time_cache.h"
#include "platform/text.h"

namespace platform {
namespace {

// Drops trailing separators and a leading "./", so that "dir/", "./dir" and
// "dir" name one node; the empty path is the current directory.
std::string Normalize(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Only one leading "./" is dropped, so "./dir/" becomes "dir" but "././a" becomes "./a".
  if (path.rfind("./", 0) == 0) path = path.substr(2);
  if (path == ".") path.clear();
  return path;
}

// "a/b" gives "a", "/a" gives "/", and "a" gives the empty current directory; "" and "/" are their
// own parents, which Resolve uses to stop climbing.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The current directory is the empty string, so a child of it takes no separator: Child("", "f")
// is "f", Child("/", "f") is "/f".
std::string Child(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory == "/") return "/" + name;
  return directory + "/" + name;
}

// '*' matches any run of characters and '?' any one.
bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  // A star first tries matching nothing, then one more character each time, and gives up only
  // after trying the empty tail: "a*" against "ab" tries "ab", "b", then "".
  if (*pattern == '*') {
    for (const char* rest = name;; ++rest) {
      if (Matches(pattern + 1, rest)) return true;
      if (*rest == '\0') return false;
    }
  }
  if (*name == '\0') return false;
  if (*pattern != '?' && *pattern != *name) return false;
  return Matches(pattern + 1, name + 1);
}

// Shares its OutputState with the platform's scratch_files_ entry, so bytes written here show in
// ScratchBytes while the file is still open.
class FakeScratchFile : public ScratchFile {
 public:
  FakeScratchFile(std::shared_ptr<FakePlatform::OutputState> state,
                  FileIdentity identity)
      : state_(std::move(state)), identity_(identity) {}

  Result Identify(FileIdentity* identity) override {
    *identity = identity_;
    return Result::Ok();
  }
  // Takes the whole write or none of it. A write past the current end fills the gap with zero
  // bytes. With limit 10, 8 bytes held and a 4-byte write at offset 8, end is 12 and the result is
  // kNoSpace, with nothing changed.
  Result Write(uint64_t offset, const void* data, size_t length,
               size_t* written) override {
    std::string& bytes = state_->bytes;
    uint64_t end = std::max<uint64_t>(bytes.size(), offset + length);
    if (end > state_->limit) return Result::Error(ErrorKind::kNoSpace);
    if (bytes.size() < end) bytes.resize(static_cast<size_t>(end), '\0');
    std::memcpy(&bytes[static_cast<size_t>(offset)], data, length);
    *written = length;
    return Result::Ok();
  }
  // Reads clip at the end of what was written: 10 bytes held and 8 asked for at offset 6 gives 4.
  // An offset at or past the end gives 0 with success, which callers must treat as the end.
  Result Read(uint64_t offset, void* data, size_t length,
              size_t* read) override {
    const std::string& bytes = state_->bytes;
    *read = offset < bytes.size()
                ? std::min<size_t>(length,
                                   bytes.size() - static_cast<size_t>(offset))
                : 0;
    if (*read > 0) {
      std::memcpy(data, &bytes[static_cast<size_t>(offset)], *read);
    }
    return Result::Ok();
  }

 private:
  std::shared_ptr<FakePlatform::OutputState> state_;
  FileIdentity identity_;
};

// Writes at its own position, which starts at 0 and moves only by Seek and Write. Limits, piece
// size and close failure come from the OutputState set up in CreateOutputFile.
class FakeOutputFile : public OutputFile {
 public:
  FakeOutputFile(std::shared_ptr<FakePlatform::OutputState> state,
                 FileIdentity identity, FakePlatform* platform,
                 std::string path)
      : state_(std::move(state)),
        identity_(identity),
        platform_(platform),
        path_(std::move(path)) {}

  Result CreateScratchFile(std::unique_ptr<ScratchFile>* scratch) override {
    return platform_->CreateScratchFile(path_, scratch);
  }

  Result Identify(FileIdentity* identity) override {
    *identity = identity_;
    return Result::Ok();
  }

  Result Seek(uint64_t position) override {
    state_->seeks += 1;
    position_ = position;
    return Result::Ok();
  }
  // Each call takes at most write_piece bytes and no more than the room below limit. A cut by
  // write_piece alone returns success with fewer bytes written, as a short write. A cut by the
  // limit writes what fits, then returns limit_error. With limit 10, position 8 and 5 bytes, 2 are
  // written and the error follows.
  Result Write(const void* data, size_t length, size_t* written) override {
    std::string& bytes = state_->bytes;
    uint64_t room = position_ < state_->limit ? state_->limit - position_ : 0;
    size_t piece = std::min(length, state_->write_piece);
    *written = static_cast<size_t>(std::min<uint64_t>(piece, room));
    if (bytes.size() < position_ + *written) {
      bytes.resize(static_cast<size_t>(position_ + *written), '\0');
    }
    std::memcpy(&bytes[static_cast<size_t>(position_)], data, *written);
    position_ += *written;
    if (*written != piece) return Result::Error(state_->limit_error);
    return Result::Ok();
  }
  // The file counts as closed even when the close is scripted to fail, so OutputClosed reports
  // true either way.
  Result Close() override {
    state_->closed = true;
    if (state_->fail_close) return Result::Error(ErrorKind::kNoSpace);
    return Result::Ok();
  }

 private:
  std::shared_ptr<FakePlatform::OutputState> state_;
  FileIdentity identity_;
  uint64_t position_ = 0;
  FakePlatform* platform_;
  std::string path_;
};

// Every fake file lies on one device, whose number, like each file's,
// has bits above the widths of a narrow identity.
constexpr uint64_t kDevice = 0x5EED00000001;
constexpr uint64_t kInodeHigh = 0x5EED;

// Gives the text that violation messages use for each call; "?" covers a value outside the
// enumeration.
const char* CallName(FakePlatform::WalkCall call) {
  switch (call) {
    case FakePlatform::WalkCall::kOpen:
      return "OpenDirectory";
    case FakePlatform::WalkCall::kList:
      return "ListDirectory";
    case FakePlatform::WalkCall::kExamine:
      return "ExamineFile";
    case FakePlatform::WalkCall::kRealPath:
      return "RealPath";
    case FakePlatform::WalkCall::kClose:
      return "CloseDirectory";
  }
  return "?";
}

}  // namespace

// A path given a narrow identity keeps only the low 32 bits of the device and no high inode part.
// Every other path gets the full device and kInodeHigh, so both kinds of identity reach the code
// that compares them.
FileIdentity FakePlatform::IdentityOf(const std::string& path,
                                      const Node& node) const {
  FileIdentity identity;
  identity.inode = node.inode;
  if (narrow_paths_.count(Normalize(path)) > 0) {
    identity.device = static_cast<uint32_t>(kDevice);
    identity.narrow = true;
  } else {
    identity.device = kDevice;
    identity.inode_high = kInodeHigh;
  }
  return identity;
}

void FakePlatform::GiveNarrowIdentity(const std::string& path) {
  MutexLock lock(&mutex_);
  narrow_paths_.insert(Normalize(path));
}

// Creates any missing ancestors as directories and appends each new node's base name to its
// parent's children, in creation order. An existing node is returned unchanged, even when
// is_directory differs. Each new node takes the next inode number. The caller must hold mutex_.
FakePlatform::Node& FakePlatform::Ensure(const std::string& raw_path,
                                         bool is_directory) {
  std::string path = Normalize(raw_path);
  auto found = nodes_.find(path);
  if (found != nodes_.end()) return found->second;
  if (!path.empty() && path != "/") {
    Node& parent = Ensure(Parent(path), true);
    parent.children.push_back(BaseName(path));
  }
  Node& node = nodes_[path];
  node.is_directory = is_directory;
  node.inode = next_inode_++;
  return node;
}

// Follows directory links at the node itself and at any directory along the path. It yields the
// node and, when asked, the path it was reached by. A name under a link goes on under the link's
// target.
FakePlatform::Node* FakePlatform::Resolve(const std::string& raw_path,
                                          std::string* resolved_path) {
  std::string path = Normalize(raw_path);
  // The hop count ends a chain of links that loops, such as a link to itself, with nullptr instead
  // of running forever.
  for (int hops = 0; hops < 40; ++hops) {
    auto found = nodes_.find(path);
    if (found == nodes_.end()) {
      // A path that runs through a directory link goes on at its target.
      std::string parent = Parent(path);
      std::string resolved_parent;
      if (parent == path || !Resolve(parent, &resolved_parent) ||
          resolved_parent == parent) {
        return nullptr;
      }
      path = Child(resolved_parent, BaseName(path));
      continue;
    }
    if (found->second.link_target.empty()) {
      if (resolved_path) *resolved_path = path;
      return &found->second;
    }
    // Link targets were normalized when added, so the target is looked up as it stands.
    path = found->second.link_target;
  }
  return nullptr;
}

void FakePlatform::AddFile(const std::string& path, uint64_t size,
                           int64_t mtime) {
  MutexLock lock(&mutex_);
  Node& node = Ensure(path, false);
  node.size = size;
  node.mtime = mtime;
}

void FakePlatform::AddDirectory(const std::string& path) {
  MutexLock lock(&mutex_);
  Ensure(path, true);
}

void FakePlatform::AddDirectoryLink(const std::string& path,
                                    const std::string& target) {
  MutexLock lock(&mutex_);
  // The link is a directory entry in its parent's listing; walk calls reach its target through
  // Resolve.
  Ensure(path, true).link_target = Normalize(target);
}

void FakePlatform::AddSpecial(const std::string& path) {
  MutexLock lock(&mutex_);
  Ensure(path, false).is_special = true;
}

void FakePlatform::SetArchiveName(const std::string& native_name,
                                  const ArchiveName& name) {
  archive_names_[native_name] = name;
}

// Counts every conversion, even one that throws. The chosen name throws std::bad_alloc so that the
// caller's out-of-memory path runs. A name without a set mapping keeps its bytes for both
// encodings, and has_utf8 is set only when it is all ASCII.
void FakePlatform::ToArchiveName(const std::string& native_name,
                                 ArchiveName* name) {
  names_converted_ += 1;
  if (!exhausting_name_.empty() && native_name == exhausting_name_) {
    throw std::bad_alloc();
  }
  auto found = archive_names_.find(native_name);
  if (found != archive_names_.end()) {
    *name = found->second;
    return;
  }
  name->ansi = native_name;
  name->ansi_lossy = false;
  name->utf8 = native_name;
  name->has_utf8 = IsAscii(native_name);
}

// The node is made a directory if it is new; ListDirectory fails with the kind, and so does
// OpenDirectory unless the kind is kNoMatch.
void FakePlatform::FailListing(const std::string& path, ErrorKind kind) {
  MutexLock lock(&mutex_);
  Ensure(path, true).list_error = kind;
}

void FakePlatform::FailOpen(const std::string& path, ErrorKind kind) {
  MutexLock lock(&mutex_);
  // Sets the error on the map entry directly, without Ensure, so no parent gains a child for a
  // path that did not exist.
  nodes_[Normalize(path)].open_error = kind;
}

void FakePlatform::FailWalkCall(const WalkCallFailure& failure) {
  MutexLock lock(&mutex_);
  // The path is kept normalized because ScriptedResult matches it against normalized call paths;
  // the entry's call count starts at zero.
  walk_failures_.push_back({failure});
  walk_failures_.back().failure.path = Normalize(failure.path);
}

// The failure is skipped for no calls before it, then throws std::bad_alloc on the next |times|
// matching calls.
void FakePlatform::ExhaustMemoryAt(WalkCall call, const std::string& path,
                                   size_t times) {
  WalkCallFailure failure;
  failure.call = call;
  failure.path = path;
  failure.times = times;
  failure.out_of_memory = true;
  FailWalkCall(failure);
}

// A hard limit: an open beyond it fails with kTooManyOpenFiles and leaves nothing open.
void FakePlatform::LimitOpenDirectories(size_t limit) {
  MutexLock lock(&mutex_);
  open_directory_limit_ = limit;
}

// A soft bound: an open beyond it still succeeds but is recorded as a violation.
void FakePlatform::BoundOpenDirectories(size_t bound) {
  MutexLock lock(&mutex_);
  open_directory_bound_ = bound;
}

size_t FakePlatform::PeakOpenDirectories() const {
  MutexLock lock(&mutex_);
  return peak_open_directories_;
}

std::vector<std::string> FakePlatform::OpenDirectories() const {
  MutexLock lock(&mutex_);
  std::vector<std::string> paths;
  for (const auto& open : open_directories_) {
    paths.push_back(open.second.path);
  }
  return paths;
}

std::vector<std::string> FakePlatform::ContractViolations() const {
  MutexLock lock(&mutex_);
  return violations_;
}

void FakePlatform::RecordViolation(std::string violation) {
  violations_.push_back(std::move(violation));
}

void FakePlatform::FailCreate(const std::string& path, ErrorKind kind) {
  create_errors_[path] = kind;
}

void FakePlatform::LimitOutput(const std::string& path, uint64_t bytes,
                               ErrorKind error) {
  pending_limits_[path] = {bytes, error};
}

void FakePlatform::FailClose(const std::string& path) {
  pending_close_failures_[path] = true;
}

void FakePlatform::ShortenWrites(const std::string& path, size_t bytes) {
  pending_write_pieces_[path] = bytes;
}

// A path never created reads as the empty string; a path created again reads as the newest file's
// bytes.
const std::string& FakePlatform::Output(const std::string& path) const {
  static const std::string kNone;
  auto found = outputs_.find(path);
  return found == outputs_.end() ? kNone : found->second->bytes;
}

bool FakePlatform::OutputClosed(const std::string& path) const {
  auto found = outputs_.find(path);
  return found != outputs_.end() && found->second->closed;
}

int FakePlatform::SeekCount(const std::string& path) const {
  auto found = outputs_.find(path);
  return found == outputs_.end() ? 0 : found->second->seeks;
}

int FakePlatform::ExaminationCount(const std::string& path) const {
  MutexLock lock(&mutex_);
  auto found = nodes_.find(Normalize(path));
  return found == nodes_.end() ? 0 : found->second.examinations;
}

void FakePlatform::FailOutputAfter(size_t lines, ErrorKind kind,
                                   size_t failures) {
  output_limit_ = lines;
  output_failures_left_ = failures;
  output_failure_ = kind;
}

void FakePlatform::SetStandardStreamFile(StandardStream stream,
                                         const std::string& path) {
  standard_stream_files_[static_cast<int>(stream)] = path;
}

// A stream with no file set, or whose file is missing from the tree, has no identity and reports
// kNotFound.
Result FakePlatform::IdentifyStandardStream(StandardStream stream,
                                            FileIdentity* identity) {
  const std::string& path = standard_stream_files_[static_cast<int>(stream)];
  MutexLock lock(&mutex_);
  Node* node = path.empty() ? nullptr : Resolve(path);
  if (!node) return Result::Error(ErrorKind::kNotFound);
  *identity = IdentityOf(path, *node);
  return Result::Ok();
}

// Standard error never fails; only standard output is scripted.
Result FakePlatform::WriteLine(StandardStream stream, std::string_view text) {
  if (stream == StandardStream::kError) {
    stderr_.emplace_back(text);
    return Result::Ok();
  }
  if (stdout_.size() >= output_limit_ && output_failures_left_ > 0) {
    output_failures_left_ -= 1;
    return Result::Error(output_failure_);
  }
  stdout_.emplace_back(text);
  return Result::Ok();
}

// A scripted create error is returned before any state exists, so Output stays as it was.
Result FakePlatform::CreateOutputFile(const std::string& path,
                                      std::unique_ptr<OutputFile>* file) {
  auto error = create_errors_.find(path);
  if (error != create_errors_.end()) return Result::Error(error->second);
  auto state = std::make_shared<OutputState>();
  if (pending_limits_.count(path)) {
    state->limit = pending_limits_[path].first;
    state->limit_error = pending_limits_[path].second;
  }
  state->fail_close = pending_close_failures_.count(path) > 0;
  if (pending_write_pieces_.count(path)) {
    state->write_piece = pending_write_pieces_[path];
  }
  // The pending limit, close failure and piece size are copied into this file's own state, so they
  // apply to every later create of the same path too.
  outputs_[path] = state;
  MutexLock lock(&mutex_);
  // The output file also becomes a node in the tree, so a listing of its directory shows it with
  // its identity.
  file->reset(new FakeOutputFile(
      state, IdentityOf(path, Ensure(path, false)), this, path));
  return Result::Ok();
}

// Scratch files are keyed by the output file's path, which FakeOutputFile passes; a refused path
// fails before any state is made.
Result FakePlatform::CreateScratchFile(const std::string& path,
                                       std::unique_ptr<ScratchFile>* scratch) {
  if (refused_scratch_files_.count(path)) {
    return Result::Error(ErrorKind::kAccessDenied);
  }
  auto state = std::make_shared<OutputState>();
  if (scratch_limits_.count(path)) state->limit = scratch_limits_[path];
  scratch_files_[path] = state;
  FileIdentity identity;
  {
    MutexLock lock(&mutex_);
    // A listed scratch file appears in the tree as "<path>.scratch". Otherwise it takes a fresh
    // inode on the shared device with no node, so no walk can meet it.
    if (listed_scratch_files_.count(path)) {
      identity = IdentityOf(path + ".scratch", Ensure(path + ".scratch", false));
    } else {
      identity.device = kDevice;
      identity.inode = next_inode_++;
    }
  }
  scratch->reset(new FakeScratchFile(state, identity));
  return Result::Ok();
}

void FakePlatform::RefuseScratchFile(const std::string& path) {
  refused_scratch_files_.insert(path);
}

void FakePlatform::LimitScratchFile(const std::string& path, uint64_t bytes) {
  scratch_limits_[path] = bytes;
}

void FakePlatform::ListScratchFile(const std::string& path) {
  listed_scratch_files_.insert(path);
}

const std::string& FakePlatform::ScratchBytes(const std::string& path) const {
  static const std::string kNone;
  auto found = scratch_files_.find(path);
  return found == scratch_files_.end() ? kNone : found->second->bytes;
}

void FakePlatform::FailThreadsAfter(size_t started) {
  MutexLock lock(&mutex_);
  threads_allowed_ = started;
}

namespace {

// A thread's body, and the fake that counts it as running until it returns.
struct CountedBody {
  FakePlatform* fake;
  void (*body)(void*);
  void* argument;
};

}  // namespace

// Runs on the new thread and owns the CountedBody handed to it; the running count drops only after
// the body returns.
void FakePlatform::RunCounted(void* counted) {
  std::unique_ptr<CountedBody> run(static_cast<CountedBody*>(counted));
  run->body(run->argument);
  MutexLock lock(&run->fake->mutex_);
  run->fake->threads_running_ -= 1;
}

// threads_started_ counts every try that was allowed, even one the platform then fails to start.
// With FailThreadsAfter(2), a third call fails with kNoMemory.
Result FakePlatform::StartThread(void (*body)(void*), void* argument,
                                 size_t stack_size,
                                 std::unique_ptr<Thread>* thread) {
  {
    MutexLock lock(&mutex_);
    if (threads_started_ >= threads_allowed_) {
      return Result::Error(ErrorKind::kNoMemory);
    }
    threads_started_ += 1;
    threads_running_ += 1;
  }
  auto* counted = new CountedBody{this, body, argument};
  Result started = Platform::StartThread(RunCounted, counted, stack_size, thread);
  // A thread that never started never runs RunCounted, so its body record is freed and its running
  // count taken back here.
  if (!started.ok()) {
    delete counted;
    MutexLock lock(&mutex_);
    threads_running_ -= 1;
  }
  return started;
}

size_t FakePlatform::RunningThreads() const {
  MutexLock lock(&mutex_);
  return threads_running_;
}

// Resetting threads_delayed_ makes each thread's place in the order of first delays part of its
// seed, so one seed repeats one set of delay sequences for a given thread order.
void FakePlatform::DelayWalkCalls(uint32_t seed, int max_microseconds) {
  MutexLock lock(&mutex_);
  delay_seed_ = seed;
  max_delay_microseconds_ = max_microseconds;
  threads_delayed_ = 0;
}

// Reports zero while waiting_on_storage_ is set; otherwise the wall time since made_ counts as
// processor time.
std::chrono::microseconds FakePlatform::ProcessorTime() {
  if (waiting_on_storage_) return {};
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - made_);
}

void FakePlatform::HoldOpensUntil(size_t opens,
                                  std::chrono::milliseconds at_most) {
  MutexLock lock(&mutex_);
  opens_to_hold_ = opens;
  opens_held_at_most_ = at_most;
}

size_t FakePlatform::MostOpensHeld() const {
  MutexLock lock(&mutex_);
  return most_opens_held_;
}

// Runs with mutex_ held, from BeginWalkCall. Example: after HoldOpensUntil(3, 500 ms), the first
// two opens below a directory wait; the third raises opens_held_ to 3, clears the target and
// signals, and all three go on. most_opens_held_ is then 3.
void FakePlatform::HoldOpen() {
  opens_held_ += 1;
  most_opens_held_ = std::max(most_opens_held_, opens_held_);
  if (opens_held_ >= opens_to_hold_) {
    opens_to_hold_ = 0;
    opens_released_.SignalAll();
  }
  // Each open waits at most the given time, checking every 10 ms. The first to time out clears
  // opens_to_hold_, so every other waiting open stops too.
  const auto given_up = std::chrono::steady_clock::now() + opens_held_at_most_;
  while (opens_to_hold_ > 0 && std::chrono::steady_clock::now() < given_up) {
    opens_released_.WaitFor(&mutex_, std::chrono::milliseconds(10));
  }
  opens_to_hold_ = 0;
  opens_held_ -= 1;
}

// Only one call and path can be blocked at a time; a later call to this replaces it.
void FakePlatform::BlockWalkCall(WalkCall call, const std::string& path) {
  MutexLock lock(&mutex_);
  blocked_call_ = call;
  blocked_path_ = Normalize(path);
}

// Clearing the path is what ends the wait loop in WaitWhileBlocked; the signal wakes the waiters
// to see it.
void FakePlatform::Unblock() {
  MutexLock lock(&mutex_);
  blocked_path_.clear();
  unblocked_.SignalAll();
}

// Tokens are indexes into paths_by_token_ and are never reused. A token below its size that is no
// longer open was closed, and any other was never given. A typed path counts only for calls that
// accept one, and the empty name stands for the directory itself.
bool FakePlatform::PathOf(const char* call, DirectoryToken directory,
                          bool typed_path, const std::string& name,
                          std::string* path) {
  if (directory == kTypedPath && typed_path) {
    *path = Normalize(name);
    return true;
  }
  auto open = open_directories_.find(directory);
  if (open != open_directories_.end()) {
    *path = name.empty() ? open->second.path : Child(open->second.path, name);
    return true;
  }
  if (directory < paths_by_token_.size()) {
    RecordViolation(std::string(call) + " on " + paths_by_token_[directory] +
                    " after its CloseDirectory");
  } else {
    RecordViolation(std::string(call) + " on token " +
                    std::to_string(directory) + ", never given");
  }
  return false;
}

// Order matters: the path is fixed first, and the delay, block and held open come before the token
// is checked again. Only then are examinations counted and any scripted failure applied, so a
// failure still counts as a call.
Result FakePlatform::BeginWalkCall(WalkCall call, DirectoryToken directory,
                                   const std::string& name,
                                   std::string* path) {
  struct Delays {
    const FakePlatform* platform = nullptr;
    uint32_t seed = 0;
    std::minstd_rand generator;
  };
  // Each thread keeps its own generator, reseeded when it first meets this platform or a new seed,
  // so threads draw separate delay sequences.
  thread_local Delays delays;
  const bool typed_path = call == WalkCall::kOpen || call == WalkCall::kRealPath;
  MutexLock lock(&mutex_);
  if (!PathOf(CallName(call), directory, typed_path, name, path)) {
    return Result::Error(ErrorKind::kOther);
  }
  if (max_delay_microseconds_ > 0) {
    if (delays.platform != this || delays.seed != delay_seed_) {
      delays.platform = this;
      delays.seed = delay_seed_;
      delays.generator.seed(delay_seed_ * 7919u + ++threads_delayed_);
    }
    auto delay = std::chrono::microseconds(
        delays.generator() % static_cast<uint32_t>(max_delay_microseconds_));
    // mutex_ is released for the sleep so that other threads' calls, and a CloseDirectory, can run
    // meanwhile.
    lock.Unlock();
    std::this_thread::sleep_for(delay);
    lock.Lock();
  }
  WaitWhileBlocked(call, *path);
  if (call == WalkCall::kOpen && directory != kTypedPath &&
      opens_to_hold_ > 0) {
    HoldOpen();
  }
  // A token closed while this call slept, waited or was held makes PathOf record a violation; the
  // note is added to that entry.
  std::string still_open;
  if (directory != kTypedPath &&
      !PathOf(CallName(call), directory, false, name, &still_open)) {
    violations_.back() += " (closed during the call)";
  }
  if (call == WalkCall::kExamine) {
    Node* node = Resolve(*path);
    if (node) node->examinations += 1;
  }
  return ScriptedResult(call, *path);
}

// Every matching failure counts the call, even when an earlier one in the list fires, and the
// first whose window holds the call wins. With after 1 and times 2, call 0 succeeds, calls 1 and 2
// fail, and call 3 succeeds.
Result FakePlatform::ScriptedResult(WalkCall call, const std::string& path) {
  const WalkCallFailure* failing = nullptr;
  for (ScriptedFailure& scripted : walk_failures_) {
    const WalkCallFailure& failure = scripted.failure;
    if (failure.call != call ||
        !Matches(failure.path.c_str(), path.c_str())) {
      continue;
    }
    size_t call_number = scripted.calls++;
    if (!failing && call_number >= failure.after &&
        call_number - failure.after < failure.times) {
      failing = &failure;
    }
  }
  if (!failing) return Result::Ok();
  if (failing->out_of_memory) throw std::bad_alloc();
  return Result::Error(failing->kind, failing->system_code);
}

// list_error is checked on the unresolved node, so a link made to fail listing fails to open too,
// except with kNoMatch.
Result FakePlatform::OpenDirectory(MadeFor /*made_for*/, DirectoryToken parent,
                                   const std::string& name,
                                   DirectoryToken* directory,
                                   FileIdentity* identity) {
  std::string path;
  Result begun = BeginWalkCall(WalkCall::kOpen, parent, name, &path);
  if (!begun.ok()) return begun;
  MutexLock lock(&mutex_);
  auto listed = nodes_.find(path);
  if (listed != nodes_.end() && listed->second.list_error != ErrorKind::kOk &&
      listed->second.list_error != ErrorKind::kNoMatch) {
    return Result::Error(listed->second.list_error);
  }
  Node* node = Resolve(path);
  if (!node || !node->is_directory) return Result::Error(ErrorKind::kNotFound);
  // The hard limit is checked before the soft bound, so an open refused for the limit records no
  // violation.
  if (open_directories_.size() >= open_directory_limit_) {
    return Result::Error(ErrorKind::kTooManyOpenFiles);
  }
  if (open_directories_.size() >= open_directory_bound_) {
    RecordViolation("OpenDirectory on " + path + " with " +
                    std::to_string(open_directories_.size()) +
                    " directories open already");
  }
  *directory = static_cast<DirectoryToken>(paths_by_token_.size());
  // The parent token is kept so CloseDirectory can find directories still open below it.
  paths_by_token_.push_back(path);
  open_directories_[*directory] = {path, parent};
  peak_open_directories_ =
      std::max(peak_open_directories_, open_directories_.size());
  *identity = IdentityOf(path, *node);
  return Result::Ok();
}

// The records are cleared first, so any failure leaves none behind.
Result FakePlatform::ListDirectory(MadeFor /*made_for*/,
                                   DirectoryToken directory,
                                   size_t most_records,
                                   std::vector<DirectoryRecord>* records) {
  records->clear();
  std::string path;
  Result begun = BeginWalkCall(WalkCall::kList, directory, "", &path);
  if (!begun.ok()) return begun;
  MutexLock lock(&mutex_);
  auto listed = nodes_.find(path);
  // The error is checked both on the entry itself, which may be a link, and on the directory it
  // resolves to.
  if (listed != nodes_.end() && listed->second.list_error != ErrorKind::kOk) {
    return Result::Error(listed->second.list_error);
  }
  std::string base;
  Node* node = Resolve(path, &base);
  if (!node || !node->is_directory) return Result::Error(ErrorKind::kNotFound);
  if (node->list_error != ErrorKind::kOk) {
    return Result::Error(node->list_error);
  }
  // The two dot entries count toward |most_records|. With 3 children and room for 4, 5 are needed,
  // so the call fails with kTooManyRecords and lists nothing.
  if (node->children.size() + 2 > most_records) {
    return Result::Error(ErrorKind::kTooManyRecords);
  }
  for (const char* dots : {".", ".."}) {
    records->push_back({dots, FileType::kDirectory});
  }
  for (const std::string& name : node->children) {
    Node* child = Resolve(Child(base, name));
    FileType type = FileType::kRegular;
    if (child && child->is_directory) type = FileType::kDirectory;
    // A special file reads as kSpecial even if it is also marked a directory.
    if (child && child->is_special) type = FileType::kSpecial;
    // The link flag comes from the entry itself, not its target, so a directory link is listed
    // with its target's type and marked as a link.
    bool link = !nodes_.at(Child(base, name)).link_target.empty();
    records->push_back({name, type, link});
  }
  return Result::Ok();
}

// Links are followed, so a name for a link to a file gives that file's size and identity.
Result FakePlatform::ExamineFile(MadeFor /*made_for*/, DirectoryToken directory,
                                 const std::string& name, FileStatus* status) {
  std::string path;
  Result begun = BeginWalkCall(WalkCall::kExamine, directory, name, &path);
  if (!begun.ok()) return begun;
  MutexLock lock(&mutex_);
  Node* node = Resolve(path);
  if (!node) return Result::Error(ErrorKind::kNotFound);
  if (node->open_error != ErrorKind::kOk) {
    return Result::Error(node->open_error);
  }
  if (node->is_directory || node->is_special) {
    return Result::Error(ErrorKind::kNotRegularFile);
  }
  status->modification_time = node->mtime;
  status->size = node->size;
  status->identity = IdentityOf(path, *node);
  return Result::Ok();
}

// Checks the token here so that a closed one is recorded even when no record in the range leads to
// an ExamineFile call.
void FakePlatform::ExamineListed(MadeFor made_for, DirectoryToken directory,
                                 const std::vector<DirectoryRecord>& records,
                                 size_t begin, size_t end,
                                 Examination* examinations) {
  {
    // Checked here too for a run without a regular file in it.
    MutexLock lock(&mutex_);
    std::string path;
    PathOf("ExamineListed", directory, false, "", &path);
  }
  Platform::ExamineListed(made_for, directory, records, begin, end,
                          examinations);
}

// Accepts a typed path, and gives the path reached after following every link along it.
Result FakePlatform::RealPath(MadeFor /*made_for*/, DirectoryToken directory,
                              const std::string& name, std::string* real_path) {
  std::string path;
  Result begun = BeginWalkCall(WalkCall::kRealPath, directory, name, &path);
  if (!begun.ok()) return begun;
  MutexLock lock(&mutex_);
  std::string resolved;
  if (!Resolve(path, &resolved)) return Result::Error(ErrorKind::kNotFound);
  *real_path = resolved;
  return Result::Ok();
}

// The caller must hold mutex_. blocked_call_waits_ records that a call has reached the block.
void FakePlatform::WaitWhileBlocked(WalkCall call, const std::string& path) {
  while (call == blocked_call_ && !blocked_path_.empty() &&
         path == blocked_path_) {
    blocked_call_waits_ = true;
    unblocked_.Wait(&mutex_);
  }
}

// A token that is not open only records a violation and returns. The close may be blocked like any
// walk call.
void FakePlatform::CloseDirectory(MadeFor /*made_for*/,
                                  DirectoryToken directory) {
  MutexLock lock(&mutex_);
  std::string path;
  if (!PathOf("CloseDirectory", directory, false, "", &path)) return;
  WaitWhileBlocked(WalkCall::kClose, path);
  // Each directory still open below this one is recorded, but the close goes ahead regardless.
  for (const auto& open : open_directories_) {
    if (open.second.parent == directory) {
      RecordViolation("CloseDirectory on " + path + " while " +
                      open.second.path + " below it is open");
    }
  }
  open_directories_.erase(directory);
}

// Negative times have no local form and fail; others are read through CivilTime.
bool FakePlatform::ToLocalTime(int64_t time, LocalTime* local) {
  if (time < 0) return false;
  *local = CivilTime(time);
  return true;
}

// A nonzero system code is added after the kind's words, e.g. "... (system code 5)".
std::string FakePlatform::Describe(const Result& result) {
  std::string words = DescribeKind(result.kind);
  if (result.system_code != 0) {
    words += " (system code " + std::to_string(result.system_code) + ")";
  }
  return words;
}

}  // namespace platform
