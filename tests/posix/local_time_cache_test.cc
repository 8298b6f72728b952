// The cache of UTC offsets against the system's own conversion, second for
// second, in zones with transitions, odd offsets and leap seconds.
#include "platform/local_time_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace platform {
namespace {

bool SystemLocalTime(int64_t time, LocalTime* local) {
  auto seconds = static_cast<time_t>(time);
  struct tm broken_down;
  if (!localtime_r(&seconds, &broken_down)) return false;
  *local = LocalTimeOf(broken_down);
  return true;
}

bool SameTime(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day &&
         a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

// Sets TZ for the test's lifetime.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_previous_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_previous_ = false;
  std::string previous_;
};

TEST(CivilTime, RoundTripsAndKnowsItsCalendar) {
  // 2000-02-29 12:34:56 UTC, and the last second before 1970.
  LocalTime leap_day = CivilTime(951827696);
  EXPECT_EQ(100, leap_day.year);
  EXPECT_EQ(1, leap_day.month);
  EXPECT_EQ(29, leap_day.day);
  EXPECT_EQ(12, leap_day.hour);
  EXPECT_EQ(34, leap_day.minute);
  EXPECT_EQ(56, leap_day.second);
  LocalTime before = CivilTime(-1);
  EXPECT_EQ(69, before.year);
  EXPECT_EQ(11, before.month);
  EXPECT_EQ(31, before.day);
  EXPECT_EQ(23, before.hour);
  for (int64_t time : {int64_t{-62135596800}, int64_t{-1}, int64_t{0},
                       int64_t{951827696}, int64_t{4102444800},
                       int64_t{253402300799}}) {
    EXPECT_EQ(time, CivilSeconds(CivilTime(time))) << time;
  }
}

// Zones as POSIX rules need no time-zone database; named ones are tried
// where it is installed.
const char* const kZones[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",      // Central Europe
    "NZST-12NZDT,M9.5.0,M4.1.0/3",     // the southern summer
    "<+0545>-5:45",                    // Nepal
    "<-0330>3:30<-0230>,M3.2.0,M11.1.0",  // Newfoundland-like
    "Australia/Lord_Howe",             // a half-hour transition
    "Europe/Moscow",                   // offsets changed over the years
    "right/UTC",                       // with leap seconds
};

TEST(LocalTimeCache, AnswersAsTheSystemDoesInEveryZone) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    bool named = std::string(zone).find('/') != std::string::npos;
    struct stat database;
    if (named &&
        stat(("/usr/share/zoneinfo/" + std::string(zone)).c_str(),
             &database) != 0) {
      continue;
    }
    ScopedZone scoped(zone);
    LocalTimeCache cache(SystemLocalTime);
    std::vector<int64_t> times;
    // Every 7 minutes and 13 seconds across 1969 to 1971 and 2015 to 2017
    // (a leap second closed 2016), and every second around midnight,
    // 2016-12-31 UTC.
    for (int64_t start : {int64_t{-31536000}, int64_t{1420070400}}) {
      for (int64_t time = start; time < start + 3 * 31536000; time += 433) {
        times.push_back(time);
      }
    }
    for (int64_t time = 1483228800 - 7200; time < 1483228800 + 7200; ++time) {
      times.push_back(time);
    }
    for (int64_t time : times) {
      LocalTime expected;
      LocalTime cached;
      ASSERT_TRUE(SystemLocalTime(time, &expected));
      ASSERT_TRUE(cache.ToLocalTime(time, &cached));
      ASSERT_TRUE(SameTime(expected, cached)) << time;
    }
  }
}

}  // namespace
}  // namespace platform
