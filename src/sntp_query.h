// One SNTP exchange with one server, and the checks on its reply.
#ifndef TIKORA_SNTP_QUERY_H
#define TIKORA_SNTP_QUERY_H

#include <cstddef>
#include <cstdint>

constexpr int NTP_PORT = 123;
constexpr std::size_t NTP_PACKET_SIZE = 48;
constexpr std::uint32_t REPLY_TIMEOUT_SECONDS = 5;

// The client request: version 4, client mode, everything else zero.
void build_ntp_request(std::uint8_t (&packet)[NTP_PACKET_SIZE]);

// The reply checks, in their order; `received` is what the receive returned (negative on a
// receive error). On success *ntp_seconds is the transmit time's whole seconds.
int check_ntp_reply(const std::uint8_t (&packet)[NTP_PACKET_SIZE], long received, bool verbose,
                    std::uint32_t* ntp_seconds);

// Resolves the server, sends one request to port 123, waits at most five seconds for the
// reply and checks it. Returns 0 with *ntp_seconds set, or 1 after printing why.
int query_ntp_server(const char* server_name, bool verbose, std::uint32_t* ntp_seconds);

#endif
