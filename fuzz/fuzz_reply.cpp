// Arbitrary bytes as the datagram the server's address sent: whether it answers the request
// (its originate field against the request's nonce), what it does to the whole query's wait
// (alone, and before the server's own answer), the reply checks, and when they pass, the
// conversion and the "Time from" line under every kind of time-zone source. Each result is
// compared with what the rules say it must be, worked out here independently.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "civil.h"
#include "fuzz_support.h"
#include "sntp_query.h"
#include "tikora_types.h"
#include "time_report.h"

namespace {

constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Zone names, rule strings and text that is neither: the C library's rules decide the time.
constexpr const char* TZ_VALUES[] = {
    "UTC0",
    "Europe/Berlin",
    "America/St_Johns",
    "EST5EDT,M3.2.0,M11.1.0",
    "<+1345>-13:45<+1445>,M9.5.0/2:45,M4.1.0/3:45",
    "not a zone at all <<>>",
};

constexpr std::int32_t FIXED_OFFSETS[] = {0,     3600,      -18000,    19800, -12600,
                                          50400, INT32_MAX, INT32_MIN, 1,     -1};

std::uint32_t read_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Appends formatted text to the expected output.
struct Text {
  char data[1024];
  std::size_t length;
};

__attribute__((format(printf, 2, 3))) void append(Text* text, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(text->data + text->length, sizeof text->data - text->length, format,
                               arguments);
  va_end(arguments);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text->data - text->length) {
    fuzz_fail("expected text too long");
  }
  text->length += static_cast<std::size_t>(n);
}

void expect_printed(const Text& expected, const char* what) {
  std::size_t length = 0;
  const char* printed = capture_end(&length);
  if (length != expected.length || std::memcmp(printed, expected.data, length) != 0) {
    std::fprintf(stderr, "expected:\n%s<end>\n", expected.data);
    fuzz_fail(what, printed);
  }
}

// The reply checks in their order, stated from the rules.
void check_reply(const std::uint8_t (&packet)[NTP_PACKET_SIZE], long received, bool verbose,
                 int* status, std::uint32_t* seconds) {
  Text expected{};
  int expected_status = STATUS_FAILED;
  const std::uint32_t transmit = read_be32(&packet[40]);
  if (received < 48) {
    append(&expected, "Invalid (too short) NTP response received.\n");
  } else if ((packet[0] & 7) != 4) {
    append(&expected, "NTP reply has unexpected mode (not a server response).\n");
  } else if ((packet[0] >> 6) == 3) {
    append(&expected, "NTP server reports its clock as not synchronized.\n");
  } else {
    if (verbose) {
      append(&expected, "[INFO] NTP Stratum: %d\n[INFO] Raw NTP timestamp (since 1900): %u\n",
             packet[1], static_cast<unsigned>(transmit));
    }
    if (transmit == 0) {
      append(&expected, "Invalid NTP response received (zero timestamp).\n");
    } else if (packet[1] == 0) {
      append(&expected, "NTP Kiss-of-Death (stratum 0): server is rate-limiting or unreachable.\n");
    } else {
      expected_status = STATUS_OK;
    }
  }

  std::uint32_t got = 0xA5A5A5A5u;
  capture_begin();
  *status = check_ntp_reply(packet, received, verbose, &got);
  expect_printed(expected, "check_ntp_reply printed the wrong lines");
  if (*status != expected_status) fuzz_fail("check_ntp_reply returned the wrong status");
  if (*status == STATUS_OK && got != transmit) fuzz_fail("check_ntp_reply lost the seconds");
  if (*status != STATUS_OK && got != 0xA5A5A5A5u) fuzz_fail("a failed check handed back seconds");
  *seconds = transmit;
}

void report(std::uint32_t transmit, const RunOptions& options, const struct tm& want) {
  Text expected{};
  if (options.verbose) {
    append(&expected, "[INFO] AROS Epoch timestamp (since 1978): %u\n",
           static_cast<unsigned>(static_cast<std::uint32_t>(transmit + 1833517696u)));
  }
  if (options.time_zone.source != TZ_NONE && options.set_clock && options.verbose) {
    append(&expected,
           "[INFO] Note: AROS locale offset has no DST rules; verify vs. your location.\n");
  }
  append(&expected, "Time from %s: %02d-%s-%02d %02d:%02d:%02d\n", options.server_name,
         want.tm_mday, MONTHS[want.tm_mon], want.tm_year % 100, want.tm_hour, want.tm_min,
         want.tm_sec);

  const struct tm* got = nullptr;
  capture_begin();
  const int status = convert_and_report_time(transmit, &options, &got);
  expect_printed(expected, "convert_and_report_time printed the wrong lines");
  if (status != STATUS_OK || got == nullptr) fuzz_fail("convert_and_report_time failed");
  if (got->tm_year != want.tm_year || got->tm_mon != want.tm_mon || got->tm_mday != want.tm_mday ||
      got->tm_hour != want.tm_hour || got->tm_min != want.tm_min || got->tm_sec != want.tm_sec) {
    fuzz_fail("convert_and_report_time handed back another time than it showed");
  }
}

struct tm from_civil(const CivilTime& c) {
  struct tm t {};
  t.tm_year = static_cast<int>(c.year - 1900);
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  return t;
}

void report_everywhere(std::uint32_t transmit, std::int32_t extra_offset, unsigned tz_choice) {
  // Unix time modulo 2^32, from the rule: T - 2208988800.
  const auto unix_time = static_cast<std::uint32_t>(transmit - 2208988800u);
  // Each source with every combination of -s and -v; the fixed offsets take the combinations
  // in turn, which covers the trace lines and keeps the target fast.
  for (int flags = 0; flags < 4; ++flags) {
    const RunOptions options{"fuzz.test", (flags & 1) != 0, (flags & 2) != 0, {TZ_NONE, 0}};
    report(transmit, options, from_civil(civil_from_unix(unix_time)));
  }
  constexpr std::size_t fixed_count = sizeof FIXED_OFFSETS / sizeof FIXED_OFFSETS[0];
  for (std::size_t i = 0; i <= fixed_count; ++i) {
    const std::int32_t offset = i < fixed_count ? FIXED_OFFSETS[i] : extra_offset;
    const RunOptions options{"fuzz.test", (i & 1) != 0, (i & 2) != 0, {TZ_FIXED_OFFSET, offset}};
    const auto shifted = static_cast<std::uint32_t>(unix_time + static_cast<std::uint32_t>(offset));
    report(transmit, options, from_civil(civil_from_unix(shifted)));
  }

  // Under TZ the C library's rules are the reference: the re-entrant breakdown of the same
  // value must be what is shown. Loading a zone costs more than everything else here, so each
  // input gets one of the TZ values, picked by its poll byte.
  {
    const char* tz = TZ_VALUES[tz_choice % (sizeof TZ_VALUES / sizeof TZ_VALUES[0])];
    ::setenv("TZ", tz, 1);
    ::tzset();
    const time_t value = static_cast<time_t>(unix_time);
    struct tm want {};
    if (::localtime_r(&value, &want) == nullptr) fuzz_fail("localtime_r failed");
    for (int flags = 0; flags < 4; ++flags) {
      const RunOptions options{
          "fuzz.test", (flags & 1) != 0, (flags & 2) != 0, {TZ_ENVIRONMENT, 0}};
      report(transmit, options, want);
    }
  }
}

// The server's own answer to the request, for the datagram to come before.
constexpr std::uint32_t REAL_SECONDS = 3913056000u;  // 2024-01-01 00:00:00 UTC

struct QueryOutcome {
  int status;
  std::uint32_t seconds;
  std::uint64_t elapsed;
};

// The whole query, with the input as the server's first datagram 1 ms after the send and, when
// `then_real`, the server's own answer half a second after it.
QueryOutcome run_query(const std::uint8_t* data, std::size_t size, bool then_real, Text* printed) {
  std::uint8_t real[NTP_PACKET_SIZE] = {};
  real[0] = 0x24;
  real[1] = 2;
  std::memcpy(&real[24], FUZZ_NONCE, sizeof FUZZ_NONCE);
  for (int i = 0; i < 4; ++i)
    real[40 + i] = static_cast<std::uint8_t>(REAL_SECONDS >> (24 - 8 * i));
  const FuzzDatagram script[2] = {{1000, data, size}, {500000, real, sizeof real}};
  fuzz_network_begin(script, then_real ? 2 : 1);
  QueryOutcome outcome{STATUS_FAILED, 0, 0};
  capture_begin();
  outcome.status = query_ntp_server("127.0.0.1", false, &outcome.seconds);
  outcome.elapsed = fuzz_network_elapsed();
  fuzz_network_end();
  std::size_t length = 0;
  const char* text = capture_end(&length);
  if (length >= sizeof printed->data) fuzz_fail("the query printed too much");
  std::memcpy(printed->data, text, length + 1);
  printed->length = length;
  return outcome;
}

// Whatever the server's address sends, only the answer to the request ends the wait before
// its five seconds: a short datagram or a forgery never does, and the answer after one of them
// is still taken. A short one is named only when nothing better came.
void query_with(const std::uint8_t* data, std::size_t size, bool answers, std::size_t stored,
                int check_status) {
  for (int round = 0; round < 2; ++round) {
    const bool then_real = round == 1;
    Text printed{};
    const QueryOutcome got = run_query(data, size, then_real, &printed);
    if (answers) {
      // The checks' own outcome, at once.
      if (got.status != check_status || got.elapsed != 1000) {
        fuzz_fail("the answer to the request did not end the query as its checks say",
                  printed.data);
      }
    } else if (then_real) {
      if (got.status != STATUS_OK || got.seconds != REAL_SECONDS || got.elapsed != 501000) {
        fuzz_fail("a datagram that answers nothing kept the server's answer out", printed.data);
      }
    } else {
      const char* want = stored < NTP_PACKET_SIZE ? "Invalid (too short) NTP response received.\n"
                                                  : "Timeout waiting for NTP response.\n";
      if (got.status != STATUS_FAILED || got.elapsed != 5000000 ||
          std::strcmp(printed.data, want) != 0) {
        fuzz_fail("a datagram that answers nothing ended the wait early or wrongly", printed.data);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The receive cuts a longer datagram to the 48-byte buffer and returns what it stored; the
  // rest of the buffer still holds the request.
  std::uint8_t nonce[NTP_NONCE_SIZE];
  std::memcpy(nonce, FUZZ_NONCE, sizeof nonce);
  std::uint8_t packet[NTP_PACKET_SIZE];
  build_ntp_request(packet, nonce);
  if (std::memcmp(&packet[40], nonce, sizeof nonce) != 0 || packet[0] != 0x23) {
    fuzz_fail("the request does not carry its nonce");
  }
  const std::size_t stored = size < NTP_PACKET_SIZE ? size : NTP_PACKET_SIZE;
  if (stored > 0) std::memcpy(packet, data, stored);

  // Only a whole packet whose bytes 24-31 are the nonce answers the request.
  const bool answers = stored == NTP_PACKET_SIZE && std::memcmp(&packet[24], nonce, 8) == 0;
  if (answers_request(packet, static_cast<long>(stored), nonce) != answers) {
    fuzz_fail(answers ? "the answer to the request was dropped" : "a forged answer was taken");
  }

  int status = STATUS_FAILED;
  std::uint32_t transmit = 0;
  check_reply(packet, static_cast<long>(stored), true, &status, &transmit);
  check_reply(packet, static_cast<long>(stored), false, &status, &transmit);
  query_with(data, size, answers, stored, status);
  if (status != STATUS_OK) return 0;

  // Extension data after the 48 bytes, when there is some, picks one more fixed offset.
  std::int32_t extra_offset = 0;
  if (size >= NTP_PACKET_SIZE + 4) {
    std::uint32_t bits = read_be32(data + NTP_PACKET_SIZE);
    std::memcpy(&extra_offset, &bits, sizeof extra_offset);
  }
  report_everywhere(transmit, extra_offset, packet[2]);
  return 0;
}
