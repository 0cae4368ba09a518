// The host record that gethostbyname hands out, copied from the resolver's struct hostent the
// same way on every platform. A template over the system's record, so that this header needs
// no socket header of its own: the including file has its system's.
#ifndef TIKORA_PLATFORM_HOST_ENTRY_H
#define TIKORA_PLATFORM_HOST_ENTRY_H

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// What Tikora reads of the resolver's record, kept in one static record until the next lookup;
// null when the resolver gave none.
template <typename SystemHostEntry>
const HostEntry* keep_host_entry(const SystemHostEntry* host) {
  static HostEntry entry;
  if (host == nullptr) return nullptr;
  entry.h_addrtype = host->h_addrtype;
  entry.h_length = host->h_length;
  entry.first_address = host->h_addr_list[0] != nullptr
                            ? reinterpret_cast<const std::uint8_t*>(host->h_addr_list[0])
                            : nullptr;
  return &entry;
}

}  // namespace platform

#endif
