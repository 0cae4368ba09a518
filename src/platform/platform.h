// The operating-system services that Tikora's stages call, one function per service, each
// named after the AROS call it stands for. Only the records below cross this boundary, so
// no unit outside this folder includes a socket, locale or device header.
//
// Implementations (the build picks one of the first two):
//   host.cpp              POSIX stand-ins, for building and testing on a development host
//   aros.cpp              AROS itself: each function forwards to bsdsocket.library,
//                         exec.library, locale.library, timer.device or the C library
//   tests/unit/scripted_platform.cpp
//                         a test double that records every call and returns scripted results
#ifndef TIKORA_PLATFORM_H
#define TIKORA_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace platform {

// --- bsdsocket.library ---------------------------------------------------------------------

constexpr int ADDRESS_FAMILY_INET = 2;  // AF_INET
constexpr int SOCKET_DATAGRAM = 2;      // SOCK_DGRAM
constexpr int PROTOCOL_UDP = 17;        // IPPROTO_UDP
// Long enough for AROSTCP's resolver to ask each of two name servers once (5 s each).
constexpr std::uint32_t LOOKUP_LIMIT_SECONDS = 10;

// An IPv4 address as its four octets in network order, first octet first.
struct Ipv4Address {
  std::uint8_t octet[4];
};

// An IPv4 socket address; port and address bytes are in network order.
struct SocketAddressIpv4 {
  int family;
  std::uint8_t port[2];
  Ipv4Address address;
};

// What Tikora reads of a resolver's host record (struct hostent).
struct HostEntry {
  int h_addrtype;
  int h_length;
  const std::uint8_t* first_address;  // h_addr_list[0]; null when the list is empty
};

// A time value as the timer device and WaitSelect take it (struct timeval).
struct TimeValue {
  std::uint32_t tv_secs;
  std::uint32_t tv_micro;
};

// inet_addr: the dotted address, or 255.255.255.255 when the text is not one. A text is a
// dotted address exactly when the GNU C library's inet_addr reads it as one (one to four
// parts, each decimal, octal with a leading 0 or hexadecimal with 0x, the last part filling
// the remaining bytes, then the end or a blank); AROSTCP's own is looser.
Ipv4Address inet_addr(const char* text);
// gethostbyname: the host record, or null. The record stays valid until the next call. On AROS
// the lookup ends within LOOKUP_LIMIT_SECONDS, and a Ctrl-C ends it with no record and the
// break signal left set for check_signal; on the host the C library's resolver keeps its own
// bound.
const HostEntry* gethostbyname(const char* name);
// socket: a descriptor, negative on failure (errno set).
int socket(int domain, int type, int protocol);
// sendto: bytes sent, negative on failure (errno set).
long sendto(int descriptor, const std::uint8_t* data, std::size_t length, int flags,
            const SocketAddressIpv4* to);
// WaitSelect(descriptor + 1, {descriptor}, no write set, no exception set, timeout, no
// signal mask): the count of ready descriptors, 0 on timeout, negative on error. On AROS the
// user's Ctrl-C ends the wait too, as an error; check_signal then tells it from others.
int wait_select(int descriptor, const TimeValue* timeout);
// recvfrom: bytes stored (a longer datagram is cut to `length`), negative on failure.
// `from` receives the sender; a sender that is not IPv4 comes back with another family.
long recvfrom(int descriptor, std::uint8_t* buffer, std::size_t length, int flags,
              SocketAddressIpv4* from);
// CloseSocket.
void close_socket(int descriptor);

// --- unpredictable bytes, for the request's nonce -------------------------------------------

// getrandom: fills `length` bytes that nobody elsewhere on the network can predict. On the host
// the kernel's random source; on AROS its entropy.resource, and on an AROS without one a
// mixture of a CPU-paced counter read around the lookup and the socket's creation
// (nonce_mix.h). Never fails. Called after the socket exists, so that such a mixture has the
// timing of both steps.
void getrandom(std::uint8_t* buffer, std::size_t length);

// --- dos.library: the user's break ------------------------------------------------------------

constexpr std::uint32_t SIGNAL_BREAK_CTRL_C = 1u << 12;  // SIGBREAKF_CTRL_C
constexpr std::int32_t DOS_ERROR_BREAK = 304;            // ERROR_BREAK

// CheckSignal: which of `signals` the task has received, clearing them. On the host a Ctrl-C
// ends the process (SIGINT) as it does any command there, so none is ever pending.
std::uint32_t check_signal(std::uint32_t signals);
// PrintFault(code, NULL): the system's own text for a DOS error code ("***Break" for
// DOS_ERROR_BREAK) as a line on standard output, after what the program wrote there before.
void print_fault(std::int32_t code);

// --- timer.device: the system's monotonic up-time, for what remains of a wait ----------------

void get_up_time(TimeValue* now);

// --- the C library's calendar ---------------------------------------------------------------

// gmtime and localtime of a 32-bit Unix time read as unsigned, so that every value from 1970
// to 2106 is a date whatever the width of the C library's time_t: the library's calendar
// record in its static storage, or null. localtime follows TZ: on the host the C library's
// rules for it (zone names from its database included); on AROS, whose C library keeps no
// daylight-saving rules and has no zone database, ENV:TZ read as a POSIX rule by Tikora's own
// reader (posix_tz.h), or as a zone name of the table built in (zone_table.h).
const struct tm* gmtime(std::uint32_t unix_seconds);
const struct tm* localtime(std::uint32_t unix_seconds);
// Whether localtime can follow this TZ text: on the host always, since the C library makes
// something of any text; on AROS a POSIX rule or a name of the zone table, and the rule read
// here is the one localtime then applies (the run's TZ, read once).
bool tz_rule_readable(const char* tz);

// --- exec.library and locale.library -------------------------------------------------------

struct Library;  // opaque, as the target's library base is to its callers

struct Locale {
  std::int32_t loc_GMTOffset;  // minutes from Greenwich, positive west
};

// OpenLibrary: a handle, or null when the library is missing or older than `version`.
Library* open_library(const char* name, std::uint32_t version);
void close_library(Library* library);
// OpenLocale: null name is the user's default locale; null when it cannot be opened.
Locale* open_locale(const char* name);
void close_locale(Locale* locale);

// --- exec.library message ports and I/O requests, timer.device -----------------------------

struct MsgPort;  // opaque

struct IORequest {
  std::uint16_t io_Command;
  std::int8_t io_Error;
};

// struct timerequest: an I/O request followed by the time it carries.
struct TimeRequest {
  IORequest tr_node;
  TimeValue tr_time;
};

constexpr std::uint32_t UNIT_VBLANK = 1;
constexpr std::uint16_t TR_SETSYSTIME = 11;
constexpr std::int8_t IOERR_OPENFAIL = -1;
constexpr std::int8_t IOERR_NOCMD = -3;

MsgPort* create_msg_port();
void delete_msg_port(MsgPort* port);
// CreateIORequest: a request of `size` bytes whose first member is an IORequest, or null.
IORequest* create_io_request(MsgPort* port, std::size_t size);
void delete_io_request(IORequest* request);
// OpenDevice: 0, or the device's signed error.
std::int8_t open_device(const char* name, std::uint32_t unit, IORequest* request,
                        std::uint32_t flags);
void close_device(IORequest* request);
// DoIO: 0, or the device's signed error.
std::int8_t do_io(IORequest* request);

}  // namespace platform

#endif
