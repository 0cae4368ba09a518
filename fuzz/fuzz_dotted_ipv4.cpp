// Arbitrary texts through the dotted-address reader, compared with the GNU C library's
// inet_aton: the same verdict for every text, and the same address whenever it is one. The
// input is the text itself, up to its first NUL.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dotted_ipv4.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char text[64];
  const std::size_t length = size < sizeof text - 1 ? size : sizeof text - 1;
  std::memcpy(text, data, length);
  text[length] = '\0';

  std::uint8_t octets[4] = {0, 0, 0, 0};
  const bool ours = parse_dotted_ipv4(text, octets);
  in_addr theirs{};
  const bool glibc = inet_aton(text, &theirs) != 0;
  if (ours != glibc)
    fuzz_fail(ours ? "read as an address, glibc does not" : "glibc reads it", text);
  if (ours && std::memcmp(octets, &theirs, sizeof octets) != 0) {
    fuzz_fail("a different address from glibc's", text);
  }
  return 0;
}
