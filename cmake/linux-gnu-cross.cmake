# What every cross-build toolchain file here shares: Debian's <processor>-linux-gnu compilers,
# headers and libraries from that cross sysroot only, programs (python3, qemu) from the host,
# and qemu-user, loading the target's dynamic loader and libraries from the sysroot (-L), in
# front of every target program that CTest, gtest_discover_tests and the end-to-end runner
# start. The including file sets CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(tikora_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)

set(CMAKE_C_COMPILER ${tikora_triple}-gcc)
set(CMAKE_CXX_COMPILER ${tikora_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${tikora_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${tikora_triple})
