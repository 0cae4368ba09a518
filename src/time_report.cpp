#include "time_report.h"

#include <cstdio>

#include "calendar.h"
#include "platform/platform.h"

namespace {

constexpr const char* MONTH_ABBREVIATIONS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const struct tm* break_down(std::uint32_t unix_time, const TimeZoneSetting& zone) {
  if (zone.source == TZ_ENVIRONMENT) return platform::localtime(unix_time);
  const std::uint32_t offset =
      zone.source == TZ_FIXED_OFFSET ? static_cast<std::uint32_t>(zone.offset_seconds) : 0u;
  return platform::gmtime(static_cast<std::uint32_t>(unix_time + offset));
}

}  // namespace

std::uint32_t ntp_to_unix_time(std::uint32_t ntp_seconds) {
  return static_cast<std::uint32_t>(ntp_seconds - NTP_TO_UNIX_SECONDS);
}

int convert_and_report_time(std::uint32_t ntp_seconds, const RunOptions* options,
                            const struct tm** local_time) {
  const std::uint32_t unix_time = ntp_to_unix_time(ntp_seconds);
  if (options->verbose) {
    std::printf(
        "[INFO] AROS Epoch timestamp (since 1978): %u\n",
        static_cast<unsigned>(static_cast<std::uint32_t>(ntp_seconds - NTP_TO_AROS_SECONDS)));
  }

  const struct tm* broken_down = break_down(unix_time, options->time_zone);

  if (options->time_zone.source != TZ_NONE && options->set_clock && options->verbose) {
    std::puts("[INFO] Note: AROS locale offset has no DST rules; verify vs. your location.");
  }

  if (broken_down == nullptr || broken_down->tm_mon < 0 || broken_down->tm_mon > 11) {
    std::puts("Failed to convert time.");
    return STATUS_FAILED;
  }

  char date_text[64];
  char time_text[16];
  std::snprintf(date_text, sizeof date_text, "%02d-%s-%02d", broken_down->tm_mday,
                MONTH_ABBREVIATIONS[broken_down->tm_mon], broken_down->tm_year % 100);
  std::snprintf(time_text, sizeof time_text, "%02d:%02d:%02d", broken_down->tm_hour,
                broken_down->tm_min, broken_down->tm_sec);
  std::printf("Time from %s: %s %s\n", options->server_name, date_text, time_text);

  *local_time = broken_down;
  return STATUS_OK;
}
