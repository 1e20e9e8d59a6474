/*
 * Checks local-time text for fixed moments in a fixed time zone.
 */
#include "lib/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace timefmt = kolvarine::timefmt;

TEST(TimeText, LocalForms) {
  setenv("TZ", "Europe/Warsaw", 1);
  // Makes the C library read the changed TZ, which localtime_r need not do itself.
  tzset();
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC, 23:13:20 in Warsaw
  EXPECT_EQ(timefmt::local_text(t), "2023-11-14 23:13:20");
  EXPECT_EQ(timefmt::local_text(t, timefmt::kTime), "23:13:20");
  EXPECT_EQ(timefmt::local_text(t, timefmt::kStamp), "2023-11-14_231320");
  // Summer time is UTC+2, against UTC+1 for the winter moment above.
  const std::time_t summer = 1688169600;  // 2023-07-01 00:00:00 UTC
  EXPECT_EQ(timefmt::local_text(summer), "2023-07-01 02:00:00");
  EXPECT_TRUE(std::regex_match(timefmt::now_text(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}
