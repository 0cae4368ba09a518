// Arbitrary broken-down times through calendar_to_unix_seconds and the clock's range check.
// The input is read as the six fields the program uses (seconds, minutes, hours, day of the
// month, month, years since 1900), four bytes each. The second count is compared with the C
// library's timegm wherever both are defined; the clock stage with the range rule.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fuzz_support.h"
#include "system_clock.h"
#include "tikora_types.h"

namespace {

constexpr std::int64_t CLOCK_LAST_SECOND = 4294967295;

int read_int(const std::uint8_t* data, std::size_t size, std::size_t index) {
  std::uint8_t bytes[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 4 && index * 4 + i < size; ++i) bytes[i] = data[index * 4 + i];
  std::int32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// A product formed in 32-bit int arithmetic, as on the target: wrapped modulo 2^32.
std::int64_t wrapped_product(int field, std::int64_t factor) {
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(field) * factor);
  std::int32_t value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  struct tm t {};
  t.tm_sec = read_int(data, size, 0);
  t.tm_min = read_int(data, size, 1);
  t.tm_hour = read_int(data, size, 2);
  t.tm_mday = read_int(data, size, 3);
  t.tm_mon = read_int(data, size, 4);
  t.tm_year = read_int(data, size, 5);
  // Fields the program must not read: set to noise from the input.
  t.tm_isdst = read_int(data, size, 6);
  t.tm_wday = read_int(data, size, 7);
  t.tm_yday = read_int(data, size, 8);
  const struct tm original = t;

  const std::int64_t seconds = calendar_to_unix_seconds(&t);
  if (std::memcmp(&t, &original, sizeof t) != 0) fuzz_fail("the broken-down time was changed");

  // timegm normalises out-of-range days, hours, minutes and seconds linearly, which is what
  // the plain arithmetic does too. A month outside 0 to 11 has no calendar meaning in the
  // formula, and the hour and minute products wrap at 32 bits: timegm sees hours and minutes
  // of zero and the wrapped products are added here.
  if (t.tm_mon >= 0 && t.tm_mon <= 11) {
    struct tm reference = t;
    reference.tm_hour = 0;
    reference.tm_min = 0;
    errno = 0;
    const time_t library = ::timegm(&reference);
    if (!(library == static_cast<time_t>(-1) && errno != 0)) {
      const std::int64_t want = static_cast<std::int64_t>(library) +
                                wrapped_product(t.tm_hour, 3600) + wrapped_product(t.tm_min, 60);
      if (seconds != want) {
        std::fprintf(stderr, "%d-%d-%d %d:%d:%d gives %lld, timegm says %lld\n", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     static_cast<long long>(seconds), static_cast<long long>(want));
        fuzz_fail("calendar_to_unix_seconds disagrees with timegm");
      }
    }
  }

  // The clock takes seconds since 1978-01-01 that fit in 32 unsigned bits, and nothing else.
  const std::int64_t clock_seconds = seconds - 252460800;
  const bool in_range = clock_seconds >= 0 && clock_seconds <= CLOCK_LAST_SECOND;
  fuzz_platform_reset();
  capture_begin();
  const int status = set_aros_clock(&t);
  std::size_t length = 0;
  const char* printed = capture_end(&length);
  const ClockRecord& clock = fuzz_platform_record();
  if (clock.ports_open != 0 || clock.requests_open != 0 || clock.devices_open != 0) {
    fuzz_fail("the clock stage left a port, request or device open");
  }
  if (in_range) {
    if (status != STATUS_OK || length != 0) fuzz_fail("a time in range was refused", printed);
    if (clock.requests_done != 1 ||
        clock.last_request.tr_node.io_Command != platform::TR_SETSYSTIME ||
        clock.last_request.tr_time.tv_secs != static_cast<std::uint32_t>(clock_seconds) ||
        clock.last_request.tr_time.tv_micro != 0) {
      fuzz_fail("the clock was given another time");
    }
  } else {
    static const char refused[] = "Time is outside the range supported by the AROS clock.\n";
    if (status != STATUS_FAILED || length != sizeof refused - 1 ||
        std::memcmp(printed, refused, length) != 0) {
      fuzz_fail("a time out of range was not refused", printed);
    }
    if (clock.ports_created != 0) fuzz_fail("a refused time reached the timer device");
  }
  return 0;
}
