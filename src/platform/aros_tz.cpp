/*
 * Runs one parser over the text itself, then over the rule its zone name yields.
 */
#include "platform/aros_tz.h"

#include "zone_table.h"

namespace platform {

bool read_tz_text(const char* text, PosixTz* zone) {
  if (text == nullptr) return false;
  if (parse_posix_tz(text, zone)) return true;
  const char* rule = zone_rule(text);
  // An unknown name gives null, which must not reach the parser.
  return rule != nullptr && parse_posix_tz(rule, zone);
}

}  // namespace platform
