/*
 * Drives tikora_main from its argument list to its exit status on the scripted platform, then
 * compares the printed text, the recorded platform calls and the time handed to the clock. Each
 * test fills in the script, calls run() and reads the results last, because run() replaces
 * captured_ while script and record are shared state that SetUp resets. Replies carry seconds
 * since 1900 and the clock takes seconds since 1978, a difference of 2461449600.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "scripted_platform.h"
#include "tikora.h"
#include "tz_guard.h"

namespace {

using scripted::address;
using scripted::reply;
using scripted::WaitEvent;

class RunSequence : public testing::Test {
 protected:
  // With TZ unset and no -z, the locale is the one timezone source left, so a TZ in the
  // developer's environment cannot change the expected times.
  void SetUp() override {
    scripted::reset();
    scripted::script().literal = platform::Ipv4Address{{127, 0, 0, 1}};
    unsetenv("TZ");
  }
  void answer(std::uint8_t header, std::uint8_t stratum, std::uint32_t seconds) {
    scripted::script().waits = {
        WaitEvent{5000, 1, 48, address(127, 0, 0, 1, 123), reply(header, stratum, seconds)}};
  }
  // argv gets a closing null pointer that argc leaves out: for {"-s"} the vector holds three
  // entries and argc is 2.
  int run(std::vector<const char*> args) {
    std::vector<char*> argv{const_cast<char*>("Tikora")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    int status = -1;
    captured_ =
        capture([&] { status = tikora_main(static_cast<int>(argv.size() - 1), argv.data()); });
    return status;
  }
  Captured captured_;
  TzGuard tz_guard_;
};

TEST_F(RunSequence, TheTypicalRunSetsTheClockFromTheLocale) {
  // The locale counts its minutes with the opposite sign to the offset added to UTC: -60 becomes
  // +3600 seconds, so the clock receives 1451606400 + 3600 = 1451610000.
  scripted::script().gmt_offset_minutes = -60;
  answer(0x24, 2, 3913056000u);
  EXPECT_EQ(run({"-s", "-v", "127.0.0.1"}), 0);
  EXPECT_EQ(captured_.out,
            "[INFO] Auto-detected Timezone offset from Locale: 3600 seconds\n"
            "[INFO] Sending SNTP query to 127.0.0.1 (Port 123) as 127.0.0.1...\n"
            "[INFO] NTP Stratum: 2\n"
            "[INFO] Raw NTP timestamp (since 1900): 3913056000\n"
            "[INFO] AROS Epoch timestamp (since 1978): 1451606400\n"
            "[INFO] Note: AROS locale offset has no DST rules; verify vs. your location.\n"
            "Time from 127.0.0.1: 01-Jan-24 01:00:00\n"
            "[INFO] Setting the AROS software clock via timer.device...\n"
            "AROS software clock successfully updated.\n");
  EXPECT_EQ(scripted::record().io_time.tv_secs, 1451610000u);
}

TEST_F(RunSequence, HelpAndABadOffsetTouchNothing) {
  // Arguments act in order: -h ends the run before the bad offset is read, while a bad offset
  // placed first ends it with status 1.
  EXPECT_EQ(run({"-h", "-z", "bad"}), 0);
  EXPECT_EQ(scripted::calls_joined(), "");
  EXPECT_EQ(run({"-z", "bad", "-h"}), 1);
  EXPECT_EQ(captured_.out.rfind("Invalid timezone offset: bad\nTikora - SNTP", 0), 0u);
  EXPECT_EQ(scripted::calls_joined(), "");
}

TEST_F(RunSequence, AnOffsetFromTheCommandLineSkipsTheSelection) {
  answer(0x24, 2, 3913056000u);
  EXPECT_EQ(run({"-s", "-z", "0", "127.0.0.1"}), 0);
  EXPECT_EQ(scripted::calls_joined().find("open_library"), std::string::npos);
  EXPECT_EQ(captured_.out,
            "Time from 127.0.0.1: 01-Jan-24 00:00:00\nAROS software clock successfully updated.\n");
}

TEST_F(RunSequence, WithNoSourceTheWarningComesBeforeTheQuery) {
  scripted::script().library_opens = false;
  answer(0x24, 2, 3913056000u);
  EXPECT_EQ(run({"-s", "127.0.0.1"}), 0);
  EXPECT_EQ(captured_.out,
            "WARNING: Setting clock with no timezone source (-z / ENV:TZ / locale). UTC will be "
            "used.\n"
            "Time from 127.0.0.1: 01-Jan-24 00:00:00\n"
            "AROS software clock successfully updated.\n");
  EXPECT_EQ(scripted::record().io_time.tv_secs, 1451606400u);
}

TEST_F(RunSequence, AFailedQueryEndsTheRunWithStatus1) {
  // 0xE4 has both leap bits set, which marks the server's clock as unsynchronized, so the run
  // stops before a message port is created, despite -s.
  answer(0xE4, 0, 0);
  EXPECT_EQ(run({"-s", "127.0.0.1"}), 1);
  EXPECT_EQ(scripted::calls_joined().find("create_msg_port"), std::string::npos);
}

TEST_F(RunSequence, AClockThatRefusesLeavesTheStatusAt0) {
  answer(0x24, 2, 3913056000u);
  scripted::script().open_error = -1;
  EXPECT_EQ(run({"-s", "-z", "3600", "127.0.0.1"}), 0);
  EXPECT_EQ(captured_.out,
            "Time from 127.0.0.1: 01-Jan-24 01:00:00\nFailed to open timer.device (error -1).\n");
}

TEST_F(RunSequence, ATimeBefore1978IsShownButNotSet) {
  // 2208988800 is below 2461449600, so this moment has no unsigned count of seconds from 1978.
  answer(0x24, 2, 2208988800u);  // 1970
  EXPECT_EQ(run({"-s", "-z", "0", "127.0.0.1"}), 0);
  EXPECT_EQ(captured_.out,
            "Time from 127.0.0.1: 01-Jan-70 00:00:00\n"
            "Time is outside the range supported by the AROS clock.\n");
}

TEST_F(RunSequence, WithoutSetTheClockIsLeftAlone) {
  answer(0x24, 2, 3913056000u);
  EXPECT_EQ(run({"127.0.0.1"}), 0);
  EXPECT_EQ(scripted::calls_joined().find("create_msg_port"), std::string::npos);
}

}  // namespace
