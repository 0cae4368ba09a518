// The plain records and constants that every stage of a run shares.
#ifndef TIKORA_TYPES_H
#define TIKORA_TYPES_H

#include <cstdint>

enum TimeZoneSource : int {
  TZ_NONE = 0,          // work in UTC
  TZ_FIXED_OFFSET = 1,  // add offset_seconds (from -z or from the locale)
  // Local time under TZ's rules: the C library's on the host; on AROS, whose C library keeps
  // only a rule's standard offset, Tikora's own reading of ENV:TZ (platform.h's localtime).
  TZ_ENVIRONMENT = 2,
};

struct TimeZoneSetting {
  TimeZoneSource source;
  std::int32_t offset_seconds;  // seconds east of UTC; used only with TZ_FIXED_OFFSET
};

struct RunOptions {
  const char* server_name;  // the argument text itself, or DEFAULT_SERVER; never copied
  bool set_clock;
  bool verbose;
  TimeZoneSetting time_zone;
};

constexpr const char* DEFAULT_SERVER = "pool.ntp.org";

constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;

#endif
