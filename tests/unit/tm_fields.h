// A calendar record with the fields Tikora reads, as the tests write dates.
#ifndef TIKORA_TEST_TM_FIELDS_H
#define TIKORA_TEST_TM_FIELDS_H

#include <cstdint>
#include <ctime>

inline struct tm tm_fields(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0) {
  struct tm t {};
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

#endif
