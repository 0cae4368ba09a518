// The one calendar: the proleptic Gregorian rules as day counts since 1970-01-01, and the
// epochs the program moves between (NTP's 1900, Unix time's 1970, the AROS clock's 1978).
// Pure arithmetic in signed 64-bit integers: no platform call, no C library calendar, so the
// clock stage, the POSIX rule reader and a platform whose time_t ends in 2038 count alike.
#ifndef TIKORA_CALENDAR_H
#define TIKORA_CALENDAR_H

#include <cstdint>
#include <ctime>

constexpr std::int64_t SECONDS_PER_DAY = 86400;

constexpr bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days since 1970-01-01 of a date: the days-from-civil computation over 400-year eras with
// March as the first month, so that each year's leap day falls at its end. Divisions truncate
// toward zero, as the clock stage has them. The fields are taken as they stand, never
// normalised: day 0 is the day before the month's first.
constexpr std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t y = year;
  if (month <= 2) y -= 1;
  // Rounded toward minus infinity, for the eras before year 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                     // 0 to 399
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;  // 0 for March, 11 for February
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 0 (Sunday) to 6 for a day count since 1970-01-01, which was a Thursday.
constexpr int day_of_week(std::int64_t days) { return static_cast<int>(((days + 4) % 7 + 7) % 7); }

// Seconds from 1970-01-01 00:00:00 (Unix time) to 1978-01-01 00:00:00, where the AROS clock
// counts from; from 1900-01-01 00:00:00 (NTP's era 0) to each of them.
constexpr std::uint32_t UNIX_TO_AROS_SECONDS = 252460800u;
constexpr std::uint32_t NTP_TO_UNIX_SECONDS = 2208988800u;
constexpr std::uint32_t NTP_TO_AROS_SECONDS = NTP_TO_UNIX_SECONDS + UNIX_TO_AROS_SECONDS;
static_assert(days_from_civil(1978, 1, 1) * SECONDS_PER_DAY == UNIX_TO_AROS_SECONDS &&
                  days_from_civil(1900, 1, 1) * -SECONDS_PER_DAY == NTP_TO_UNIX_SECONDS,
              "the epochs' offsets are the calendar's");

// The days of month 1 to 12 of the year.
int days_in_month(std::int64_t year, int month);

// The UTC calendar of a second count since 1970-01-01 00:00:00 (negative before it), as the
// GNU C library's gmtime fills it: tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday,
// tm_yday, tm_isdst 0, other members zeroed. For every count whose year tm_year can hold.
void unix_seconds_to_calendar(std::int64_t seconds, struct tm* out);

#endif
