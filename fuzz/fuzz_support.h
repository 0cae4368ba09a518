// Shared pieces of the fuzz targets: output captured in memory, a platform that records the
// clock request, and a failure that libFuzzer reports as a crash with its input.
#ifndef TIKORA_FUZZ_SUPPORT_H
#define TIKORA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The units print to standard output. A fuzz run makes millions of calls, so their output
// goes to memory instead: the terminal stays quiet, and the target can check every line.
void capture_begin();
// What the units printed since capture_begin; NUL-terminated.
const char* capture_end(std::size_t* length);

// Prints what went wrong (with what was printed, if given) and aborts, so that libFuzzer
// saves the input as a crash.
[[noreturn]] void fuzz_fail(const char* what, const char* printed = nullptr);

// What the recording platform saw of the timer device since fuzz_platform_reset.
struct ClockRecord {
  int ports_created;
  int ports_open;
  int requests_open;
  int devices_open;
  int requests_done;
  platform::TimeRequest last_request;
};

void fuzz_platform_reset();

// A network for one query, from a script: the datagrams that reach the socket from the server
// (127.0.0.1, port 123), each ready `after_micros` after the one before it (the first after the
// send), and an up-time that moves only as the waits take time. Until fuzz_network_begin, and
// after fuzz_network_end, every socket call fails.
struct FuzzDatagram {
  std::uint64_t after_micros;
  const std::uint8_t* bytes;
  std::size_t size;
};
void fuzz_network_begin(const FuzzDatagram* datagrams, std::size_t count);
// Simulated microseconds from the send to now.
std::uint64_t fuzz_network_elapsed();
void fuzz_network_end();

// What the recording platform's getrandom hands out, eight bytes over and over.
constexpr unsigned char FUZZ_NONCE[8] = {0x3C, 0x91, 0x0E, 0xD7, 0x52, 0xA8, 0x6B, 0xF4};
const ClockRecord& fuzz_platform_record();

#endif
