// The usage text exactly as a user sees it, for the tests and the fuzzers that check it.
#ifndef TIKORA_TESTS_EXPECTED_USAGE_H
#define TIKORA_TESTS_EXPECTED_USAGE_H

constexpr const char* EXPECTED_USAGE_TEXT =
    "Tikora - SNTP Time Client for AROS aarch64 (Raspberry Pi 3B+)\n"
    "Perfect for setting the software clock on boards without RTC.\n"
    "\n"
    "USAGE:\n"
    "  Tikora [options] [server]\n"
    "\n"
    "OPTIONS:\n"
    "  -s            Set system clock from NTP response\n"
    "  -z <offset>   Timezone offset from UTC (seconds, e.g. 3600, -18000, 19800)\n"
    "  -v            Verbose output\n"
    "  -h            Show this help\n"
    "\n"
    "Default server: pool.ntp.org\n";

#endif
