/*
 * Checks two calendar functions against tables of inputs and expected results. One computes an age
 * from two instants in seconds and is tried at the limits of 64 bits. The other turns the text of
 * a "since" into an instant, reading relative forms against a fixed clock passed in as a function,
 * so the results do not depend on the day the tests run.
 */
#include "calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using namespace stripePlugin;

namespace {

using namespace std::chrono;

// An age is never negative and never wraps: the edges of the range saturate.
TEST(Calendar, AgeSeconds) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t now = 1769860800;
  // From min to 0 is 2^63 seconds, one more than fits, so the result is max. From min to -1 is
  // exactly max, and from min + 1 to -1 is max - 1, so neither may be rounded.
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

TEST(Calendar, ParseSinceReadsTheThreeFormsAndNothingElse) {
  // The clock carries a fraction, which relative sinces drop.
  auto clock = sys_days{2026y / 1 / 31} + 12h + 750ms;
  const clockFn now = [clock] { return system_clock::time_point{clock}; };
  // "" for none; otherwise the instant to the second, and any fraction after it.
  auto show = [](std::optional<sinceTime> t) -> std::string {
    if (!t) return "";
    // floor rounds down even before 1970, so the fraction is never negative.
    auto secs = floor<seconds>(*t);
    std::string s = rfc3339(secs.time_since_epoch().count());
    auto frac = (*t - secs).count();
    return frac == 0 ? s : s + " +" + std::to_string(frac) + "us";
  };
  // Four digits are accepted, zeros included, and five are not. An offset is subtracted: 10:00 at
  // +02:00 is 08:00Z, and 23:30 at -01:15 is 00:45Z the next day. Digits beyond microseconds are
  // cut, so .123456789 gives 123456.
  struct {
    std::string text, want;
  } cases[] = {
      {"0h", "2026-01-31T12:00:00Z"},
      {"24h", "2026-01-30T12:00:00Z"},
      {"7d", "2026-01-24T12:00:00Z"},
      {"0007d", "2026-01-24T12:00:00Z"},
      {"9999h", "2024-12-10T21:00:00Z"},
      {"10000h", ""},
      {"7D", ""},
      {"7w", ""},
      {"d", ""},
      {" 7d", ""},
      {"2026-01-31", "2026-01-31T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2026-02-29", ""},
      {"2026-02-30", ""},
      {"2026-13-01", ""},
      {"2026-00-10", ""},
      {"2026-1-31", ""},
      {"2026-01-31T10:00:00Z", "2026-01-31T10:00:00Z"},
      {"2026-01-31T10:00:00+02:00", "2026-01-31T08:00:00Z"},
      {"2026-01-31T23:30:00-01:15", "2026-02-01T00:45:00Z"},
      {"2026-01-31T10:00:00.5Z", "2026-01-31T10:00:00Z +500000us"},
      {"2026-01-31T10:00:00.123456789-00:00", "2026-01-31T10:00:00Z +123456us"},
      {"2026-01-31T10:00:00.Z", ""},
      {"2026-01-31T10:00:00", ""},
      {"2026-01-31t10:00:00Z", ""},
      {"2026-01-31T10:00:00z", ""},
      {"2026-01-31T24:00:00Z", ""},
      {"2026-01-31T10:60:00Z", ""},
      {"2026-01-31T10:00:60Z", ""},
      {"2026-01-31T10:00:00+24:00", ""},
      {"2026-01-31T10:00:00+02:60", ""},
      {"2026-02-30T10:00:00Z", ""},
      {"checkout.session.completed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parseSince(now, c.text)), c.want);
  }
}

}  // namespace
