#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/aros_tz.h"
#include "posix_tz.h"
#include "tz_guard.h"
#include "zone_table.h"
#include "zone_table_data.h"
#include "zone_table_left_out.h"

namespace {

// The tzdata the table was written from (TIKORA_ZONEINFO), which glibc reads here as well.
constexpr const char* ZONEINFO = TIKORA_TEST_ZONEINFO;

// What is compared: the fields Tikora shows and sets, the weekday and day of the year, and the
// offset from UTC. Not tm_isdst: Tikora never reads it, and a zone may call the same offset
// daylight time one year and standard time the next (America/Coyhaique in 2025).
struct Local {
  struct tm fields;
  long offset;
};

std::string shown(std::int64_t t, const Local& local) {
  const struct tm& f = local.fields;
  char text[96];
  std::snprintf(text, sizeof text, "at %lld: %04d-%02d-%02d %02d:%02d:%02d wday %d yday %d %+ld",
                static_cast<long long>(t), f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                f.tm_min, f.tm_sec, f.tm_wday, f.tm_yday, local.offset);
  return text;
}

bool same(const Local& a, const Local& b) {
  const struct tm& x = a.fields;
  const struct tm& y = b.fields;
  return a.offset == b.offset && x.tm_year == y.tm_year && x.tm_mon == y.tm_mon &&
         x.tm_mday == y.tm_mday && x.tm_hour == y.tm_hour && x.tm_min == y.tm_min &&
         x.tm_sec == y.tm_sec && x.tm_wday == y.tm_wday && x.tm_yday == y.tm_yday;
}

std::int64_t utc(int year, int month, int day, int hour) {
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  return static_cast<std::int64_t>(timegm(&fields));
}

// One zone both ways: glibc under TZ=name, reading the zone file with all its changes, and
// Tikora's reader under the rule the table gives the name.
class BothWays {
 public:
  BothWays(const char* name, const PosixTz& rule) : rule_(rule) {
    // glibc reads TZ again only when its text changed.
    setenv("TZ", "UTC0", 1);
    tzset();
    setenv("TZ", name, 1);
    tzset();
  }

  Local glibc(std::int64_t t) const {
    const time_t value = static_cast<time_t>(t);
    Local local{};
    // An offset no zone has, should glibc fail: never the same as Tikora's.
    local.offset = localtime_r(&value, &local.fields) != nullptr ? local.fields.tm_gmtoff : -1;
    return local;
  }

  Local tikora(std::int64_t t) const {
    Local local{};
    posix_tz_local_time(rule_, static_cast<std::uint32_t>(t), &local.fields);
    struct tm copy = local.fields;
    local.offset = static_cast<long>(static_cast<std::int64_t>(timegm(&copy)) - t);
    return local;
  }

  // The instants at which the two differ, among: the second before and the second of each
  // change either makes from `from` to `to` (found by a scan of each day, then halving the
  // day), and noon UTC of each day scanned. Stops after `most` of them.
  std::vector<std::string> differences(std::int64_t from, std::int64_t to, std::size_t most) const {
    std::vector<std::string> found;
    const auto note = [&](std::int64_t t, const Local& a, const Local& b) {
      if (!same(a, b) && found.size() < most) {
        found.push_back("glibc " + shown(t, a) + ", Tikora " + shown(t, b));
      }
    };
    const auto check = [&](std::int64_t t) { note(t, glibc(t), tikora(t)); };
    constexpr std::int64_t DAY = 86400;
    std::int64_t before = from;
    long glibc_before = glibc(from).offset;
    long tikora_before = tikora(from).offset;
    for (std::int64_t t = from + DAY / 2; t < to + DAY && found.size() < most; t += DAY) {
      const Local a = glibc(t);
      const Local b = tikora(t);
      note(t, a, b);
      const long glibc_now = a.offset;
      const long tikora_now = b.offset;
      if (glibc_now != glibc_before) check_change(before, t, true, check);
      if (tikora_now != tikora_before) check_change(before, t, false, check);
      before = t;
      glibc_before = glibc_now;
      tikora_before = tikora_now;
    }
    return found;
  }

 private:
  // The first second after `low` at which one side's offset is no longer the one at `low`,
  // with `high` past it; the two sides compared just before it and at it.
  template <typename Check>
  void check_change(std::int64_t low, std::int64_t high, bool by_glibc, Check check) const {
    const auto offset = [&](std::int64_t t) {
      return by_glibc ? glibc(t).offset : tikora(t).offset;
    };
    const long at_low = offset(low);
    while (high - low > 1) {
      const std::int64_t middle = low + (high - low) / 2;
      (offset(middle) == at_low ? low : high) = middle;
    }
    check(high - 1);
    check(high);
  }

  PosixTz rule_;
};

// Points TZDIR at the table's tzdata while it lives, and puts TZ and TZDIR back.
class TableZones : public testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TZDIR");
    had_dir_ = dir != nullptr;
    if (had_dir_) saved_dir_ = dir;
    setenv("TZDIR", ZONEINFO, 1);
  }
  void TearDown() override {
    if (had_dir_) {
      setenv("TZDIR", saved_dir_.c_str(), 1);
    } else {
      unsetenv("TZDIR");
    }
  }

 private:
  TzGuard tz_;
  bool had_dir_ = false;
  std::string saved_dir_;
};

struct Zone {
  std::string name;
  std::string rule;
};

// Every entry of the table, read here from its data as zone_table_data.h says it is coded, so
// that zone_rule's lookup is checked against a reading of its own.
std::vector<Zone> table() {
  using zone_table_data::NAMES;
  using zone_table_data::NAMES_SIZE;
  std::vector<Zone> zones;
  std::string name;
  for (std::size_t at = 0; at < NAMES_SIZE;) {
    const std::size_t shared = NAMES[at];
    const std::size_t rest = at + 1 < NAMES_SIZE ? NAMES[at + 1] : 0;
    if (at + 3 + rest > NAMES_SIZE || shared > name.size()) {
      ADD_FAILURE() << "the entry at " << at << " does not fit the names' " << NAMES_SIZE
                    << " bytes or its name before it";
      break;
    }
    name =
        name.substr(0, shared) + std::string(reinterpret_cast<const char*>(NAMES) + at + 2, rest);
    const char* rule = zone_table_data::RULES;
    for (unsigned index = NAMES[at + 2 + rest]; index > 0; --index) rule += std::strlen(rule) + 1;
    zones.push_back({name, rule});
    at += 3 + rest;
  }
  return zones;
}

const std::int64_t CHECKED_FROM = utc(ZONE_TABLE_CHECKED_FROM_YEAR, 1, 1, 0);
const std::int64_t CHECKED_TO = utc(2038, 1, 1, 0);

TEST_F(TableZones, EveryNameShowsWhatGlibcShowsUnderItsZoneFile) {
  const std::vector<Zone> zones = table();
  // tzdata has some 600 names: a table cut short, or empty, would pass the loop below.
  ASSERT_GT(zones.size(), 500u);
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.name + ": " + zone.rule);
    PosixTz rule;
    ASSERT_TRUE(parse_posix_tz(zone.rule.c_str(), &rule));
    const BothWays both(zone.name.c_str(), rule);
    EXPECT_EQ(both.differences(CHECKED_FROM, CHECKED_TO, 4), std::vector<std::string>{});
    // Noon of each day of 2030, at noon local time as well as noon UTC.
    for (std::int64_t t = utc(2030, 1, 1, 12); t < utc(2031, 1, 1, 0); t += 86400) {
      const std::int64_t local_noon = t - both.glibc(t).offset;
      const Local a = both.glibc(local_noon);
      const Local b = both.tikora(local_noon);
      if (!same(a, b)) {
        ADD_FAILURE() << "glibc " << shown(local_noon, a) << ", Tikora " << shown(local_noon, b);
        break;
      }
    }
  }
}

// The table leaves out a zone only when its file disagrees with its own footer, as read here
// by Tikora's reader: glibc under the name shows another time somewhere in the span checked.
TEST_F(TableZones, ALeftOutNameIsOneWhoseFileDisagreesWithItsFooter) {
  for (int i = 0; i < LEFT_OUT_COUNT; ++i) {
    const LeftOutZone& zone = LEFT_OUT_ZONES[i];
    SCOPED_TRACE(std::string(zone.name) + ": " + zone.footer);
    EXPECT_EQ(zone_rule(zone.name), nullptr);
    PosixTz footer;
    ASSERT_TRUE(parse_posix_tz(zone.footer, &footer));
    // The file's changes are listed as far as 2087.
    const BothWays both(zone.name, footer);
    EXPECT_FALSE(both.differences(CHECKED_FROM, utc(2106, 1, 1, 0), 1).empty());
  }
}

TEST(ZoneTable, NamesAreSortedOnceEachAndFindTheirOwnRule) {
  const std::vector<Zone> zones = table();
  ASSERT_FALSE(zones.empty());
  for (std::size_t i = 0; i < zones.size(); ++i) {
    SCOPED_TRACE(zones[i].name);
    if (i > 0) {
      EXPECT_LT(std::strcmp(zones[i - 1].name.c_str(), zones[i].name.c_str()), 0);
    }
    const char* rule = zone_rule(zones[i].name.c_str());
    ASSERT_NE(rule, nullptr);
    EXPECT_STREQ(rule, zones[i].rule.c_str());
  }
}

TEST(ZoneTable, FindsExactNamesOnly) {
  struct Case {
    const char* name;
    const char* rule;  // nullptr: not in the table
  };
  const Case cases[] = {
      {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
      {"Asia/Kolkata", "IST-5:30"},
      {"America/Argentina/Buenos_Aires", "<-03>3"},
      {"Etc/GMT+5", "<-05>5"},
      {"UTC", "UTC0"},
      // Links, as the zone files they name.
      {"US/Pacific", "PST8PDT,M3.2.0,M11.1.0"},
      {"America/Los_Angeles", "PST8PDT,M3.2.0,M11.1.0"},
      {"Asia/Calcutta", "IST-5:30"},
      // The first name and the last, and none before or after them.
      {"Africa/Abidjan", "GMT0"},
      {"Zulu", "UTC0"},
      {"A", nullptr},
      {"Zz", nullptr},
      // A prefix, a longer name, another case, a blank, the empty text.
      {"Europe/Berli", nullptr},
      {"Europe/", nullptr},
      {"Europe", nullptr},
      {"Europe/Berlin2", nullptr},
      {"Europe/Berlin/", nullptr},
      {"europe/berlin", nullptr},
      {"EUROPE/BERLIN", nullptr},
      {"Europe/Berlin ", nullptr},
      {" Europe/Berlin", nullptr},
      {"", nullptr},
      // What a zoneinfo folder holds besides its zones.
      {"posix/Europe/Berlin", nullptr},
      {"right/Europe/Berlin", nullptr},
      {"localtime", nullptr},
      {"posixrules", nullptr},
      {"Factory", nullptr},
      {"zone.tab", nullptr},
      {"tzdata.zi", nullptr},
      {"leapseconds", nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<char> exact(c.name, c.name + std::strlen(c.name) + 1);
    const char* rule = zone_rule(exact.data());
    if (c.rule == nullptr) {
      EXPECT_EQ(rule, nullptr) << '"' << c.name << "\" found: " << rule;
    } else {
      EXPECT_STREQ(rule, c.rule) << c.name;
    }
  }
}

// ENV:TZ on AROS: a POSIX rule is read as the rule it is, else a name as its zone's rule.
TEST(ZoneTable, ATzTextIsARuleElseAZoneName) {
  struct Case {
    const char* text;
    const char* as;  // the rule it reads as; nullptr: unreadable
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
      // A zone file of this name too, but a rule (with glibc's default changes) first.
      {"EST5EDT", "EST5EDT"},
      {"UTC", "UTC0"},
      // A name alone is no rule: these are zone names only.
      {"CET", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"EST", "EST5"},
      {"Europe/Berlim", nullptr},
      {":Europe/Berlin", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PosixTz zone;
    const bool readable = platform::read_tz_text(c.text, &zone);
    ASSERT_EQ(readable, c.as != nullptr);
    if (!readable) continue;
    PosixTz want;
    ASSERT_TRUE(parse_posix_tz(c.as, &want));
    for (std::int64_t t = utc(2030, 1, 1, 0); t < utc(2031, 1, 1, 0); t += 3600 * 7) {
      struct tm got_fields, want_fields;
      posix_tz_local_time(zone, static_cast<std::uint32_t>(t), &got_fields);
      posix_tz_local_time(want, static_cast<std::uint32_t>(t), &want_fields);
      ASSERT_EQ(timegm(&got_fields), timegm(&want_fields)) << t;
    }
  }
  PosixTz zone;
  EXPECT_FALSE(platform::read_tz_text(nullptr, &zone));
}

TEST(ZoneTable, RecordsTheTzdataItCameFrom) {
  std::FILE* zi = std::fopen((std::string(ZONEINFO) + "/tzdata.zi").c_str(), "r");
  ASSERT_NE(zi, nullptr);
  char first[64] = {};
  const bool read = std::fgets(first, sizeof first, zi) != nullptr;
  std::fclose(zi);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(first), std::string("# version ") + zone_table_data::TZDATA_VERSION + "\n");
}

}  // namespace
