// The platform on AROS itself: each function forwards to the AROS service it is named after.
//
//   bsdsocket.library   opened by the program's start-up (version 4 or later) before main
//                       runs (aros_libraries.c); a program that cannot open it does not start,
//                       and the start-up says which library was missing
//   exec.library        message ports, I/O requests, OpenDevice/DoIO, OpenLibrary
//   locale.library      OpenLocale(NULL) and the default locale's loc_GMTOffset
//   timer.device        TR_SETSYSTIME for the clock; GetUpTime for what remains of a wait;
//                       TR_ADDREQUEST for the name lookup's bound
//   entropy.resource    GetEntropy for the request's nonce, where this AROS has it
//   dos.library         CheckSignal and PrintFault, for the user's Ctrl-C
//   C library           gmtime, getenv (a local Shell variable, else ENV:)
//
// Two readers are Tikora's own, because AROS's are looser or do less than the Linux build's:
// dotted addresses (dotted_ipv4.h) and ENV:TZ's rules, daylight saving included (posix_tz.h),
// with zone names from a table built in from tzdata (zone_table.h). So is the calendar of
// the dates that the C library's time_t cannot hold (calendar.h).
//
// platform.h comes first: bsdsocket's calls are function-like macros, and they must not
// rewrite the declarations there. For the same reason the definitions below put the
// function's name in parentheses. AROS's headers also define UNIT_VBLANK and the others as
// macros, so the platform's values are taken before those headers come in.
#include "platform/platform.h"

#include "calendar.h"
#include "dotted_ipv4.h"
#include "nonce_mix.h"
#include "platform/aros_tz.h"
#include "platform/host_entry.h"
#include "posix_tz.h"

namespace {
constexpr std::uint32_t PLATFORM_UNIT_VBLANK = platform::UNIT_VBLANK;
constexpr std::uint16_t PLATFORM_TR_SETSYSTIME = platform::TR_SETSYSTIME;
constexpr std::int8_t PLATFORM_IOERR_OPENFAIL = platform::IOERR_OPENFAIL;
constexpr std::int8_t PLATFORM_IOERR_NOCMD = platform::IOERR_NOCMD;
}  // namespace

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <aros/libcall.h>
#include <aros/symbolsets.h>
#include <devices/timer.h>
#include <dos/dos.h>
#include <exec/io.h>
#include <exec/ports.h>
#include <libraries/locale.h>
#include <proto/dos.h>
#include <proto/exec.h>
#include <proto/locale.h>
#include <proto/timer.h>
#include <resources/entropy.h>
#include <utility/tagitem.h>

#include <bsdsocket/socketbasetags.h>
#include <netdb.h>
#include <netinet/in.h>
#include <proto/bsdsocket.h>
#include <sys/socket.h>

// Set only while a call needs it: OpenLocale and GetUpTime are reached through these bases.
struct LocaleBase* LocaleBase = nullptr;
struct Device* TimerBase = nullptr;

namespace platform {

static_assert(ADDRESS_FAMILY_INET == AF_INET && SOCKET_DATAGRAM == SOCK_DGRAM &&
                  PROTOCOL_UDP == IPPROTO_UDP,
              "the socket constants are AROS's");
static_assert(SIGNAL_BREAK_CTRL_C == SIGBREAKF_CTRL_C && DOS_ERROR_BREAK == ERROR_BREAK,
              "the break's signal and fault code are AROS's");
static_assert(PLATFORM_UNIT_VBLANK == UNIT_VBLANK && PLATFORM_TR_SETSYSTIME == TR_SETSYSTIME &&
                  PLATFORM_IOERR_OPENFAIL == IOERR_OPENFAIL && PLATFORM_IOERR_NOCMD == IOERR_NOCMD,
              "the timer constants are AROS's");

namespace {

// bsdsocket.library keeps a socket error in an errno of its own unless it is told where the
// C library's is. Told once, before the first socket call, so that perror and the EACCES hint
// see what the stack said.
bool errno_bound = false;

void bind_errno() {
  if (errno_bound) return;
  SocketBaseTags(SBTM_SETVAL(SBTC_ERRNOPTR(sizeof(errno))), reinterpret_cast<IPTR>(&errno),
                 TAG_END);
  errno_bound = true;
}

// The mixture that the request's nonce is drawn from when this AROS has no entropy.resource
// (see getrandom below), stirred by the steps that come before the draw.
NonceMix fallback_mix{0};

std::uint64_t cpu_counter() {
#if defined(__aarch64__)
  // The generic timer's virtual count: readable from AROS's tasks, which run at EL1.
  std::uint64_t count;
  __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(count));
  return count;
#elif defined(__x86_64__)
  std::uint32_t low;
  std::uint32_t high;
  __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  return static_cast<std::uint64_t>(high) << 32 | low;
#else
#error "no CPU counter for this AROS target: add its cycle or timer count here"
#endif
}

void stir_cpu_counter() { nonce_mix_add(&fallback_mix, cpu_counter()); }

}  // namespace

// --- bsdsocket.library ---------------------------------------------------------------------

// AROSTCP's inet_addr takes the empty text for 0.0.0.0 and wraps numbers of 2^32 or more, so
// that a typing slip is sent somewhere; a text is an address here only when it is one on the
// Linux build too.
Ipv4Address(inet_addr)(const char* text) {
  stir_cpu_counter();  // how long the program took to get here
  Ipv4Address address;
  if (!parse_dotted_ipv4(text, address.octet)) return Ipv4Address{{0xFF, 0xFF, 0xFF, 0xFF}};
  return address;
}

// AROSTCP's resolver takes a name of digits and three dots for an address and reads it with a
// reader of its own, as loose as its inet_addr ("08.0.2.1" is 8.0.2.1 there). A text of digits
// and dots alone that the dotted reader refused is no host name: the GNU C library does not
// look one up either.
namespace {

bool digits_and_dots_only(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if ((*c < '0' || *c > '9') && *c != '.') return false;
  }
  return true;
}

}  // namespace

// AROSTCP's resolver waits 5 s, then 10 s, then 20 s per name server, the later tries divided
// among them: 35 s with one name server that never answers, 55 s with two, and the boot waits
// with it. It runs in the caller's task and gives up on any signal of the socket library's
// break mask, so a timer request's signal added to the mask for the lookup is its bound. The
// mask goes back to Ctrl-C alone and the timer's signal is cleared afterwards, so that nothing
// of it reaches the reply's wait. Without a timer the lookup goes on unbounded, as AROSTCP's
// own would.
namespace {

struct LookupTimer {
  struct ::MsgPort* port;
  struct timerequest* request;
  bool armed;
};

void arm_lookup_timer(LookupTimer* timer) {
  *timer = LookupTimer{CreateMsgPort(), nullptr, false};
  if (timer->port == nullptr) return;
  timer->request = reinterpret_cast<struct timerequest*>(
      CreateIORequest(timer->port, sizeof(struct timerequest)));
  if (timer->request == nullptr) return;
  if (OpenDevice(TIMERNAME, UNIT_VBLANK, &timer->request->tr_node, 0) != 0) return;
  timer->request->tr_node.io_Command = TR_ADDREQUEST;
  timer->request->tr_time.tv_secs = LOOKUP_LIMIT_SECONDS;
  timer->request->tr_time.tv_micro = 0;
  SendIO(&timer->request->tr_node);
  timer->armed = true;
  SocketBaseTags(SBTM_SETVAL(SBTC_BREAKMASK),
                 static_cast<IPTR>(SIGBREAKF_CTRL_C | (1ul << timer->port->mp_SigBit)), TAG_END);
}

void disarm_lookup_timer(LookupTimer* timer) {
  if (timer->armed) {
    SocketBaseTags(SBTM_SETVAL(SBTC_BREAKMASK), static_cast<IPTR>(SIGBREAKF_CTRL_C), TAG_END);
    if (CheckIO(&timer->request->tr_node) == nullptr) AbortIO(&timer->request->tr_node);
    WaitIO(&timer->request->tr_node);
    SetSignal(0, 1ul << timer->port->mp_SigBit);
    CloseDevice(&timer->request->tr_node);
  }
  if (timer->request != nullptr) DeleteIORequest(&timer->request->tr_node);
  if (timer->port != nullptr) DeleteMsgPort(timer->port);
}

}  // namespace

const HostEntry*(gethostbyname)(const char* name) {
  if (digits_and_dots_only(name)) return nullptr;
  LookupTimer timer;
  arm_lookup_timer(&timer);
  stir_cpu_counter();
  const struct hostent* host = gethostbyname(name);
  stir_cpu_counter();
  disarm_lookup_timer(&timer);
  return keep_host_entry(host);
}

int(socket)(int domain, int type, int protocol) {
  bind_errno();
  stir_cpu_counter();
  const int descriptor = socket(domain, type, protocol);
  stir_cpu_counter();
  return descriptor;
}

long(sendto)(int descriptor, const std::uint8_t* data, std::size_t length, int flags,
             const SocketAddressIpv4* to) {
  struct sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_len = sizeof address;
  address.sin_family = static_cast<sa_family_t>(to->family);
  std::memcpy(&address.sin_port, to->port, sizeof address.sin_port);
  std::memcpy(&address.sin_addr, to->address.octet, sizeof address.sin_addr);
  return sendto(descriptor, data, static_cast<int>(length), flags,
                reinterpret_cast<struct sockaddr*>(&address), sizeof address);
}

int wait_select(int descriptor, const TimeValue* timeout) {
  // An fd_set holds FD_SETSIZE descriptors; one beyond it would be written past the set.
  if (descriptor < 0 || descriptor >= FD_SETSIZE) return -1;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<unsigned long>(descriptor), &readable);
  struct timeval limit;
  limit.tv_secs = timeout->tv_secs;
  limit.tv_micro = timeout->tv_micro;
  return WaitSelect(descriptor + 1, &readable, nullptr, nullptr, &limit, nullptr);
}

long(recvfrom)(int descriptor, std::uint8_t* buffer, std::size_t length, int flags,
               SocketAddressIpv4* from) {
  struct sockaddr_in sender;
  std::memset(&sender, 0, sizeof sender);
  socklen_t sender_size = sizeof sender;
  const long received = recvfrom(descriptor, buffer, static_cast<int>(length), flags,
                                 reinterpret_cast<struct sockaddr*>(&sender), &sender_size);
  *from = SocketAddressIpv4{};
  from->family = sender.sin_family;
  if (received >= 0 && sender.sin_family == AF_INET) {
    std::memcpy(from->port, &sender.sin_port, sizeof from->port);
    std::memcpy(from->address.octet, &sender.sin_addr, sizeof from->address.octet);
  }
  return received;
}

void close_socket(int descriptor) { CloseSocket(descriptor); }

// --- unpredictable bytes ---------------------------------------------------------------------

// entropy.resource is AROS's own generator: ChaCha20, reseeded at every call from a software
// collector and, where the board has one, its hardware generator (the BCM2835's on a Pi). It is
// a resource, so OpenResource either finds it or says that this AROS has none (one older than
// it): no slot of a library that lacks it is ever called.
//
// Without it, the bytes come from a mixture (nonce_mix.h) of what a forger elsewhere on the
// network cannot read off the wire: a counter that moves at the CPU's pace, read before and
// after the name lookup and the socket's creation (how long each took, to well under a
// microsecond), and once more at the draw, with the up-time and the system time. The task's
// and the stack's addresses go in too; they vary less. The lookup and the socket stir the
// mixture as they pass, whichever source is used in the end, so that the draw after them has
// their timing.
namespace {

std::uint64_t time_value(const struct timeval& value) {
  return static_cast<std::uint64_t>(value.tv_secs) << 32 | value.tv_micro;
}

// The SDK carries entropy.resource's public header but not its call stubs, which AROS writes
// only where it builds the resource; its one call is made as those stubs make it:
// GetEntropy(buffer in A0, length in D0), the resource's first function.
LONG get_entropy(struct Library* entropy, APTR buffer, ULONG length) {
  return AROS_LC2(LONG, GetEntropy, AROS_LCA(APTR, buffer, A0), AROS_LCA(ULONG, length, D0),
                  struct Library*, entropy, 1, Entropy);
}

bool entropy_from_resource(std::uint8_t* buffer, std::size_t length) {
  struct Library* entropy = static_cast<struct Library*>(OpenResource(ENTROPYNAME));
  if (entropy == nullptr) return false;
  return get_entropy(entropy, buffer, static_cast<ULONG>(length)) == static_cast<LONG>(length);
}

void entropy_from_mixture(std::uint8_t* buffer, std::size_t length) {
  stir_cpu_counter();
  struct timerequest request;
  std::memset(&request, 0, sizeof request);
  if (OpenDevice(TIMERNAME, UNIT_MICROHZ, &request.tr_node, 0) == 0) {
    TimerBase = request.tr_node.io_Device;
    struct timeval now;
    GetUpTime(&now);
    nonce_mix_add(&fallback_mix, time_value(now));
    GetSysTime(&now);
    nonce_mix_add(&fallback_mix, time_value(now));
    TimerBase = nullptr;
    CloseDevice(&request.tr_node);
  }
  nonce_mix_add(&fallback_mix,
                static_cast<std::uint64_t>(reinterpret_cast<IPTR>(FindTask(nullptr))));
  nonce_mix_add(&fallback_mix, static_cast<std::uint64_t>(reinterpret_cast<IPTR>(&request)));
  stir_cpu_counter();
  nonce_mix_fill(&fallback_mix, buffer, length);
}

}  // namespace

void getrandom(std::uint8_t* buffer, std::size_t length) {
  if (!entropy_from_resource(buffer, length)) entropy_from_mixture(buffer, length);
}

// --- dos.library: the user's break ------------------------------------------------------------

// AROSTCP's WaitSelect ends on Ctrl-C and sets the signal back for the program to find here.
std::uint32_t check_signal(std::uint32_t signals) {
  return static_cast<std::uint32_t>(CheckSignal(static_cast<LONG>(signals)));
}

// PrintFault writes to the process's output stream with buffering of its own, beside the C
// library's: what the C library holds comes out first, PrintFault's line right after it.
void print_fault(std::int32_t code) {
  std::fflush(stdout);
  PrintFault(code, nullptr);
  Flush(Output());
}

// --- timer.device up-time ------------------------------------------------------------------

// GetUpTime is a function of timer.device's base, which only an opened request hands out.
// The request is never sent, so it needs no reply port.
void get_up_time(TimeValue* now) {
  struct timerequest request;
  std::memset(&request, 0, sizeof request);
  *now = TimeValue{0, 0};
  if (OpenDevice(TIMERNAME, UNIT_MICROHZ, &request.tr_node, 0) != 0) return;
  TimerBase = request.tr_node.io_Device;
  struct timeval up;
  GetUpTime(&up);
  TimerBase = nullptr;
  CloseDevice(&request.tr_node);
  now->tv_secs = up.tv_secs;
  now->tv_micro = up.tv_micro;
}

// --- the C library's calendar --------------------------------------------------------------

// AROS's time_t is a signed 32-bit count, so the C library's gmtime and localtime reach only
// 2038-01-19 03:14:07. Later times (to 2106) are broken down by Tikora's own calendar.
namespace {

// The last Unix time the C library's time_t holds (2147483647 with AROS's 32-bit one), or
// every unsigned 32-bit value should a later AROS widen it.
constexpr std::uint32_t LAST_TIME_T =
    static_cast<unsigned long long>(std::numeric_limits<time_t>::max()) < 4294967295ull
        ? static_cast<std::uint32_t>(std::numeric_limits<time_t>::max())
        : 4294967295u;

struct tm calendar_record;

}  // namespace

const struct tm*(gmtime)(std::uint32_t unix_seconds) {
  if (unix_seconds <= LAST_TIME_T) {
    const time_t value = static_cast<time_t>(unix_seconds);
    return std::gmtime(&value);
  }
  unix_seconds_to_calendar(unix_seconds, &calendar_record);
  return &calendar_record;
}

// AROS's localtime applies the locale's offset from Greenwich and never reads TZ; its tzset
// reads ENV:TZ's POSIX form but keeps only the standard offset, so daylight saving would be
// lost for half of every year. Tikora reads the rule itself and applies it in full, and takes
// a zone name for its zone's rule, since AROS has no zone database to look one up in.
//
// A run reads ENV:TZ once: the rule that tz_rule_readable read is the one localtime applies.
// Each GetVar of ENV: is a lookup through the RAM disk (about 0.2 ms on the board), and the
// zone table's search and the rule's reading would come again with it.
namespace {

struct tm local_record;
PosixTz run_zone;
bool run_zone_read = false;

}  // namespace

bool tz_rule_readable(const char* tz) {
  run_zone_read = read_tz_text(tz, &run_zone);
  return run_zone_read;
}

const struct tm*(localtime)(std::uint32_t unix_seconds) {
  if (!run_zone_read) run_zone_read = read_tz_text(std::getenv("TZ"), &run_zone);
  if (!run_zone_read) return nullptr;
  posix_tz_local_time(run_zone, unix_seconds, &local_record);
  return &local_record;
}

// --- exec.library and locale.library -------------------------------------------------------

// A platform Library is the AROS library base itself.
Library* open_library(const char* name, std::uint32_t version) {
  struct ::Library* base = OpenLibrary(name, version);
  if (base != nullptr && std::strcmp(name, "locale.library") == 0) {
    LocaleBase = reinterpret_cast<struct LocaleBase*>(base);
  }
  return reinterpret_cast<Library*>(base);
}

void close_library(Library* library) {
  struct ::Library* base = reinterpret_cast<struct ::Library*>(library);
  if (base == reinterpret_cast<struct ::Library*>(LocaleBase)) LocaleBase = nullptr;
  CloseLibrary(base);
}

namespace {

// The one default locale a run opens, with the field Tikora reads copied out of it.
struct ::Locale* opened_locale = nullptr;
Locale locale_view{0};

}  // namespace

Locale* open_locale(const char* name) {
  if (LocaleBase == nullptr || opened_locale != nullptr) return nullptr;
  opened_locale = OpenLocale(reinterpret_cast<CONST_STRPTR>(name));
  if (opened_locale == nullptr) return nullptr;
  locale_view.loc_GMTOffset = static_cast<std::int32_t>(opened_locale->loc_GMTOffset);
  return &locale_view;
}

void close_locale(Locale* locale) {
  if (locale != &locale_view || opened_locale == nullptr) return;
  CloseLocale(opened_locale);
  opened_locale = nullptr;
}

// --- exec.library message ports and I/O requests, timer.device -----------------------------

// The stage fills in the platform's TimeRequest; the AROS request made beside it carries
// what the stage set to the device, and the device's answer back.
namespace {

struct timerequest* aros_request = nullptr;
TimeRequest request_view{};

bool is_view(const IORequest* request) {
  return request == &request_view.tr_node && aros_request != nullptr;
}

}  // namespace

MsgPort* create_msg_port() { return reinterpret_cast<MsgPort*>(CreateMsgPort()); }

void delete_msg_port(MsgPort* port) { DeleteMsgPort(reinterpret_cast<struct ::MsgPort*>(port)); }

IORequest* create_io_request(MsgPort* port, std::size_t size) {
  if (aros_request != nullptr || size != sizeof(TimeRequest)) return nullptr;
  aros_request = reinterpret_cast<struct timerequest*>(
      CreateIORequest(reinterpret_cast<struct ::MsgPort*>(port), sizeof(struct timerequest)));
  if (aros_request == nullptr) return nullptr;
  request_view = TimeRequest{};
  return &request_view.tr_node;
}

void delete_io_request(IORequest* request) {
  if (!is_view(request)) return;
  DeleteIORequest(&aros_request->tr_node);
  aros_request = nullptr;
}

std::int8_t open_device(const char* name, std::uint32_t unit, IORequest* request,
                        std::uint32_t flags) {
  if (!is_view(request)) return PLATFORM_IOERR_OPENFAIL;
  const std::int8_t error = static_cast<std::int8_t>(
      OpenDevice(reinterpret_cast<CONST_STRPTR>(name), unit, &aros_request->tr_node, flags));
  request->io_Error = error;
  return error;
}

void close_device(IORequest* request) {
  if (is_view(request)) CloseDevice(&aros_request->tr_node);
}

std::int8_t do_io(IORequest* request) {
  if (!is_view(request)) return PLATFORM_IOERR_NOCMD;
  aros_request->tr_node.io_Command = request_view.tr_node.io_Command;
  aros_request->tr_time.tv_secs = request_view.tr_time.tv_secs;
  aros_request->tr_time.tv_micro = request_view.tr_time.tv_micro;
  const std::int8_t error = static_cast<std::int8_t>(DoIO(&aros_request->tr_node));
  request->io_Error = error;
  return error;
}

}  // namespace platform
