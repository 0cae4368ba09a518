// Unpredictable bytes where the system offers no random source (an AROS older than its
// entropy.resource, a kernel that refuses getrandom): samples that a forger elsewhere on the
// network cannot know (a counter at the CPU's pace, how long the program's own steps take)
// are stirred together, and the request's nonce is drawn from the mixture.
//
// The stirring is SplitMix64 (Steele, Lea and Flood, "Fast Splittable Pseudorandom Number
// Generators", OOPSLA 2014): a Weyl step of the golden-ratio constant, then its 64-bit
// finaliser, a bijection in which every input bit moves about half the output bits. It hides
// nothing by itself: the nonce is worth what the samples are worth, no more.
#ifndef TIKORA_NONCE_MIX_H
#define TIKORA_NONCE_MIX_H

#include <cstddef>
#include <cstdint>

// One SplitMix64 step: advances *state and returns the next output.
std::uint64_t splitmix64(std::uint64_t* state);

struct NonceMix {
  std::uint64_t state;
};

// Stirs one sample into the mixture. Each state is a bijection of the one before and the
// sample, so no sample's bits are lost to the ones after it.
void nonce_mix_add(NonceMix* mix, std::uint64_t sample);

// Draws `length` bytes from the mixture.
void nonce_mix_fill(NonceMix* mix, std::uint8_t* buffer, std::size_t length);

#endif
