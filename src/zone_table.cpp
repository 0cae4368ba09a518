#include "zone_table.h"

#include <cstddef>
#include <cstring>

#include "zone_table_data.h"

namespace {

// Where a walk over the names has got to. Each name is coded on the name before it
// (zone_table_data.h), so it is decoded into the buffer that still holds that name.
constexpr std::size_t ZONE_NAME_SIZE = 256;  // the longest name the table can hold, and a NUL
struct ZoneEntry {
  std::size_t next;  // where the next entry begins
  char name[ZONE_NAME_SIZE];
};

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
