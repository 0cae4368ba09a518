// The version string that the target's Version command finds in a program file: it scans the
// file for "$VER: " and shows what follows, "<name> <version> (<dd.mm.yyyy>)". Nothing in the
// program reads it, so it is marked to survive both the compiler and the linker's removal of
// unreferenced data.
#include "tikora_version.h"

#if defined(__has_attribute)
#if __has_attribute(retain)
#define TIKORA_KEEP __attribute__((used, retain))
#endif
#endif
#ifndef TIKORA_KEEP
#define TIKORA_KEEP __attribute__((used))
#endif

extern "C" TIKORA_KEEP const char tikora_version_string[] =
    "$VER: Tikora " TIKORA_VERSION " (" TIKORA_VERSION_DATE ")";
