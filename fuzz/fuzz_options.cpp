// Arbitrary argument vectors through the option scan, and every argument through parse_tz.
// The input is split at NUL bytes into the arguments after the program name. The outcome,
// the options and the printed lines are compared with the option table as stated here; the
// offsets with the offset rules wherever they can be stated cheaply and independently.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "expected_usage.h"
#include "fuzz_support.h"
#include "tikora.h"
#include "tikora_types.h"

namespace {

constexpr const char* USAGE = EXPECTED_USAGE_TEXT;

constexpr std::size_t MAX_ARGUMENTS = 64;

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The low 32 bits as a signed value.
std::int32_t low_32_bits(long long value) {
  const auto bits = static_cast<std::uint32_t>(static_cast<unsigned long long>(value));
  std::int32_t result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

// What parse_tz must give, where the rules say it simply: *known is false where they leave
// it to the narrowing of huge hour or minute fields.
std::int32_t expected_offset(const char* text, bool* known) {
  *known = true;
  if (*text == '\0') return TZ_OFFSET_INVALID;

  // A whole decimal integer (blanks and a sign before it) is seconds, narrowed to 32 bits;
  // the C library's strtoll reads it, saturating as the target's 64-bit strtol does.
  char* end = nullptr;
  errno = 0;
  const long long whole = std::strtoll(text, &end, 10);
  if (end != text && *end == '\0') return low_32_bits(whole);

  // Otherwise hours, and minutes after a colon. A text with no number in front is invalid.
  if (end == text) return TZ_OFFSET_INVALID;
  const char* p = text;
  while (is_c_space(*p)) ++p;
  const bool west = *p == '-';
  const long long hours = whole;
  long long minutes = 0;
  if (*end == ':') {
    char* minutes_end = nullptr;
    const long long m = std::strtoll(end + 1, &minutes_end, 10);
    if (minutes_end != end + 1) minutes = m;
  }
  if (hours > 500000 || hours < -500000 || minutes > 1000000 || minutes < -1000000) {
    *known = false;
    return 0;
  }
  // West of Greenwich the minutes count west as well.
  if (west && minutes > 0) minutes = -minutes;
  return static_cast<std::int32_t>((hours * 60 + minutes) * 60);
}

void check_parse_tz(const char* text) {
  bool known = false;
  const std::int32_t want = expected_offset(text, &known);
  capture_begin();
  const std::int32_t got = parse_tz(text);
  std::size_t length = 0;
  const char* printed = capture_end(&length);
  if (length != 0) fuzz_fail("parse_tz printed something", printed);
  if (known && got != want) {
    std::fprintf(stderr, "parse_tz(\"%s\") = %d, the rules say %d\n", text, got, want);
    fuzz_fail("parse_tz disagrees with the offset rules");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each argument in a block of its own, so that reading past its end is caught.
  char* argv[MAX_ARGUMENTS + 2];
  int argc = 0;
  static char program[] = "tikora";
  argv[argc++] = program;
  std::size_t start = 0;
  while (start <= size && argc <= static_cast<int>(MAX_ARGUMENTS)) {
    std::size_t stop = start;
    while (stop < size && data[stop] != 0) ++stop;
    char* argument = static_cast<char*>(std::malloc(stop - start + 1));
    if (stop > start) std::memcpy(argument, data + start, stop - start);
    argument[stop - start] = '\0';
    argv[argc++] = argument;
    start = stop + 1;
  }
  argv[argc] = nullptr;

  for (int i = 1; i < argc; ++i) check_parse_tz(argv[i]);

  // The option table, read left to right.
  RunOptions want = default_run_options();
  ScanOutcome want_outcome = SCAN_CONTINUE;
  const char* invalid_value = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-s") == 0) {
      want.set_clock = true;
    } else if (std::strcmp(a, "-v") == 0) {
      want.verbose = true;
    } else if (std::strcmp(a, "-h") == 0) {
      want_outcome = SCAN_END_SUCCESS;
      break;
    } else if (std::strcmp(a, "-z") == 0 && i + 1 < argc) {
      const char* value = argv[++i];
      bool known = false;
      std::int32_t offset = expected_offset(value, &known);
      if (!known) offset = parse_tz(value);  // checked against nothing but itself
      if (offset == TZ_OFFSET_INVALID) {
        want_outcome = SCAN_END_FAILURE;
        invalid_value = value;
        break;
      }
      want.time_zone = TimeZoneSetting{TZ_FIXED_OFFSET, offset};
    } else if (a[0] != '-') {
      want.server_name = a;
    }
  }

  RunOptions got = default_run_options();
  capture_begin();
  const ScanOutcome outcome = scan_options(argc, argv, &got);
  std::size_t length = 0;
  const char* printed = capture_end(&length);

  if (outcome != want_outcome) fuzz_fail("scan_options ended differently", printed);
  if (got.set_clock != want.set_clock || got.verbose != want.verbose ||
      got.server_name != want.server_name || got.time_zone.source != want.time_zone.source ||
      got.time_zone.offset_seconds != want.time_zone.offset_seconds) {
    fuzz_fail("scan_options filled in other options", printed);
  }
  const std::size_t usage_length = std::strlen(USAGE);
  switch (want_outcome) {
    case SCAN_CONTINUE:
      if (length != 0) fuzz_fail("scan_options printed something", printed);
      break;
    case SCAN_END_SUCCESS:
      if (length != usage_length || std::memcmp(printed, USAGE, length) != 0) {
        fuzz_fail("-h did not print the usage text alone", printed);
      }
      break;
    case SCAN_END_FAILURE: {
      static char first_line[1 << 15];
      const int n = std::snprintf(first_line, sizeof first_line, "Invalid timezone offset: %s\n",
                                  invalid_value);
      const auto line_length = static_cast<std::size_t>(n);
      if (n < 0 || line_length >= sizeof first_line) break;  // longer than any fuzz input
      if (length != line_length + usage_length || std::memcmp(printed, first_line, line_length) ||
          std::memcmp(printed + line_length, USAGE, usage_length) != 0) {
        fuzz_fail("an invalid offset was not reported with the usage text", printed);
      }
      break;
    }
  }

  for (int i = 1; i < argc; ++i) std::free(argv[i]);
  return 0;
}
