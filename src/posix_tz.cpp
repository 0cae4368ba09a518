#include "posix_tz.h"

#include <cstring>

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;

// Days before each month's first in a year without 29 February; [12] is the year's length.
constexpr std::uint16_t DAYS_BEFORE_MONTH[13] = {0,   31,  59,  90,  120, 151, 181,
                                                 212, 243, 273, 304, 334, 365};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Steps over c when the text has it next.
bool take(const char** text, char c) {
  if (**text != c) return false;
  ++*text;
  return true;
}

// A decimal number from 0 to most. Leading zeros are fine, as tzcode and glibc take them; the
// value is checked digit by digit, so a long run of digits cannot overflow.
bool read_number(const char** text, int most, int* value) {
  const char* p = *text;
  if (!is_digit(*p)) return false;
  int number = 0;
  while (is_digit(*p)) {
    number = number * 10 + (*p++ - '0');
    if (number > most) return false;
  }
  *text = p;
  *value = number;
  return true;
}

// [+|-]hh[:mm[:ss]] as seconds, hh up to most_hours, mm and ss up to 59.
bool read_time(const char** text, int most_hours, std::int32_t* seconds) {
  const bool negative = take(text, '-');
  if (!negative) take(text, '+');
  int hours = 0;
  int minutes = 0;
  int secs = 0;
  if (!read_number(text, most_hours, &hours)) return false;
  if (take(text, ':')) {
    if (!read_number(text, 59, &minutes)) return false;
    if (take(text, ':') && !read_number(text, 59, &secs)) return false;
  }
  const std::int32_t total = hours * 3600 + minutes * 60 + secs;
  *seconds = negative ? -total : total;
  return true;
}

// The offset counts hours WEST of UTC; the record keeps seconds east.
bool read_offset(const char** text, std::int32_t* seconds_east) {
  std::int32_t west = 0;
  if (!read_time(text, 24, &west)) return false;
  *seconds_east = -west;
  return true;
}

// Three letters or more, or <...> with three or more letters, digits and signs inside (glibc
// takes no other character there). The zone's names are never shown, so none is kept.
bool skip_name(const char** text) {
  const char* p = *text;
  const bool quoted = take(&p, '<');
  const char* first = p;
  while (is_letter(*p) || (quoted && (is_digit(*p) || *p == '+' || *p == '-'))) ++p;
  if (p - first < 3 || (quoted && !take(&p, '>'))) return false;
  *text = p;
  return true;
}

// Jn, n or Mm.w.d, then [/time] (02:00:00 when left out).
bool read_change(const char** text, PosixTzChange* change) {
  int month = 0;
  int week = 0;
  int day = 0;
  if (take(text, 'M')) {
    if (!read_number(text, 12, &month) || month < 1 || !take(text, '.') ||
        !read_number(text, 5, &week) || week < 1 || !take(text, '.') ||
        !read_number(text, 6, &day)) {
      return false;
    }
    change->form = POSIX_TZ_MONTH;
  } else if (take(text, 'J')) {
    if (!read_number(text, 365, &day) || day < 1) return false;
    change->form = POSIX_TZ_JULIAN;
  } else {
    if (!read_number(text, 365, &day)) return false;
    change->form = POSIX_TZ_ZERO;
  }
  change->month = static_cast<std::uint8_t>(month);
  change->week = static_cast<std::uint8_t>(week);
  change->day = static_cast<std::uint16_t>(day);
  change->seconds = 2 * 3600;
  return !take(text, '/') || read_time(text, 167, &change->seconds);
}

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to 1 January of year, for years from 1 on.
std::int64_t days_before_year(std::int64_t year) {
  const std::int64_t y = year - 1;
  return 365 * (year - 1970) + y / 4 - y / 100 + y / 400 - (492 - 19 + 4);
}

// Fills the calendar fields of a day count since 1970-01-01 (from -719468 on: the day count
// is shifted to start on 1 March of year 0, so each year's leap day falls at its end).
void break_down_days(std::int64_t days, struct tm* out) {
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = shifted / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const std::int64_t month = month_from_march < 10 ? month_from_march + 2 : month_from_march - 10;
  const std::int64_t year = era * 400 + year_of_era + (month < 2 ? 1 : 0);
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_mon = static_cast<int>(month);
  out->tm_mday = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  out->tm_yday = static_cast<int>(days - days_before_year(year));
  // 1970-01-01 was a Thursday.
  out->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
}

// Days from 1 January to the change's day in the given year (365 at most, for n = 365).
std::int64_t change_day(const PosixTzChange& change, std::int64_t year) {
  const bool leap = is_leap_year(year);
  if (change.form == POSIX_TZ_JULIAN) return change.day - 1 + (leap && change.day >= 60 ? 1 : 0);
  if (change.form == POSIX_TZ_ZERO) return change.day;
  const auto month_start = [leap](int month) {
    return DAYS_BEFORE_MONTH[month] + (leap && month >= 2 ? 1 : 0);
  };
  const std::int64_t first = month_start(change.month - 1);
  const std::int64_t length = month_start(change.month) - first;
  const std::int64_t first_weekday = ((days_before_year(year) + first + 4) % 7 + 7) % 7;
  std::int64_t day = (change.day - first_weekday + 7) % 7 + 7 * (change.week - 1);
  if (day >= length) day -= 7;  // week 5 in a month with only four such days
  return first + day;
}

// The change's instant in the given year: its local day and time, less the offset in force
// just before it.
std::int64_t change_instant(const PosixTzChange& change, std::int64_t year,
                            std::int32_t offset_before) {
  return (days_before_year(year) + change_day(change, year)) * SECONDS_PER_DAY + change.seconds -
         offset_before;
}

std::int64_t floor_days(std::int64_t seconds) {
  return (seconds >= 0 ? seconds : seconds - (SECONDS_PER_DAY - 1)) / SECONDS_PER_DAY;
}

}  // namespace

bool parse_posix_tz(const char* text, PosixTz* zone) {
  const char* p = text;
  *zone = PosixTz{};
  if (!skip_name(&p)) return false;
  // A name alone is a zone-database name as far as the rule goes; only these two say the
  // offset themselves.
  if (*p == '\0') return std::strcmp(text, "UTC") == 0 || std::strcmp(text, "GMT") == 0;
  if (!read_offset(&p, &zone->standard_offset)) return false;
  zone->daylight_offset = zone->standard_offset;
  if (*p == '\0') return true;

  if (!skip_name(&p)) return false;
  zone->has_daylight = true;
  zone->daylight_offset = zone->standard_offset + 3600;
  if (*p != ',' && *p != '\0' && !read_offset(&p, &zone->daylight_offset)) return false;
  if (*p == '\0') {
    // No rule: glibc's own default, the United States' rule since 2007, in every year.
    zone->start = PosixTzChange{POSIX_TZ_MONTH, 3, 2, 0, 2 * 3600};
    zone->end = PosixTzChange{POSIX_TZ_MONTH, 11, 1, 0, 2 * 3600};
    return true;
  }
  return take(&p, ',') && read_change(&p, &zone->start) && take(&p, ',') &&
         read_change(&p, &zone->end) && *p == '\0';
}

void posix_tz_local_time(const PosixTz& zone, std::uint32_t unix_seconds, struct tm* out) {
  const std::int64_t now = unix_seconds;
  *out = tm{};
  bool in_daylight = false;
  if (zone.has_daylight) {
    // The year whose changes apply is the year of local standard time: that keeps daylight
    // time unbroken across the new year when it lasts all year or spans the new year.
    break_down_days(floor_days(now + zone.standard_offset), out);
    const std::int64_t year = out->tm_year + 1900;
    const std::int64_t start = change_instant(zone.start, year, zone.standard_offset);
    const std::int64_t end = change_instant(zone.end, year, zone.daylight_offset);
    // A start after the end: daylight time spans the new year (the southern hemisphere, or
    // Ireland's winter "daylight" time). Equal instants: no daylight time at all.
    in_daylight = start <= end ? now >= start && now < end : now >= start || now < end;
  }
  const std::int64_t local = now + (in_daylight ? zone.daylight_offset : zone.standard_offset);
  const std::int64_t days = floor_days(local);
  const std::int64_t second_of_day = local - days * SECONDS_PER_DAY;
  break_down_days(days, out);
  out->tm_hour = static_cast<int>(second_of_day / 3600);
  out->tm_min = static_cast<int>(second_of_day / 60 % 60);
  out->tm_sec = static_cast<int>(second_of_day % 60);
  out->tm_isdst = in_daylight ? 1 : 0;
}
