#include "calendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace stripePlugin;

namespace {

// An age is never negative and never wraps: the edges of the range saturate.
TEST(Calendar, AgeSeconds) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t now = 1769860800;
  struct {
    std::int64_t created, now, want;
  } cases[] = {
      {now - 120, now, 120},  {now, now, 0},  {now + 30, now, 0},
      {min, now, max},        {min, 0, max},  {min, -1, max},
      {min, min, 0},          {-1, max, max}, {0, max, max},
      {min + 1, -1, max - 1}, {max, now, 0},  {max, min, 0},
      {now, min, 0},          {-5, 5, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.created) + " before " + std::to_string(c.now));
    EXPECT_EQ(ageSeconds(c.created, c.now), c.want);
  }
}

}  // namespace
