#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "calendar.h"
#include "tm_fields.h"

namespace {

std::string shown(const struct tm& t) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d isdst %d",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday,
                t.tm_yday, t.tm_isdst);
  return text;
}

// The calendar's break-down of the seconds, shown beside glibc's gmtime of the same.
void expect_gmtime(std::int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm want {};
  ASSERT_NE(gmtime_r(&value, &want), nullptr) << seconds;
  struct tm got;
  unix_seconds_to_calendar(seconds, &got);
  EXPECT_EQ(shown(got), shown(want)) << seconds;
}

struct DateCase {
  const char* what;
  struct tm time;
};

class CalendarDates : public testing::TestWithParam<DateCase> {};

// Each way against glibc: the date to seconds as timegm counts them, the seconds back to the
// date as gmtime breaks them down, with the second before and after.
TEST_P(CalendarDates, CountAndBreakDownAsGlibcDoes) {
  struct tm t = GetParam().time;
  const std::int64_t want = static_cast<std::int64_t>(timegm(&t));
  const struct tm& date = GetParam().time;
  const std::int64_t got =
      days_from_civil(date.tm_year + 1900LL, date.tm_mon + 1, date.tm_mday) * SECONDS_PER_DAY +
      date.tm_hour * 3600 + date.tm_min * 60 + date.tm_sec;
  EXPECT_EQ(got, want);
  expect_gmtime(want - 1);
  expect_gmtime(want);
  expect_gmtime(want + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CalendarDates,
    testing::Values(DateCase{"year_1", tm_fields(1, 1, 1)},
                    DateCase{"before_year_0", tm_fields(-1, 12, 31, 23, 59, 59)},
                    DateCase{"year_0_a_leap_year", tm_fields(0, 2, 29, 12)},
                    DateCase{"eras_before_year_0", tm_fields(-401, 3, 1)},
                    DateCase{"ntp_era_0", tm_fields(1900, 1, 1)},
                    DateCase{"1900_no_leap_day", tm_fields(1900, 3, 1)},
                    DateCase{"int32_time_t_first", tm_fields(1901, 12, 13, 20, 45, 52)},
                    DateCase{"before_1970", tm_fields(1969, 12, 31, 23, 59, 59)},
                    DateCase{"unix_epoch", tm_fields(1970, 1, 1)},
                    DateCase{"first_leap_day_after_1970", tm_fields(1972, 2, 29, 6, 30)},
                    DateCase{"aros_epoch_eve", tm_fields(1977, 12, 31, 23, 59, 59)},
                    DateCase{"aros_epoch", tm_fields(1978, 1, 1)},
                    DateCase{"2000_a_leap_year", tm_fields(2000, 2, 29)},
                    DateCase{"2000_march", tm_fields(2000, 3, 1)},
                    DateCase{"year_end", tm_fields(2023, 12, 31, 23, 59, 59)},
                    DateCase{"leap_year_end", tm_fields(2024, 12, 31, 12)},
                    DateCase{"ntp_era_1", tm_fields(2036, 2, 7, 6, 28, 16)},
                    DateCase{"int32_time_t_last", tm_fields(2038, 1, 19, 3, 14, 7)},
                    DateCase{"after_int32_time_t", tm_fields(2038, 1, 19, 3, 14, 8)},
                    DateCase{"2100_no_leap_day", tm_fields(2100, 2, 28, 23, 59, 59)},
                    DateCase{"2100_march", tm_fields(2100, 3, 1)},
                    DateCase{"2104_a_leap_year", tm_fields(2104, 2, 29)},
                    DateCase{"uint32_unix_last", tm_fields(2106, 2, 7, 6, 28, 15)},
                    DateCase{"aros_clock_last", tm_fields(2114, 2, 7, 6, 28, 15)},
                    DateCase{"2400_a_leap_year", tm_fields(2400, 2, 29)},
                    DateCase{"year_9999", tm_fields(9999, 12, 31, 23, 59, 59)}),
    [](const testing::TestParamInfo<DateCase>& param_info) {
      return std::string(param_info.param.what);
    });

// Every day of six centuries, each way: every month's length and every leap rule met.
TEST(Calendar, EveryDayFrom1700To2300IsGlibcs) {
  const std::int64_t first = days_from_civil(1700, 1, 1);
  const std::int64_t last = days_from_civil(2300, 1, 1);
  std::int64_t day = first;
  for (std::int64_t year = 1700; year < 2300; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int mday = 1; mday <= days_in_month(year, month); ++mday, ++day) {
        struct tm t = tm_fields(year, month, mday, 12);
        ASSERT_EQ(days_from_civil(year, month, mday), day) << shown(t);
        ASSERT_EQ(static_cast<std::int64_t>(timegm(&t)), day * SECONDS_PER_DAY + 12 * 3600)
            << shown(t);
        struct tm got;
        unix_seconds_to_calendar(day * SECONDS_PER_DAY + 12 * 3600, &got);
        ASSERT_EQ(shown(got), shown(t));
      }
    }
  }
  EXPECT_EQ(day, last);
}

// The seconds of every Unix time read as unsigned 32-bit and well before, at an odd step
// that meets every time of day.
TEST(Calendar, BreaksDownAsGlibcOverAWideSpan) {
  for (std::int64_t t = -4000000000LL; t <= 8000000000LL; t += 86400LL * 3 + 3607) {
    expect_gmtime(t);
    if (HasFailure()) break;
  }
}

TEST(Calendar, LeapYears) {
  const std::int64_t leap[] = {0, -4, -400, 4, 1600, 1904, 1972, 2000, 2024, 2104, 2400};
  const std::int64_t common[] = {-1, -100, 1, 100, 1700, 1800, 1900, 1970, 2023, 2100, 2200};
  for (std::int64_t year : leap) EXPECT_TRUE(is_leap_year(year)) << year;
  for (std::int64_t year : common) EXPECT_FALSE(is_leap_year(year)) << year;
}

// The epochs' offsets, counted by glibc.
TEST(Calendar, EpochOffsetsAreGlibcs) {
  struct tm ntp = tm_fields(1900, 1, 1);
  struct tm aros = tm_fields(1978, 1, 1);
  EXPECT_EQ(static_cast<std::int64_t>(timegm(&ntp)), -std::int64_t{NTP_TO_UNIX_SECONDS});
  EXPECT_EQ(static_cast<std::int64_t>(timegm(&aros)), std::int64_t{UNIX_TO_AROS_SECONDS});
  EXPECT_EQ(std::int64_t{NTP_TO_AROS_SECONDS},
            static_cast<std::int64_t>(timegm(&aros)) - static_cast<std::int64_t>(timegm(&ntp)));
}

}  // namespace
