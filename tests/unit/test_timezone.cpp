#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "capture.h"
#include "scripted_platform.h"
#include "tikora.h"
#include "timezone.h"
#include "tz_guard.h"

namespace {

class Selection : public testing::Test {
 protected:
  void SetUp() override {
    scripted::reset();
    unsetenv("TZ");
  }
  Captured select(bool verbose = true) {
    options_ = default_run_options();
    options_.verbose = verbose;
    return capture([&] { select_time_zone(&options_); });
  }
  RunOptions options_{};
  TzGuard tz_guard_;
};

TEST_F(Selection, ANonEmptyTzWinsAndTheLocaleIsNotConsulted) {
  setenv("TZ", "Europe/Berlin", 1);
  const Captured captured = select();
  EXPECT_EQ(options_.time_zone.source, TZ_ENVIRONMENT);
  EXPECT_EQ(options_.time_zone.offset_seconds, 0);
  EXPECT_EQ(captured.out, "[INFO] Using timezone from ENV:TZ\n");
  EXPECT_EQ(scripted::calls_joined(), "tz_rule_readable Europe/Berlin");
}

// Where local time cannot follow the text (a name AROS's zone table lacks), TZ is no source:
// the run says so and goes on to the locale, as if TZ were unset, with or without -v.
TEST_F(Selection, ATzLocalTimeCannotFollowIsNamedAndTheLocaleIsUsed) {
  setenv("TZ", "Europe/Berlim", 1);
  scripted::script().tz_readable = false;
  scripted::script().gmt_offset_minutes = -60;
  const std::string warning =
      "WARNING: ENV:TZ \"Europe/Berlim\" is neither a zone name (such as Europe/Berlin) nor a "
      "POSIX time-zone rule (such as CET-1CEST,M3.5.0,M10.5.0/3); ignored.\n";
  Captured captured = select();
  EXPECT_EQ(options_.time_zone.source, TZ_FIXED_OFFSET);
  EXPECT_EQ(options_.time_zone.offset_seconds, 3600);
  EXPECT_EQ(captured.out,
            warning + "[INFO] Auto-detected Timezone offset from Locale: 3600 seconds\n");
  EXPECT_EQ(scripted::calls_joined(),
            "tz_rule_readable Europe/Berlim, open_library, open_locale default, close_locale, "
            "close_library");

  captured = select(false);
  EXPECT_EQ(captured.out, warning);

  // Without a locale the run has no source at all, so -s is warned about UTC as well.
  scripted::reset();
  scripted::script().tz_readable = false;
  scripted::script().library_opens = false;
  select(false);
  EXPECT_EQ(options_.time_zone.source, TZ_NONE);
}

TEST_F(Selection, AnEmptyTzCountsAsAbsent) {
  setenv("TZ", "", 1);
  scripted::script().gmt_offset_minutes = -60;
  select();
  EXPECT_EQ(options_.time_zone.source, TZ_FIXED_OFFSET);
  EXPECT_EQ(options_.time_zone.offset_seconds, 3600);
}

struct LocaleCase {
  std::int32_t gmt_offset_minutes;
  std::int32_t offset_seconds;
};

class LocaleOffset : public Selection, public testing::WithParamInterface<LocaleCase> {};

TEST_P(LocaleOffset, IsMinutesWestTurnedIntoSecondsEast) {
  scripted::script().gmt_offset_minutes = GetParam().gmt_offset_minutes;
  const Captured captured = select();
  EXPECT_EQ(options_.time_zone.source, TZ_FIXED_OFFSET);
  EXPECT_EQ(options_.time_zone.offset_seconds, GetParam().offset_seconds);
  EXPECT_EQ(captured.out, "[INFO] Auto-detected Timezone offset from Locale: " +
                              std::to_string(GetParam().offset_seconds) + " seconds\n");
  EXPECT_EQ(scripted::record().library_name, "locale.library");
  EXPECT_EQ(scripted::record().library_version, 38u);
  // The locale is closed before the library.
  EXPECT_EQ(scripted::calls_joined(),
            "open_library, open_locale default, close_locale, close_library");
}

INSTANTIATE_TEST_SUITE_P(Table, LocaleOffset,
                         testing::Values(LocaleCase{-60, 3600}, LocaleCase{300, -18000},
                                         LocaleCase{-330, 19800}, LocaleCase{0, 0}));

TEST_F(Selection, WithoutVerboseNothingIsPrinted) {
  scripted::script().gmt_offset_minutes = -60;
  EXPECT_EQ(select(false).out, "");
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(select(false).out, "");
}

TEST_F(Selection, NoLocaleLibraryLeavesTheSourceNone) {
  scripted::script().library_opens = false;
  const Captured captured = select();
  EXPECT_EQ(options_.time_zone.source, TZ_NONE);
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(scripted::calls_joined(), "open_library");
}

TEST_F(Selection, NoDefaultLocaleStillClosesTheLibrary) {
  scripted::script().locale_opens = false;
  const Captured captured = select();
  EXPECT_EQ(options_.time_zone.source, TZ_NONE);
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(scripted::calls_joined(), "open_library, open_locale default, close_library");
}

struct WarningCase {
  TimeZoneSource source;
  bool set_clock;
  bool verbose;
  bool warns;
};

class NoSourceWarning : public testing::TestWithParam<WarningCase> {};

TEST_P(NoSourceWarning, AppearsOnlyWhenSettingTheClockInUtc) {
  RunOptions options = default_run_options();
  options.time_zone.source = GetParam().source;
  options.set_clock = GetParam().set_clock;
  options.verbose = GetParam().verbose;
  const Captured captured = capture([&] { warn_if_no_time_zone_source(&options); });
  EXPECT_EQ(captured.out, GetParam().warns ? "WARNING: Setting clock with no timezone source "
                                             "(-z / ENV:TZ / locale). UTC will be used.\n"
                                           : "");
}

INSTANTIATE_TEST_SUITE_P(Table, NoSourceWarning,
                         testing::Values(WarningCase{TZ_NONE, true, false, true},
                                         WarningCase{TZ_NONE, true, true, true},
                                         WarningCase{TZ_NONE, false, true, false},
                                         WarningCase{TZ_FIXED_OFFSET, true, true, false},
                                         WarningCase{TZ_ENVIRONMENT, true, false, false}));

}  // namespace
