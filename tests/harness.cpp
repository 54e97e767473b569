// The test harness: the plugin's own run, with the service addresses and the
// clock taken from the command line. Plain http:// is allowed only here, and
// so is trusting another CA bundle than the platform's (the stand-ins').
// STRIPE_PLUGIN_TRACE=1 turns the trace on, as it does for the plugin.
// --one-at-a-time runs the work items and their requests one after another,
// the run that an overlapping one must match byte for byte. --no-waits ends
// every wait before a retry, and of the pacing, at once; the budget for them
// still counts each as made, so the same retries go out.
//   stripe-plugin-harness [--stripe BASE] [--azure BASE] [--now RFC3339] [--cacert FILE]
//                         [--one-at-a-time] [--no-waits]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "calendar.h"
#include "files.h"
#include "run.h"
#include "trace.h"

using namespace stripePlugin;

namespace {

// 2026-01-31T12:00:00Z, with an optional fraction and a Z or +hh:mm offset:
// the one form of a since with a time of day ("24h", "7d" and a bare date
// have none), read to the microsecond.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  if (s.find('T') == std::string_view::npos) return std::nullopt;
  auto t = parseSince([] { return std::chrono::system_clock::now(); }, s);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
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
    if (a == "--one-at-a-time") {
      opts.oneAtATime = true;
      continue;
    }
    if (a == "--no-waits") {
      opts.waits = noWaits();
      continue;
    }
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
                   "[--cacert FILE] [--one-at-a-time] [--no-waits]\n");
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
