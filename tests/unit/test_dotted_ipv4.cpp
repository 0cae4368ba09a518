#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "dotted_ipv4.h"

namespace {

struct DottedCase {
  const char* text;
  bool dotted;
  std::uint8_t octets[4];
};

// What a dotted address is, case by case; the GNU C library is the yardstick for each one, so
// a case that disagrees with it is a wrong case, not a wrong reader.
const DottedCase CASES[] = {
    {"127.0.2.1", true, {127, 0, 2, 1}},
    {"0.0.0.0", true, {0, 0, 0, 0}},
    {"255.255.255.255", true, {255, 255, 255, 255}},
    {"162.159.200.1", true, {162, 159, 200, 1}},
    // Fewer parts: the last fills the bytes that remain.
    {"127.1", true, {127, 0, 0, 1}},
    {"10.1.258", true, {10, 1, 1, 2}},
    {"2130706433", true, {127, 0, 0, 1}},
    {"4294967295", true, {255, 255, 255, 255}},
    // Octal and hexadecimal parts.
    {"0177.0.0.01", true, {127, 0, 0, 1}},
    {"0x7f.0X0.0.0x1", true, {127, 0, 0, 1}},
    {"0x7F000001", true, {127, 0, 0, 1}},
    {"00", true, {0, 0, 0, 0}},
    // A blank ends the address; what follows it is not read.
    {"127.0.0.1 ", true, {127, 0, 0, 1}},
    {"127.0.0.1\tand more", true, {127, 0, 0, 1}},
    // Not dotted addresses. AROSTCP takes the first two (0.0.0.0, and 0.0.0.1 wrapped).
    {"", false, {}},
    {"4294967297", false, {}},
    {"4294967296", false, {}},
    {"99999999999999999999999", false, {}},
    {"256.0.0.1", false, {}},
    {"1.2.3.256", false, {}},
    {"1.2.65536", false, {}},
    {"1.16777216", false, {}},
    {"1.2.3.4.5", false, {}},
    {"1.2.3.", false, {}},
    {"1..2.3", false, {}},
    {".1.2.3", false, {}},
    {" 1.2.3.4", false, {}},
    {"+1.2.3.4", false, {}},
    {"-1", false, {}},
    {"08", false, {}},
    {"0x", false, {}},
    {"0xg", false, {}},
    {"1.2.3.4x", false, {}},
    {"pool.ntp.org", false, {}},
    {"localhost", false, {}},
};

class Dotted : public testing::TestWithParam<DottedCase> {};

TEST_P(Dotted, ReadsAsTheGnuCLibraryReads) {
  const DottedCase& c = GetParam();
  std::uint8_t octets[4] = {1, 2, 3, 4};
  ASSERT_EQ(parse_dotted_ipv4(c.text, octets), c.dotted) << '"' << c.text << '"';
  if (c.dotted) {
    EXPECT_EQ(std::memcmp(octets, c.octets, 4), 0) << '"' << c.text << '"';
  }

  in_addr glibc{};
  ASSERT_EQ(inet_aton(c.text, &glibc) != 0, c.dotted) << "the case itself is wrong: " << c.text;
  if (c.dotted) {
    EXPECT_EQ(std::memcmp(&glibc, c.octets, 4), 0) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Dotted, testing::ValuesIn(CASES));

}  // namespace
