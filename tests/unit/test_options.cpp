#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

struct ScanCase {
  std::vector<const char*> args;  // after the program name
  ScanOutcome outcome;
  const char* server;
  bool set_clock;
  bool verbose;
  TimeZoneSource source;
  std::int32_t offset;
  bool prints_usage;
  const char* first_line;  // what the output starts with, when anything is printed
};

class ScanOptions : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanOptions, FillsRunOptions) {
  const ScanCase& c = GetParam();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("Tikora"));
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);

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
        ScanCase{{}, SCAN_CONTINUE, "pool.ntp.org", false, false, TZ_NONE, 0, false, ""},
        ScanCase{{"-s", "-v"}, SCAN_CONTINUE, "pool.ntp.org", true, true, TZ_NONE, 0, false, ""},
        ScanCase{{"-z", "3600", "time.example"},
                 SCAN_CONTINUE,
                 "time.example",
                 false,
                 false,
                 TZ_FIXED_OFFSET,
                 3600,
                 false,
                 ""},
        // -z consumes the next argument whatever it looks like.
        ScanCase{{"-z", "-18000"},
                 SCAN_CONTINUE,
                 "pool.ntp.org",
                 false,
                 false,
                 TZ_FIXED_OFFSET,
                 -18000,
                 false,
                 ""},
        ScanCase{{"-z", "0"},
                 SCAN_CONTINUE,
                 "pool.ntp.org",
                 false,
                 false,
                 TZ_FIXED_OFFSET,
                 0,
                 false,
                 ""},
        ScanCase{{"-z", "1", "-z", "2"},
                 SCAN_CONTINUE,
                 "pool.ntp.org",
                 false,
                 false,
                 TZ_FIXED_OFFSET,
                 2,
                 false,
                 ""},
        // -z as the last argument is passed over.
        ScanCase{{"-s", "-z"}, SCAN_CONTINUE, "pool.ntp.org", true, false, TZ_NONE, 0, false, ""},
        // The last server wins; an empty argument is a server name too.
        ScanCase{{"a.example", "b.example"},
                 SCAN_CONTINUE,
                 "b.example",
                 false,
                 false,
                 TZ_NONE,
                 0,
                 false,
                 ""},
        ScanCase{{"a.example", ""}, SCAN_CONTINUE, "", false, false, TZ_NONE, 0, false, ""},
        // Unknown and combined options are ignored silently.
        ScanCase{{"-sv", "-x", "-", "--help", "-S"},
                 SCAN_CONTINUE,
                 "pool.ntp.org",
                 false,
                 false,
                 TZ_NONE,
                 0,
                 false,
                 ""},
        // -h ends the scan at once: later arguments, a bad -z included, are never looked at.
        ScanCase{{"-s", "-h", "-v", "-z", "bad", "x"},
                 SCAN_END_SUCCESS,
                 "pool.ntp.org",
                 true,
                 false,
                 TZ_NONE,
                 0,
                 true,
                 ""},
        ScanCase{{"-z", "bad", "-h"},
                 SCAN_END_FAILURE,
                 "pool.ntp.org",
                 false,
                 false,
                 TZ_NONE,
                 0,
                 true,
                 "Invalid timezone offset: bad\n"},
        ScanCase{{"-z", "-h"},
                 SCAN_END_FAILURE,
                 "pool.ntp.org",
                 false,
                 false,
                 TZ_NONE,
                 0,
                 true,
                 "Invalid timezone offset: -h\n"},
        ScanCase{{"-z", "-2147483648"},
                 SCAN_END_FAILURE,
                 "pool.ntp.org",
                 false,
                 false,
                 TZ_NONE,
                 0,
                 true,
                 "Invalid timezone offset: -2147483648\n"},
        ScanCase{{"-z", "%s%n"},
                 SCAN_END_FAILURE,
                 "pool.ntp.org",
                 false,
                 false,
                 TZ_NONE,
                 0,
                 true,
                 "Invalid timezone offset: %s%n\n"}));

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
