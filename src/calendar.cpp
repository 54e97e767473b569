#include "calendar.h"

#include <re2/re2.h>

#include <limits>
#include <string_view>

#include "text.h"

namespace stripePlugin {

using namespace std::chrono;

namespace {

std::string padded(std::int64_t n, std::size_t width) {
  std::string s = str(n);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// The Gregorian calendar repeats every 400 years of exactly this many days.
constexpr std::int64_t daysPer400Years = 146097;
constexpr std::int64_t secondsPerDay = 86400;

// Floor division, so instants before 1970 fall on the earlier day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

int digits(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// A real calendar day from its four-, two- and two-digit texts, or none.
std::optional<sys_days> calendarDay(std::string_view y, std::string_view m, std::string_view d) {
  year_month_day ymd{year{digits(y)}, month{static_cast<unsigned>(digits(m))},
                     day{static_cast<unsigned>(digits(d))}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

std::optional<sinceTime> relativeSince(const clockFn& now, std::string_view text) {
  static const RE2 pattern("^([0-9]{1,4})([hd])$");
  std::string number, unit;
  if (!RE2::PartialMatch(text, pattern, &number, &unit)) return std::nullopt;
  hours back = hours{digits(number)} * (unit == "d" ? 24 : 1);
  return floor<seconds>(now()) - back;
}

std::optional<sinceTime> dateSince(std::string_view text) {
  static const RE2 pattern("^([0-9]{4})-([0-9]{2})-([0-9]{2})$");
  std::string y, m, d;
  if (!RE2::PartialMatch(text, pattern, &y, &m, &d)) return std::nullopt;
  auto dayStart = calendarDay(y, m, d);
  if (!dayStart) return std::nullopt;
  return sinceTime{*dayStart};
}

std::optional<sinceTime> timestampSince(std::string_view text) {
  static const RE2 pattern(
      "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]+))?"
      "(?:Z|([+-])([0-9]{2}):([0-9]{2}))$");
  std::string y, mo, d, h, mi, s, fraction, sign, offH, offM;
  if (!RE2::PartialMatch(text, pattern, &y, &mo, &d, &h, &mi, &s, &fraction, &sign, &offH, &offM))
    return std::nullopt;
  auto dayStart = calendarDay(y, mo, d);
  if (!dayStart || digits(h) > 23 || digits(mi) > 59 || digits(s) > 59) return std::nullopt;
  if (!sign.empty() && (digits(offH) > 23 || digits(offM) > 59)) return std::nullopt;

  sinceTime t = *dayStart + hours{digits(h)} + minutes{digits(mi)} + seconds{digits(s)};
  // Digits past the microsecond cannot move the whole second, which is all
  // that is ever sent.
  std::string micro(fraction.substr(0, 6));
  micro.resize(6, '0');
  t += microseconds{digits(micro)};

  minutes offset = hours{digits(offH)} + minutes{digits(offM)};
  // Local time minus its offset is UTC.
  return sign == "-" ? t + offset : t - offset;
}

}  // namespace

// Whole 400-year cycles are split off first so the calendar conversion never leaves the range
// std::chrono::year can hold.
std::string rfc3339(std::int64_t secs) {
  // Remainders, not products, so the extremes of the range cannot overflow.
  std::int64_t dayNumber = floorDiv(secs, secondsPerDay);
  std::int64_t secondOfDay = floorMod(secs, secondsPerDay);
  std::int64_t cycles = floorDiv(dayNumber, daysPer400Years);
  std::int64_t dayInCycle = floorMod(dayNumber, daysPer400Years);
  year_month_day ymd{sys_days{days{dayInCycle}}};
  std::int64_t y = static_cast<int>(ymd.year()) + cycles * 400;

  std::string out = y < 0 ? "-" + padded(-y, 4) : padded(y, 4);
  out += "-" + padded(static_cast<unsigned>(ymd.month()), 2);
  out += "-" + padded(static_cast<unsigned>(ymd.day()), 2);
  out += "T" + padded(secondOfDay / 3600, 2);
  out += ":" + padded(secondOfDay / 60 % 60, 2);
  out += ":" + padded(secondOfDay % 60, 2) + "Z";
  return out;
}

std::int64_t ageSeconds(std::int64_t created, std::int64_t now) {
  if (created >= now) return 0;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, created, &age)) return std::numeric_limits<std::int64_t>::max();
  return age;
}

std::optional<sinceTime> parseSince(const clockFn& now, std::string_view text) {
  if (auto t = relativeSince(now, text)) return t;
  if (auto t = dateSince(text)) return t;
  return timestampSince(text);
}

}  // namespace stripePlugin
