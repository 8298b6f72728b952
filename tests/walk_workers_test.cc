// The walk with workers ahead of the writer: the same archive, lines and
// messages for any number of them however their calls interleave, fewer of
// them where threads cannot be made, and a run that ends after an
// interruption whatever a worker is stuck in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/catalog.h"
#include "app/exit_status.h"
#include "app/look_ahead.h"
#include "platform/fake/fake_platform.h"
#include "writer_test_util.h"

namespace {

using Lines = std::vector<std::string>;
using platform::ErrorKind;
using platform::FakePlatform;

struct RunOutput {
  int status = 0;
  std::string archive;
  Lines out;
  Lines err;
};

// A run with workers gives what the writer alone gives, byte for byte.
void ExpectSameRun(const RunOutput& alone, const RunOutput& threaded) {
  EXPECT_EQ(alone.status, threaded.status);
  EXPECT_TRUE(alone.archive == threaded.archive);
  EXPECT_EQ(alone.out, threaded.out);
  EXPECT_EQ(alone.err, threaded.err);
}

// A tree with something of each kind the writer decides on: failures,
// special files, links inside and outside it, a directory reached twice,
// hidden directories, names stored alike, a listing that cannot be held,
// one too large to be listed ahead, and more directories than the workers
// may scan ahead.
void MakeTree(FakePlatform& fake) {
  for (int d = 0; d < 12; ++d) {
    const std::string directory = "data/d" + std::to_string(d);
    for (int f = 0; f < 7; ++f) {
      fake.AddFile(directory + "/f" + std::to_string(f), f,
                   1000000000 + d * 3600 + f);
    }
    for (int s = 0; s < 3; ++s) {
      fake.AddFile(directory + "/s" + std::to_string(s) + "/g", s + 1);
    }
    fake.AddFile(directory + "/s0/deep/er/h", 4);
  }
  fake.FailListing("data/d3/s1", ErrorKind::kAccessDenied);
  fake.FailOpen("data/d4/f2", ErrorKind::kAccessDenied);
  fake.AddSpecial("data/d5/fifo");
  fake.AddDirectoryLink("data/d6/up", "data");
  fake.AddFile("/elsewhere/x", 1);
  fake.AddDirectoryLink("data/d7/out", "/elsewhere");
  fake.AddDirectoryLink("data/d8/again", "/elsewhere");
  fake.AddFile("data/.hidden/h", 1);
  const std::string smile = "a\xF0\x9F\x98\x80";
  const std::string grin = "a\xF0\x9F\x98\x81";
  // Without a UTF-8 form (a lone surrogate on Windows), both keep "a?".
  fake.SetArchiveName(smile, {"a?", true, "", false});
  fake.SetArchiveName(grin, {"a?", true, "", false});
  fake.AddFile("data/d9/" + smile, 1);
  fake.AddFile("data/d9/" + grin, 2);
  // Every time: the writer lists again what failed ahead of it.
  fake.ExhaustMemoryAt(FakePlatform::WalkCall::kList, "data/d10/s2",
                       FakePlatform::kEveryCall);
  // More names than a listing made ahead of the writer may hold: the
  // writer lists it when it gets there.
  for (int f = 0; f < 9000; ++f) {
    fake.AddFile("data/d2/large/f" + std::to_string(f), 0);
  }
  // More directories than the workers may scan ahead of the writer, so
  // that they wait for it and go on as it catches up.
  for (int w = 0; w < 600; ++w) {
    fake.AddFile("data/wide/w" + std::to_string(w) + "/f", 1);
  }
  fake.SetCurrentTime(1500000000);
}

// What a walk of MakeTree holds open at most, checked at each open: the
// 256 directories the workers may hold ahead of the writer, the writer's
// descent, and those left that wait for a worker to close them. A
// directory the writer has left that stayed open would pass it, with the
// 600 of data/wide.
constexpr size_t kMostOpenDirectories = 300;

// A run of zipcatalog |options| |source| |archive|.
int RunCatalog(const std::string& source, const std::string& archive,
               const std::vector<std::string>& options = {}) {
  std::vector<std::string> arguments = {"zipcatalog"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(source);
  arguments.push_back(archive);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  return run_catalog(static_cast<int>(argv.size()), argv.data());
}

struct Workers {
  size_t wanted;
  size_t threads_allowed;  // SIZE_MAX: as many as wanted
  uint32_t seed;           // 0: no delays
};

void PrintTo(const Workers& w, std::ostream* out) {
  *out << w.wanted << " workers, " << w.threads_allowed
       << " threads allowed, seed " << w.seed;
}

RunOutput RunWith(const Workers& workers,
                  const std::vector<FakePlatform::WalkCallFailure>& failures =
                      {}) {
  FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  MakeTree(fake);
  for (const FakePlatform::WalkCallFailure& failure : failures) {
    fake.FailWalkCall(failure);
  }
  fake.BoundOpenDirectories(kMostOpenDirectories);
  fake.SetWalkWorkers(workers.wanted);
  fake.FailThreadsAfter(workers.threads_allowed);
  if (workers.seed != 0) fake.DelayWalkCalls(workers.seed, 300);
  RunOutput output;
  output.status = RunCatalog("data", "out.zip");
  output.archive = fake.Output("out.zip");
  output.out = fake.stdout_lines();
  output.err = fake.stderr_lines();
  EXPECT_EQ(Lines{}, fake.OpenDirectories());
  EXPECT_EQ(Lines{}, fake.ContractViolations());
  return output;
}

class WalkWorkersTest : public testing::TestWithParam<Workers> {};

TEST_P(WalkWorkersTest, GiveTheWritersOwnArchiveLinesAndMessages) {
  const RunOutput alone = RunWith({0, SIZE_MAX, 0});
  // The tree shows what it is meant to.
  EXPECT_EQ(kExitSkipped, alone.status);
  EXPECT_EQ(7u, alone.err.size()) << testing::PrintToString(alone.err);
  EXPECT_LT(150u, ReadCatalog(alone.archive).size());

  ExpectSameRun(alone, RunWith(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    WalkWorkers, WalkWorkersTest,
    testing::Values(Workers{1, SIZE_MAX, 1}, Workers{1, SIZE_MAX, 2},
                    Workers{2, SIZE_MAX, 3}, Workers{2, SIZE_MAX, 4},
                    Workers{8, SIZE_MAX, 5}, Workers{8, SIZE_MAX, 6},
                    Workers{8, SIZE_MAX, 0},
                    // Threads that cannot be made: fewer workers, or the
                    // writer alone.
                    Workers{8, 3, 7}, Workers{8, 0, 8}));

// A failure that only a worker meets: no descriptor left for it, or memory
// that ran out while the look-ahead held its own. After the memory is short
// the writer walks alone, so those fail before data/d10/s2 does for good.
struct WorkerFailure {
  const char* label;
  FakePlatform::WalkCallFailure failure;
};

void PrintTo(const WorkerFailure& failure, std::ostream* out) {
  *out << failure.label;
}

class WorkerFailureTest : public testing::TestWithParam<WorkerFailure> {};

TEST_P(WorkerFailureTest, IsMadeAgainByTheWriter) {
  const RunOutput alone = RunWith({0, SIZE_MAX, 0});
  for (size_t workers : {1, 8}) {
    SCOPED_TRACE(workers);
    ExpectSameRun(alone, RunWith({workers, SIZE_MAX, 0}, {GetParam().failure}));
  }
}

using WalkCall = FakePlatform::WalkCall;
constexpr int kTooManyOpenFiles = 24;

INSTANTIATE_TEST_SUITE_P(
    WorkerFailures, WorkerFailureTest,
    testing::Values(
        WorkerFailure{"no descriptor to open",
                      {WalkCall::kOpen, "data/d2", ErrorKind::kTooManyOpenFiles,
                       1, kTooManyOpenFiles}},
        WorkerFailure{"no descriptor to list",
                      {WalkCall::kList, "data/d2/s1",
                       ErrorKind::kTooManyOpenFiles, 1, kTooManyOpenFiles}},
        WorkerFailure{"no descriptor to resolve a link",
                      {WalkCall::kRealPath, "data/d6/up",
                       ErrorKind::kTooManyOpenFiles, 1, kTooManyOpenFiles}},
        WorkerFailure{"no memory to open",
                      {WalkCall::kOpen, "data/d0/s1", ErrorKind::kNoMemory, 1,
                       0, 0, true}},
        WorkerFailure{"no memory to list",
                      {WalkCall::kList, "data/d1", ErrorKind::kNoMemory, 1, 0,
                       0, true}},
        // Its subdirectories listed, and not to be scanned below it before
        // it is made again.
        WorkerFailure{"no memory to examine",
                      {WalkCall::kExamine, "data/d3/f2", ErrorKind::kNoMemory,
                       1, 0, 0, true}}));

TEST(LookAheadTest, StartsAsManyWorkersAsThreadsCanBeMade) {
  for (size_t allowed : {size_t{8}, size_t{3}, size_t{0}}) {
    FakePlatform fake;
    fake.SetWalkWorkers(8);
    fake.FailThreadsAfter(allowed);
    LookAhead look_ahead(fake, "data", WorkerCount());
    EXPECT_EQ(allowed, look_ahead.workers());
  }
}

// The fake, which notes the workers the walk asks for and how many threads
// run as the run prints its first line, once the look-ahead has started.
class WorkersSeenPlatform : public FakePlatform {
 public:
  size_t WalkWorkers(size_t wanted) override {
    asked = wanted;
    return FakePlatform::WalkWorkers(wanted);
  }
  platform::Result WriteLine(StandardStream stream,
                             std::string_view text) override {
    if (stream == StandardStream::kOutput && running_at_first_line == 0) {
      running_at_first_line = RunningThreads();
    }
    return FakePlatform::WriteLine(stream, text);
  }

  size_t asked = SIZE_MAX;
  size_t running_at_first_line = 0;
};

TEST(WantedWorkersTest, AsManyRunAsAskedForAndTheBudgetHolds) {
  const struct {
    std::vector<std::string> options;
    size_t budget;  // the most the platform holds
    size_t asked;
    size_t running;
  } cases[] = {
      {{}, 64, platform::kMostWalkWorkers, platform::kMeasuredWalkWorkers},
      {{}, 6, platform::kMostWalkWorkers, 6},
      // Still one thread, which makes the writer's calls.
      {{"-j", "0"}, 6, 0, 1},
      {{"-j1"}, 6, 1, 1},
      {{"--jobs=3"}, 6, 3, 3},
      {{"-j", "64"}, 6, 64, 6},
      {{"-j", "20"}, 64, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + " within " +
                 std::to_string(c.budget));
    WorkersSeenPlatform fake;
    platform::ScopedPlatform use(&fake);
    fake.AddFile("data/a", 1);
    fake.AddFile("data/s/b", 1);
    fake.SetWalkWorkers(c.budget);

    EXPECT_EQ(kExitCatalogued, RunCatalog("data", "out.zip", c.options));

    EXPECT_EQ(c.asked, fake.asked);
    EXPECT_EQ(c.running, fake.running_at_first_line);
    EXPECT_EQ(3u, ReadCatalog(fake.Output("out.zip")).size());
    EXPECT_EQ(0u, fake.RunningThreads());
  }
}

// Workers that all wait on the storage while directories wait for them are
// joined by as many again, up to the most the budget and the memory limits
// hold: each opens a directory, and the opens are held until 16 wait at
// once, which 8 workers alone never reach. None join where the processor is
// what they wait for, nor past a number the user fixed.
TEST(GrowingWorkersTest, MoreStartOnlyWhereTheyWaitOnTheStorage) {
  const struct {
    const char* label;
    bool waiting_on_storage;
    std::vector<std::string> options;
    size_t budget;
    size_t headroom;
    std::chrono::milliseconds held_at_most;
    size_t least_held;
    size_t most_held;
  } cases[] = {
      {"on the storage", true, {}, 64, SIZE_MAX, std::chrono::seconds(20), 16,
       64},
      {"within the budget", true, {}, 12, SIZE_MAX, std::chrono::seconds(1), 0,
       12},
      // Room for fewer than 16 workers.
      {"within what a memory limit leaves", true, {}, 64, 20 << 20,
       std::chrono::seconds(1), 0, 15},
      {"on the processor", false, {}, 64, SIZE_MAX, std::chrono::seconds(1), 0,
       8},
      {"fixed by -j", true, {"-j", "8"}, 64, SIZE_MAX, std::chrono::seconds(1),
       0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    for (int i = 0; i < 100; ++i) {
      fake.AddFile("data/d" + std::to_string(1000 + i) + "/f", 1);
    }
    fake.SetWalkWorkers(c.budget);
    fake.SetMemoryHeadroom(c.headroom);
    if (c.waiting_on_storage) fake.SetWaitingOnStorage();
    fake.HoldOpensUntil(16, c.held_at_most);

    EXPECT_EQ(kExitCatalogued, RunCatalog("data", "out.zip", c.options));

    EXPECT_LE(c.least_held, fake.MostOpensHeld());
    EXPECT_GE(c.most_held, fake.MostOpensHeld());
    EXPECT_EQ(200u, ReadCatalog(fake.Output("out.zip")).size());
    EXPECT_EQ(0u, fake.RunningThreads());
  }
}

// Lets a call stuck in |fake| return and waits for the workers to end, at
// the latest as the test leaves, on every way out, so that none outlives
// the fake it calls.
class StuckCallRelease {
 public:
  explicit StuckCallRelease(FakePlatform& fake) : fake_(fake) {}
  ~StuckCallRelease() { Release(); }
  StuckCallRelease(const StuckCallRelease&) = delete;
  StuckCallRelease& operator=(const StuckCallRelease&) = delete;

  // True once every worker has ended.
  bool Release() {
    fake_.Unblock();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fake_.RunningThreads() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fake_.RunningThreads() == 0;
  }

 private:
  FakePlatform& fake_;
};

struct StuckCall {
  FakePlatform::WalkCall call;
  const char* path;
  // Open still, as the run ends: what the stuck call holds.
  const char* held;
  // What the finished archive holds, as the interruption finds the walk.
  size_t least_entries;
  size_t most_entries;
};

void PrintTo(const StuckCall& stuck, std::ostream* out) {
  *out << "call " << static_cast<int>(stuck.call) << " on " << stuck.path;
}

class StuckCallTest : public testing::TestWithParam<StuckCall> {};

// The interruption comes once the call is stuck.
TEST_P(StuckCallTest, AnInterruptedRunEndsWhileAWorkerIsStuck) {
  const StuckCall& stuck = GetParam();
  FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  StuckCallRelease release(fake);
  fake.AddFile("data/a", 1);
  fake.AddFile("data/s/b", 1);
  fake.AddFile("data/t/c", 1);
  fake.SetWalkWorkers(2);
  fake.BlockWalkCall(stuck.call, stuck.path);
  fake.InterruptWhenBlocked();
  RunCatalog("data", "out.zip");
  EXPECT_TRUE(fake.ended_as_interrupted());
  const Lines open = fake.OpenDirectories();
  EXPECT_NE(open.end(), std::find(open.begin(), open.end(), stuck.held))
      << testing::PrintToString(open);
  // A catalogue, finished.
  std::string comment;
  const size_t entries =
      ReadCatalog(fake.Output("out.zip"), nullptr, &comment).size();
  EXPECT_LE(stuck.least_entries, entries);
  EXPECT_GE(stuck.most_entries, entries);
  // The stuck call returns at last; its worker closes what it opened.
  EXPECT_TRUE(release.Release());
  EXPECT_EQ(Lines{}, fake.OpenDirectories());
  EXPECT_EQ(Lines{}, fake.ContractViolations());
}

INSTANTIATE_TEST_SUITE_P(
    StuckCalls, StuckCallTest,
    testing::Values(
        // The writer cannot pass s/: a and s/ at the most.
        StuckCall{FakePlatform::WalkCall::kExamine, "data/s/b", "data/s", 0,
                  2},
        StuckCall{FakePlatform::WalkCall::kOpen, "data/s", "data", 0, 2},
        // The writer has left s, and waits for nothing but the close.
        StuckCall{FakePlatform::WalkCall::kClose, "data/s", "data/s", 3, 5}));

// The fake, which lets a blocked call go once the run prints |line|.
class UnblockedAtLinePlatform : public FakePlatform {
 public:
  explicit UnblockedAtLinePlatform(std::string line) : line_(std::move(line)) {}
  platform::Result WriteLine(StandardStream stream,
                             std::string_view text) override {
    platform::Result written = FakePlatform::WriteLine(stream, text);
    if (stream == StandardStream::kOutput && text == line_) Unblock();
    return written;
  }

 private:
  std::string line_;
};

// A subdirectory whose name is too long to store is passed over with all
// it holds: its listing, which a worker ends only once the writer is past
// it, leads no worker below it, though the walk still has a long way to
// go after it.
TEST(PassedOverTest, NothingBelowIsScanned) {
  UnblockedAtLinePlatform fake("later/");
  platform::ScopedPlatform use(&fake);
  StuckCallRelease release(fake);
  const std::string unstorable = "data/a" + std::string(70000, 'n');
  for (int i = 0; i < 20; ++i) {
    fake.AddFile(unstorable + "/p" + std::to_string(i) + "/f", 1);
  }
  for (int i = 0; i < 300; ++i) {
    fake.AddFile("data/later/l" + std::to_string(i) + "/f", 1);
  }
  fake.SetWalkWorkers(2);
  fake.BlockWalkCall(FakePlatform::WalkCall::kList, unstorable);
  EXPECT_EQ(kExitSkipped, RunCatalog("data", "out.zip"));
  int examined_below = 0;
  for (int i = 0; i < 20; ++i) {
    examined_below +=
        fake.ExaminationCount(unstorable + "/p" + std::to_string(i) + "/f");
  }
  EXPECT_EQ(0, examined_below);
  EXPECT_EQ(1u + 300 + 300, ReadCatalog(fake.Output("out.zip")).size());
  EXPECT_TRUE(release.Release());
  EXPECT_EQ(Lines{}, fake.OpenDirectories());
}

// A worker that the end of the run finds in the middle of a long listing's
// run leaves it after the files it is examining now, not at its end.
TEST(StoppedWorkerTest, LeavesARunUnfinished) {
  FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  StuckCallRelease release(fake);
  constexpr size_t kRun = LookAhead::kExaminationRun;
  auto name = [](size_t i) {
    std::string digits = std::to_string(i);
    return "data/f" + std::string(6 - digits.size(), '0') + digits;
  };
  for (size_t i = 0; i < 3 * kRun; ++i) fake.AddFile(name(i), 1);
  fake.SetWalkWorkers(2);
  fake.BlockWalkCall(FakePlatform::WalkCall::kExamine, name(kRun + 1));
  fake.InterruptWhenBlocked();
  RunCatalog("data", "out.zip");
  EXPECT_TRUE(fake.ended_as_interrupted());
  ASSERT_TRUE(release.Release());
  int examined = 0;
  for (size_t i = kRun; i < 2 * kRun; ++i) {
    examined += fake.ExaminationCount(name(i));
  }
  EXPECT_GT(examined, 0);
  EXPECT_LT(examined, static_cast<int>(kRun / 2));
  EXPECT_EQ(Lines{}, fake.OpenDirectories());
}

}  // namespace
