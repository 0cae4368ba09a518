// Where local time comes from when -z did not say: TZ, else the locale's offset, else UTC.
#ifndef TIKORA_TIMEZONE_H
#define TIKORA_TIMEZONE_H

#include "tikora_types.h"

// Run only while the source is still TZ_NONE; may set the source and the offset.
void select_time_zone(RunOptions* options);

// Warns when the clock is about to be set with no source at all (and so in UTC).
void warn_if_no_time_zone_source(const RunOptions* options);

#endif
