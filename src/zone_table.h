// Zone names ("Europe/Berlin") for a platform without a zone database (AROS): a table, written
// at build time from the build machine's tzdata, of every zone name with the POSIX rule that
// its zone file says holds from the zone's last change on. That rule is applied to every date,
// so a date before a zone's last change of rules shows today's rules, not the old ones.
#ifndef TIKORA_ZONE_TABLE_H
#define TIKORA_ZONE_TABLE_H

#include <cstddef>

#include "posix_tz.h"

// The rule of the zone of exactly this name (case counts), or null when the table has none.
const char* zone_rule(const char* name);

// A TZ text as AROS takes it: a POSIX rule, else the name of a zone of the table, whose rule
// is then read. True when *zone was filled; false for any other text.
bool read_tz_text(const char* text, PosixTz* zone);

// The tzdata release the table was written from, such as "2025b".
const char* zone_table_tzdata_version();

// One walk over the table in the names' order, for whoever needs every name (the tests):
// start with a zeroed record; each next_zone fills the next entry, false after the last.
constexpr std::size_t ZONE_NAME_SIZE = 256;  // the longest name the table can hold, and a NUL
struct ZoneEntry {
  std::size_t next;  // where the next entry begins
  char name[ZONE_NAME_SIZE];
  const char* rule;
};
bool next_zone(ZoneEntry* entry);

#endif
