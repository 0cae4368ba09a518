// The calendar breakdown on a host whose C library has a 64-bit time_t: every unsigned 32-bit
// Unix time is a time_t as it stands, so gmtime and localtime take it directly. Shared by the
// host platform and the test doubles, which break times down the same way.
#include <ctime>
#include <limits>

#include "platform/platform.h"

namespace platform {

static_assert(std::numeric_limits<time_t>::max() >= 4294967295LL,
              "time_t must hold every unsigned 32-bit Unix time");

const struct tm* gmtime(std::uint32_t unix_seconds) {
  const time_t value = static_cast<time_t>(unix_seconds);
  return std::gmtime(&value);
}

const struct tm* localtime(std::uint32_t unix_seconds) {
  const time_t value = static_cast<time_t>(unix_seconds);
  return std::localtime(&value);
}

}  // namespace platform
