#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "expected_usage.h"
#include "scripted_platform.h"
#include "tikora.h"

namespace {

const char* const USAGE_TEXT = EXPECTED_USAGE_TEXT;

struct TzCase {
  const char* text;
  std::int32_t expected;
};

class ParseTz : public testing::TestWithParam<TzCase> {};

TEST_P(ParseTz, ReadsOffset) {
  const TzCase& c = GetParam();
  EXPECT_EQ(parse_tz(c.text), c.expected) << "text: \"" << (c.text ? c.text : "(null)") << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseTz,
    testing::Values(
        // Plain integers are seconds, narrowed to 32 bits.
        TzCase{"3600", 3600}, TzCase{"-18000", -18000}, TzCase{"19800", 19800}, TzCase{"0", 0},
        TzCase{"5", 5}, TzCase{"+7200", 7200}, TzCase{"  42", 42}, TzCase{"\t-1", -1},
        TzCase{"2147483647", INT32_MAX}, TzCase{"-2147483647", -INT32_MAX}, TzCase{"4294967296", 0},
        TzCase{"4294967297", 1}, TzCase{"-4294967295", 1},
        // The smallest 32-bit value is the invalid marker, however it is reached.
        TzCase{"-2147483648", TZ_OFFSET_INVALID}, TzCase{"2147483648", TZ_OFFSET_INVALID},
        // Beyond 64 bits the reading saturates as strtol does: LONG_MAX narrows to -1.
        TzCase{"99999999999999999999", -1}, TzCase{"-99999999999999999999", 0},
        // Hours and minutes.
        TzCase{"5:30", 19800}, TzCase{"5:", 18000}, TzCase{"5h", 18000}, TzCase{"3600 ", 12960000},
        TzCase{"0:45", 2700}, TzCase{"5:-30", 16200}, TzCase{"5: 30", 19800},
        TzCase{"5:+30", 19800}, TzCase{"5:x", 18000}, TzCase{"1:2:3", 3720}, TzCase{" 2:00", 7200},
        // The manual page's traps: whatever follows the number makes it hours.
        TzCase{"3600.5", 12960000}, TzCase{"1e3", 3600}, TzCase{"0:-30", -1800},
        // West of Greenwich the minutes follow the hours' sign.
        TzCase{"-5:30", -19800}, TzCase{"-0:30", -1800}, TzCase{"-3:30", -12600},
        TzCase{"-5:-30", -19800}, TzCase{"-5:", -18000},
        // The hours product wraps in 32 bits; an overlong hours field is narrowed first.
        TzCase{"596524:", -2147480896}, TzCase{"4294967296:30", 1800},
        // Unreadable.
        TzCase{nullptr, TZ_OFFSET_INVALID}, TzCase{"", TZ_OFFSET_INVALID},
        TzCase{":30", TZ_OFFSET_INVALID}, TzCase{"abc", TZ_OFFSET_INVALID},
        TzCase{"-", TZ_OFFSET_INVALID}, TzCase{"+", TZ_OFFSET_INVALID},
        TzCase{"   ", TZ_OFFSET_INVALID}, TzCase{"-h", TZ_OFFSET_INVALID},
        TzCase{"+-5", TZ_OFFSET_INVALID}, TzCase{"0x10", 0},
        // Bytes above 0x7F are neither digits, blanks nor signs, whether char is signed (x86)
        // or unsigned (ARM): 0xB9 is below '9' as a signed char, 0xA0 and 0x85 are blanks in
        // some encodings, and 0xAD, 0xAB are '-' and '+' with the top bit set. (Octal escapes
        // end after three digits: "\2405" is 0xA0 then '5'.)
        TzCase{"\271", TZ_OFFSET_INVALID}, TzCase{"\377", TZ_OFFSET_INVALID},
        TzCase{"\2405", TZ_OFFSET_INVALID}, TzCase{"\2055", TZ_OFFSET_INVALID},
        TzCase{"\2555", TZ_OFFSET_INVALID}, TzCase{"\2535", TZ_OFFSET_INVALID},
        TzCase{"5\260", 18000}, TzCase{"5:\271", 18000}, TzCase{"1\2710", 3600},
        TzCase{"-5:\20030", -18000}));

// What scan_options must make of one argument vector. A row names only what differs from a run
// without arguments: the default server, no -s, no -v, no offset, scanning on, nothing printed.
struct ScanCase {
  std::vector<const char*> args;  // after the program name
  ScanOutcome outcome = SCAN_CONTINUE;
  const char* server = "pool.ntp.org";
  bool set_clock = false;
  bool verbose = false;
  TimeZoneSource source = TZ_NONE;
  std::int32_t offset = 0;
  bool prints_usage = false;
  const char* first_line = "";  // what the output starts with, when the usage text follows

  ScanCase& names_server(const char* name) {
    server = name;
    return *this;
  }
  ScanCase& sets_clock() {
    set_clock = true;
    return *this;
  }
  ScanCase& is_verbose() {
    verbose = true;
    return *this;
  }
  ScanCase& fixed_offset(std::int32_t seconds) {
    source = TZ_FIXED_OFFSET;
    offset = seconds;
    return *this;
  }
  ScanCase& ends_with_usage(ScanOutcome end, const char* line_before = "") {
    outcome = end;
    prints_usage = true;
    first_line = line_before;
    return *this;
  }
};

ScanCase scanning(std::vector<const char*> args) {
  ScanCase c;
  c.args = std::move(args);
  return c;
}

class ScanOptions : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanOptions, FillsRunOptions) {
  const ScanCase& c = GetParam();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("Tikora"));
  std::string shown = "Tikora";
  for (const char* a : c.args) {
    argv.push_back(const_cast<char*>(a));
    shown += std::string(" \"") + a + "\"";
  }
  argv.push_back(nullptr);
  SCOPED_TRACE(shown);

  RunOptions options = default_run_options();
  ScanOutcome outcome = SCAN_CONTINUE;
  const Captured captured = capture(
      [&] { outcome = scan_options(static_cast<int>(argv.size() - 1), argv.data(), &options); });

  EXPECT_EQ(outcome, c.outcome);
  EXPECT_STREQ(options.server_name, c.server);
  EXPECT_EQ(options.set_clock, c.set_clock);
  EXPECT_EQ(options.verbose, c.verbose);
  EXPECT_EQ(options.time_zone.source, c.source);
  EXPECT_EQ(options.time_zone.offset_seconds, c.offset);
  if (c.prints_usage) {
    const std::string expected = std::string(c.first_line) + USAGE_TEXT;
    EXPECT_EQ(captured.out, expected);
  } else {
    EXPECT_EQ(captured.out, "");
  }
  EXPECT_EQ(captured.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanOptions,
    testing::Values(
        scanning({}),  // the defaults every row starts from
        scanning({"-s", "-v"}).sets_clock().is_verbose(),
        scanning({"-z", "3600", "time.example"}).names_server("time.example").fixed_offset(3600),
        // -z consumes the next argument whatever it looks like.
        scanning({"-z", "-18000"}).fixed_offset(-18000),
        scanning({"-z", "0"}).fixed_offset(0),  // an offset of zero is an offset still
        scanning({"-z", "1", "-z", "2"}).fixed_offset(2),
        // -z as the last argument is passed over.
        scanning({"-s", "-z"}).sets_clock(),
        // The last server wins; an empty argument is a server name too.
        scanning({"a.example", "b.example"}).names_server("b.example"),
        scanning({"a.example", ""}).names_server(""),
        // Unknown and combined options are ignored silently.
        scanning({"-sv", "-x", "-", "--help", "-S"}),
        // -h ends the scan at once: later arguments, a bad -z included, are never looked at.
        scanning({"-s", "-h", "-v", "-z", "bad", "x"})
            .sets_clock()
            .ends_with_usage(SCAN_END_SUCCESS),
        scanning({"-z", "bad", "-h"})
            .ends_with_usage(SCAN_END_FAILURE, "Invalid timezone offset: bad\n"),
        scanning({"-z", "-h"}).ends_with_usage(SCAN_END_FAILURE, "Invalid timezone offset: -h\n"),
        scanning({"-z", "-2147483648"})
            .ends_with_usage(SCAN_END_FAILURE, "Invalid timezone offset: -2147483648\n"),
        scanning({"-z", "%s%n"})
            .ends_with_usage(SCAN_END_FAILURE, "Invalid timezone offset: %s%n\n")));

TEST(Usage, IsTheTenLinesByteForByte) {
  const Captured captured = capture([] { print_usage(); });
  EXPECT_EQ(captured.out, USAGE_TEXT);
}

TEST(Usage, DescriptionsStartAfterTheSixteenthCharacter) {
  const Captured captured = capture([] { print_usage(); });
  for (const char* option : {"  -s ", "  -z <offset> ", "  -v ", "  -h "}) {
    const std::size_t at = captured.out.find(option);
    ASSERT_NE(at, std::string::npos) << option;
    const std::size_t line_start = captured.out.rfind('\n', at) + 1;
    EXPECT_EQ(captured.out.find_first_not_of(' ', at + std::string(option).size()) - line_start,
              16u)
        << option;
  }
}

}  // namespace
