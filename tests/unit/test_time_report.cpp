#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "capture.h"
#include "time_report.h"
#include "tz_guard.h"

namespace {

constexpr std::uint32_t T_2024 = 3913056000u;  // 2024-01-01 00:00:00 UTC

RunOptions options_with(TimeZoneSource source, std::int32_t offset, bool set_clock = false,
                        bool verbose = false) {
  return RunOptions{"ntp.example", set_clock, verbose, TimeZoneSetting{source, offset}};
}

struct ConversionCase {
  std::uint32_t ntp_seconds;
  TimeZoneSource source;
  std::int32_t offset;
  const char* shown;  // date and time
};

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, ShowsTheLocalDateAndTime) {
  const ConversionCase& c = GetParam();
  const RunOptions options = options_with(c.source, c.offset);
  const struct tm* local = nullptr;
  int status = -1;
  const Captured captured =
      capture([&] { status = convert_and_report_time(c.ntp_seconds, &options, &local); });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(captured.out, std::string("Time from ntp.example: ") + c.shown + "\n");
  ASSERT_NE(local, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Conversion,
    testing::Values(ConversionCase{T_2024, TZ_NONE, 0, "01-Jan-24 00:00:00"},
                    // With no source the offset is not applied, whatever it holds.
                    ConversionCase{T_2024, TZ_NONE, 3600, "01-Jan-24 00:00:00"},
                    ConversionCase{T_2024, TZ_FIXED_OFFSET, 3600, "01-Jan-24 01:00:00"},
                    ConversionCase{T_2024, TZ_FIXED_OFFSET, -18000, "31-Dec-23 19:00:00"},
                    ConversionCase{T_2024, TZ_FIXED_OFFSET, 19800, "01-Jan-24 05:30:00"},
                    ConversionCase{2208988800u, TZ_NONE, 0, "01-Jan-70 00:00:00"},
                    // Before 1970 the offset wraps around to 2106, as 32-bit Unix time does.
                    ConversionCase{2208988800u, TZ_FIXED_OFFSET, -1, "07-Feb-06 06:28:15"},
                    ConversionCase{3155673600u, TZ_NONE, 0, "01-Jan-00 00:00:00"},
                    ConversionCase{3155673599u, TZ_NONE, 0, "31-Dec-99 23:59:59"},
                    // Past 2038 the Unix time is read as unsigned.
                    ConversionCase{4294967295u, TZ_NONE, 0, "07-Feb-36 06:28:15"},
                    ConversionCase{2147483648u + 2208988800u, TZ_NONE, 0, "19-Jan-38 03:14:08"},
                    // The next NTP era: small values land after 2036.
                    ConversionCase{0u, TZ_NONE, 0, "07-Feb-36 06:28:16"},
                    ConversionCase{1000u, TZ_NONE, 0, "07-Feb-36 06:44:56"},
                    // Times before 1970 also read as later: 1966 shows as 2102.
                    ConversionCase{2085978495u, TZ_NONE, 0, "16-Mar-02 12:56:31"},
                    ConversionCase{951782400u + 2208988800u, TZ_NONE, 0, "29-Feb-00 00:00:00"}));

TEST(Conversion, UnixTimeIsModulo2To32) {
  EXPECT_EQ(ntp_to_unix_time(T_2024), 1704067200u);
  EXPECT_EQ(ntp_to_unix_time(2208988800u), 0u);
  EXPECT_EQ(ntp_to_unix_time(1000u), 2085979496u);
  EXPECT_EQ(ntp_to_unix_time(0u), 2085978496u);
}

struct TraceCase {
  TimeZoneSource source;
  bool set_clock;
  bool verbose;
  const char* output;
};

class Trace : public testing::TestWithParam<TraceCase> {};

TEST_P(Trace, PrintsTheEpochLineAndTheDstNote) {
  const TraceCase& c = GetParam();
  const RunOptions options = options_with(c.source, 3600, c.set_clock, c.verbose);
  const struct tm* local = nullptr;
  const Captured captured = capture([&] { convert_and_report_time(T_2024, &options, &local); });
  EXPECT_EQ(captured.out, c.output);
}

const char* const EPOCH = "[INFO] AROS Epoch timestamp (since 1978): 1451606400\n";
const char* const NOTE =
    "[INFO] Note: AROS locale offset has no DST rules; verify vs. your location.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Trace,
    testing::Values(
        TraceCase{TZ_FIXED_OFFSET, true, true,
                  "[INFO] AROS Epoch timestamp (since 1978): 1451606400\n"
                  "[INFO] Note: AROS locale offset has no DST rules; verify vs. your location.\n"
                  "Time from ntp.example: 01-Jan-24 01:00:00\n"},
        TraceCase{TZ_FIXED_OFFSET, false, true,
                  "[INFO] AROS Epoch timestamp (since 1978): 1451606400\n"
                  "Time from ntp.example: 01-Jan-24 01:00:00\n"},
        TraceCase{TZ_NONE, true, true,
                  "[INFO] AROS Epoch timestamp (since 1978): 1451606400\n"
                  "Time from ntp.example: 01-Jan-24 00:00:00\n"},
        TraceCase{TZ_FIXED_OFFSET, true, false, "Time from ntp.example: 01-Jan-24 01:00:00\n"}));

TEST(Trace, TheEpochLineWrapsForEarlyTimes) {
  const RunOptions options = options_with(TZ_NONE, 0, false, true);
  const struct tm* local = nullptr;
  const Captured captured =
      capture([&] { convert_and_report_time(2208988800u, &options, &local); });
  // 1970 is before 1978: the informative count wraps modulo 2^32.
  EXPECT_EQ(captured.out.substr(0, captured.out.find('\n')),
            "[INFO] AROS Epoch timestamp (since 1978): 4042506496");
}

class EnvironmentZone : public testing::Test {
 protected:
  static std::string shown(const char* tz, std::uint32_t ntp_seconds, bool set_clock = false) {
    setenv("TZ", tz, 1);
    tzset();
    const RunOptions options = options_with(TZ_ENVIRONMENT, 12345, set_clock, true);
    const struct tm* local = nullptr;
    return capture([&] { convert_and_report_time(ntp_seconds, &options, &local); }).out;
  }
  TzGuard tz_guard_;
};

TEST_F(EnvironmentZone, FollowsTheRulesOfTzIncludingDaylightSaving) {
  // A POSIX rule string needs no zone database: CET, CEST from the last Sunday of March.
  const char* rule = "CET-1CEST,M3.5.0,M10.5.0/3";
  EXPECT_NE(shown(rule, T_2024).find("01-Jan-24 01:00:00"), std::string::npos);
  // 2024-07-01 12:00:00 UTC is 14:00 in summer time.
  const std::uint32_t july = T_2024 + 182u * 86400u + 12u * 3600u;
  EXPECT_NE(shown(rule, july).find("01-Jul-24 14:00:00"), std::string::npos);
  // The fixed offset held beside the source is not used.
  EXPECT_NE(shown("UTC0", T_2024).find("01-Jan-24 00:00:00"), std::string::npos);
}

TEST_F(EnvironmentZone, TheDstNoteAppearsForTzToo) {
  const std::string out = shown("UTC0", T_2024, true);
  EXPECT_NE(out.find(NOTE), std::string::npos);
  EXPECT_EQ(out.find(EPOCH), 0u);
}

}  // namespace
