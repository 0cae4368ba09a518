#include "fuzz_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char captured[1 << 16];
std::FILE* capture_stream = nullptr;

ClockRecord record{};

}  // namespace

void capture_begin() {
  if (capture_stream == nullptr) {
    capture_stream = ::fmemopen(captured, sizeof captured, "w");
    if (capture_stream == nullptr) fuzz_fail("fmemopen failed");
    // glibc's standard streams are plain variables that a program may point elsewhere.
    stdout = capture_stream;
  }
  std::fflush(capture_stream);
  std::fseek(capture_stream, 0, SEEK_SET);
}

const char* capture_end(std::size_t* length) {
  std::fflush(capture_stream);
  const long position = std::ftell(capture_stream);
  std::size_t used = position < 0 ? 0 : static_cast<std::size_t>(position);
  if (used >= sizeof captured) used = sizeof captured - 1;
  captured[used] = '\0';
  *length = used;
  return captured;
}

void fuzz_fail(const char* what, const char* printed) {
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n", what);
  if (printed != nullptr) std::fprintf(stderr, "printed:\n%s<end>\n", printed);
  std::abort();
}

void fuzz_platform_reset() { record = ClockRecord{}; }

namespace {

struct Network {
  bool on;
  const FuzzDatagram* datagrams;
  std::size_t count;
  std::size_t next;
  std::uint64_t now_micros;
  std::uint64_t sent_at;
};
Network network{};

}  // namespace

void fuzz_network_begin(const FuzzDatagram* datagrams, std::size_t count) {
  network = Network{true, datagrams, count, 0, 1000000, 0};
}

std::uint64_t fuzz_network_elapsed() { return network.now_micros - network.sent_at; }

void fuzz_network_end() { network = Network{}; }

const ClockRecord& fuzz_platform_record() { return record; }

// A platform with no network, no locale and a timer device that accepts every request and
// remembers it. Nothing here touches the host.
namespace platform {

struct Library {
  int unused;
};
struct MsgPort {
  int unused;
};

namespace {
Library the_library{0};
MsgPort the_port{0};
TimeRequest the_request{};
}  // namespace

Ipv4Address inet_addr(const char*) {
  if (network.on) return Ipv4Address{{127, 0, 0, 1}};
  return Ipv4Address{{0xFF, 0xFF, 0xFF, 0xFF}};
}
const HostEntry* gethostbyname(const char*) { return nullptr; }
void getrandom(std::uint8_t* buffer, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(FUZZ_NONCE[i % 8]);
}
int socket(int, int, int) {
  if (network.on) return 3;
  errno = ENETDOWN;
  return -1;
}
long sendto(int, const std::uint8_t*, std::size_t length, int, const SocketAddressIpv4*) {
  if (network.on) {
    network.sent_at = network.now_micros;
    return static_cast<long>(length);
  }
  errno = ENETDOWN;
  return -1;
}
int wait_select(int, const TimeValue* timeout) {
  if (!network.on) return 0;
  const std::uint64_t limit = timeout->tv_secs * 1000000ull + timeout->tv_micro;
  if (network.next < network.count && network.datagrams[network.next].after_micros <= limit) {
    network.now_micros += network.datagrams[network.next].after_micros;
    return 1;
  }
  network.now_micros += limit;
  return 0;
}
long recvfrom(int, std::uint8_t* buffer, std::size_t length, int, SocketAddressIpv4* from) {
  if (!network.on || network.next >= network.count) {
    errno = ENETDOWN;
    return -1;
  }
  const FuzzDatagram& datagram = network.datagrams[network.next++];
  const std::size_t stored = datagram.size < length ? datagram.size : length;
  if (stored > 0) std::memcpy(buffer, datagram.bytes, stored);
  *from = SocketAddressIpv4{ADDRESS_FAMILY_INET, {0, 123}, {{127, 0, 0, 1}}};
  return static_cast<long>(stored);
}
void close_socket(int) {}
std::uint32_t check_signal(std::uint32_t) { return 0; }
void print_fault(std::int32_t) {}
bool tz_rule_readable(const char*) { return true; }
void get_up_time(TimeValue* now) {
  *now = TimeValue{static_cast<std::uint32_t>(network.now_micros / 1000000),
                   static_cast<std::uint32_t>(network.now_micros % 1000000)};
}

Library* open_library(const char*, std::uint32_t) { return &the_library; }
void close_library(Library*) {}
Locale* open_locale(const char*) { return nullptr; }
void close_locale(Locale*) {}

MsgPort* create_msg_port() {
  ++record.ports_created;
  ++record.ports_open;
  return &the_port;
}
void delete_msg_port(MsgPort*) { --record.ports_open; }
IORequest* create_io_request(MsgPort*, std::size_t size) {
  if (size != sizeof(TimeRequest)) fuzz_fail("the timer request has the wrong size");
  ++record.requests_open;
  the_request = TimeRequest{};
  return &the_request.tr_node;
}
void delete_io_request(IORequest*) { --record.requests_open; }
std::int8_t open_device(const char*, std::uint32_t, IORequest*, std::uint32_t) {
  ++record.devices_open;
  return 0;
}
void close_device(IORequest*) { --record.devices_open; }
std::int8_t do_io(IORequest*) {
  ++record.requests_done;
  record.last_request = the_request;
  return 0;
}

}  // namespace platform
