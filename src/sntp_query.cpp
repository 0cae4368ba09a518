#include "sntp_query.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tikora_types.h"

namespace {

constexpr std::uint8_t REQUEST_HEADER = 0x23;  // LI 0, version 4, mode 3 (client)
constexpr int MODE_SERVER = 4;
constexpr int LEAP_NOT_SYNCHRONIZED = 3;
constexpr std::size_t TRANSMIT_SECONDS_OFFSET = 40;
constexpr std::size_t ORIGINATE_OFFSET = 24;
constexpr std::uint64_t MICROS_PER_SECOND = 1000000;

// A well-known public NTP server, named in the hints as an address to try directly.
constexpr const char* EXAMPLE_SERVER_ADDRESS = "162.159.200.1";

void print_resolver_hint() {
  std::puts("  (DNS returned a broadcast/zero address - the AROSTCP resolver is");
  std::puts("   not reaching its nameserver. Configure NAMESERVER in");
  std::puts("   'System:Network/AROSTCP/db/netdb-myhost' (use your router/gateway IP),");
  std::puts("   restart the stack, or pass an NTP server IP directly, e.g.");
  std::printf("   'Tikora -s %s')\n", EXAMPLE_SERVER_ADDRESS);
}

void print_send_hint() {
  std::printf(
      "Hint: sendto() got EACCES. This can happen if the destination address\n"
      "      is 0.0.0.0 or a broadcast address (a DNS failure may resolve to 0.0.0.0).\n"
      "      Verify with 'Tikora -v <server>' what IP was resolved, or test directly:\n"
      "      'Tikora %s'. Also check the AROSTCP interface/route:\n"
      "      'netstat -r' and 'ifconfig'.\n",
      EXAMPLE_SERVER_ADDRESS);
}

// perror writes to an unbuffered stream; what went to standard output before it must
// come out first, also through a pipe. The flush may itself fail and set errno, which must
// not replace the error being reported.
void report_error(const char* message) {
  const int error = errno;
  std::fflush(stdout);
  errno = error;
  std::perror(message);
}

bool is_all(const platform::Ipv4Address& address, std::uint8_t octet) {
  for (std::uint8_t o : address.octet) {
    if (o != octet) return false;
  }
  return true;
}

bool same_address(const platform::Ipv4Address& a, const platform::Ipv4Address& b) {
  return std::memcmp(a.octet, b.octet, sizeof a.octet) == 0;
}

int resolve_server(const char* server_name, platform::Ipv4Address* address) {
  const platform::Ipv4Address literal = platform::inet_addr(server_name);
  if (!is_all(literal, 0xFF)) {
    *address = literal;
  } else {
    const platform::HostEntry* host = platform::gethostbyname(server_name);
    // AROSTCP's resolver ends on Ctrl-C with no host and sets the signal back: the user's
    // break, not a name that does not resolve.
    if (host == nullptr && platform::check_signal(platform::SIGNAL_BREAK_CTRL_C) != 0) {
      platform::print_fault(platform::DOS_ERROR_BREAK);
      return STATUS_FAILED;
    }
    if (host == nullptr || host->h_addrtype != platform::ADDRESS_FAMILY_INET ||
        host->h_length != 4 || host->first_address == nullptr) {
      std::printf("Failed to resolve hostname: %s\n", server_name);
      return STATUS_FAILED;
    }
    std::memcpy(address->octet, host->first_address, sizeof address->octet);
  }
  if (is_all(*address, 0x00) || is_all(*address, 0xFF)) {
    std::printf("Failed to resolve hostname: %s\n", server_name);
    print_resolver_hint();
    return STATUS_FAILED;
  }
  return STATUS_OK;
}

std::uint64_t up_time_micros() {
  platform::TimeValue now{0, 0};
  platform::get_up_time(&now);
  return now.tv_secs * MICROS_PER_SECOND + now.tv_micro;
}

enum class WaitEnd { REPLY, TIMED_OUT, BROKEN };

// Waits for the server's answer to this request, for five seconds in all. Datagrams from
// elsewhere, and those from the server's address that do not carry the nonce back, are dropped.
// So is one too short to be an answer: the source address is free to forge, and a forger who
// never saw the request must not end the wait with one byte. Should nothing better come, the
// last such datagram's length is handed back when the time runs out, so that a broken server
// is still named as such (*end is then REPLY), only after the five seconds.
// Returns what the receive returned, with *end saying whether an answer came, the time ran
// out (or the wait failed), or the user broke the wait with Ctrl-C.
long receive_reply(int descriptor, const platform::SocketAddressIpv4& server,
                   const std::uint8_t (&nonce)[NTP_NONCE_SIZE],
                   std::uint8_t (&packet)[NTP_PACKET_SIZE], WaitEnd* end) {
  *end = WaitEnd::TIMED_OUT;
  bool short_one_came = false;
  long short_length = 0;
  const std::uint64_t deadline = up_time_micros() + REPLY_TIMEOUT_SECONDS * MICROS_PER_SECOND;
  for (;;) {
    const std::uint64_t now = up_time_micros();
    int ready = 0;
    if (now < deadline) {
      const std::uint64_t remaining = deadline - now;
      const platform::TimeValue timeout{static_cast<std::uint32_t>(remaining / MICROS_PER_SECOND),
                                        static_cast<std::uint32_t>(remaining % MICROS_PER_SECOND)};
      ready = platform::wait_select(descriptor, &timeout);
    }
    if (ready < 1) {
      // A Ctrl-C ends the wait as an error; it is the user's break, not a silent server.
      if (ready < 0 && platform::check_signal(platform::SIGNAL_BREAK_CTRL_C) != 0) {
        *end = WaitEnd::BROKEN;
      } else if (short_one_came) {
        *end = WaitEnd::REPLY;
      }
      return short_length;
    }

    platform::SocketAddressIpv4 from{};
    const long received = platform::recvfrom(descriptor, packet, NTP_PACKET_SIZE, 0, &from);
    if (received < 0) {
      *end = WaitEnd::REPLY;
      return received;
    }
    const bool from_server = from.family == server.family &&
                             same_address(from.address, server.address) &&
                             from.port[0] == server.port[0] && from.port[1] == server.port[1];
    if (!from_server) continue;  // not from the server we asked: whatever it says
    if (answers_request(packet, received, nonce)) {
      *end = WaitEnd::REPLY;
      return received;
    }
    if (received < static_cast<long>(NTP_PACKET_SIZE)) {
      short_one_came = true;
      short_length = received;
    }
  }
}

// Sends the request; on failure says why, with the hint where one helps.
int send_request(int descriptor, const std::uint8_t (&packet)[NTP_PACKET_SIZE],
                 const platform::SocketAddressIpv4& server) {
  if (platform::sendto(descriptor, packet, NTP_PACKET_SIZE, 0, &server) >= 0) return STATUS_OK;
  const int send_errno = errno;
  report_error("Failed to send data");
  std::printf("  (errno=%d)\n", send_errno);
  if (send_errno == EACCES) print_send_hint();
  return STATUS_FAILED;
}

std::uint32_t read_be32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

}  // namespace

void build_ntp_request(std::uint8_t (&packet)[NTP_PACKET_SIZE],
                       const std::uint8_t (&nonce)[NTP_NONCE_SIZE]) {
  std::memset(packet, 0, NTP_PACKET_SIZE);
  packet[0] = REQUEST_HEADER;
  std::memcpy(&packet[TRANSMIT_SECONDS_OFFSET], nonce, NTP_NONCE_SIZE);
}

bool answers_request(const std::uint8_t (&packet)[NTP_PACKET_SIZE], long received,
                     const std::uint8_t (&nonce)[NTP_NONCE_SIZE]) {
  if (received < static_cast<long>(NTP_PACKET_SIZE)) return false;
  return std::memcmp(&packet[ORIGINATE_OFFSET], nonce, NTP_NONCE_SIZE) == 0;
}

int check_ntp_reply(const std::uint8_t (&packet)[NTP_PACKET_SIZE], long received, bool verbose,
                    std::uint32_t* ntp_seconds) {
  if (received < static_cast<long>(NTP_PACKET_SIZE)) {
    std::puts("Invalid (too short) NTP response received.");
    return STATUS_FAILED;
  }
  if ((packet[0] & 0x07) != MODE_SERVER) {
    std::puts("NTP reply has unexpected mode (not a server response).");
    return STATUS_FAILED;
  }
  if ((packet[0] >> 6) == LEAP_NOT_SYNCHRONIZED) {
    std::puts("NTP server reports its clock as not synchronized.");
    return STATUS_FAILED;
  }
  const std::uint32_t transmit_seconds = read_be32(&packet[TRANSMIT_SECONDS_OFFSET]);
  const int stratum = packet[1];
  if (verbose) {
    std::printf("[INFO] NTP Stratum: %d\n", stratum);
    std::printf("[INFO] Raw NTP timestamp (since 1900): %u\n",
                static_cast<unsigned>(transmit_seconds));
  }
  if (transmit_seconds == 0) {
    std::puts("Invalid NTP response received (zero timestamp).");
    return STATUS_FAILED;
  }
  if (stratum == 0) {
    std::puts("NTP Kiss-of-Death (stratum 0): server is rate-limiting or unreachable.");
    return STATUS_FAILED;
  }
  *ntp_seconds = transmit_seconds;
  return STATUS_OK;
}

int query_ntp_server(const char* server_name, bool verbose, std::uint32_t* ntp_seconds) {
  platform::SocketAddressIpv4 server{};
  if (resolve_server(server_name, &server.address) != STATUS_OK) return STATUS_FAILED;

  const int descriptor = platform::socket(platform::ADDRESS_FAMILY_INET, platform::SOCKET_DATAGRAM,
                                          platform::PROTOCOL_UDP);
  if (descriptor < 0) {
    report_error("Failed to create socket");
    return STATUS_FAILED;
  }

  // Drawn after the lookup and the socket, so that a platform that has to gather its own
  // unpredictable samples has those two steps' timing to gather from. The packet buffer takes
  // the reply, so the nonce is kept beside it for the match.
  std::uint8_t nonce[NTP_NONCE_SIZE];
  platform::getrandom(nonce, sizeof nonce);
  std::uint8_t packet[NTP_PACKET_SIZE];
  build_ntp_request(packet, nonce);

  server.family = platform::ADDRESS_FAMILY_INET;
  server.port[0] = static_cast<std::uint8_t>(NTP_PORT >> 8);
  server.port[1] = static_cast<std::uint8_t>(NTP_PORT & 0xFF);

  if (verbose) {
    const std::uint8_t* o = server.address.octet;
    std::printf("[INFO] Sending SNTP query to %s (Port %d) as %ld.%ld.%ld.%ld...\n", server_name,
                NTP_PORT, static_cast<long>(o[0]), static_cast<long>(o[1]), static_cast<long>(o[2]),
                static_cast<long>(o[3]));
  }

  WaitEnd end = WaitEnd::TIMED_OUT;
  long received = 0;
  const int sent = send_request(descriptor, packet, server);
  if (sent == STATUS_OK) received = receive_reply(descriptor, server, nonce, packet, &end);
  // The one place the socket is closed: every path past its creation comes through here, and
  // what the wait's end has to say comes out only once it is closed.
  platform::close_socket(descriptor);
  if (sent != STATUS_OK) return STATUS_FAILED;
  if (end == WaitEnd::BROKEN) {
    // As AROS's own commands end on Ctrl-C: the system's break text, and no time shown.
    platform::print_fault(platform::DOS_ERROR_BREAK);
    return STATUS_FAILED;
  }
  if (end == WaitEnd::TIMED_OUT) {
    std::puts("Timeout waiting for NTP response.");
    return STATUS_FAILED;
  }
  return check_ntp_reply(packet, received, verbose, ntp_seconds);
}
