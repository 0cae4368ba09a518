// The C locale's character classes that Tikora's own readers share, written out so that no
// reader depends on the C library's locale.
#ifndef TIKORA_CHAR_CLASS_H
#define TIKORA_CHAR_CLASS_H

// The C locale's white space (isspace): what strtol skips before a number, and what may follow
// a dotted address.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

#endif
