#include "scripted_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace scripted {
namespace {

Script the_script;
Record the_record;
std::size_t next_wait = 0;
bool pending_receive = false;
WaitEvent current_wait;

struct FakeLibrary {
  int unused;
} fake_library;

struct FakePort {
  int unused;
} fake_port;

platform::Locale fake_locale;
platform::TimeRequest fake_request;
platform::HostEntry fake_host;

void log(const std::string& call) { the_record.calls.push_back(call); }

}  // namespace

void reset() {
  the_script = Script{};
  the_record = Record{};
  next_wait = 0;
  pending_receive = false;
}

Script& script() { return the_script; }
const Record& record() { return the_record; }

std::string calls_joined() {
  std::string joined;
  for (const std::string& call : the_record.calls) {
    if (!joined.empty()) joined += ", ";
    joined += call;
  }
  return joined;
}

std::vector<std::uint8_t> reply(std::uint8_t header, std::uint8_t stratum,
                                std::uint32_t transmit_seconds, std::size_t length) {
  std::vector<std::uint8_t> bytes =
      reply_originating(the_script.random_bytes, header, stratum, transmit_seconds);
  bytes.resize(std::max<std::size_t>(length, 48), 0);
  bytes.resize(length);
  return bytes;
}

std::vector<std::uint8_t> reply_originating(const std::vector<std::uint8_t>& originate,
                                            std::uint8_t header, std::uint8_t stratum,
                                            std::uint32_t transmit_seconds) {
  std::vector<std::uint8_t> bytes(48, 0);
  std::copy_n(originate.begin(), std::min<std::size_t>(originate.size(), 8), bytes.begin() + 24);
  bytes[0] = header;
  bytes[1] = stratum;
  bytes[40] = static_cast<std::uint8_t>(transmit_seconds >> 24);
  bytes[41] = static_cast<std::uint8_t>(transmit_seconds >> 16);
  bytes[42] = static_cast<std::uint8_t>(transmit_seconds >> 8);
  bytes[43] = static_cast<std::uint8_t>(transmit_seconds);
  return bytes;
}

platform::SocketAddressIpv4 address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                    std::uint16_t port) {
  platform::SocketAddressIpv4 result{};
  result.family = platform::ADDRESS_FAMILY_INET;
  result.port[0] = static_cast<std::uint8_t>(port >> 8);
  result.port[1] = static_cast<std::uint8_t>(port & 0xFF);
  result.address = platform::Ipv4Address{{a, b, c, d}};
  return result;
}

}  // namespace scripted

// The platform layer, as the units under test see it.
namespace platform {

using scripted::the_record;
using scripted::the_script;

struct Library {};
struct MsgPort {};

Ipv4Address inet_addr(const char* text) {
  scripted::log(std::string("inet_addr ") + text);
  return the_script.literal;
}

const HostEntry* gethostbyname(const char* name) {
  scripted::log(std::string("gethostbyname ") + name);
  the_script.now_micros += the_script.lookup_takes_micros;
  if (!the_script.host_found) return nullptr;
  scripted::fake_host.h_addrtype = the_script.host_addrtype;
  scripted::fake_host.h_length = the_script.host_length;
  scripted::fake_host.first_address =
      the_script.host_has_address ? the_script.host_address : nullptr;
  return &scripted::fake_host;
}

void getrandom(std::uint8_t* buffer, std::size_t length) {
  scripted::log("getrandom " + std::to_string(length));
  for (std::size_t i = 0; i < length; ++i) {
    buffer[i] = i < the_script.random_bytes.size() ? the_script.random_bytes[i] : 0;
  }
}

int socket(int domain, int type, int protocol) {
  scripted::log("socket " + std::to_string(domain) + " " + std::to_string(type) + " " +
                std::to_string(protocol));
  if (the_script.socket_result < 0) errno = the_script.socket_errno;
  return the_script.socket_result;
}

long sendto(int descriptor, const std::uint8_t* data, std::size_t length, int flags,
            const SocketAddressIpv4* to) {
  scripted::log("sendto " + std::to_string(descriptor) + " " + std::to_string(length) + " " +
                std::to_string(flags));
  the_record.sent.assign(data, data + length);
  the_record.sent_to = *to;
  if (the_script.send_result < 0) errno = the_script.send_errno;
  return the_script.send_result;
}

int wait_select(int descriptor, const TimeValue* timeout) {
  scripted::log("wait_select " + std::to_string(descriptor));
  the_record.wait_timeouts.push_back(*timeout);
  const std::uint64_t limit = timeout->tv_secs * 1000000ull + timeout->tv_micro;
  if (scripted::next_wait >= the_script.waits.size()) {
    the_script.now_micros += limit;
    return 0;
  }
  scripted::current_wait = the_script.waits[scripted::next_wait++];
  // A wait never outlasts its timeout; a scripted event later than that is a timeout.
  if (scripted::current_wait.takes_micros > limit) {
    the_script.now_micros += limit;
    return 0;
  }
  the_script.now_micros += scripted::current_wait.takes_micros;
  scripted::pending_receive = scripted::current_wait.ready >= 1;
  return scripted::current_wait.ready;
}

long recvfrom(int descriptor, std::uint8_t* buffer, std::size_t length, int flags,
              SocketAddressIpv4* from) {
  scripted::log("recvfrom " + std::to_string(descriptor) + " " + std::to_string(length) + " " +
                std::to_string(flags));
  if (!scripted::pending_receive) return -1;
  scripted::pending_receive = false;
  const std::vector<std::uint8_t>& datagram = scripted::current_wait.datagram;
  // An empty datagram's data() may be null, which memcpy must not be given even for 0 bytes.
  if (!datagram.empty()) std::memcpy(buffer, datagram.data(), std::min(length, datagram.size()));
  *from = scripted::current_wait.from;
  return scripted::current_wait.received;
}

void close_socket(int descriptor) {
  scripted::log("close_socket " + std::to_string(descriptor));
  std::fflush(stdout);
  the_record.stdout_bytes_at_close = static_cast<long>(::lseek(STDOUT_FILENO, 0, SEEK_CUR));
}

std::uint32_t check_signal(std::uint32_t signals) {
  scripted::log("check_signal " + std::to_string(signals));
  const std::uint32_t found = the_script.pending_signals & signals;
  the_script.pending_signals &= ~signals;
  return found;
}

void print_fault(std::int32_t code) {
  scripted::log("print_fault " + std::to_string(code));
  std::fflush(stdout);
  std::printf("<fault %d>\n", static_cast<int>(code));
}

bool tz_rule_readable(const char* tz) {
  scripted::log(std::string("tz_rule_readable ") + tz);
  return the_script.tz_readable;
}

void get_up_time(TimeValue* now) {
  now->tv_secs = static_cast<std::uint32_t>(the_script.now_micros / 1000000);
  now->tv_micro = static_cast<std::uint32_t>(the_script.now_micros % 1000000);
}

Library* open_library(const char* name, std::uint32_t version) {
  scripted::log("open_library");
  the_record.library_name = name;
  the_record.library_version = version;
  return the_script.library_opens ? reinterpret_cast<Library*>(&scripted::fake_library) : nullptr;
}

void close_library(Library*) { scripted::log("close_library"); }

Locale* open_locale(const char* name) {
  scripted::log(name == nullptr ? "open_locale default" : std::string("open_locale ") + name);
  if (!the_script.locale_opens) return nullptr;
  scripted::fake_locale.loc_GMTOffset = the_script.gmt_offset_minutes;
  return &scripted::fake_locale;
}

void close_locale(Locale*) { scripted::log("close_locale"); }

MsgPort* create_msg_port() {
  scripted::log("create_msg_port");
  return the_script.port_created ? reinterpret_cast<MsgPort*>(&scripted::fake_port) : nullptr;
}

void delete_msg_port(MsgPort*) { scripted::log("delete_msg_port"); }

IORequest* create_io_request(MsgPort*, std::size_t size) {
  scripted::log("create_io_request");
  the_record.request_size = size;
  if (!the_script.request_created) return nullptr;
  scripted::fake_request = TimeRequest{};
  return &scripted::fake_request.tr_node;
}

void delete_io_request(IORequest*) { scripted::log("delete_io_request"); }

std::int8_t open_device(const char* name, std::uint32_t unit, IORequest*, std::uint32_t flags) {
  scripted::log("open_device");
  the_record.device_name = name;
  the_record.device_unit = unit;
  the_record.device_flags = flags;
  return the_script.open_error;
}

void close_device(IORequest*) { scripted::log("close_device"); }

std::int8_t do_io(IORequest* request) {
  scripted::log("do_io");
  the_record.io_command = request->io_Command;
  the_record.io_time = reinterpret_cast<TimeRequest*>(request)->tr_time;
  return the_script.io_error;
}

}  // namespace platform
