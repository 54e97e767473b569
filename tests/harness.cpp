// The test harness: the plugin's own run, with the service addresses and the
// clock taken from the command line. Plain http:// is allowed only here, and
// so is trusting another CA bundle than the platform's (the stand-ins').
// STRIPE_PLUGIN_TRACE=1 turns the trace on, as it does for the plugin.
//   stripe-plugin-harness [--stripe BASE] [--azure BASE] [--now RFC3339] [--cacert FILE]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "files.h"
#include "run.h"
#include "trace.h"

using namespace stripePlugin;

namespace {

int digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// 2026-01-31T12:00:00Z, with an optional fraction and a Z or +hh:mm offset.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  using namespace std::chrono;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::int64_t scale = 100000000;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  seconds offset{0};
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - offset;
  return time_point_cast<system_clock::duration>(t + frac);
}

}  // namespace

int main(int argc, char** argv) {
  openStandardDescriptors();
  guardProcess();
  options opts;
  opts.allowPlainHttp = true;
  std::optional<std::chrono::system_clock::time_point> fixed;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", argv[i]);
      return 2;
    }
    std::string_view v = argv[++i];
    if (a == "--stripe") {
      opts.stripeBase = v;
    } else if (a == "--azure") {
      opts.azureBase = v;
    } else if (a == "--cacert") {
      if (::access(argv[i], R_OK) != 0) {
        std::fprintf(stderr, "--cacert: %s cannot be read\n", argv[i]);
        return 2;
      }
      opts.caBundle = v;
    } else if (a == "--now") {
      fixed = parseTime(v);
      if (!fixed) {
        std::fprintf(stderr, "--now takes an RFC 3339 time, such as 2026-01-31T12:00:00Z\n");
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: stripe-plugin-harness [--stripe BASE] [--azure BASE] [--now RFC3339] "
                   "[--cacert FILE]\n");
      return 2;
    }
  }
  clockFn now = [] { return std::chrono::system_clock::now(); };
  if (fixed) now = [t = *fixed] { return t; };
  if (traceWanted(std::getenv(traceVariable))) {
    opts.trace = [](std::string_view line) { writeAll(STDERR_FILENO, line); };
  }
  lineWriter out(STDOUT_FILENO);
  int status =
      run(readAll(STDIN_FILENO), [&out](std::string_view line) { out.write(line); }, now, opts);
  return out.status(status);
}
