// POSIX TZ rules made from the input's bytes, through the rule reader and compared with the
// GNU C library's localtime under the same TZ: every field Tikora shows, and tm_isdst. Each
// input gives one rule and one year; the comparison runs at each day's noon-by-UTC of that year
// and at the second before, of and after every change glibc makes in it.
//
// glibc reads a zone file when the text names one (EST5EDT, CET and UTC are files on Debian,
// with their zones' history), so TZDIR points at an empty folder for the whole run: every text
// is then read as a rule, and a daylight name without one takes glibc's built-in rule.
//
// The two part on purpose in one place: glibc takes the changes of the UTC year, the reader
// those of the year in standard time, so that daylight time lasting all year stays unbroken
// at the new year. Instants whose two years differ are left out here; the unit table holds
// them with both answers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "fuzz_support.h"
#include "posix_tz.h"

namespace {

// The input read as a stream of choices; past its end every choice is 0.
struct Choices {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  unsigned byte() { return at < size ? data[at++] : 0; }
  // 0 .. most, from one byte or two.
  unsigned upto(unsigned most) {
    unsigned value = byte();
    if (most > 255) value = value << 8 | byte();
    return value % (most + 1);
  }
};

struct Text {
  char chars[160];
  std::size_t length = 0;

  void add(const char* piece) {
    while (*piece != '\0' && length + 1 < sizeof chars) chars[length++] = *piece++;
    chars[length] = '\0';
  }
  void number(unsigned value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", value);
    add(digits);
  }
};

const char* const NAMES[] = {"CET", "CEST",    "EST",   "EDT",    "AEST", "AEDT", "IST", "GMT",
                             "UTC", "<+0530>", "<-03>", "<A1B2>", "STD",  "DST",  "abc"};

void name(Choices* in, Text* out) { out->add(NAMES[in->upto(sizeof NAMES / sizeof *NAMES - 1)]); }

// [+|-]hh[:mm[:ss]] with hh up to most_hours, as both readers take it.
void time_of(Choices* in, unsigned most_hours, Text* out) {
  const unsigned sign = in->upto(2);
  if (sign == 1) out->add("+");
  if (sign == 2) out->add("-");
  out->number(in->upto(most_hours));
  const unsigned parts = in->upto(2);
  if (parts >= 1) {
    out->add(":");
    out->number(in->upto(59));
  }
  if (parts == 2) {
    out->add(":");
    out->number(in->upto(59));
  }
}

void change(Choices* in, Text* out) {
  switch (in->upto(2)) {
    case 0:
      out->add("M");
      out->number(1 + in->upto(11));
      out->add(".");
      out->number(1 + in->upto(4));
      out->add(".");
      out->number(in->upto(6));
      break;
    case 1:
      out->add("J");
      out->number(1 + in->upto(364));
      break;
    default:
      out->number(in->upto(365));
      break;
  }
  if (in->upto(1) == 1) {
    out->add("/");
    time_of(in, 167, out);
  }
}

void make_rule(Choices* in, Text* out) {
  name(in, out);
  time_of(in, 24, out);
  if (in->upto(3) == 0) return;  // standard time only
  name(in, out);
  if (in->upto(1) == 1) time_of(in, 24, out);
  if (in->upto(3) == 0) return;  // glibc's built-in rule
  out->add(",");
  change(in, out);
  out->add(",");
  change(in, out);
}

const PosixTz* current_zone;
const char* current_text;

// The same instant both ways; a difference aborts with the rule and the instant.
void compare_at(std::int64_t instant) {
  if (instant < 0 || instant > 4294967295LL) return;
  const time_t now = static_cast<time_t>(instant);
  const std::int64_t standard = instant + current_zone->standard_offset;
  struct tm standard_fields {};
  const time_t standard_time = static_cast<time_t>(standard);
  struct tm utc_fields {};
  if (gmtime_r(&standard_time, &standard_fields) == nullptr ||
      gmtime_r(&now, &utc_fields) == nullptr) {
    fuzz_fail("gmtime_r failed", current_text);
  }
  if (standard_fields.tm_year != utc_fields.tm_year) return;

  struct tm theirs {};
  if (localtime_r(&now, &theirs) == nullptr) fuzz_fail("localtime_r failed", current_text);
  struct tm ours;
  posix_tz_local_time(*current_zone, static_cast<std::uint32_t>(instant), &ours);
  if (ours.tm_sec != theirs.tm_sec || ours.tm_min != theirs.tm_min ||
      ours.tm_hour != theirs.tm_hour || ours.tm_mday != theirs.tm_mday ||
      ours.tm_mon != theirs.tm_mon || ours.tm_year != theirs.tm_year ||
      ours.tm_wday != theirs.tm_wday || ours.tm_yday != theirs.tm_yday ||
      ours.tm_isdst != theirs.tm_isdst) {
    char what[256];
    std::snprintf(what, sizeof what,
                  "a local time unlike glibc's at %lld: ours %04d-%02d-%02d %02d:%02d:%02d "
                  "wday %d yday %d isdst %d, glibc's %04d-%02d-%02d %02d:%02d:%02d wday %d "
                  "yday %d isdst %d",
                  static_cast<long long>(instant), ours.tm_year + 1900, ours.tm_mon + 1,
                  ours.tm_mday, ours.tm_hour, ours.tm_min, ours.tm_sec, ours.tm_wday, ours.tm_yday,
                  ours.tm_isdst, theirs.tm_year + 1900, theirs.tm_mon + 1, theirs.tm_mday,
                  theirs.tm_hour, theirs.tm_min, theirs.tm_sec, theirs.tm_wday, theirs.tm_yday,
                  theirs.tm_isdst);
    fuzz_fail(what, current_text);
  }
}

int glibc_isdst(std::int64_t instant) {
  const time_t now = static_cast<time_t>(instant);
  struct tm fields {};
  localtime_r(&now, &fields);
  return fields.tm_isdst;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char folder[] = "/tmp/tikora-fuzz-tzdir-XXXXXX";
  if (mkdtemp(folder) == nullptr) fuzz_fail("mkdtemp failed");
  setenv("TZDIR", folder, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Choices in{data, size};
  Text text;
  make_rule(&in, &text);
  // 1970 .. 2106, the years an unsigned 32-bit count reaches.
  const unsigned year = 1970 + in.upto(136);

  PosixTz zone;
  if (!parse_posix_tz(text.chars, &zone)) fuzz_fail("a rule of the POSIX form refused", text.chars);
  current_zone = &zone;
  current_text = text.chars;
  setenv("TZ", text.chars, 1);
  tzset();

  struct tm january {};
  january.tm_year = static_cast<int>(year) - 1900;
  january.tm_mday = 1;
  january.tm_hour = 12;
  const std::int64_t first_noon = static_cast<std::int64_t>(timegm(&january));
  std::int64_t before = first_noon - 86400;
  int dst_before = glibc_isdst(before);
  for (int day = 0; day <= 366; ++day) {
    const std::int64_t noon = first_noon + day * 86400LL;
    compare_at(noon);
    const int dst = glibc_isdst(noon);
    if (dst != dst_before) {
      // glibc changed between the two noons: find its first second of the new state.
      std::int64_t low = before;
      std::int64_t high = noon;
      while (high - low > 1) {
        const std::int64_t middle = low + (high - low) / 2;
        (glibc_isdst(middle) == dst_before ? low : high) = middle;
      }
      compare_at(high - 1);
      compare_at(high);
      compare_at(high + 1);
    }
    before = noon;
    dst_before = dst;
  }
  return 0;
}
