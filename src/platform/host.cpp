// POSIX stand-ins for the AROS services, for building and testing on a development host.
//
//   bsdsocket.library   the host's BSD sockets and resolver; WaitSelect is poll()
//   locale.library      always opens; the default locale's offset is that of the host's zone
//                       (/etc/localtime) at this moment, whatever TZ says
//   timer.device        TR_SETSYSTIME sets an emulated clock kept in the file named by
//                       TIKORA_CLOCK_FILE; the host's own clock is never touched
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nonce_mix.h"
#include "platform/host_entry.h"
#include "platform/platform.h"

namespace platform {

static_assert(ADDRESS_FAMILY_INET == AF_INET && SOCKET_DATAGRAM == SOCK_DGRAM &&
                  PROTOCOL_UDP == IPPROTO_UDP,
              "the socket constants are the same numbers on AROS and on this host");

// --- bsdsocket.library ---------------------------------------------------------------------

Ipv4Address inet_addr(const char* text) {
  const in_addr_t value = ::inet_addr(text);
  Ipv4Address address;
  std::memcpy(address.octet, &value, sizeof address.octet);
  return address;
}

const HostEntry* gethostbyname(const char* name) { return keep_host_entry(::gethostbyname(name)); }

int socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }

long sendto(int descriptor, const std::uint8_t* data, std::size_t length, int flags,
            const SocketAddressIpv4* to) {
  sockaddr_in address{};
  address.sin_family = static_cast<sa_family_t>(to->family);
  std::memcpy(&address.sin_port, to->port, sizeof address.sin_port);
  std::memcpy(&address.sin_addr, to->address.octet, sizeof address.sin_addr);
  return ::sendto(descriptor, data, length, flags, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address);
}

int wait_select(int descriptor, const TimeValue* timeout) {
  pollfd watched{descriptor, POLLIN, 0};
  // Rounded up, so that the wait never ends before the time it was given.
  const unsigned long long millis =
      timeout->tv_secs * 1000ull + (timeout->tv_micro + 999ull) / 1000ull;
  const int limit = millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
  return ::poll(&watched, 1, limit);
}

long recvfrom(int descriptor, std::uint8_t* buffer, std::size_t length, int flags,
              SocketAddressIpv4* from) {
  sockaddr_storage sender{};
  socklen_t sender_size = sizeof sender;
  const long received = ::recvfrom(descriptor, buffer, length, flags,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_size);
  *from = SocketAddressIpv4{};
  from->family = sender.ss_family;
  if (received >= 0 && sender.ss_family == AF_INET) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &sender, sizeof ipv4);
    std::memcpy(from->port, &ipv4.sin_port, sizeof from->port);
    std::memcpy(from->address.octet, &ipv4.sin_addr, sizeof from->address.octet);
  }
  return received;
}

void close_socket(int descriptor) { ::close(descriptor); }

// --- unpredictable bytes ---------------------------------------------------------------------

// The kernel's random source. Should it refuse (a kernel without getrandom), the clocks at
// nanosecond grain and the process id are what is left, stirred as on AROS: far weaker, but
// never a nonce that a forger could know in advance.
void getrandom(std::uint8_t* buffer, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got = ::getrandom(buffer + filled, length - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == length) return;
  NonceMix mix{0};
  const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID};
  for (clockid_t clock : clocks) {
    timespec value{};
    ::clock_gettime(clock, &value);
    nonce_mix_add(&mix, static_cast<std::uint64_t>(value.tv_sec) << 30 ^
                            static_cast<std::uint64_t>(value.tv_nsec));
  }
  nonce_mix_add(&mix, static_cast<std::uint64_t>(::getpid()));
  nonce_mix_fill(&mix, buffer + filled, length - filled);
}

// --- dos.library: the user's break ------------------------------------------------------------

// Ctrl-C is SIGINT here, which ends the process as it ends any command on the host; no break
// is ever left pending for the program to find.
std::uint32_t check_signal(std::uint32_t) { return 0; }

// The texts of AROS's dos.library for the codes Tikora reports.
void print_fault(std::int32_t code) {
  std::fflush(stdout);
  if (code == DOS_ERROR_BREAK) {
    std::puts("***Break");
  } else {
    std::printf("Error %d\n", static_cast<int>(code));
  }
}

// --- the C library's calendar ------------------------------------------------------------------

// The C library reads any TZ text: a rule, a name from its zone database, and for anything
// else UTC under that name. Which of these it is stays the C library's business, as it is for
// every other program on the host.
bool tz_rule_readable(const char*) { return true; }

// --- timer.device up-time ------------------------------------------------------------------

void get_up_time(TimeValue* now) {
  timespec value{};
  ::clock_gettime(CLOCK_MONOTONIC, &value);
  now->tv_secs = static_cast<std::uint32_t>(value.tv_sec);
  now->tv_micro = static_cast<std::uint32_t>(value.tv_nsec / 1000);
}

// --- locale.library ------------------------------------------------------------------------

struct Library {
  const char* name;
};

namespace {

constexpr const char* HOST_ZONE_FILE = "/etc/localtime";
constexpr std::uint32_t LOCALE_LIBRARY_VERSION = 38;

Library locale_library{"locale.library"};
Locale default_locale{0};

bool is_zone_file(const char* path) {
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  char magic[4];
  const ssize_t got = ::read(descriptor, magic, sizeof magic);
  ::close(descriptor);
  return got == 4 && std::memcmp(magic, "TZif", 4) == 0;
}

// The host zone's offset at this moment, in seconds east. The C library reads the zone
// through TZ, so TZ points at the zone file for the lookup and is then put back as it was:
// a later localtime still follows the user's TZ.
bool host_zone_offset_now(long* seconds_east) {
  static char saved[512];
  const char* current = std::getenv("TZ");
  const bool had_tz = current != nullptr;
  if (had_tz) {
    if (std::strlen(current) >= sizeof saved) return false;
    std::strcpy(saved, current);
  }
  ::setenv("TZ", ":/etc/localtime", 1);
  ::tzset();
  const time_t now = std::time(nullptr);
  struct tm parts {};
  const bool ok = ::localtime_r(&now, &parts) != nullptr;
  if (had_tz) {
    ::setenv("TZ", saved, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  *seconds_east = parts.tm_gmtoff;
  return ok;
}

}  // namespace

Library* open_library(const char* name, std::uint32_t version) {
  if (std::strcmp(name, locale_library.name) == 0 && version <= LOCALE_LIBRARY_VERSION) {
    return &locale_library;
  }
  return nullptr;
}

void close_library(Library*) {}

Locale* open_locale(const char* name) {
  if (name != nullptr || !is_zone_file(HOST_ZONE_FILE)) return nullptr;
  long seconds_east = 0;
  if (!host_zone_offset_now(&seconds_east)) return nullptr;
  default_locale.loc_GMTOffset = static_cast<std::int32_t>(-(seconds_east / 60));
  return &default_locale;
}

void close_locale(Locale*) {}

// --- exec.library ports and requests, timer.device -------------------------------------------

struct MsgPort {
  bool in_use;
};

namespace {

// A run needs one port and one request at a time; static storage keeps the heap out of it.
MsgPort the_port{false};
TimeRequest the_request{};
bool request_in_use = false;

// The emulated clock's write failed.
constexpr std::int8_t CLOCK_WRITE_FAILED = 1;

enum class ClockFileKind { absent, regular, other };

struct ClockFile {
  ClockFileKind kind;
  char path[PATH_MAX];    // the file to replace (a link's target), or the node to write to
  char folder[PATH_MAX];  // where the replacement is prepared
};

struct TimerDevice {
  bool open;
  ClockFile clock;
} timer_device{};

bool folder_of(const char* path, char (&folder)[PATH_MAX]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(folder, ".");
    return true;
  }
  const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  if (length >= sizeof folder) return false;
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  return true;
}

bool copy_path(const char* path, char (&into)[PATH_MAX]) {
  if (std::strlen(path) >= sizeof into) return false;
  std::strcpy(into, path);
  return true;
}

// Finds out what the clock file is and whether it can be written, changing nothing.
bool inspect_clock_file(const char* path, ClockFile* clock) {
  struct stat link_info {};
  if (::lstat(path, &link_info) != 0) {
    if (errno != ENOENT) return false;
    clock->kind = ClockFileKind::absent;
    return copy_path(path, clock->path) && folder_of(path, clock->folder) &&
           ::access(clock->folder, W_OK | X_OK) == 0;
  }
  struct stat info {};
  if (::stat(path, &info) != 0) return false;  // a dangling link
  if (S_ISREG(info.st_mode)) {
    clock->kind = ClockFileKind::regular;
    if (S_ISLNK(link_info.st_mode)) {
      if (::realpath(path, clock->path) == nullptr) return false;
    } else if (!copy_path(path, clock->path)) {
      return false;
    }
    return folder_of(clock->path, clock->folder) && ::access(clock->path, W_OK) == 0 &&
           ::access(clock->folder, W_OK | X_OK) == 0;
  }
  clock->kind = ClockFileKind::other;
  if (!copy_path(path, clock->path)) return false;
  const int descriptor = ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  ::close(descriptor);
  return true;
}

bool write_all(int descriptor, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(descriptor, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// What the device was opened on may have changed since: only a regular file, or nothing,
// may be renamed over.
bool still_replaceable(const char* path) {
  struct stat info {};
  if (::lstat(path, &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode);
}

// A regular clock file is replaced whole: the new value goes into a file beside it, which
// is then renamed over it, so an interrupted set leaves the old value.
bool replace_clock_file(const ClockFile& clock, const char* line, std::size_t length) {
  char temporary[PATH_MAX];
  const int needed =
      std::snprintf(temporary, sizeof temporary, "%s/.tikora-clock-XXXXXX", clock.folder);
  if (needed < 0 || static_cast<std::size_t>(needed) >= sizeof temporary) return false;
  const int descriptor = ::mkstemp(temporary);
  if (descriptor < 0) return false;

  mode_t mode = 0644;
  struct stat info {};
  if (clock.kind == ClockFileKind::regular && ::stat(clock.path, &info) == 0) {
    mode = info.st_mode & 07777;
  }
  bool ok = ::fchmod(descriptor, mode) == 0 && write_all(descriptor, line, length) &&
            ::fsync(descriptor) == 0;
  ok = (::close(descriptor) == 0) && ok;
  ok = ok && still_replaceable(clock.path) && ::rename(temporary, clock.path) == 0;
  if (!ok) ::unlink(temporary);
  return ok;
}

// Anything else (a device node, a pipe) is written straight through, never replaced.
bool write_clock_node(const ClockFile& clock, const char* line, std::size_t length) {
  const int descriptor = ::open(clock.path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  bool ok = write_all(descriptor, line, length);
  ok = (::close(descriptor) == 0) && ok;
  return ok;
}

std::int8_t set_emulated_clock(std::uint32_t seconds) {
  char line[16];
  const int length = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(seconds));
  const ClockFile& clock = timer_device.clock;
  const bool ok = clock.kind == ClockFileKind::other
                      ? write_clock_node(clock, line, static_cast<std::size_t>(length))
                      : replace_clock_file(clock, line, static_cast<std::size_t>(length));
  return ok ? 0 : CLOCK_WRITE_FAILED;
}

}  // namespace

MsgPort* create_msg_port() {
  if (the_port.in_use) return nullptr;
  the_port.in_use = true;
  return &the_port;
}

void delete_msg_port(MsgPort* port) {
  if (port != nullptr) port->in_use = false;
}

IORequest* create_io_request(MsgPort* port, std::size_t size) {
  if (port == nullptr || request_in_use || size < sizeof(IORequest) || size > sizeof(TimeRequest)) {
    return nullptr;
  }
  request_in_use = true;
  the_request = TimeRequest{};
  return &the_request.tr_node;
}

void delete_io_request(IORequest* request) {
  if (request == &the_request.tr_node) request_in_use = false;
}

std::int8_t open_device(const char* name, std::uint32_t unit, IORequest* request,
                        std::uint32_t flags) {
  const char* path = std::getenv("TIKORA_CLOCK_FILE");
  if (request != &the_request.tr_node || timer_device.open ||
      std::strcmp(name, "timer.device") != 0 || unit != UNIT_VBLANK || flags != 0 ||
      path == nullptr || *path == '\0' || !inspect_clock_file(path, &timer_device.clock)) {
    request->io_Error = IOERR_OPENFAIL;
    return IOERR_OPENFAIL;
  }
  timer_device.open = true;
  request->io_Error = 0;
  return 0;
}

void close_device(IORequest* request) {
  if (request == &the_request.tr_node) timer_device.open = false;
}

std::int8_t do_io(IORequest* request) {
  std::int8_t error = IOERR_NOCMD;
  if (request == &the_request.tr_node && timer_device.open &&
      request->io_Command == TR_SETSYSTIME) {
    error = set_emulated_clock(the_request.tr_time.tv_secs);
  }
  request->io_Error = error;
  return error;
}

}  // namespace platform
