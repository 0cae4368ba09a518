// Reading a dotted IPv4 address exactly as the GNU C library's inet_aton reads one, for a
// platform whose own reader is looser (AROSTCP's takes the empty text for 0.0.0.0 and wraps a
// number of 2^32 or more). Portable program logic: no platform call, no library call.
#ifndef TIKORA_DOTTED_IPV4_H
#define TIKORA_DOTTED_IPV4_H

#include <cstdint>

// True when `text` is a dotted address: one to four parts separated by dots, each decimal,
// octal (a leading 0) or hexadecimal (0x), every part but the last one byte, the last filling
// the bytes that remain; then the end of the text or a blank (what follows a blank is not
// read). The address lands in `octets`, network order. False for anything else.
bool parse_dotted_ipv4(const char* text, std::uint8_t (&octets)[4]);

#endif
