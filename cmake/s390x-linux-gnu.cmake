# Cross-build for big-endian s390x Linux with Debian's g++-s390x-linux-gnu, run under qemu-user.
# Not a target of Tikora's: the one big-endian CPU at hand, so that the suite proves that nothing
# in the program depends on the host's byte order (aarch64, like x86-64, is little-endian).
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
