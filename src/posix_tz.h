// Local time under a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"), read and applied without the
// C library's time-zone code: AROS's C library keeps only a TZ text's standard offset, so the
// AROS platform reads ENV:TZ with this instead.
#ifndef TIKORA_POSIX_TZ_H
#define TIKORA_POSIX_TZ_H

#include <cstdint>
#include <ctime>

// The day of one change of the rule, and the local time of day it happens at.
enum PosixTzDayForm : std::uint8_t {
  POSIX_TZ_JULIAN = 0,  // Jn: day 1 to 365, 29 February never counted
  POSIX_TZ_ZERO = 1,    // n: day 0 to 365, 29 February counted in leap years
  POSIX_TZ_MONTH = 2,   // Mm.w.d: weekday d of week w (5: the last) of month m
};

struct PosixTzChange {
  PosixTzDayForm form;
  std::uint8_t month;    // Mm.w.d only: 1 to 12
  std::uint8_t week;     // Mm.w.d only: 1 to 5
  std::uint16_t day;     // Jn, n: the number; Mm.w.d: the weekday, 0 (Sunday) to 6
  std::int32_t seconds;  // after local midnight of that day, -167 to +167 hours
};

struct PosixTz {
  std::int32_t standard_offset;  // seconds EAST of UTC (the text counts west)
  std::int32_t daylight_offset;  // seconds east of UTC; equal to standard_offset without one
  bool has_daylight;
  PosixTzChange start;  // into daylight time, at a time of day in standard time
  PosixTzChange end;    // back to standard time, at a time of day in daylight time
};

// Reads a TZ text in the POSIX form in full. True when the whole text is a readable rule
// (then *zone is filled); false otherwise (*zone unspecified). Never reads past the NUL.
bool parse_posix_tz(const char* text, PosixTz* zone);

// The local broken-down time of a Unix time read as unsigned 32-bit (1970 .. 2106-02-07
// 06:28:15 UTC) under the rule: tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday,
// tm_yday and tm_isdst (0 or 1) all filled as the C library's localtime fills them; other
// members zeroed.
void posix_tz_local_time(const PosixTz& zone, std::uint32_t unix_seconds, struct tm* out);

#endif
