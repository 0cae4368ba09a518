// One SNTP exchange with one server, and the checks on its reply.
#ifndef TIKORA_SNTP_QUERY_H
#define TIKORA_SNTP_QUERY_H

#include <cstddef>
#include <cstdint>

constexpr int NTP_PORT = 123;
constexpr std::size_t NTP_PACKET_SIZE = 48;
constexpr std::uint32_t REPLY_TIMEOUT_SECONDS = 5;
// The request's transmit field (bytes 40-47) carries this many unpredictable bytes, which a
// server copies into its reply's originate field (bytes 24-31).
constexpr std::size_t NTP_NONCE_SIZE = 8;

// The client request: version 4, client mode, the nonce as its transmit time, everything else
// zero.
void build_ntp_request(std::uint8_t (&packet)[NTP_PACKET_SIZE],
                       const std::uint8_t (&nonce)[NTP_NONCE_SIZE]);

// Whether a datagram from the server's address and port is the answer to the request that
// carried `nonce`: its originate field carries the nonce back. UDP source addresses are free to
// forge, so this is what tells the server's answer from a forger's who never saw the request.
// A datagram shorter than a whole packet answers nothing: the wait goes on past it.
bool answers_request(const std::uint8_t (&packet)[NTP_PACKET_SIZE], long received,
                     const std::uint8_t (&nonce)[NTP_NONCE_SIZE]);

// The reply checks, in their order; `received` is what the receive returned (negative on a
// receive error). On success *ntp_seconds is the transmit time's whole seconds.
int check_ntp_reply(const std::uint8_t (&packet)[NTP_PACKET_SIZE], long received, bool verbose,
                    std::uint32_t* ntp_seconds);

// Resolves the server, sends one request to port 123, waits at most five seconds for the
// reply and checks it. Returns 0 with *ntp_seconds set, or 1 after printing why.
int query_ntp_server(const char* server_name, bool verbose, std::uint32_t* ntp_seconds);

#endif
