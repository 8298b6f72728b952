// Local times by way of each UTC hour's offset: the system's conversion (a
// time-zone lookup each time) answers the first time met in an hour; at the
// second, it is asked for the hour's two ends, and where both are the same
// distance from UTC, every second between is too. An hour whose ends differ
// (a zone transition, a leap second) is converted second by second, so the
// answers are the system's own. Times spread thinly over the years cost
// what they did; times that cluster cost next to nothing.
#ifndef ZIPCATALOG_PLATFORM_LOCAL_TIME_CACHE_H_
#define ZIPCATALOG_PLATFORM_LOCAL_TIME_CACHE_H_

#include <cstdint>

#include "platform/platform.h"

namespace platform {

class LocalTimeCache {
 public:
  // |convert| is the system's conversion; false where it has no answer.
  using Convert = bool (*)(int64_t time, LocalTime* local);
  explicit LocalTimeCache(Convert convert) : convert_(convert) {}

  // What |convert| would answer for |time|.
  bool ToLocalTime(int64_t time, LocalTime* local);

 private:
  static constexpr int64_t kHour = 3600;
  // Files of one tree cluster in time: a few hours cover most of them.
  static constexpr int kHoursKept = 64;

  struct Hour {
    int64_t start = INT64_MIN;  // its first second, UTC
    // kMet: one time of it converted; kUniform: both ends agree on
    // |offset|, local minus UTC seconds; kMixed: they do not, or the system
    // had no answer for them.
    enum class Known { kMet, kUniform, kMixed };
    Known known = Known::kMet;
    int64_t offset = 0;
  };

  Convert convert_;
  Hour hours_[kHoursKept];
};

// The civil (proleptic Gregorian) time |seconds| after 1970-01-01 00:00:00,
// with no zone and no leap seconds, and the way back.
LocalTime CivilTime(int64_t seconds);
int64_t CivilSeconds(const LocalTime& civil);

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_LOCAL_TIME_CACHE_H_
