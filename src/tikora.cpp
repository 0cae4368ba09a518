#include "tikora.h"

#include <cstdio>
#include <cstring>

#include "char_class.h"
#include "sntp_query.h"
#include "system_clock.h"
#include "time_report.h"
#include "timezone.h"

namespace {

// A decimal integer read the way the C library's strtol and the %d conversion read one:
// leading blanks, an optional sign, digits. The value saturates at the limits of a 64-bit
// long, as strtol does on the target, so no input can overflow anything.
struct DecimalScan {
  bool has_digits;
  bool negative;
  std::int64_t value;
  const char* end;  // just past the last digit (or where reading stopped)
};

DecimalScan scan_decimal(const char* text) {
  DecimalScan scan{false, false, 0, text};
  const char* p = text;
  while (is_blank(*p)) ++p;
  if (*p == '+' || *p == '-') {
    scan.negative = (*p == '-');
    ++p;
  }
  // Accumulate the magnitude negatively so that INT64_MIN itself is reachable.
  constexpr std::int64_t lowest = INT64_MIN;
  std::int64_t accumulated = 0;
  bool saturated = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    scan.has_digits = true;
    const int digit = *p - '0';
    if (!saturated) {
      if (accumulated < (lowest + digit) / 10) {
        saturated = true;
      } else {
        accumulated = accumulated * 10 - digit;
      }
    }
  }
  if (!scan.has_digits) return scan;  // nothing read: the end stays at the start
  scan.end = p;
  if (saturated) {
    scan.value = scan.negative ? INT64_MIN : INT64_MAX;
  } else if (scan.negative) {
    scan.value = accumulated;
  } else {
    scan.value = (accumulated == lowest) ? INT64_MAX : -accumulated;
  }
  return scan;
}

// Keeps the low 32 bits as a signed value: the target's narrowing, without implementation-
// defined conversions.
std::int32_t narrow_to_int32(std::uint32_t bits) {
  if (bits <= static_cast<std::uint32_t>(INT32_MAX)) return static_cast<std::int32_t>(bits);
  return static_cast<std::int32_t>(bits - 0x80000000u) + INT32_MIN;
}

std::int32_t narrow_to_int32(std::int64_t value) {
  return narrow_to_int32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

}  // namespace

std::int32_t parse_tz(const char* text) {
  if (text == nullptr || *text == '\0') return TZ_OFFSET_INVALID;

  // The leading number, read once: seconds when it is the whole text, a plain integer.
  const DecimalScan hours = scan_decimal(text);
  if (!hours.has_digits) return TZ_OFFSET_INVALID;
  if (*hours.end == '\0') return narrow_to_int32(hours.value);

  // Otherwise the same number is the hours of "hours[:minutes]", as "%d:%d" would scan it;
  // each %d field is narrowed to 32 bits the way the C library stores it.
  const std::int64_t h = narrow_to_int32(hours.value);
  std::int64_t m = 0;
  if (*hours.end == ':') {
    const DecimalScan minutes = scan_decimal(hours.end + 1);
    if (minutes.has_digits) m = narrow_to_int32(minutes.value);
  }
  // West of Greenwich the minutes go the same way as the hours: -3:30 is three and a half
  // hours west, not two and a half.
  if (hours.negative) m = (m < 0) ? m : -m;

  const std::uint32_t total_minutes = static_cast<std::uint32_t>(narrow_to_int32(h * 60 + m));
  return narrow_to_int32(static_cast<std::uint32_t>(total_minutes * 60u));
}

void print_usage() {
  std::puts("Tikora - SNTP Time Client for AROS aarch64 (Raspberry Pi 3B+)");
  std::puts("Perfect for setting the software clock on boards without RTC.\n");
  std::puts("USAGE:");
  std::puts("  Tikora [options] [server]\n");
  std::puts("OPTIONS:");
  std::puts("  -s            Set system clock from NTP response");
  std::puts("  -z <offset>   Timezone offset from UTC (seconds, e.g. 3600, -18000, 19800)");
  std::puts("  -v            Verbose output");
  std::puts("  -h            Show this help\n");
  std::printf("Default server: %s\n", DEFAULT_SERVER);
}

RunOptions default_run_options() {
  return RunOptions{DEFAULT_SERVER, false, false, TimeZoneSetting{TZ_NONE, 0}};
}

ScanOutcome scan_options(int argc, char* const* argv, RunOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "-s") == 0) {
      options->set_clock = true;
    } else if (std::strcmp(argument, "-v") == 0) {
      options->verbose = true;
    } else if (std::strcmp(argument, "-h") == 0) {
      print_usage();
      return SCAN_END_SUCCESS;
    } else if (std::strcmp(argument, "-z") == 0 && i + 1 < argc) {
      const char* value = argv[++i];
      const std::int32_t offset = parse_tz(value);
      if (offset == TZ_OFFSET_INVALID) {
        std::printf("Invalid timezone offset: %s\n", value);
        print_usage();
        return SCAN_END_FAILURE;
      }
      options->time_zone = TimeZoneSetting{TZ_FIXED_OFFSET, offset};
    } else if (argument[0] != '-') {
      options->server_name = argument;
    }
    // Any other word starting with '-' is not ours and is passed over silently.
  }
  return SCAN_CONTINUE;
}

int tikora_main(int argc, char* const* argv) {
  RunOptions options = default_run_options();
  switch (scan_options(argc, argv, &options)) {
    case SCAN_END_SUCCESS:
      return STATUS_OK;
    case SCAN_END_FAILURE:
      return STATUS_FAILED;
    case SCAN_CONTINUE:
      break;
  }

  if (options.time_zone.source == TZ_NONE) select_time_zone(&options);
  warn_if_no_time_zone_source(&options);

  std::uint32_t ntp_seconds = 0;
  if (query_ntp_server(options.server_name, options.verbose, &ntp_seconds) != STATUS_OK) {
    return STATUS_FAILED;
  }

  const struct tm* local_time = nullptr;
  if (convert_and_report_time(ntp_seconds, &options, &local_time) != STATUS_OK) {
    return STATUS_FAILED;
  }

  // The time has been shown; a clock that refuses it has said so, and the run still succeeded.
  if (options.set_clock) run_clock_stage(&options, local_time);
  return STATUS_OK;
}
