#include "posix_tz.h"

#include <cstring>

#include "calendar.h"

namespace {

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

// Days from 1 January to the change's day in the given year (365 at most, for n = 365).
std::int64_t change_day(const PosixTzChange& change, std::int64_t year) {
  if (change.form == POSIX_TZ_JULIAN) {
    return change.day - 1 + (is_leap_year(year) && change.day >= 60 ? 1 : 0);
  }
  if (change.form == POSIX_TZ_ZERO) return change.day;
  const std::int64_t month_first = days_from_civil(year, change.month, 1);
  const std::int64_t first = month_first - days_from_civil(year, 1, 1);
  std::int64_t day = (change.day - day_of_week(month_first) + 7) % 7 + 7 * (change.week - 1);
  // Week 5 in a month with only four such days.
  if (day >= days_in_month(year, change.month)) day -= 7;
  return first + day;
}

// The change's instant in the given year: its local day and time, less the offset in force
// just before it.
std::int64_t change_instant(const PosixTzChange& change, std::int64_t year,
                            std::int32_t offset_before) {
  return (days_from_civil(year, 1, 1) + change_day(change, year)) * SECONDS_PER_DAY +
         change.seconds - offset_before;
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
  bool in_daylight = false;
  if (zone.has_daylight) {
    // The year whose changes apply is the year of local standard time: that keeps daylight
    // time unbroken across the new year when it lasts all year or spans the new year.
    unix_seconds_to_calendar(now + zone.standard_offset, out);
    const std::int64_t year = static_cast<std::int64_t>(out->tm_year) + 1900;
    const std::int64_t start = change_instant(zone.start, year, zone.standard_offset);
    const std::int64_t end = change_instant(zone.end, year, zone.daylight_offset);
    // A start after the end: daylight time spans the new year (the southern hemisphere, or
    // Ireland's winter "daylight" time). Equal instants: no daylight time at all.
    in_daylight = start <= end ? now >= start && now < end : now >= start || now < end;
  }
  unix_seconds_to_calendar(now + (in_daylight ? zone.daylight_offset : zone.standard_offset), out);
  out->tm_isdst = in_daylight ? 1 : 0;
}
