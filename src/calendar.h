// The clock and the calendar: instants as RFC 3339 text in UTC, and the since
// arguments of the lookups read back into instants.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stripePlugin {

using clockFn = std::function<std::chrono::system_clock::time_point()>;

// The instant in RFC 3339 form in UTC without a fraction
// (2026-01-31T12:00:00Z). Exact for every value, negative ones included.
std::string rfc3339(std::int64_t secs);

// How many seconds before now (both in seconds since 1970) created lies: 0
// when it lies after now, and the largest value when the difference is too
// large to hold, so an instant far in the past counts as old and never wraps
// round to a young one.
std::int64_t ageSeconds(std::int64_t created, std::int64_t now);

// A point in time read from a since argument, to the microsecond.
using sinceTime = std::chrono::sys_time<std::chrono::microseconds>;

// Reads a since: "24h" or "7d" (up to four digits) back from the clock to the
// whole second, a real calendar date (its midnight UTC), or an RFC 3339
// timestamp with a Z or a numeric offset. None for anything else, impossible
// dates and times included.
std::optional<sinceTime> parseSince(const clockFn& now, std::string_view text);

}  // namespace stripePlugin
