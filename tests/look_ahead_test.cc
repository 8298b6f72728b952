// The look-ahead on its own: the order in which workers take directories,
// and a writer that their progress wakes, whatever its poll for
// interruptions.
#include "app/look_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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
  Result OpenDirectory(DirectoryToken parent, const std::string& name,
                       DirectoryToken* directory,
                       FileIdentity* identity) override {
    {
      std::lock_guard<std::mutex> lock(opened_mutex_);
      opened_.push_back(name);
    }
    return FakePlatform::OpenDirectory(parent, name, directory, identity);
  }
  Names Opened() {
    std::lock_guard<std::mutex> lock(opened_mutex_);
    return opened_;
  }

 private:
  std::mutex opened_mutex_;
  Names opened_;
};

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
  LookAhead look_ahead(fake, "data");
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

// A large listing's examinations are held a run at a time, from the run
// the writer reads on: the ones it is past go back.
TEST(LookAheadTest, TheRunsTheWriterIsPastAreGivenBack) {
  FakePlatform fake;
  constexpr size_t kRun = LookAhead::kExaminationRun;
  for (size_t f = 0; f < 3 * kRun; ++f) {
    fake.AddFile("data/f" + std::to_string(f), 1);
  }
  fake.SetWalkWorkers(2);
  LookAhead look_ahead(fake, "data");
  DirectoryScan* top = look_ahead.Top();
  ASSERT_TRUE(look_ahead.Await(top));
  size_t ready = look_ahead.Examined(top, 0);
  ASSERT_LE(kRun, ready);
  EXPECT_NE(nullptr, top->examinations[0]);
  // As the writer asks, from where the ready ones end.
  while (ready < 2 * kRun) ready = look_ahead.Examined(top, ready);
  const size_t records = top->records.size();  // "." and ".." among them
  ASSERT_EQ(records, look_ahead.Examined(top, 2 * kRun));
  EXPECT_EQ(nullptr, top->examinations[0]);
  EXPECT_EQ(nullptr, top->examinations[1]);
  ASSERT_NE(nullptr, top->examinations[2]);
  EXPECT_TRUE(top->examination(2 * kRun + 1).result.ok());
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
  WalkContext context(console);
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
