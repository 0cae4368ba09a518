// Zone names ("Europe/Berlin") for a platform without a zone database (AROS): a table, written
// at build time from the build machine's tzdata, of every zone name with the POSIX rule that
// its zone file says holds from the zone's last change on. That rule is applied to every date,
// so a date before a zone's last change of rules shows today's rules, not the old ones.
#ifndef TIKORA_ZONE_TABLE_H
#define TIKORA_ZONE_TABLE_H

// The rule of the zone of exactly this name (case counts), or null when the table has none.
const char* zone_rule(const char* name);

#endif
