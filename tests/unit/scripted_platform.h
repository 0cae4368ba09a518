// A test double for the platform layer: every call is logged, every result is scripted.
#ifndef TIKORA_TESTS_SCRIPTED_PLATFORM_H
#define TIKORA_TESTS_SCRIPTED_PLATFORM_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace scripted {

// One readiness wait: how long it takes in simulated time, and what comes of it. When the
// script runs out of events, a wait lasts its whole timeout and reports none ready.
struct WaitEvent {
  std::uint64_t takes_micros;
  int ready;      // what wait_select returns
  long received;  // what the following recvfrom returns (when ready >= 1)
  platform::SocketAddressIpv4 from;
  std::vector<std::uint8_t> datagram;  // copied into the buffer, cut to its length
};

struct Script {
  platform::Ipv4Address literal{{255, 255, 255, 255}};  // inet_addr's answer
  bool host_found = false;
  int host_addrtype = platform::ADDRESS_FAMILY_INET;
  int host_length = 4;
  bool host_has_address = true;
  std::uint8_t host_address[4] = {0, 0, 0, 0};
  std::uint64_t lookup_takes_micros = 0;  // how long gethostbyname takes in simulated time

  // What getrandom hands out: the request's nonce.
  std::vector<std::uint8_t> random_bytes = {0x8E, 0x21, 0x5B, 0xC4, 0x07, 0xF9, 0x63, 0xAD};

  int socket_result = 7;
  int socket_errno = 0;
  long send_result = 48;
  int send_errno = 0;
  std::vector<WaitEvent> waits;
  std::uint32_t pending_signals = 0;   // what check_signal finds (and clears)
  std::uint64_t now_micros = 1000000;  // simulated up-time

  bool tz_readable = true;  // tz_rule_readable's answer

  bool library_opens = true;
  bool locale_opens = true;
  std::int32_t gmt_offset_minutes = 0;

  bool port_created = true;
  bool request_created = true;
  std::int8_t open_error = 0;
  std::int8_t io_error = 0;
};

// What the code under test did.
struct Record {
  std::vector<std::string> calls;  // in order, e.g. "socket", "close_socket 7"
  std::vector<std::uint8_t> sent;  // the datagram passed to sendto
  platform::SocketAddressIpv4 sent_to{};
  std::vector<platform::TimeValue> wait_timeouts;
  long stdout_bytes_at_close = -1;  // how much had been written to standard output by then
  std::string library_name;
  std::uint32_t library_version = 0;
  std::string device_name;
  std::uint32_t device_unit = 0;
  std::uint32_t device_flags = 0;
  std::size_t request_size = 0;
  std::uint16_t io_command = 0;
  platform::TimeValue io_time{};
};

// Fresh script and record; call at the start of each test.
void reset();
Script& script();
const Record& record();
std::string calls_joined();  // the call log as one line, calls separated by ", "

// A datagram as a server would send it: 48 bytes, header byte, stratum and transmit seconds,
// and in its originate field the request's nonce as the script hands it out now.
std::vector<std::uint8_t> reply(std::uint8_t header, std::uint8_t stratum,
                                std::uint32_t transmit_seconds, std::size_t length = 48);
// The same with another originate field: a forger's, or a server's that does not copy it.
std::vector<std::uint8_t> reply_originating(const std::vector<std::uint8_t>& originate,
                                            std::uint8_t header, std::uint8_t stratum,
                                            std::uint32_t transmit_seconds);
platform::SocketAddressIpv4 address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                    std::uint16_t port);

}  // namespace scripted

#endif
