// NTP seconds to local date and time, and the line that shows them.
#ifndef TIKORA_TIME_REPORT_H
#define TIKORA_TIME_REPORT_H

#include <cstdint>
#include <ctime>

#include "tikora_types.h"

// The Unix time of NTP seconds, modulo 2^32: NTP seconds of the era that began in 2036
// (small values) land after 2036 as well.
std::uint32_t ntp_to_unix_time(std::uint32_t ntp_seconds);

// Breaks the time down under the run's time-zone setting, prints the "Time from" line and
// hands back the broken-down time (the C library's static record). 1 when it cannot.
int convert_and_report_time(std::uint32_t ntp_seconds, const RunOptions* options,
                            const struct tm** local_time);

#endif
