// The command line and the run sequence.
#ifndef TIKORA_TIKORA_H
#define TIKORA_TIKORA_H

#include <cstdint>

#include "tikora_types.h"

// The value of parse_tz for text it cannot read; a text worth exactly this is rejected too.
constexpr std::int32_t TZ_OFFSET_INVALID = INT32_MIN;

enum ScanOutcome : int {
  SCAN_CONTINUE = 0,     // options read, go on with the run
  SCAN_END_SUCCESS = 1,  // -h was reached: the usage text is out, status 0
  SCAN_END_FAILURE = 2,  // an invalid -z value: reported, status 1
};

// The option scan over argv[1..argc-1], filling `options` (which holds the defaults).
ScanOutcome scan_options(int argc, char* const* argv, RunOptions* options);

// The -z offset text: seconds, or hours[:minutes]; TZ_OFFSET_INVALID when unreadable.
std::int32_t parse_tz(const char* text);

void print_usage();

RunOptions default_run_options();

// The whole run, as main performs it: returns the exit status.
int tikora_main(int argc, char* const* argv);

#endif
