#include "nonce_mix.h"

std::uint64_t splitmix64(std::uint64_t* state) {
  *state += 0x9E3779B97F4A7C15u;
  std::uint64_t z = *state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

void nonce_mix_add(NonceMix* mix, std::uint64_t sample) {
  std::uint64_t stirred = mix->state ^ sample;
  mix->state = splitmix64(&stirred);
}

void nonce_mix_fill(NonceMix* mix, std::uint8_t* buffer, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    std::uint64_t value = splitmix64(&mix->state);
    for (int byte = 0; byte < 8 && filled < length; ++byte) {
      buffer[filled++] = static_cast<std::uint8_t>(value >> 56);
      value <<= 8;
    }
  }
}
