#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "capture.h"
#include "scripted_platform.h"
#include "system_clock.h"
#include "tm_fields.h"

namespace {

struct CalendarCase {
  struct tm time;
  std::int64_t seconds;
};

class Calendar : public testing::TestWithParam<CalendarCase> {};

TEST_P(Calendar, CountsSecondsSince1970) {
  EXPECT_EQ(calendar_to_unix_seconds(&GetParam().time), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Calendar,
    testing::Values(CalendarCase{tm_fields(2024, 1, 1, 1, 0, 0), 1704070800},
                    CalendarCase{tm_fields(1970, 1, 1), 0},
                    CalendarCase{tm_fields(1978, 1, 1), 252460800},
                    CalendarCase{tm_fields(1977, 12, 31, 23, 59, 59), 252460799},
                    CalendarCase{tm_fields(2114, 2, 7, 6, 28, 15), 252460800 + 4294967295LL},
                    CalendarCase{tm_fields(2114, 2, 7, 6, 28, 16), 252460800 + 4294967296LL},
                    CalendarCase{tm_fields(2000, 3, 1), 11017LL * 86400},
                    CalendarCase{tm_fields(2000, 2, 29), 11016LL * 86400},
                    CalendarCase{tm_fields(2024, 2, 29, 12), 1709208000},
                    CalendarCase{tm_fields(2024, 3, 1, 12), 1709294400},
                    CalendarCase{tm_fields(1900, 3, 1), -2203891200},  // not a leap year
                    CalendarCase{tm_fields(1969, 12, 31, 23, 59, 59), -1},
                    CalendarCase{tm_fields(1, 1, 1), -62135596800},
                    CalendarCase{tm_fields(-1, 3, 1), -62193657600},
                    // A leap second simply counts as the next second.
                    CalendarCase{tm_fields(2016, 12, 31, 23, 59, 60), 1483228800}));

TEST(Calendar, MatchesTheCLibraryOverAWideSpan) {
  for (std::int64_t t = -4000000000LL; t <= 8000000000LL; t += 86400LL * 37 + 3607) {
    const time_t value = static_cast<time_t>(t);
    struct tm parts {};
    ASSERT_NE(gmtime_r(&value, &parts), nullptr);
    ASSERT_EQ(calendar_to_unix_seconds(&parts), t);
  }
}

TEST(Calendar, HourAndMinuteProductsWrapLikeThe32BitTarget) {
  struct tm t = tm_fields(1970, 1, 1);
  t.tm_hour = 600000;  // 600000 * 3600 overflows 32 bits
  const std::uint32_t wrapped = 600000u * 3600u;
  EXPECT_EQ(calendar_to_unix_seconds(&t), static_cast<std::int64_t>(wrapped) - (1LL << 32));
}

class SetClock : public testing::Test {
 protected:
  void SetUp() override { scripted::reset(); }
  int set(const struct tm& time) {
    int status = -1;
    captured_ = capture([&] { status = set_aros_clock(&time); });
    return status;
  }
  Captured captured_;
};

TEST_F(SetClock, SendsSetSysTimeWithLocalSecondsSince1978) {
  EXPECT_EQ(set(tm_fields(2024, 1, 1, 1, 0, 0)), 0);
  EXPECT_EQ(captured_.out, "");
  EXPECT_EQ(scripted::calls_joined(),
            "create_msg_port, create_io_request, open_device, do_io, close_device, "
            "delete_io_request, delete_msg_port");
  EXPECT_EQ(scripted::record().request_size, sizeof(platform::TimeRequest));
  EXPECT_EQ(scripted::record().device_name, "timer.device");
  EXPECT_EQ(scripted::record().device_unit, 1u);
  EXPECT_EQ(scripted::record().device_flags, 0u);
  EXPECT_EQ(scripted::record().io_command, 11);
  EXPECT_EQ(scripted::record().io_time.tv_secs, 1451610000u);
  EXPECT_EQ(scripted::record().io_time.tv_micro, 0u);
}

TEST_F(SetClock, AcceptsBothEndsOfTheRange) {
  EXPECT_EQ(set(tm_fields(1978, 1, 1)), 0);
  EXPECT_EQ(scripted::record().io_time.tv_secs, 0u);
  scripted::reset();
  EXPECT_EQ(set(tm_fields(2114, 2, 7, 6, 28, 15)), 0);
  EXPECT_EQ(scripted::record().io_time.tv_secs, 4294967295u);
}

TEST_F(SetClock, RefusesTimesOutsideTheRangeWithoutTouchingTheDevice) {
  for (const struct tm& time :
       {tm_fields(1977, 12, 31, 23, 59, 59), tm_fields(2114, 2, 7, 6, 28, 16)}) {
    scripted::reset();
    EXPECT_EQ(set(time), 1);
    EXPECT_EQ(captured_.out, "Time is outside the range supported by the AROS clock.\n");
    EXPECT_EQ(scripted::calls_joined(), "");
  }
}

struct FailureCase {
  const char* name;
  bool port;
  bool request;
  std::int8_t open_error;
  std::int8_t io_error;
  const char* output;
  const char* calls;
};

class SetClockFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SetClockFailure, PrintsOneLineAndReleasesInReverseOrder) {
  const FailureCase& c = GetParam();
  scripted::reset();
  scripted::script().port_created = c.port;
  scripted::script().request_created = c.request;
  scripted::script().open_error = c.open_error;
  scripted::script().io_error = c.io_error;
  const struct tm time = tm_fields(2024, 1, 1, 1);
  int status = -1;
  const Captured captured = capture([&] { status = set_aros_clock(&time); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(captured.out, c.output);
  EXPECT_EQ(scripted::calls_joined(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetClockFailure,
    testing::Values(
        FailureCase{"no_port", false, true, 0, 0, "Failed to create timer.device message port.\n",
                    "create_msg_port"},
        FailureCase{"no_request", true, false, 0, 0, "Failed to create timer.device request.\n",
                    "create_msg_port, create_io_request, delete_msg_port"},
        FailureCase{"open_error", true, true, -1, 0, "Failed to open timer.device (error -1).\n",
                    "create_msg_port, create_io_request, open_device, delete_io_request, "
                    "delete_msg_port"},
        FailureCase{"command_error", true, true, 0, -3,
                    "Failed to set system clock (timer.device error -3).\n",
                    "create_msg_port, create_io_request, open_device, do_io, close_device, "
                    "delete_io_request, delete_msg_port"},
        FailureCase{"device_error_positive", true, true, 0, 5,
                    "Failed to set system clock (timer.device error 5).\n",
                    "create_msg_port, create_io_request, open_device, do_io, close_device, "
                    "delete_io_request, delete_msg_port"}),
    [](const testing::TestParamInfo<FailureCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(ClockStage, TracesAndReportsSuccess) {
  scripted::reset();
  RunOptions options{"ntp.example", true, true, TimeZoneSetting{TZ_FIXED_OFFSET, 3600}};
  const struct tm time = tm_fields(2024, 1, 1, 1);
  Captured captured = capture([&] { run_clock_stage(&options, &time); });
  EXPECT_EQ(captured.out,
            "[INFO] Setting the AROS software clock via timer.device...\n"
            "AROS software clock successfully updated.\n");
  options.verbose = false;
  scripted::script().io_error = -3;
  captured = capture([&] { run_clock_stage(&options, &time); });
  EXPECT_EQ(captured.out, "Failed to set system clock (timer.device error -3).\n");
}

}  // namespace
