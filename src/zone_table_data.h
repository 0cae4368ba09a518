// The zone table's data, written by scripts/zone-table at build time into the build tree
// (zone_table_data.cpp there) from the build machine's tzdata. The program reads it only
// through zone_table.h; how the names are coded is said below.
#ifndef TIKORA_ZONE_TABLE_DATA_H
#define TIKORA_ZONE_TABLE_DATA_H

#include <cstddef>

namespace zone_table_data {

extern const char TZDATA_VERSION[];  // the tzdata release, such as "2025b"
extern const std::size_t NAMES_SIZE;
// The rules, each ended by a NUL, in the order of their first use.
extern const char RULES[];
// The names sorted by byte, each as: the count of leading bytes it shares with the name before
// it, the count of the bytes that follow, those bytes, the index of its rule in RULES.
extern const unsigned char NAMES[];

}  // namespace zone_table_data

#endif
