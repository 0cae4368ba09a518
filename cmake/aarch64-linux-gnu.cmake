# Cross-build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, and run what was built
# under qemu-user: the program's own code then executes on the target's CPU (unsigned char,
# 64-bit long, strict byte order in the packet), which the host build cannot show.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
