// The look-ahead on its own: the order in which workers take directories,
// and a writer that their progress wakes, whatever its poll for
// interruptions.
#include "app/look_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/tree_walk.h"
#include "archive/archive_writer.h"
#include "platform/fake/fake_platform.h"
#include "writer_test_util.h"

namespace {

using Names = std::vector<std::string>;
using platform::DirectoryToken;
using platform::FakePlatform;
using platform::FileIdentity;
using platform::Result;

// The fake, with the names of the directories opened, in order.
class OpenOrderPlatform : public FakePlatform {
 public:
  Result OpenDirectory(platform::MadeFor made_for, DirectoryToken parent,
                       const std::string& name, DirectoryToken* directory,
                       FileIdentity* identity) override {
    {
      std::lock_guard<std::mutex> lock(opened_mutex_);
      opened_.push_back(name);
    }
    return FakePlatform::OpenDirectory(made_for, parent, name, directory,
                                       identity);
  }
  Names Opened() {
    std::lock_guard<std::mutex> lock(opened_mutex_);
    return opened_;
  }

 private:
  std::mutex opened_mutex_;
  Names opened_;
};

// The directories open in |fake| once |open| are, or after 10 seconds.
Names WaitForOpen(FakePlatform& fake, size_t open) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake.OpenDirectories().size() != open &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return fake.OpenDirectories();
}

// Three levels of three directories, each named uniquely, and what the walk
// enters them in.
Names MakeNestedTree(FakePlatform& fake) {
  Names walk_order = {"data"};
  for (const char* top : {"a", "b", "c"}) {
    walk_order.push_back(top);
    for (const char* middle : {"1", "2", "3"}) {
      const std::string name = std::string(top) + middle;
      walk_order.push_back(name);
      fake.AddFile("data/" + std::string(top) + "/" + name + "/f", 1);
    }
  }
  return walk_order;
}

TEST(LookAheadTest, WorkersTakeDirectoriesInTheWalksOrder) {
  OpenOrderPlatform fake;
  const Names walk_order = MakeNestedTree(fake);
  fake.SetWalkWorkers(1);
  LookAhead look_ahead(fake, "data", WorkerCount());
  DirectoryScan* top = look_ahead.Top();
  ASSERT_TRUE(look_ahead.Await(top));
  // The writer asks for nothing more: the worker goes on alone, in the
  // order the walk would need, until the tree is scanned.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake.Opened().size() < walk_order.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(walk_order, fake.Opened());
  look_ahead.Release(top);
}

// The order in which workers take directories to scan, whatever the
// number of workers: a directory's subdirectories before those of its
// later siblings, and before those left of any directory above it.
TEST(LookAheadTest, WorkersTakeSubdirectoriesInTheWalksOrder) {
  // top: records 2 and 5 (a, b); a: records 3 and 4 (a3, a4); b: 2 (b2).
  DirectoryScan top(nullptr, 0);
  DirectoryScan a(&top, 2), b(&top, 5);
  DirectoryScan a3(&a, 3), a4(&a, 4), b2(&b, 2);
  const struct {
    const DirectoryScan* first;
    const DirectoryScan* then;
  } orders[] = {
      {&a, &b},    // siblings, in the listing's order
      {&a3, &a4},  // and below them
      {&a, &top},  // a directory before the one above it
      {&a4, &a},
      {&a4, &top},
      {&a4, &b},   // before the later siblings of a directory above
      {&a3, &b2},  // cousins, by their parents' order
      {&b2, &top},
  };
  for (const auto& order : orders) {
    EXPECT_TRUE(needed_first(order.first, order.then));
    EXPECT_FALSE(needed_first(order.then, order.first));
  }
  EXPECT_FALSE(needed_first(&a, &a));
}

// Where the writer passes a subdirectory over, what was scanned below it
// leaves the window, and the workers go on ahead of the writer elsewhere:
// more directories below the one passed over than the window holds would
// otherwise hold it full for the rest of the walk.
TEST(LookAheadTest, ASkippedSubdirectoryLeavesTheWindow) {
  OpenOrderPlatform fake;
  for (int i = 0; i < 300; ++i) {
    fake.AddFile("data/passed/p" + std::to_string(i) + "/f", 1);
  }
  for (int i = 0; i < 300; ++i) {
    fake.AddFile("data/later/l" + std::to_string(i) + "/f", 1);
  }
  fake.SetWalkWorkers(2);
  LookAhead look_ahead(fake, "data", WorkerCount());
  DirectoryScan* top = look_ahead.Top();
  ASSERT_TRUE(look_ahead.Await(top));
  auto record_of = [top](const std::string& name) {
    for (size_t i = 0; i < top->records.size(); ++i) {
      if (top->records[i].name == name) return i;
    }
    ADD_FAILURE() << name;
    return size_t{0};
  };
  look_ahead.Skip(top, record_of("passed"));
  DirectoryScan* later = look_ahead.Subdirectory(top, record_of("later"));
  ASSERT_TRUE(look_ahead.Await(later));
  // The writer asks for nothing more.
  auto opened_below_later = [&fake] {
    size_t count = 0;
    for (const std::string& name : fake.Opened()) count += name[0] == 'l';
    return count;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (opened_below_later() < 100 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(100u, opened_below_later());
  look_ahead.Release(later);
  look_ahead.Release(top);
}

// Where a directory scanned ahead ran out of memory, what the workers hold
// ahead goes back before it is scanned again for the writer, so that the
// writer has the room it would have alone: the directories opened ahead
// are closed.
TEST(LookAheadTest, MemoryShortGivesBackWhatIsHeldAhead) {
  FakePlatform fake;
  const Names later = {"b", "c", "d", "e", "f", "g", "h"};
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    fake.AddFile("data/" + std::string(name) + "/f", 1);
  }
  fake.ExhaustMemoryAt(FakePlatform::WalkCall::kOpen, "data/a");
  fake.SetWalkWorkers(2);
  LookAhead look_ahead(fake, "data", WorkerCount());
  DirectoryScan* top = look_ahead.Top();
  ASSERT_TRUE(look_ahead.Await(top));
  auto wait_for = [&fake](size_t open) { return WaitForOpen(fake, open); };
  // Everything but data/a, which memory failed, is scanned ahead.
  EXPECT_EQ(1 + later.size(), wait_for(1 + later.size()).size());
  size_t a = 0;
  while (top->records[a].name != "a") ++a;
  DirectoryScan* scan = look_ahead.Subdirectory(top, a);
  ASSERT_TRUE(look_ahead.Await(scan));
  EXPECT_TRUE(scan->opened.ok());
  EXPECT_EQ((Names{"data", "data/a"}), wait_for(2));
  look_ahead.Release(scan);
  look_ahead.Release(top);
}

// A directory is published once listed, before its files are examined:
// what is below it is scanned meanwhile. Where each call waits on the
// storage, that keeps many in flight.
TEST(LookAheadTest, WhatIsBelowIsScannedWhileFilesAreExamined) {
  FakePlatform fake;
  fake.AddFile("data/a/f", 1);
  fake.AddFile("data/a/s/g", 1);
  fake.SetWalkWorkers(2);
  fake.BlockWalkCall(FakePlatform::WalkCall::kExamine, "data/a/f");
  LookAhead look_ahead(fake, "data", WorkerCount());
  // Ended first, so that no worker is left stuck as the look-ahead ends.
  struct Unblocking {
    FakePlatform& fake;
    ~Unblocking() { fake.Unblock(); }
  } unblocking{fake};
  DirectoryScan* top = look_ahead.Top();
  ASSERT_TRUE(look_ahead.Await(top));

  EXPECT_EQ((Names{"data", "data/a", "data/a/s"}), WaitForOpen(fake, 3));

  fake.Unblock();
  look_ahead.Release(top);
}

// Under a limit on memory the look-ahead takes a share of what the limit
// leaves: none where that is little from the start, so that one thread
// only makes the writer's calls; and once what it leaves shrinks, what was
// made ahead goes back as the writer enters its next directory.
TEST(LookAheadTest, WhatALimitOnMemoryLeavesDecidesWhatIsMadeAhead) {
  constexpr size_t kLittle = 8 << 20;
  {
    FakePlatform fake;
    fake.SetWalkWorkers(8);
    fake.SetMemoryHeadroom(kLittle);
    LookAhead look_ahead(fake, "data", WorkerCount());
    EXPECT_EQ(1u, look_ahead.workers());
  }
  FakePlatform fake;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    fake.AddFile("data/" + std::string(name) + "/f", 1);
  }
  fake.SetWalkWorkers(2);
  fake.SetMemoryHeadroom(size_t{1} << 30);
  LookAhead look_ahead(fake, "data", WorkerCount());
  EXPECT_EQ(2u, look_ahead.workers());
  DirectoryScan* top = look_ahead.Top();
  ASSERT_TRUE(look_ahead.Await(top));
  EXPECT_EQ(9u, WaitForOpen(fake, 9).size());
  fake.SetMemoryHeadroom(kLittle);
  // Longer than the writer waits between two looks at what is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t a = 0;
  while (top->records[a].name != "a") ++a;
  DirectoryScan* scan = look_ahead.Subdirectory(top, a);
  ASSERT_TRUE(look_ahead.Await(scan));
  EXPECT_TRUE(scan->opened.ok());
  EXPECT_EQ((Names{"data", "data/a"}), WaitForOpen(fake, 2));
  look_ahead.Release(scan);
  look_ahead.Release(top);
}

// The look-ahead's end wakes every idle worker to leave, so that it
// returns. Made on the heap and ended on a thread of its own: where it
// never returns, the test fails and leaves both to the process's end.
TEST(LookAheadTest, ItsEndWakesTheIdleWorkersToLeave) {
  auto* fake = new OpenOrderPlatform;
  const size_t directories = MakeNestedTree(*fake).size();
  fake->SetWalkWorkers(4);
  auto* look_ahead =
      new LookAhead(*fake, "data", WorkerCount());
  DirectoryScan* top = look_ahead->Top();
  ASSERT_TRUE(look_ahead->Await(top));
  // Every worker idle: the tree is scanned, closed, and nothing is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake->Opened().size() < directories &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  look_ahead->Release(top);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([look_ahead, fake, ended] {
    delete look_ahead;
    delete fake;
    ended->store(true);
  }).detach();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended->load()) << "the look-ahead still waits for its workers";
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process's heap holds now, as its allocator counts them, or
// false where it does not tell.
bool HeapBytesInUse(size_t* bytes) {
#if defined(__SANITIZE_ADDRESS__)
  *bytes = __sanitizer_get_current_allocated_bytes();
  return true;
#else
  (void)bytes;
  return false;
#endif
}

// A large listing's examinations are held a run at a time, from the run
// the writer reads on: the memory of the runs it is past comes back.
TEST(LookAheadTest, TheRunsTheWriterIsPastAreGivenBack) {
  FakePlatform fake;
  constexpr size_t kRun = LookAhead::kExaminationRun;
  auto name = [](size_t i) {
    std::string digits = std::to_string(i);
    return "data/f" + std::string(6 - digits.size(), '0') + digits;
  };
  for (size_t i = 0; i < 3 * kRun; ++i) fake.AddFile(name(i), 1);
  // The last run ("." and ".." come first) waits, so that nothing is made
  // or freed but what the writer gives back.
  fake.BlockWalkCall(FakePlatform::WalkCall::kExamine, name(3 * kRun - 1));
  fake.SetWalkWorkers(2);
  LookAhead look_ahead(fake, "data", WorkerCount());
  DirectoryScan* top = look_ahead.Top();
  ASSERT_TRUE(look_ahead.Await(top));
  // Three runs examined, none given back yet.
  size_t ready = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((ready = look_ahead.Examined(top, 0)) < 3 * kRun &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(3 * kRun, ready);
  size_t held = 0;
  const bool counted = HeapBytesInUse(&held);
  EXPECT_EQ(3 * kRun, look_ahead.Examined(top, 2 * kRun));
  size_t after = 0;
  if (counted && HeapBytesInUse(&after)) {
    EXPECT_LE(after + 2 * kRun * sizeof(platform::Examination), held)
        << "held " << held << " bytes, then " << after;
  }
  // What the writer reads now is still there.
  EXPECT_TRUE(top->examination(2 * kRun + 1).result.ok());
  fake.Unblock();
  EXPECT_EQ(top->records.size(), look_ahead.Examined(top, 3 * kRun));
  look_ahead.Release(top);
}

// Catalogues data with workers whose calls are slow, and a writer whose
// poll for interruptions would wait for an hour: only the workers' progress
// wakes it. Returns how many entries the catalogue holds.
size_t CatalogueWokenByWorkers(FakePlatform& fake) {
  platform::ScopedPlatform use(&fake);
  fake.SetWalkWorkers(2);
  fake.DelayWalkCalls(11, 300);
  ArchiveWriter writer{};
  EXPECT_EQ(1, open_archive_file(&writer, "/archive/out.zip"));
  Console console(fake);
  WalkContext context(fake, console);
  context.interruption_poll = std::chrono::hours(1);
  std::promise<bool> walked;
  std::future<bool> done = walked.get_future();
  std::thread walk(
      [&] { walked.set_value(walk_tree(&writer, "data", context)); });
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    // Nothing can wake the writer now, nor end the walk.
    std::fprintf(stderr, "the writer still waits: no worker woke it\n");
    std::abort();
  }
  walk.join();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(1, finish_archive(&writer));
  EXPECT_EQ(1, close_archive(&writer));
  return ReadCatalog(fake.Output("/archive/out.zip")).size();
}

TEST(LookAheadTest, TheWorkersProgressWakesTheWriter) {
  {
    // The writer waits for listings.
    FakePlatform fake;
    MakeNestedTree(fake);
    EXPECT_EQ(12u + 9, CatalogueWokenByWorkers(fake));
  }
  {
    // The writer waits for runs of one listing.
    FakePlatform fake;
    const size_t files = 3 * LookAhead::kExaminationRun;
    for (size_t f = 0; f < files; ++f) {
      fake.AddFile("data/f" + std::to_string(f), 1);
    }
    EXPECT_EQ(files, CatalogueWokenByWorkers(fake));
  }
}

}  // namespace
