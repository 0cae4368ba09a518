#include "timezone.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

constexpr std::uint32_t LOCALE_LIBRARY_VERSION = 38;

// The locale counts minutes positive west; the run counts seconds positive east.
std::int32_t seconds_east_of(std::int32_t minutes_west) {
  const std::int64_t seconds = -60 * static_cast<std::int64_t>(minutes_west);
  if (seconds > INT32_MAX) return INT32_MAX;
  if (seconds < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(seconds);
}

}  // namespace

void select_time_zone(RunOptions* options) {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && *tz != '\0') {
    if (platform::tz_rule_readable(tz)) {
      if (options->verbose) std::puts("[INFO] Using timezone from ENV:TZ");
      options->time_zone.source = TZ_ENVIRONMENT;
      return;
    }
    // A text local time cannot follow (a name the platform's zone table lacks, a mistyped
    // rule) would otherwise show, and set, UTC as if it were local time, without a word.
    std::printf(
        "WARNING: ENV:TZ \"%s\" is neither a zone name (such as Europe/Berlin) nor a POSIX "
        "time-zone rule (such as CET-1CEST,M3.5.0,M10.5.0/3); ignored.\n",
        tz);
  }

  platform::Library* locale_library =
      platform::open_library("locale.library", LOCALE_LIBRARY_VERSION);
  if (locale_library == nullptr) return;

  platform::Locale* locale = platform::open_locale(nullptr);
  if (locale != nullptr) {
    options->time_zone.offset_seconds = seconds_east_of(locale->loc_GMTOffset);
    options->time_zone.source = TZ_FIXED_OFFSET;
    if (options->verbose) {
      std::printf("[INFO] Auto-detected Timezone offset from Locale: %d seconds\n",
                  static_cast<int>(options->time_zone.offset_seconds));
    }
    platform::close_locale(locale);
  }
  platform::close_library(locale_library);
}

void warn_if_no_time_zone_source(const RunOptions* options) {
  if (options->time_zone.source == TZ_NONE && options->set_clock) {
    std::puts(
        "WARNING: Setting clock with no timezone source (-z / ENV:TZ / locale). UTC will be "
        "used.");
  }
}
