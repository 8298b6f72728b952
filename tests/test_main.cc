#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

// How long one test may run: a hang (a worker never woken, a wait nobody
// ends) fails the test it is in, named, instead of holding the binary
// until the runner kills it. Generous for a sanitizer build on a busy
// machine: the slowest test takes a few seconds.
constexpr std::chrono::seconds kTestDeadline(30);

// Watches the test that runs: one that passes its deadline is reported as
// failed, and the process ends, since the thread it hangs in cannot be
// stopped.
class TestDeadline : public testing::EmptyTestEventListener {
 public:
  TestDeadline() : watcher_([this] { Watch(); }) {}
  ~TestDeadline() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    watcher_.join();
  }

  void OnTestStart(const testing::TestInfo& test) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      name_ = std::string(test.test_suite_name()) + "." + test.name();
      deadline_ = std::chrono::steady_clock::now() + kTestDeadline;
      running_ = true;
    }
    changed_.notify_one();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      if (!running_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline_) ==
                     std::cv_status::timeout &&
                 running_ && std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "[  FAILED  ] %s: still running after %lld s\n",
                     name_.c_str(),
                     static_cast<long long>(kTestDeadline.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool running_ = false;
  bool done_ = false;
  std::thread watcher_;  // last, started once the rest is made
};

}  // namespace

int main(int argc, char** argv) {
  // Expected DOS times are written for UTC.
  putenv(const_cast<char*>("TZ=UTC"));
  tzset();
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new TestDeadline);
  return RUN_ALL_TESTS();
}
