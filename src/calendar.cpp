#include "calendar.h"

namespace {

// Division rounding toward minus infinity: a time before 1970 falls on its own day, a day
// before year 0 in its own era.
std::int64_t floor_divide(std::int64_t value, std::int64_t divisor) {
  return (value >= 0 ? value : value - (divisor - 1)) / divisor;
}

}  // namespace

int days_in_month(std::int64_t year, int month) {
  static constexpr int LENGTHS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : LENGTHS[month - 1];
}

void unix_seconds_to_calendar(std::int64_t seconds, struct tm* out) {
  const std::int64_t days = floor_divide(seconds, SECONDS_PER_DAY);
  const std::int64_t second_of_day = seconds - days * SECONDS_PER_DAY;

  // days_from_civil backwards: the count shifted to start on 1 March of year 0, in 400-year
  // eras of 146097 days, each year of an era ending with its leap day.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floor_divide(shifted, 146097);
  const std::int64_t day_of_era = shifted - era * 146097;  // 0 to 146096
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_from_march =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_from_march + 2) / 153;  // 0 for March
  const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const std::int64_t year = era * 400 + year_of_era + (month <= 2 ? 1 : 0);

  *out = tm{};
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_mon = static_cast<int>(month - 1);
  out->tm_mday = static_cast<int>(day_from_march - (153 * month_from_march + 2) / 5 + 1);
  out->tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
  out->tm_wday = day_of_week(days);
  out->tm_hour = static_cast<int>(second_of_day / 3600);
  out->tm_min = static_cast<int>(second_of_day / 60 % 60);
  out->tm_sec = static_cast<int>(second_of_day % 60);
}
