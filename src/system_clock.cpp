#include "system_clock.h"

#include <cstdio>

#include "calendar.h"
#include "platform/platform.h"

namespace {

constexpr std::int64_t AROS_CLOCK_MAX_SECONDS = 4294967295;

// The product as the target's 32-bit int arithmetic forms it: wrapped, never overflowing.
std::int64_t product_32(int field, std::uint32_t factor) {
  const std::uint32_t bits = static_cast<std::uint32_t>(field) * factor;
  if (bits <= static_cast<std::uint32_t>(INT32_MAX)) return static_cast<std::int32_t>(bits);
  return static_cast<std::int64_t>(bits) - (std::int64_t{1} << 32);
}

}  // namespace

std::int64_t calendar_to_unix_seconds(const struct tm* t) {
  const std::int64_t days = days_from_civil(static_cast<std::int64_t>(t->tm_year) + 1900,
                                            static_cast<std::int64_t>(t->tm_mon) + 1, t->tm_mday);
  return days * SECONDS_PER_DAY + product_32(t->tm_hour, 3600) + product_32(t->tm_min, 60) +
         t->tm_sec;
}

int set_aros_clock(const struct tm* broken_down) {
  const std::int64_t seconds = calendar_to_unix_seconds(broken_down) - UNIX_TO_AROS_SECONDS;
  if (seconds < 0 || seconds > AROS_CLOCK_MAX_SECONDS) {
    std::puts("Time is outside the range supported by the AROS clock.");
    return STATUS_FAILED;
  }

  platform::MsgPort* port = platform::create_msg_port();
  if (port == nullptr) {
    std::puts("Failed to create timer.device message port.");
    return STATUS_FAILED;
  }
  platform::IORequest* request = platform::create_io_request(port, sizeof(platform::TimeRequest));
  if (request == nullptr) {
    platform::delete_msg_port(port);
    std::puts("Failed to create timer.device request.");
    return STATUS_FAILED;
  }
  const std::int8_t open_error =
      platform::open_device("timer.device", platform::UNIT_VBLANK, request, 0);
  if (open_error != 0) {
    platform::delete_io_request(request);
    platform::delete_msg_port(port);
    std::printf("Failed to open timer.device (error %d).\n", static_cast<int>(open_error));
    return STATUS_FAILED;
  }

  // The request was made with the timerequest's size, so it is one.
  auto* time_request = reinterpret_cast<platform::TimeRequest*>(request);
  time_request->tr_node.io_Command = platform::TR_SETSYSTIME;
  time_request->tr_time.tv_secs = static_cast<std::uint32_t>(seconds);
  time_request->tr_time.tv_micro = 0;
  const std::int8_t io_error = platform::do_io(request);

  platform::close_device(request);
  platform::delete_io_request(request);
  platform::delete_msg_port(port);

  if (io_error != 0) {
    std::printf("Failed to set system clock (timer.device error %d).\n",
                static_cast<int>(io_error));
    return STATUS_FAILED;
  }
  return STATUS_OK;
}

void run_clock_stage(const RunOptions* options, const struct tm* local_time) {
  if (options->verbose) std::puts("[INFO] Setting the AROS software clock via timer.device...");
  if (set_aros_clock(local_time) == STATUS_OK) {
    std::puts("AROS software clock successfully updated.");
  }
}
