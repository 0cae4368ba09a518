// An independent calendar for checking the units: days since 1970-01-01 to a civil date and
// back, written from the proleptic Gregorian rules rather than taken from the C library or
// from the program.
#ifndef TIKORA_FUZZ_CIVIL_H
#define TIKORA_FUZZ_CIVIL_H

#include <cstdint>

struct CivilTime {
  std::int64_t year;  // e.g. 2024
  int month;          // 1 to 12
  int day;            // 1 to 31
  int hour, minute, second;
};

inline bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int days_in_month(std::int64_t year, int month) {
  static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// Seconds 0 to 2^32 - 1 after 1970-01-01 00:00:00, counted out year by year and month by month:
// slow next to the units' arithmetic, and obviously right.
inline CivilTime civil_from_unix(std::uint32_t seconds) {
  CivilTime t{1970, 1, 1, 0, 0, 0};
  std::uint32_t days = seconds / 86400;
  const std::uint32_t rest = seconds % 86400;
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  for (;;) {
    const std::uint32_t year_days = is_leap_year(t.year) ? 366 : 365;
    if (days < year_days) break;
    days -= year_days;
    ++t.year;
  }
  for (;;) {
    const auto month_days = static_cast<std::uint32_t>(days_in_month(t.year, t.month));
    if (days < month_days) break;
    days -= month_days;
    ++t.month;
  }
  t.day = static_cast<int>(days) + 1;
  return t;
}

#endif
