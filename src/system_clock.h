// The shown local time into the AROS software clock, through timer.device.
#ifndef TIKORA_SYSTEM_CLOCK_H
#define TIKORA_SYSTEM_CLOCK_H

#include <cstdint>
#include <ctime>

#include "tikora_types.h"

// The broken-down time's fields as a second count since 1970-01-01, with no normalisation
// and no time zone: local fields give local seconds.
std::int64_t calendar_to_unix_seconds(const struct tm* broken_down);

// Sets the clock to the broken-down local time. 0 when set, 1 after printing why not.
int set_aros_clock(const struct tm* broken_down);

// The driver's clock stage: the trace line, the setting, and the success line.
void run_clock_stage(const RunOptions* options, const struct tm* local_time);

#endif
