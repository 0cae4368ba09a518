#include "zone_table.h"

#include <cstring>

#include "zone_table_data.h"

namespace {

// The rule at this index of the table's rules.
const char* rule_at(unsigned index) {
  const char* rule = zone_table_data::RULES;
  for (; index > 0; --index) rule += std::strlen(rule) + 1;
  return rule;
}

// Decodes the entry at entry->next into entry->name, leaving the rule's index in *rule. The
// name before it is still in entry->name, so only the bytes that differ are copied.
bool decode_next(ZoneEntry* entry, unsigned* rule) {
  using zone_table_data::NAMES;
  const std::size_t at = entry->next;
  if (at + 2 > zone_table_data::NAMES_SIZE) return false;
  const std::size_t shared = NAMES[at];
  const std::size_t rest = NAMES[at + 1];
  // The generator writes nothing else; checked so that a faulty table cannot write past name.
  if (shared + rest >= ZONE_NAME_SIZE || at + 3 + rest > zone_table_data::NAMES_SIZE) {
    return false;
  }
  std::memcpy(entry->name + shared, NAMES + at + 2, rest);
  entry->name[shared + rest] = '\0';
  *rule = NAMES[at + 2 + rest];
  entry->next = at + 3 + rest;
  return true;
}

}  // namespace

const char* zone_rule(const char* name) {
  ZoneEntry entry;
  entry.next = 0;
  unsigned rule = 0;
  while (decode_next(&entry, &rule)) {
    const int order = std::strcmp(entry.name, name);
    if (order == 0) return rule_at(rule);
    // Sorted by byte: past the place the name would have.
    if (order > 0) return nullptr;
  }
  return nullptr;
}

bool read_tz_text(const char* text, PosixTz* zone) {
  if (text == nullptr) return false;
  if (parse_posix_tz(text, zone)) return true;
  const char* rule = zone_rule(text);
  return rule != nullptr && parse_posix_tz(rule, zone);
}

const char* zone_table_tzdata_version() { return zone_table_data::TZDATA_VERSION; }

bool next_zone(ZoneEntry* entry) {
  unsigned rule = 0;
  if (!decode_next(entry, &rule)) return false;
  entry->rule = rule_at(rule);
  return true;
}
