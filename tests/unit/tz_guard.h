// Puts TZ back as a test found it, so that no test's zone leaks into the next.
#ifndef TIKORA_TESTS_TZ_GUARD_H
#define TIKORA_TESTS_TZ_GUARD_H

#include <cstdlib>
#include <ctime>
#include <string>

class TzGuard {
 public:
  TzGuard() {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_ = tz;
  }
  ~TzGuard() {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  bool had_tz_ = false;
  std::string saved_;
};

#endif
