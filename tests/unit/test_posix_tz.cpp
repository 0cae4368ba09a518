#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "posix_tz.h"
#include "tz_guard.h"

namespace {

// One instant under one rule. The local times are worked out by hand from the rule and the
// zone's known change dates; glibc's localtime must give the same, except in the rows that
// name glibc's own result: glibc picks the year's changes by the UTC date, where the rule
// here picks them by the date in standard time, so the two part within a day of the new year.
struct LocalCase {
  const char* tz;
  const char* utc;    // YYYY-MM-DD hh:mm:ss
  const char* local;  // YYYY-MM-DD hh:mm:ss
  int isdst;
  const char* glibc_local;  // nullptr: the same as local and isdst
  int glibc_isdst;
};

constexpr const char* CET = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* EASTERN = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* SYDNEY = "AEST-10AEDT,M10.1.0,M4.1.0/3";
constexpr const char* IRELAND = "IST-1GMT0,M10.5.0,M3.5.0/1";
constexpr const char* ALL_YEAR = "EST5EDT,0/0,J365/25";

const LocalCase LOCAL_CASES[] = {
    // Central Europe: last Sunday of March 01:00 UTC, last Sunday of October 01:00 UTC.
    {CET, "2024-03-31 00:59:59", "2024-03-31 01:59:59", 0, nullptr, 0},
    {CET, "2024-03-31 01:00:00", "2024-03-31 03:00:00", 1, nullptr, 0},
    {CET, "2024-10-27 00:59:59", "2024-10-27 02:59:59", 1, nullptr, 0},
    {CET, "2024-10-27 01:00:00", "2024-10-27 02:00:00", 0, nullptr, 0},
    {CET, "2038-03-28 00:59:59", "2038-03-28 01:59:59", 0, nullptr, 0},
    {CET, "2038-03-28 01:00:00", "2038-03-28 03:00:00", 1, nullptr, 0},
    {CET, "2038-10-31 00:59:59", "2038-10-31 02:59:59", 1, nullptr, 0},
    {CET, "2038-10-31 01:00:00", "2038-10-31 02:00:00", 0, nullptr, 0},
    {CET, "2100-03-28 00:59:59", "2100-03-28 01:59:59", 0, nullptr, 0},
    {CET, "2100-03-28 01:00:00", "2100-03-28 03:00:00", 1, nullptr, 0},
    {CET, "2100-10-31 00:59:59", "2100-10-31 02:59:59", 1, nullptr, 0},
    {CET, "2100-10-31 01:00:00", "2100-10-31 02:00:00", 0, nullptr, 0},
    {CET, "2100-03-01 12:00:00", "2100-03-01 13:00:00", 0, nullptr, 0},  // no 29 February
    {CET, "1970-01-01 00:00:00", "1970-01-01 01:00:00", 0, nullptr, 0},
    {CET, "2106-02-07 06:28:15", "2106-02-07 07:28:15", 0, nullptr, 0},
    // US Eastern: second Sunday of March 07:00 UTC, first Sunday of November 06:00 UTC.
    {EASTERN, "2024-03-10 06:59:59", "2024-03-10 01:59:59", 0, nullptr, 0},
    {EASTERN, "2024-03-10 07:00:00", "2024-03-10 03:00:00", 1, nullptr, 0},
    {EASTERN, "2024-11-03 05:59:59", "2024-11-03 01:59:59", 1, nullptr, 0},
    {EASTERN, "2024-11-03 06:00:00", "2024-11-03 01:00:00", 0, nullptr, 0},
    {EASTERN, "2038-03-14 06:59:59", "2038-03-14 01:59:59", 0, nullptr, 0},
    {EASTERN, "2038-03-14 07:00:00", "2038-03-14 03:00:00", 1, nullptr, 0},
    {EASTERN, "2038-11-07 05:59:59", "2038-11-07 01:59:59", 1, nullptr, 0},
    {EASTERN, "2038-11-07 06:00:00", "2038-11-07 01:00:00", 0, nullptr, 0},
    {EASTERN, "2100-03-14 06:59:59", "2100-03-14 01:59:59", 0, nullptr, 0},
    {EASTERN, "2100-03-14 07:00:00", "2100-03-14 03:00:00", 1, nullptr, 0},
    {EASTERN, "2100-11-07 05:59:59", "2100-11-07 01:59:59", 1, nullptr, 0},
    {EASTERN, "2100-11-07 06:00:00", "2100-11-07 01:00:00", 0, nullptr, 0},
    // West of UTC, the first second is still 1969 locally.
    {EASTERN, "1970-01-01 00:00:00", "1969-12-31 19:00:00", 0, nullptr, 0},
    {EASTERN, "2106-02-07 06:28:15", "2106-02-07 01:28:15", 0, nullptr, 0},
    // Sydney: daylight time spans the new year; first Sunday of October 02:00 AEST and first
    // Sunday of April 03:00 AEDT, both 16:00 UTC the day before.
    {SYDNEY, "2024-04-06 15:59:59", "2024-04-07 02:59:59", 1, nullptr, 0},
    {SYDNEY, "2024-04-06 16:00:00", "2024-04-07 02:00:00", 0, nullptr, 0},
    {SYDNEY, "2024-10-05 15:59:59", "2024-10-06 01:59:59", 0, nullptr, 0},
    {SYDNEY, "2024-10-05 16:00:00", "2024-10-06 03:00:00", 1, nullptr, 0},
    {SYDNEY, "2024-12-31 13:30:00", "2025-01-01 00:30:00", 1, nullptr, 0},
    {SYDNEY, "2038-04-03 15:59:59", "2038-04-04 02:59:59", 1, nullptr, 0},
    {SYDNEY, "2038-04-03 16:00:00", "2038-04-04 02:00:00", 0, nullptr, 0},
    {SYDNEY, "2038-10-02 15:59:59", "2038-10-03 01:59:59", 0, nullptr, 0},
    {SYDNEY, "2038-10-02 16:00:00", "2038-10-03 03:00:00", 1, nullptr, 0},
    {SYDNEY, "2100-04-03 15:59:59", "2100-04-04 02:59:59", 1, nullptr, 0},
    {SYDNEY, "2100-04-03 16:00:00", "2100-04-04 02:00:00", 0, nullptr, 0},
    {SYDNEY, "2100-10-02 15:59:59", "2100-10-03 01:59:59", 0, nullptr, 0},
    {SYDNEY, "2100-10-02 16:00:00", "2100-10-03 03:00:00", 1, nullptr, 0},
    {SYDNEY, "1970-01-01 00:00:00", "1970-01-01 11:00:00", 1, nullptr, 0},
    {SYDNEY, "2106-02-07 06:28:15", "2106-02-07 17:28:15", 1, nullptr, 0},
    // Ireland: the rule's "daylight" part is winter time (GMT, isdst 1); summer time is the
    // standard part, one hour east. Both changes at 01:00 UTC.
    {IRELAND, "2024-03-31 00:59:59", "2024-03-31 00:59:59", 1, nullptr, 0},
    {IRELAND, "2024-03-31 01:00:00", "2024-03-31 02:00:00", 0, nullptr, 0},
    {IRELAND, "2024-10-27 00:59:59", "2024-10-27 01:59:59", 0, nullptr, 0},
    {IRELAND, "2024-10-27 01:00:00", "2024-10-27 01:00:00", 1, nullptr, 0},
    {IRELAND, "2038-03-28 00:59:59", "2038-03-28 00:59:59", 1, nullptr, 0},
    {IRELAND, "2038-03-28 01:00:00", "2038-03-28 02:00:00", 0, nullptr, 0},
    {IRELAND, "2038-10-31 00:59:59", "2038-10-31 01:59:59", 0, nullptr, 0},
    {IRELAND, "2038-10-31 01:00:00", "2038-10-31 01:00:00", 1, nullptr, 0},
    {IRELAND, "2100-03-28 00:59:59", "2100-03-28 00:59:59", 1, nullptr, 0},
    {IRELAND, "2100-03-28 01:00:00", "2100-03-28 02:00:00", 0, nullptr, 0},
    {IRELAND, "2100-10-31 00:59:59", "2100-10-31 01:59:59", 0, nullptr, 0},
    {IRELAND, "2100-10-31 01:00:00", "2100-10-31 01:00:00", 1, nullptr, 0},
    {IRELAND, "2106-02-07 06:28:15", "2106-02-07 06:28:15", 1, nullptr, 0},
    // Jn never counts 29 February, n does: J60 is 1 March, 59 is 29 February in 2024 and
    // 1 March in 2023.
    {"STD0DST,J60,J300", "2024-02-29 12:00:00", "2024-02-29 12:00:00", 0, nullptr, 0},
    {"STD0DST,J60,J300", "2024-03-01 01:59:59", "2024-03-01 01:59:59", 0, nullptr, 0},
    {"STD0DST,J60,J300", "2024-03-01 02:00:00", "2024-03-01 03:00:00", 1, nullptr, 0},
    {"STD0DST,59,300", "2024-02-29 01:59:59", "2024-02-29 01:59:59", 0, nullptr, 0},
    {"STD0DST,59,300", "2024-02-29 02:00:00", "2024-02-29 03:00:00", 1, nullptr, 0},
    {"STD0DST,59,300", "2023-02-28 12:00:00", "2023-02-28 12:00:00", 0, nullptr, 0},
    {"STD0DST,59,300", "2023-03-01 02:00:00", "2023-03-01 03:00:00", 1, nullptr, 0},
    // J300 is 27 October in any year, 300 is 27 October in a leap year, 28 October otherwise
    // (ends at 02:00 daylight time, 01:00 UTC).
    {"STD0DST,J60,J300", "2024-10-27 00:59:59", "2024-10-27 01:59:59", 1, nullptr, 0},
    {"STD0DST,J60,J300", "2024-10-27 01:00:00", "2024-10-27 01:00:00", 0, nullptr, 0},
    {"STD0DST,59,300", "2024-10-27 00:59:59", "2024-10-27 01:59:59", 1, nullptr, 0},
    {"STD0DST,59,300", "2024-10-27 01:00:00", "2024-10-27 01:00:00", 0, nullptr, 0},
    {"STD0DST,59,300", "2023-10-28 00:59:59", "2023-10-28 01:59:59", 1, nullptr, 0},
    {"STD0DST,59,300", "2023-10-28 01:00:00", "2023-10-28 01:00:00", 0, nullptr, 0},
    // A negative time (Greenland's rule: 23:00 on the Saturday) and one past 24 hours
    // (Israel's: 26:00 on the fourth Thursday, 02:00 the Friday after).
    {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2024-03-31 00:59:59", "2024-03-30 22:59:59", 0, nullptr,
     0},
    {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2024-03-31 01:00:00", "2024-03-31 00:00:00", 1, nullptr,
     0},
    {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2024-10-27 00:59:59", "2024-10-26 23:59:59", 1, nullptr,
     0},
    {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2024-10-27 01:00:00", "2024-10-26 23:00:00", 0, nullptr,
     0},
    {"IST-2IDT,M3.4.4/26,M10.5.0", "2024-03-28 23:59:59", "2024-03-29 01:59:59", 0, nullptr, 0},
    {"IST-2IDT,M3.4.4/26,M10.5.0", "2024-03-29 00:00:00", "2024-03-29 03:00:00", 1, nullptr, 0},
    {"IST-2IDT,M3.4.4/26,M10.5.0", "2024-10-26 22:59:59", "2024-10-27 01:59:59", 1, nullptr, 0},
    {"IST-2IDT,M3.4.4/26,M10.5.0", "2024-10-26 23:00:00", "2024-10-27 01:00:00", 0, nullptr, 0},
    // The extremes, a week less an hour: 3 January 01:00 and 26 January 23:00 (22:00 UTC).
    {"AAA0BBB,J10/-167,J20/167", "2024-01-03 00:59:59", "2024-01-03 00:59:59", 0, nullptr, 0},
    {"AAA0BBB,J10/-167,J20/167", "2024-01-03 01:00:00", "2024-01-03 02:00:00", 1, nullptr, 0},
    {"AAA0BBB,J10/-167,J20/167", "2024-01-26 21:59:59", "2024-01-26 22:59:59", 1, nullptr, 0},
    {"AAA0BBB,J10/-167,J20/167", "2024-01-26 22:00:00", "2024-01-26 22:00:00", 0, nullptr, 0},
    // Minutes and seconds in a change's time, and a half-hour daylight step (Lord Howe).
    {"AAA0BBB,M3.5.0/1:30:15,M10.5.0/-0:00:01", "2024-03-31 01:30:14", "2024-03-31 01:30:14", 0,
     nullptr, 0},
    {"AAA0BBB,M3.5.0/1:30:15,M10.5.0/-0:00:01", "2024-03-31 01:30:15", "2024-03-31 02:30:15", 1,
     nullptr, 0},
    {"AAA0BBB,M3.5.0/1:30:15,M10.5.0/-0:00:01", "2024-10-26 22:59:58", "2024-10-26 23:59:58", 1,
     nullptr, 0},
    {"AAA0BBB,M3.5.0/1:30:15,M10.5.0/-0:00:01", "2024-10-26 22:59:59", "2024-10-26 22:59:59", 0,
     nullptr, 0},
    {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2024-10-05 15:29:59", "2024-10-06 01:59:59", 0,
     nullptr, 0},
    {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2024-10-05 15:30:00", "2024-10-06 02:30:00", 1,
     nullptr, 0},
    // Daylight time all year: each year's end meets the next year's start. glibc takes the
    // changes of the UTC year, whose start is still ahead in its first hours.
    {ALL_YEAR, "2024-06-01 12:00:00", "2024-06-01 08:00:00", 1, nullptr, 0},
    {ALL_YEAR, "2024-12-31 23:59:59", "2024-12-31 19:59:59", 1, nullptr, 0},
    {ALL_YEAR, "2025-01-01 04:59:59", "2025-01-01 00:59:59", 1, "2024-12-31 23:59:59", 0},
    {ALL_YEAR, "2025-01-01 05:00:00", "2025-01-01 01:00:00", 1, nullptr, 0},
    {ALL_YEAR, "1970-01-01 00:00:00", "1969-12-31 20:00:00", 1, "1969-12-31 19:00:00", 0},
    {ALL_YEAR, "2106-02-07 06:28:15", "2106-02-07 02:28:15", 1, nullptr, 0},
    // The same instants for start and end: no daylight time.
    {"AAA0BBB,M3.5.0/2,M3.5.0/3", "2024-03-31 02:00:00", "2024-03-31 02:00:00", 0, nullptr, 0},
    {"AAA0BBB,M3.5.0/2,M3.5.0/3", "2024-06-01 12:00:00", "2024-06-01 12:00:00", 0, nullptr, 0},
    // A daylight name with no rule: second Sunday of March to first Sunday of November in
    // every year, even 1990, when the United States changed on 1 April and 28 October.
    {"EST5EDT", "2024-03-10 06:59:59", "2024-03-10 01:59:59", 0, nullptr, 0},
    {"EST5EDT", "2024-03-10 07:00:00", "2024-03-10 03:00:00", 1, nullptr, 0},
    {"EST5EDT", "2024-11-03 05:59:59", "2024-11-03 01:59:59", 1, nullptr, 0},
    {"EST5EDT", "2024-11-03 06:00:00", "2024-11-03 01:00:00", 0, nullptr, 0},
    {"EST5EDT", "1990-03-11 07:00:00", "1990-03-11 03:00:00", 1, nullptr, 0},
    {"EST5EDT", "1990-11-04 05:59:59", "1990-11-04 01:59:59", 1, nullptr, 0},
    {"EST5EDT", "1990-11-04 06:00:00", "1990-11-04 01:00:00", 0, nullptr, 0},
    {"<-03>3<-0130>1:30", "2024-07-01 12:00:00", "2024-07-01 10:30:00", 1, nullptr, 0},
    // Fixed offsets: signs, minutes, seconds, 24 hours, and UTC and GMT alone.
    {"JST-9", "1970-01-01 00:00:00", "1970-01-01 09:00:00", 0, nullptr, 0},
    {"<+0545>-5:45", "2024-07-01 12:00:00", "2024-07-01 17:45:00", 0, nullptr, 0},
    {"AAA+3", "1970-01-01 00:00:00", "1969-12-31 21:00:00", 0, nullptr, 0},
    {"AAA-1:02:03", "1970-01-01 00:00:00", "1970-01-01 01:02:03", 0, nullptr, 0},
    {"AAA24", "1970-01-01 00:00:00", "1969-12-31 00:00:00", 0, nullptr, 0},
    {"AAA-24:59:59", "2106-02-07 06:28:15", "2106-02-08 07:28:14", 0, nullptr, 0},
    {"UTC", "2106-02-07 06:28:15", "2106-02-07 06:28:15", 0, nullptr, 0},
    {"GMT", "1970-01-01 00:00:00", "1970-01-01 00:00:00", 0, nullptr, 0},
    {"UTC0", "2024-07-01 12:00:00", "2024-07-01 12:00:00", 0, nullptr, 0},
};

// What no reader of the POSIX form takes as a rule.
const char* const UNREADABLE[] = {
    "",
    "CET",
    "EST",
    "utc",
    "<UTC>",
    "Europe/Berlin",
    ":Europe/Berlin",
    ":CET-1",
    "AB5",
    "<AB>5",
    "<A_B>5",
    "<ABC5",
    "EST 5",
    "EST+",
    "EST5:",
    "EST25",
    "EST-25",
    "EST5:60",
    "EST5:00:60",
    "EST5EDT,",
    "EST5EDT,M3.2.0",
    "EST5EDT,M3.2.0,",
    "EST5EDT,M3.2.0,M11.1.0,",
    "EST5EDT,M3.2.0,M11.1.0x",
    "CET-1CEST,M3.5.0,M10.5.0/3 ",
    "EST5EDT+,M3.2.0,M11.1.0",
    "EST5EDT25,M3.2.0,M11.1.0",
    "EST5EDT;M3.2.0;M11.1.0",
    "EST5EDT,M3.2,M11.1.0",
    "EST5EDT,M0.1.0,M11.1.0",
    "EST5EDT,M13.1.0,M11.1.0",
    "EST5EDT,M3.0.0,M11.1.0",
    "EST5EDT,M3.6.0,M11.1.0",
    "EST5EDT,M3.2.7,M11.1.0",
    "EST5EDT,M3.2.0.0,M11.1.0",
    "EST5EDT,J0,J300",
    "EST5EDT,J366,J300",
    "EST5EDT,366,300",
    "EST5EDT,J,300",
    "EST5EDT,M3.2.0/,M11.1.0",
    "EST5EDT,M3.2.0/2:,M11.1.0",
    "EST5EDT,M3.2.0/168,M11.1.0",
    "EST5EDT,M3.2.0/-168,M11.1.0",
    "EST5EDT,M3.2.0/2:60,M11.1.0",
    "EST5EDT,M3.2.0,M11.1.0/2:00:60",
    "EST5EDT,M3.2.0,M11.1.0/99999999999999999999",
    "5EST",
};

std::int64_t seconds_of(const char* text, struct tm* fields) {
  *fields = tm{};
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &fields->tm_year, &fields->tm_mon,
                        &fields->tm_mday, &fields->tm_hour, &fields->tm_min, &fields->tm_sec),
            6)
      << text;
  fields->tm_year -= 1900;
  fields->tm_mon -= 1;
  // timegm fills tm_wday and tm_yday from the date itself.
  return static_cast<std::int64_t>(timegm(fields));
}

std::string shown(const struct tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d isdst %d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst);
  return text;
}

std::string expected(const char* local, int isdst) {
  return std::string(local) + " isdst " + std::to_string(isdst);
}

// The text in a buffer of exactly its own size, so that AddressSanitizer sees any read past
// the NUL.
bool parse_exact(const char* text, PosixTz* zone) {
  const std::vector<char> copy(text, text + std::strlen(text) + 1);
  return parse_posix_tz(copy.data(), zone);
}

TEST(PosixTz, GivesTheLocalTimeOfEachCase) {
  for (const LocalCase& c : LOCAL_CASES) {
    SCOPED_TRACE(std::string(c.tz) + " at " + c.utc + " UTC");
    PosixTz zone;
    ASSERT_TRUE(parse_exact(c.tz, &zone));
    struct tm utc_fields;
    const std::int64_t now = seconds_of(c.utc, &utc_fields);
    ASSERT_TRUE(now >= 0 && now <= 4294967295LL);
    struct tm local;
    std::memset(&local, 0x5a, sizeof local);
    posix_tz_local_time(zone, static_cast<std::uint32_t>(now), &local);
    EXPECT_EQ(shown(local), expected(c.local, c.isdst));
    struct tm want;
    seconds_of(c.local, &want);
    EXPECT_EQ(local.tm_wday, want.tm_wday);
    EXPECT_EQ(local.tm_yday, want.tm_yday);
#ifdef __GLIBC__
    EXPECT_EQ(local.tm_gmtoff, 0);
    EXPECT_EQ(local.tm_zone, nullptr);
#endif
  }
}

// Points TZDIR at an empty folder while it lives, so that glibc reads each TZ text as a rule
// and never as the name of a zone file (EST5EDT, CET and UTC are files on Debian, with the
// zones' history), then puts TZDIR and TZ back.
class EmptyZoneFolder {
 public:
  EmptyZoneFolder() {
    const char* dir = std::getenv("TZDIR");
    had_dir_ = dir != nullptr;
    if (had_dir_) saved_ = dir;
    char name[] = "/tmp/tikora-tzdir-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    setenv("TZDIR", folder_.c_str(), 1);
  }
  ~EmptyZoneFolder() {
    if (had_dir_) {
      setenv("TZDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TZDIR");
    }
    rmdir(folder_.c_str());
  }
  EmptyZoneFolder(const EmptyZoneFolder&) = delete;
  EmptyZoneFolder& operator=(const EmptyZoneFolder&) = delete;

 private:
  TzGuard tz_;
  bool had_dir_ = false;
  std::string saved_;
  std::string folder_;
};

#ifdef __GLIBC__
TEST(PosixTz, GlibcAgreesWithEachCase) {
  EmptyZoneFolder folder;
  for (const LocalCase& c : LOCAL_CASES) {
    SCOPED_TRACE(std::string(c.tz) + " at " + c.utc + " UTC");
    // glibc reads TZ again only when its text changed; a zone file read earlier under the
    // same text would stay.
    setenv("TZ", "UTC0", 1);
    tzset();
    setenv("TZ", c.tz, 1);
    tzset();
    struct tm utc_fields;
    const time_t now = static_cast<time_t>(seconds_of(c.utc, &utc_fields));
    struct tm local {};
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    EXPECT_EQ(shown(local), c.glibc_local == nullptr ? expected(c.local, c.isdst)
                                                     : expected(c.glibc_local, c.glibc_isdst));
  }
}
#endif

TEST(PosixTz, RefusesWhatIsNoRule) {
  for (const char* text : UNREADABLE) {
    PosixTz zone;
    EXPECT_FALSE(parse_exact(text, &zone)) << '"' << text << '"';
  }
}

// Every shorter piece of a full rule is either a rule of its own (the zone without daylight
// time, or with the default rule) or no rule at all; none is read past its end.
TEST(PosixTz, ReadsOnlyTheWholeOfATruncatedRule) {
  const std::string full = "<-0330>3:30:15<-0230>2:30,J60/-1:30:15,M11.5.6/+167:59:59";
  const std::string second_change = "<-0330>3:30:15<-0230>2:30,J60/-1:30:15,M11.5.6";
  const char* const readable_pieces[] = {"<-0330>3",
                                         "<-0330>3:3",
                                         "<-0330>3:30",
                                         "<-0330>3:30:1",
                                         "<-0330>3:30:15",
                                         "<-0330>3:30:15<-0230>",
                                         "<-0330>3:30:15<-0230>2",
                                         "<-0330>3:30:15<-0230>2:3",
                                         "<-0330>3:30:15<-0230>2:30"};
  for (std::size_t length = 0; length < full.size(); ++length) {
    const std::string piece = full.substr(0, length);
    bool readable = false;
    for (const char* listed : readable_pieces) readable = readable || piece == listed;
    // After the second change's day, every piece that ends in a digit has a whole time.
    if (piece.size() >= second_change.size() && piece.back() >= '0' && piece.back() <= '9') {
      readable = true;
    }
    PosixTz zone;
    EXPECT_EQ(parse_exact(piece.c_str(), &zone), readable) << '"' << piece << '"';
  }
  PosixTz zone;
  EXPECT_TRUE(parse_exact(full.c_str(), &zone));
}

}  // namespace
