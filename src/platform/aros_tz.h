// How the AROS platform reads a TZ text, ENV:TZ's as a rule or a zone name. Portable, so that
// the unit tests check it on the development host against the same zone table.
#ifndef TIKORA_PLATFORM_AROS_TZ_H
#define TIKORA_PLATFORM_AROS_TZ_H

#include "posix_tz.h"

namespace platform {

// A POSIX rule, else the name of a zone of the table built in (zone_table.h), whose rule is
// then read. True when *zone was filled; false for any other text, and for none.
bool read_tz_text(const char* text, PosixTz* zone);

}  // namespace platform

#endif
