// Runs a piece of code with standard output (and error) captured.
#ifndef TIKORA_TESTS_CAPTURE_H
#define TIKORA_TESTS_CAPTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

struct Captured {
  std::string out;
  std::string err;
};

template <typename Action>
Captured capture(Action action) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  action();
  std::fflush(stdout);
  Captured captured;
  captured.err = testing::internal::GetCapturedStderr();
  captured.out = testing::internal::GetCapturedStdout();
  return captured;
}

#endif
