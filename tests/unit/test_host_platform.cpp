// The host stand-ins themselves, where a unit test shows more than a run of the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "tz_guard.h"

namespace {

class HostLocale : public testing::Test {
 protected:
  TzGuard tz_guard_;
};

TEST_F(HostLocale, TheLibraryOpensFromVersion38Down) {
  EXPECT_NE(platform::open_library("locale.library", 38), nullptr);
  EXPECT_NE(platform::open_library("locale.library", 0), nullptr);
  EXPECT_EQ(platform::open_library("locale.library", 39), nullptr);
  EXPECT_EQ(platform::open_library("other.library", 1), nullptr);
}

TEST_F(HostLocale, ReadingTheHostZoneLeavesTzAndLocalTimeAsTheyWere) {
  // A fixed rule string, so that the check does not depend on the zone database.
  setenv("TZ", "<+0330>-3:30", 1);
  tzset();
  platform::Locale* locale = platform::open_locale(nullptr);
  if (locale == nullptr) GTEST_SKIP() << "no zone file at /etc/localtime on this machine";
  platform::close_locale(locale);

  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_STREQ(std::getenv("TZ"), "<+0330>-3:30");
  const time_t epoch = 0;
  struct tm parts {};
  ASSERT_NE(localtime_r(&epoch, &parts), nullptr);
  EXPECT_EQ(parts.tm_hour, 3);
  EXPECT_EQ(parts.tm_min, 30);
}

TEST_F(HostLocale, AnUnsetTzStaysUnset) {
  unsetenv("TZ");
  platform::Locale* locale = platform::open_locale(nullptr);
  if (locale == nullptr) GTEST_SKIP() << "no zone file at /etc/localtime on this machine";
  platform::close_locale(locale);
  EXPECT_EQ(std::getenv("TZ"), nullptr);
}

TEST_F(HostLocale, ANamedLocaleIsNotAvailable) {
  EXPECT_EQ(platform::open_locale("english"), nullptr);
}

TEST(HostRandom, FillsEveryByteAndNeverTheSameTwice) {
  // A nonce of 48 bytes filled twice: the kernel's bytes leave no byte as it was in both, and
  // two draws alike would be a fixed nonce.
  std::uint8_t first[48];
  std::uint8_t second[48];
  std::memset(first, 0, sizeof first);
  std::memset(second, 0xFF, sizeof second);
  platform::getrandom(first, sizeof first);
  platform::getrandom(second, sizeof second);
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  int zeros = 0;
  for (std::uint8_t b : first) zeros += b == 0;
  EXPECT_LT(zeros, 8);
}

TEST(HostExec, OneRequestOfATimerRequestsSizeAtATime) {
  platform::MsgPort* port = platform::create_msg_port();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(platform::create_io_request(port, sizeof(platform::TimeRequest) + 1), nullptr);
  platform::IORequest* request = platform::create_io_request(port, sizeof(platform::TimeRequest));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(platform::create_io_request(port, sizeof(platform::TimeRequest)), nullptr);
  platform::delete_io_request(request);
  platform::delete_msg_port(port);
}

TEST(HostTimer, AnUnknownCommandIsRefusedAndAClosedDeviceDoesNothing) {
  setenv("TIKORA_CLOCK_FILE", "/dev/null", 1);
  platform::MsgPort* port = platform::create_msg_port();
  platform::IORequest* request = platform::create_io_request(port, sizeof(platform::TimeRequest));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(platform::open_device("other.device", platform::UNIT_VBLANK, request, 0),
            platform::IOERR_OPENFAIL);
  EXPECT_EQ(platform::open_device("timer.device", platform::UNIT_VBLANK, request, 0), 0);
  request->io_Command = 3;  // not a command this stand-in knows
  EXPECT_EQ(platform::do_io(request), platform::IOERR_NOCMD);
  platform::close_device(request);
  request->io_Command = platform::TR_SETSYSTIME;
  EXPECT_EQ(platform::do_io(request), platform::IOERR_NOCMD);
  platform::delete_io_request(request);
  platform::delete_msg_port(port);
  unsetenv("TIKORA_CLOCK_FILE");
}

}  // namespace
