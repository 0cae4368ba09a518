// The version string that the target's Version command finds in a program file: it scans the
// file for "$VER: " and shows what follows, "<name> <version> (<dd.mm.yyyy>)". Nothing in the
// program reads it, so it is marked to survive both the compiler and the linker's removal of
// unreferenced data (the latter where the toolchain has `retain`: the build checks).
#include "tikora_version.h"

#ifdef TIKORA_HAVE_RETAIN
#define TIKORA_KEEP __attribute__((used, retain))
#else
#define TIKORA_KEEP __attribute__((used))
#endif

extern "C" TIKORA_KEEP const char tikora_version_string[] =
    "$VER: Tikora " TIKORA_VERSION " (" TIKORA_VERSION_DATE ")";
