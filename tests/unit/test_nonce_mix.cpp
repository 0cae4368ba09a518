// The stirring of clock samples into the request's nonce (AROS's stand-in for a random source).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "nonce_mix.h"

namespace {

TEST(SplitMix64, GivesThePublishedSequence) {
  // The reference outputs for the seed 1234567.
  std::uint64_t state = 1234567;
  for (std::uint64_t want : {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                             4593380528125082431ull, 16408922859458223821ull}) {
    EXPECT_EQ(splitmix64(&state), want);
  }
}

TEST(NonceMix, EverySampleBitMovesTheNonce) {
  // Samples as AROS takes them: a clock reading that differs from another in one bit only must
  // give another nonce, in about half its bits, wherever that bit is and whatever follows it.
  auto nonce_of = [](std::uint64_t first, std::uint64_t second) {
    NonceMix mix{0};
    nonce_mix_add(&mix, first);
    nonce_mix_add(&mix, second);
    std::uint8_t bytes[8];
    nonce_mix_fill(&mix, bytes, sizeof bytes);
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes) value = value << 8 | b;
    return value;
  };
  const std::uint64_t base = nonce_of(0x0000001200345678u, 42);
  std::set<std::uint64_t> seen{base};
  for (int bit = 0; bit < 64; ++bit) {
    for (bool in_first : {true, false}) {
      const std::uint64_t flip = 1ull << bit;
      const std::uint64_t other = in_first ? nonce_of(0x0000001200345678u ^ flip, 42)
                                           : nonce_of(0x0000001200345678u, 42 ^ flip);
      const int changed = __builtin_popcountll(base ^ other);
      EXPECT_GE(changed, 12) << "bit " << bit;
      EXPECT_LE(changed, 52) << "bit " << bit;
      seen.insert(other);
    }
  }
  EXPECT_EQ(seen.size(), 129u);
}

TEST(NonceMix, FillsAnyLengthAndNeverRepeatsABlock) {
  NonceMix mix{7};
  std::uint8_t bytes[21] = {};
  nonce_mix_fill(&mix, bytes, sizeof bytes);
  // Three draws: two whole eight-byte blocks and five bytes of a third, each different.
  EXPECT_NE(std::memcmp(bytes, bytes + 8, 8), 0);
  EXPECT_NE(std::memcmp(bytes + 8, bytes + 16, 5), 0);
  NonceMix again{7};
  std::uint8_t first[8];
  nonce_mix_fill(&again, first, sizeof first);
  EXPECT_EQ(std::memcmp(first, bytes, 8), 0);
}

}  // namespace
