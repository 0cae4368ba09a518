#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "capture.h"
#include "scripted_platform.h"
#include "sntp_query.h"

namespace {

using scripted::address;
using scripted::reply;
using scripted::WaitEvent;

constexpr std::uint32_t T_2024 = 3913056000u;  // 2024-01-01 00:00:00 UTC

const std::string RESOLVER_HINT =
    "  (DNS returned a broadcast/zero address - the AROSTCP resolver is\n"
    "   not reaching its nameserver. Configure NAMESERVER in\n"
    "   'System:Network/AROSTCP/db/netdb-myhost' (use your router/gateway IP),\n"
    "   restart the stack, or pass an NTP server IP directly, e.g.\n"
    "   'Tikora -s 162.159.200.1')\n";

const std::string SEND_HINT =
    "Hint: sendto() got EACCES. This can happen if the destination address\n"
    "      is 0.0.0.0 or a broadcast address (a DNS failure may resolve to 0.0.0.0).\n"
    "      Verify with 'Tikora -v <server>' what IP was resolved, or test directly:\n"
    "      'Tikora 162.159.200.1'. Also check the AROSTCP interface/route:\n"
    "      'netstat -r' and 'ifconfig'.\n";

// --- the reply checks ------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::uint8_t header;
  std::uint8_t stratum;
  std::uint32_t transmit;
  long received;
  int status;
  const char* output;  // with -v
};

class ReplyChecks : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyChecks, RunInOrder) {
  const ReplyCase& c = GetParam();
  std::uint8_t packet[NTP_PACKET_SIZE] = {};
  const std::vector<std::uint8_t> bytes = reply(c.header, c.stratum, c.transmit);
  std::copy(bytes.begin(), bytes.end(), packet);
  std::uint32_t seconds = 0;
  int status = -1;
  const Captured captured =
      capture([&] { status = check_ntp_reply(packet, c.received, true, &seconds); });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(captured.out, c.output);
  EXPECT_EQ(seconds, c.status == 0 ? c.transmit : 0u);
}

#define TRACE(stratum, t) \
  "[INFO] NTP Stratum: " #stratum "\n[INFO] Raw NTP timestamp (since 1900): " #t "\n"

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyChecks,
    testing::Values(
        ReplyCase{"good", 0x24, 2, T_2024, 48, 0, TRACE(2, 3913056000)},
        ReplyCase{"receive_error", 0x24, 2, T_2024, -1, 1,
                  "Invalid (too short) NTP response received.\n"},
        ReplyCase{"short", 0x24, 2, T_2024, 47, 1, "Invalid (too short) NTP response received.\n"},
        ReplyCase{"empty", 0x24, 2, T_2024, 0, 1, "Invalid (too short) NTP response received.\n"},
        // The mode is checked before the leap indicator, and the leap indicator before anything
        // else, whatever else is wrong.
        ReplyCase{"client_mode_unsynchronized", 0xE3, 0, 0, 48, 1,
                  "NTP reply has unexpected mode (not a server response).\n"},
        ReplyCase{"broadcast_mode", 0x25, 2, T_2024, 48, 1,
                  "NTP reply has unexpected mode (not a server response).\n"},
        ReplyCase{"unsynchronized_kod", 0xE4, 0, 0, 48, 1,
                  "NTP server reports its clock as not synchronized.\n"},
        ReplyCase{"leap_pending_1", 0x64, 2, T_2024, 48, 0, TRACE(2, 3913056000)},
        ReplyCase{"leap_pending_2", 0xA4, 2, T_2024, 48, 0, TRACE(2, 3913056000)},
        // A zero time is reported as such before the stratum is looked at.
        ReplyCase{"zero_time_stratum_0", 0x24, 0, 0, 48, 1,
                  TRACE(0, 0) "Invalid NTP response received (zero timestamp).\n"},
        ReplyCase{"kiss_of_death", 0x24, 0, T_2024, 48, 1,
                  TRACE(0, 3913056000) "NTP Kiss-of-Death (stratum 0): server is rate-limiting or "
                                       "unreachable.\n"},
        ReplyCase{"stratum_16", 0x24, 16, T_2024, 48, 0, TRACE(16, 3913056000)},
        ReplyCase{"stratum_255_top_second", 0x1C, 255, 0xFFFFFFFFu, 48, 0, TRACE(255, 4294967295)},
        ReplyCase{"version_ignored", 0x04, 1, 1, 48, 0, TRACE(1, 1)}),
    [](const testing::TestParamInfo<ReplyCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(ReplyChecks, WithoutVerboseTheTraceIsSilent) {
  std::uint8_t packet[NTP_PACKET_SIZE] = {};
  const std::vector<std::uint8_t> bytes = reply(0x24, 0, T_2024);
  std::copy(bytes.begin(), bytes.end(), packet);
  std::uint32_t seconds = 0;
  const Captured captured = capture([&] { check_ntp_reply(packet, 48, false, &seconds); });
  EXPECT_EQ(captured.out,
            "NTP Kiss-of-Death (stratum 0): server is rate-limiting or unreachable.\n");
}

// --- the whole query against the scripted platform -----------------------------------------------

// A datagram from the server (127.0.0.1, port 123), ready after `micros`.
WaitEvent from_server(std::uint64_t micros, std::vector<std::uint8_t> bytes) {
  const long length = static_cast<long>(std::min<std::size_t>(bytes.size(), 48));
  return WaitEvent{micros, 1, length, address(127, 0, 0, 1, 123), std::move(bytes)};
}

class Query : public testing::Test {
 protected:
  void SetUp() override {
    scripted::reset();
    scripted::script().literal = platform::Ipv4Address{{127, 0, 0, 1}};
  }

  int run(const char* server, bool verbose = false) {
    int status = -1;
    captured_ = capture([&] { status = query_ntp_server(server, verbose, &seconds_); });
    return status;
  }

  std::uint32_t seconds_ = 0;
  Captured captured_;
};

TEST_F(Query, SendsTheClientRequestAndReturnsTheTransmitSeconds) {
  scripted::script().waits = {from_server(20000, reply(0x24, 2, T_2024))};
  EXPECT_EQ(run("127.0.0.1", true), 0);
  EXPECT_EQ(seconds_, T_2024);

  // The client header, and the nonce as the transmit time: nothing else.
  std::vector<std::uint8_t> request(48, 0);
  request[0] = 0x23;
  std::copy(scripted::script().random_bytes.begin(), scripted::script().random_bytes.end(),
            request.begin() + 40);
  EXPECT_EQ(scripted::record().sent, request);
  const platform::SocketAddressIpv4& to = scripted::record().sent_to;
  EXPECT_EQ(to.family, platform::ADDRESS_FAMILY_INET);
  EXPECT_EQ(to.port[0], 0);
  EXPECT_EQ(to.port[1], 123);
  EXPECT_EQ(to.address.octet[0], 127);
  EXPECT_EQ(to.address.octet[3], 1);

  EXPECT_EQ(scripted::calls_joined(),
            "inet_addr 127.0.0.1, socket 2 2 17, getrandom 8, sendto 7 48 0, wait_select 7, "
            "recvfrom 7 48 0, close_socket 7");
  EXPECT_EQ(
      captured_.out,
      "[INFO] Sending SNTP query to 127.0.0.1 (Port 123) as 127.0.0.1...\n" TRACE(2, 3913056000));
  // The first wait is given the whole five seconds.
  ASSERT_EQ(scripted::record().wait_timeouts.size(), 1u);
  EXPECT_EQ(scripted::record().wait_timeouts[0].tv_secs, 5u);
  EXPECT_EQ(scripted::record().wait_timeouts[0].tv_micro, 0u);
}

TEST_F(Query, ResolvesNamesAndShowsTheAddressInDottedOrder) {
  scripted::script().literal = platform::Ipv4Address{{255, 255, 255, 255}};
  scripted::script().host_found = true;
  const std::uint8_t resolved[4] = {192, 0, 2, 45};
  std::copy(resolved, resolved + 4, scripted::script().host_address);
  scripted::script().waits = {
      WaitEvent{1000, 1, 48, address(192, 0, 2, 45, 123), reply(0x24, 1, T_2024)}};
  EXPECT_EQ(run("ntp.example", true), 0);
  EXPECT_EQ(scripted::record().calls[0], "inet_addr ntp.example");
  EXPECT_EQ(scripted::record().calls[1], "gethostbyname ntp.example");
  EXPECT_NE(captured_.out.find("[INFO] Sending SNTP query to ntp.example (Port 123) as "
                               "192.0.2.45...\n"),
            std::string::npos);
}

TEST_F(Query, TheFiveSecondsStartAtTheSendNotBeforeTheLookup) {
  // A name server that takes its time: the lookup lasts as long as the resolver makes it, and
  // the answer still has the whole five seconds after the send.
  scripted::script().literal = platform::Ipv4Address{{255, 255, 255, 255}};
  scripted::script().host_found = true;
  const std::uint8_t resolved[4] = {127, 0, 0, 1};
  std::copy(resolved, resolved + 4, scripted::script().host_address);
  scripted::script().lookup_takes_micros = 9000000;
  scripted::script().waits = {from_server(4999999, reply(0x24, 2, T_2024))};
  const std::uint64_t start = scripted::script().now_micros;
  EXPECT_EQ(run("ntp.example"), 0);
  EXPECT_EQ(seconds_, T_2024);
  EXPECT_EQ(scripted::script().now_micros - start, 13999999u);
  ASSERT_EQ(scripted::record().wait_timeouts.size(), 1u);
  EXPECT_EQ(scripted::record().wait_timeouts[0].tv_secs, 5u);
  EXPECT_EQ(scripted::record().wait_timeouts[0].tv_micro, 0u);
}

// A name that fails to resolve, and how: each row starts from a name the resolver does not know
// and says what differs.
struct ResolveCase {
  const char* name;
  bool literal = false;  // inet_addr reads it
  std::uint8_t octets[4] = {0, 0, 0, 0};
  bool found = false;
  int addrtype = platform::ADDRESS_FAMILY_INET;
  int length = 4;
  bool has_address = true;
  bool hint = false;

  ResolveCase& read_as_literal(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    literal = true;
    return at(a, b, c, d);
  }
  ResolveCase& resolves_to(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    found = true;
    return at(a, b, c, d);
  }
  ResolveCase& of_family(int family) {
    addrtype = family;
    return *this;
  }
  ResolveCase& of_length(int bytes) {
    length = bytes;
    return *this;
  }
  ResolveCase& with_no_address() {
    has_address = false;
    return *this;
  }
  ResolveCase& with_the_hint() {
    hint = true;
    return *this;
  }

 private:
  ResolveCase& at(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    octets[0] = a;
    octets[1] = b;
    octets[2] = c;
    octets[3] = d;
    return *this;
  }
};

ResolveCase resolving(const char* name) {
  ResolveCase c;
  c.name = name;
  return c;
}

class Resolution : public testing::TestWithParam<ResolveCase> {};

TEST_P(Resolution, FailsBeforeAnySocketExists) {
  const ResolveCase& c = GetParam();
  scripted::reset();
  scripted::Script& s = scripted::script();
  if (c.literal) {
    std::copy(c.octets, c.octets + 4, s.literal.octet);
  } else {
    s.host_found = c.found;
    s.host_addrtype = c.addrtype;
    s.host_length = c.length;
    s.host_has_address = c.has_address;
    std::copy(c.octets, c.octets + 4, s.host_address);
  }
  std::uint32_t seconds = 0;
  int status = -1;
  const Captured captured = capture([&] { status = query_ntp_server(c.name, true, &seconds); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(captured.out, std::string("Failed to resolve hostname: ") + c.name + "\n" +
                              (c.hint ? RESOLVER_HINT : ""));
  EXPECT_EQ(scripted::calls_joined().find("socket"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Resolution,
    testing::Values(resolving("0.0.0.0").read_as_literal(0, 0, 0, 0).with_the_hint(),
                    resolving("unknown.example"),
                    resolving("zero.example").resolves_to(0, 0, 0, 0).with_the_hint(),
                    resolving("255.255.255.255").resolves_to(255, 255, 255, 255).with_the_hint(),
                    resolving("ipv6.example").resolves_to(1, 2, 3, 4).of_family(10).of_length(16),
                    resolving("long.example").resolves_to(1, 2, 3, 4).of_length(16),
                    resolving("empty-list.example").resolves_to(1, 2, 3, 4).with_no_address()));

TEST_F(Query, ABreakDuringTheLookupIsTheUsersBreakNotAnUnknownName) {
  // AROSTCP's resolver ends on Ctrl-C with no host and sets the signal back.
  scripted::script().literal = platform::Ipv4Address{{255, 255, 255, 255}};
  scripted::script().pending_signals = platform::SIGNAL_BREAK_CTRL_C;
  EXPECT_EQ(run("pool.ntp.org"), 1);
  EXPECT_EQ(captured_.out, "<fault 304>\n");
  EXPECT_EQ(
      scripted::calls_joined(),
      "inet_addr pool.ntp.org, gethostbyname pool.ntp.org, check_signal 4096, print_fault 304");
  EXPECT_EQ(scripted::script().pending_signals, 0u);
}

// --- the reply bound to its request ----------------------------------------------------------

// The nonce with one bit changed, and the originate field of a server that does not copy it.
std::vector<std::uint8_t> nonce_with_bit_flipped(int bit) {
  std::vector<std::uint8_t> changed = scripted::Script{}.random_bytes;
  changed[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  return changed;
}
const std::vector<std::uint8_t> NO_ORIGINATE(8, 0);
constexpr std::uint32_t T_FORGED = 4102444800u;  // 2030-01-01 00:00:00 UTC

struct MatchCase {
  const char* name;
  std::vector<WaitEvent> datagrams;  // all from the server's address and port
  int status;
  std::uint32_t seconds;  // handed back on success
  const char* output;     // without -v
  std::uint64_t elapsed;  // simulated microseconds from the send to the end of the query
};

class OriginateMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(OriginateMatch, OnlyTheAnswerToThisRequestIsTaken) {
  const MatchCase& c = GetParam();
  scripted::reset();
  scripted::script().literal = platform::Ipv4Address{{127, 0, 0, 1}};
  scripted::script().waits = c.datagrams;
  const std::uint64_t start = scripted::script().now_micros;
  std::uint32_t seconds = 0;
  int status = -1;
  const Captured captured =
      capture([&] { status = query_ntp_server("127.0.0.1", false, &seconds); });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(seconds, c.status == 0 ? c.seconds : 0u);
  EXPECT_EQ(captured.out, c.output);
  EXPECT_EQ(scripted::script().now_micros - start, c.elapsed);
  EXPECT_EQ(scripted::record().calls.back(), "close_socket 7");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OriginateMatch,
    testing::Values(
        MatchCase{"echoed", {from_server(40000, reply(0x24, 2, T_2024))}, 0, T_2024, "", 40000},
        // A server that does not copy the transmit field is no longer told from a forger.
        MatchCase{"not_echoed",
                  {from_server(40000, scripted::reply_originating(NO_ORIGINATE, 0x24, 2, T_2024))},
                  1,
                  0,
                  "Timeout waiting for NTP response.\n",
                  5000000},
        MatchCase{"first_bit_changed",
                  {from_server(40000, scripted::reply_originating(nonce_with_bit_flipped(0), 0x24,
                                                                  2, T_2024))},
                  1,
                  0,
                  "Timeout waiting for NTP response.\n",
                  5000000},
        MatchCase{"last_bit_changed",
                  {from_server(40000, scripted::reply_originating(nonce_with_bit_flipped(63), 0x24,
                                                                  2, T_2024))},
                  1,
                  0,
                  "Timeout waiting for NTP response.\n",
                  5000000},
        // A forger's burst first, then the server's late answer: the wait goes on for what
        // remains, and the server's time is the one handed back.
        MatchCase{"forged_before_the_real_one",
                  {from_server(20000, scripted::reply_originating(NO_ORIGINATE, 0x24, 1, T_FORGED)),
                   from_server(20000, scripted::reply_originating(nonce_with_bit_flipped(5), 0x24,
                                                                  1, T_FORGED)),
                   from_server(1460000, reply(0x24, 2, T_2024))},
                  0,
                  T_2024,
                  "",
                  1500000},
        // An echoing server still gets each check's own message.
        MatchCase{"echoed_kiss_of_death",
                  {from_server(40000, reply(0x24, 0, T_2024))},
                  1,
                  0,
                  "NTP Kiss-of-Death (stratum 0): server is rate-limiting or unreachable.\n",
                  40000},
        // Too short to be an answer: anyone can send one from the server's address, so it does
        // not end the wait. The server's answer after it wins; only when none comes is the
        // short one named, at the end of the five seconds, in place of the timeout.
        MatchCase{"short_alone",
                  {from_server(40000, std::vector<std::uint8_t>(47, 0x24))},
                  1,
                  0,
                  "Invalid (too short) NTP response received.\n",
                  5000000},
        MatchCase{"short_then_the_real_one",
                  {from_server(40000, std::vector<std::uint8_t>(1, 0x24)),
                   from_server(10000, std::vector<std::uint8_t>(0)),
                   from_server(1450000, reply(0x24, 2, T_2024))},
                  0,
                  T_2024,
                  "",
                  1500000},
        MatchCase{"the_real_one_then_short",
                  {from_server(40000, reply(0x24, 2, T_2024)),
                   from_server(10, std::vector<std::uint8_t>(1, 0x24))},
                  0,
                  T_2024,
                  "",
                  40000},
        MatchCase{
            "short_then_a_forgery",
            {from_server(40000, std::vector<std::uint8_t>(20, 0x24)),
             from_server(40000, scripted::reply_originating(NO_ORIGINATE, 0x24, 1, T_FORGED))},
            1,
            0,
            "Invalid (too short) NTP response received.\n",
            5000000},
        MatchCase{"short_in_the_last_microsecond",
                  {from_server(4999999, std::vector<std::uint8_t>(47, 0x24))},
                  1,
                  0,
                  "Invalid (too short) NTP response received.\n",
                  5000000},
        MatchCase{"short_a_microsecond_late",
                  {from_server(5000001, std::vector<std::uint8_t>(47, 0x24))},
                  1,
                  0,
                  "Timeout waiting for NTP response.\n",
                  5000000},
        // Extension data after the 48 bytes does not hide the match.
        MatchCase{"echoed_with_extension_data",
                  {from_server(40000, reply(0x24, 2, T_2024, 68))},
                  0,
                  T_2024,
                  "",
                  40000},
        // The five seconds are counted from the send to the microsecond: an answer in the last
        // one is taken, one a microsecond late is not, and the wait ends on time.
        MatchCase{"echoed_in_the_last_microsecond",
                  {from_server(4999999, reply(0x24, 2, T_2024))},
                  0,
                  T_2024,
                  "",
                  4999999},
        MatchCase{"echoed_a_microsecond_late",
                  {from_server(5000001, reply(0x24, 2, T_2024))},
                  1,
                  0,
                  "Timeout waiting for NTP response.\n",
                  5000000},
        // A forgery does not start the five seconds again: after one 1.234567 s in, the real
        // answer has 3.765433 s left, and not a microsecond more.
        MatchCase{
            "forged_then_the_real_one_in_the_last_microsecond",
            {from_server(1234567, scripted::reply_originating(NO_ORIGINATE, 0x24, 1, T_FORGED)),
             from_server(3765432, reply(0x24, 2, T_2024))},
            0,
            T_2024,
            "",
            4999999},
        MatchCase{
            "forged_then_the_real_one_a_microsecond_late",
            {from_server(1234567, scripted::reply_originating(NO_ORIGINATE, 0x24, 1, T_FORGED)),
             from_server(3765434, reply(0x24, 2, T_2024))},
            1,
            0,
            "Timeout waiting for NTP response.\n",
            5000000}),
    [](const testing::TestParamInfo<MatchCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(Request, CarriesTheNonceAsItsTransmitTime) {
  const std::uint8_t nonce[NTP_NONCE_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t packet[NTP_PACKET_SIZE];
  std::memset(packet, 0xEE, sizeof packet);
  build_ntp_request(packet, nonce);
  for (std::size_t i = 0; i < NTP_PACKET_SIZE; ++i) {
    const std::uint8_t want = i == 0 ? 0x23 : i >= 40 ? static_cast<std::uint8_t>(i - 39) : 0;
    EXPECT_EQ(packet[i], want) << "byte " << i;
  }
}

TEST_F(Query, SocketFailureIsReportedThroughPerror) {
  scripted::script().socket_result = -1;
  scripted::script().socket_errno = EMFILE;
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "");
  EXPECT_EQ(captured_.err, "Failed to create socket: " + std::string(strerror(EMFILE)) + "\n");
  EXPECT_EQ(scripted::calls_joined().find("close_socket"), std::string::npos);
}

TEST_F(Query, SendRefusedWithEaccesGivesTheHintAndClosesTheSocket) {
  scripted::script().send_result = -1;
  scripted::script().send_errno = EACCES;
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.err, "Failed to send data: " + std::string(strerror(EACCES)) + "\n");
  EXPECT_EQ(captured_.out, "  (errno=13)\n" + SEND_HINT);
  EXPECT_EQ(scripted::record().calls.back(), "close_socket 7");
}

TEST_F(Query, OtherSendErrorsGiveNoHint) {
  scripted::script().send_result = -1;
  scripted::script().send_errno = ENETUNREACH;
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "  (errno=" + std::to_string(ENETUNREACH) + ")\n");
  EXPECT_EQ(scripted::record().calls.back(), "close_socket 7");
}

TEST_F(Query, SilenceEndsInATimeoutAfterFiveSeconds) {
  const std::uint64_t start = scripted::script().now_micros;
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "Timeout waiting for NTP response.\n");
  EXPECT_EQ(scripted::script().now_micros - start, 5000000u);
  EXPECT_EQ(scripted::record().calls.back(), "close_socket 7");
  EXPECT_EQ(scripted::calls_joined().find("recvfrom"), std::string::npos);
}

TEST_F(Query, AWaitErrorCountsAsATimeout) {
  scripted::script().waits = {WaitEvent{0, -1, 0, {}, {}}};
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "Timeout waiting for NTP response.\n");
  EXPECT_EQ(scripted::record().calls.back(), "close_socket 7");
}

TEST_F(Query, ABreakEndsTheWaitWithTheSystemsBreakTextNotTheTimeout) {
  // AROSTCP's WaitSelect ends with an error on Ctrl-C and sets the signal back for the program.
  scripted::script().waits = {WaitEvent{700000, -1, 0, {}, {}}};
  scripted::script().pending_signals = platform::SIGNAL_BREAK_CTRL_C;
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "<fault 304>\n");
  EXPECT_EQ(scripted::calls_joined(),
            "inet_addr 127.0.0.1, socket 2 2 17, getrandom 8, sendto 7 48 0, wait_select 7, "
            "check_signal 4096, close_socket 7, print_fault 304");
  // The break was taken, not left for the Shell to find after the program.
  EXPECT_EQ(scripted::script().pending_signals, 0u);
}

TEST_F(Query, OnlyABreakCountsAsOne) {
  // Another signal pending, or a timeout with Ctrl-C pressed after it: the usual timeout line.
  scripted::script().waits = {WaitEvent{0, -1, 0, {}, {}}};
  scripted::script().pending_signals = 1u << 13;  // Ctrl-D
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "Timeout waiting for NTP response.\n");

  scripted::reset();
  scripted::script().literal = platform::Ipv4Address{{127, 0, 0, 1}};
  scripted::script().pending_signals = platform::SIGNAL_BREAK_CTRL_C;
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "Timeout waiting for NTP response.\n");
  EXPECT_EQ(scripted::calls_joined().find("check_signal"), std::string::npos);
}

TEST_F(Query, ForeignDatagramsAreDroppedAndTheWaitResumesForWhatRemains) {
  scripted::script().waits = {
      // Another host, then the server's host on another port, then the server.
      WaitEvent{1200000, 1, 48, address(127, 0, 0, 2, 123), reply(0x24, 1, 1000)},
      WaitEvent{300000, 1, 48, address(127, 0, 0, 1, 124), reply(0x24, 1, 2000)},
      from_server(250000, reply(0x24, 2, T_2024))};
  EXPECT_EQ(run("127.0.0.1"), 0);
  EXPECT_EQ(seconds_, T_2024);
  const auto& timeouts = scripted::record().wait_timeouts;
  ASSERT_EQ(timeouts.size(), 3u);
  EXPECT_EQ(timeouts[1].tv_secs, 3u);
  EXPECT_EQ(timeouts[1].tv_micro, 800000u);
  EXPECT_EQ(timeouts[2].tv_secs, 3u);
  EXPECT_EQ(timeouts[2].tv_micro, 500000u);
}

TEST_F(Query, ForeignDatagramsNeverStretchTheFiveSeconds) {
  std::vector<WaitEvent> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(WaitEvent{150000, 1, 48, address(127, 0, 0, 2, 123), reply(0x24, 1, 1000)});
  }
  scripted::script().waits = flood;
  const std::uint64_t start = scripted::script().now_micros;
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "Timeout waiting for NTP response.\n");
  EXPECT_EQ(scripted::script().now_micros - start, 5000000u);
  EXPECT_EQ(scripted::record().calls.back(), "close_socket 7");
}

TEST_F(Query, AReceiveErrorCountsAsTooShort) {
  scripted::script().waits = {WaitEvent{1000, 1, -1, address(127, 0, 0, 1, 123), {}}};
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "Invalid (too short) NTP response received.\n");
  EXPECT_EQ(scripted::record().calls.back(), "close_socket 7");
}

TEST_F(Query, TheSocketIsClosedBeforeTheChecksRun) {
  scripted::script().waits = {from_server(1000, reply(0x23, 2, T_2024))};
  EXPECT_EQ(run("127.0.0.1"), 1);
  EXPECT_EQ(captured_.out, "NTP reply has unexpected mode (not a server response).\n");
  EXPECT_EQ(scripted::record().calls.back(), "close_socket 7");
  // The check's line came out only after the socket was closed.
  EXPECT_EQ(scripted::record().stdout_bytes_at_close, 0);
}

}  // namespace
