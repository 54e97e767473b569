// Reading a since: relative times from the clock, calendar dates and RFC 3339
// timestamps; never a crash or an overflow, and where a time is given back it
// is the instant the text names.
#include <chrono>

#include "check.h"
#include "reads.h"

using namespace stripePlugin;

namespace {

using namespace std::chrono;

// 2026-01-31T12:00:00.750Z: a fraction, so that dropping it is seen.
const system_clock::time_point clockTime =
    sys_days{year{2026} / 1 / 31} + hours{12} + milliseconds{750};

bool digitsOnly(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

std::int64_t unixSeconds(sinceTime t) {
  return floor<seconds>(t).time_since_epoch().count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const clockFn now = [] { return clockTime; };
  std::string_view in = asText(data, size);
  std::optional<sinceTime> t = parseSince(now, in);

  // 1 to 4 digits and h or d: always a since, counted back from the whole second.
  if (in.size() >= 2 && in.size() <= 5 && digitsOnly(in.substr(0, in.size() - 1)) &&
      (in.back() == 'h' || in.back() == 'd')) {
    hours unit = in.back() == 'd' ? hours{24} : hours{1};
    auto n = std::stoi(std::string(in.substr(0, in.size() - 1)));
    expect(t && *t == floor<seconds>(clockTime) - n * unit, "a relative since counts back");
    return 0;
  }
  if (!t) return 0;
  std::int64_t secs = unixSeconds(*t);

  // A date is its midnight, printed back as the same day.
  if (in.size() == 10) {
    expect(secs % 86400 == 0, "a date is a midnight");
    if (secs != 0) expect(when(secs) == std::string(in) + "T00:00:00Z", "a date prints back");
    return 0;
  }

  // A timestamp names its instant: in UTC it prints back as written (less
  // the fraction), and with an offset it is the UTC reading moved by it.
  expect(in.size() >= 20 && in[10] == 'T', "only dates and timestamps are sinces");
  std::string_view whole = in.substr(0, 19);
  std::optional<sinceTime> utc = parseSince(now, std::string(whole) + "Z");
  expect(utc.has_value(), "the same time in UTC is a since");
  if (utc && unixSeconds(*utc) != 0)
    expect(when(unixSeconds(*utc)) == std::string(whole) + "Z", "a UTC timestamp prints back");
  if (in.back() == 'Z') {
    expect(secs == unixSeconds(*utc), "a fraction does not move the second");
  } else {
    std::string_view off = in.substr(in.size() - 6);
    minutes offset = hours{std::stoi(std::string(off.substr(1, 2)))} +
                     minutes{std::stoi(std::string(off.substr(4, 2)))};
    sinceTime expected = off[0] == '+' ? *utc - offset : *utc + offset;
    expect(secs == unixSeconds(expected), "an offset moves the instant to UTC");
  }
  return 0;
}
