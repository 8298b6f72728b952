/*
 * Converts between seconds since 1970 and civil date fields using integer arithmetic alone, and
 * answers LocalTimeCache::ToLocalTime from a table of 64 hour slots. A slot is chosen by the
 * hour's number modulo 64 and moves from kMet to kUniform or kMixed on its hour's second visit.
 * After that, a uniform hour is answered by CivilTime of the time plus the stored offset, without
 * calling the system's conversion.
 */
#include "platform/local_time_cache.h"

namespace platform {
namespace {

constexpr int64_t kDay = 86400;
// Beyond some 34,000 years either way, nothing is kept: no sum below can
// overflow.
constexpr int64_t kKeptRange = int64_t{1} << 40;

// Rounds towards minus infinity, for times before 1970.
int64_t FloorDivide(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  // Division truncates toward zero, so a negative value is pulled down one more step:
  // FloorDivide(-1, 86400) gets quotient 0, and since 0 > -1 it returns -1, putting the second
  // before 1970 on day -1. Every caller passes a positive divisor.
  return quotient * divisor > value ? quotient - 1 : quotient;
}

}  // namespace

// Days and civil dates after Howard Hinnant's algorithms, in eras of 400
// years that start on 1 March.
LocalTime CivilTime(int64_t seconds) {
  int64_t days = FloorDivide(seconds, kDay);
  int64_t second_of_day = seconds - days * kDay;
  LocalTime civil;
  civil.hour = static_cast<int>(second_of_day / 3600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  // Traced for seconds 0: days becomes 719468, era 4, day_of_era 135080, year_of_era 369,
  // day_of_year 306, month_index 10, giving January of 369 + 1600 + 1 = 1970, day 1.
  days += 719468;
  int64_t era = FloorDivide(days, 146097);
  int64_t day_of_era = days - era * 146097;
  int64_t year_of_era = (day_of_era - day_of_era / 1460 +
                         day_of_era / 36524 - day_of_era / 146096) /
                        365;
  int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // month_index counts from March, so 10 and 11 are January and February of the following year,
  // which the year below adds back.
  int64_t month_index = (5 * day_of_year + 2) / 153;
  int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  civil.year = static_cast<int>(year - 1900);
  civil.month = static_cast<int>(month - 1);
  civil.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  return civil;
}

int64_t CivilSeconds(const LocalTime& civil) {
  int64_t year = static_cast<int64_t>(civil.year) + 1900;
  int64_t month = civil.month + 1;
  if (month <= 2) year -= 1;
  int64_t era = FloorDivide(year, 400);
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 +
                        civil.day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 -
                       year_of_era / 100 + day_of_year;
  int64_t days = era * 146097 + day_of_era - 719468;
  return days * kDay + civil.hour * 3600 + civil.minute * 60 + civil.second;
}

bool LocalTimeCache::ToLocalTime(int64_t time, LocalTime* local) {
  if (time <= -kKeptRange || time >= kKeptRange) return convert_(time, local);
  int64_t start = FloorDivide(time, kHour) * kHour;
  // The unsigned cast keeps the slot within 0 to 63 for hours before 1970: hour -1 lands in slot
  // 63, as -1 modulo 64 would.
  Hour& hour = hours_[static_cast<uint64_t>(start / kHour) % kHoursKept];
  if (hour.start != start) {
    hour.start = start;
    hour.known = Hour::Known::kMet;
    return convert_(time, local);
  }
  if (hour.known == Hour::Known::kMet) {
    LocalTime first;
    LocalTime last;
    bool uniform = convert_(start, &first) &&
                   convert_(start + kHour - 1, &last) &&
                   CivilSeconds(first) - start ==
                       CivilSeconds(last) - (start + kHour - 1);
    hour.known = uniform ? Hour::Known::kUniform : Hour::Known::kMixed;
    hour.offset = uniform ? CivilSeconds(first) - start : 0;
  }
  if (hour.known == Hour::Known::kMixed) return convert_(time, local);
  *local = CivilTime(time + hour.offset);
  return true;
}

}  // namespace platform
