#include "dotted_ipv4.h"

#include "char_class.h"

namespace {

constexpr std::uint64_t LARGEST_PART = 0xFFFFFFFFu;

bool is_decimal(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// One part, as strtoul with base 0 reads it from a text that starts with a digit: "0x" and a
// hexadecimal digit begin a hexadecimal number, another leading 0 an octal one. Reading stops
// at the first character that is not a digit of the base ("0x" alone reads as 0, leaving the
// x). False when the value exceeds 32 bits.
bool read_part(const char** cursor, std::uint64_t* value) {
  const char* p = *cursor;
  unsigned base = 10;
  if (p[0] == '0') {
    base = 8;
    if ((p[1] == 'x' || p[1] == 'X') && digit_value(p[2], 16) >= 0) {
      base = 16;
      p += 2;
    }
  }
  std::uint64_t result = 0;
  for (int digit; (digit = digit_value(*p, base)) >= 0; ++p) {
    result = result * base + static_cast<unsigned>(digit);
    if (result > LARGEST_PART) return false;
  }
  *cursor = p;
  *value = result;
  return true;
}

}  // namespace

bool parse_dotted_ipv4(const char* text, std::uint8_t (&octets)[4]) {
  std::uint8_t leading[3] = {0, 0, 0};
  unsigned parts = 0;  // the one-byte parts before the last
  const char* p = text;
  std::uint64_t value = 0;
  for (;;) {
    if (!is_decimal(*p) || !read_part(&p, &value)) return false;
    if (*p != '.') break;
    if (parts == 3 || value > 0xFF) return false;
    leading[parts++] = static_cast<std::uint8_t>(value);
    ++p;
  }
  if (*p != '\0' && !is_blank(*p)) return false;
  // The last part fills what the others left: 32 bits alone, 24 after one part, and so on.
  if (value > (LARGEST_PART >> (8 * parts))) return false;
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint8_t from_last = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
    octets[i] = i < parts ? leading[i] : from_last;
  }
  return true;
}
