// The plugin executable: one request on stdin, JSON lines on stdout.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.h"
#include "files.h"
#include "run.h"
#include "text.h"
#include "trace.h"

namespace {

// Handles the command line, then hands the whole of stdin to run with a line sink, a clock and the
// options. Arguments are dealt with first, so a call with any argument ends before stdin is read.
// Output lines pass through one lineWriter, which also turns run's status into the exit code.
constexpr std::string_view usageHead =
    "usage: stripe-plugin [--help | --version]\n"
    "\n"
    "Reads one JSON request on stdin (work items, the member's settings, the host\n"
    "connections holding a restricted key and optionally a Microsoft token, and the\n"
    "working directory) and writes JSON lines on stdout: a progress line per work\n"
    "item, \"changed\" and \"refused\" events, and one result line. Exits 0 when every\n"
    "work item succeeded, 1 otherwise.\n"
    "\n";
constexpr std::string_view usageTail =
    "Changes are only described unless the member's mode setting is \"apply\".\n"
    "\n"
    "With STRIPE_PLUGIN_TRACE=1 in the environment, each request to Stripe or Azure\n"
    "writes one line to stderr (see the README); otherwise stderr stays empty.\n";

// The usage, with the command list from the command table, wrapped at 78
// columns like the rest of it.
std::string usage() {
  std::string out(usageHead), line = "Commands:";
  for (const std::string& w : stripePlugin::words(stripePlugin::commandList() + ".")) {
    // The 1 counts the joining space: a 70-column line takes a 7-letter word (78) but not an
    // 8-letter one (79). Words are never split.
    if (line.size() + 1 + w.size() > 78) {
      out += line + "\n";
      line = w;
    } else {
      line += " " + w;
    }
  }
  // The loop only flushes a line when the next word overflows it, so the last one is added here.
  return out + line + "\n" + std::string(usageTail);
}

}  // namespace

int main(int argc, char** argv) {
  stripePlugin::openStandardDescriptors();
  stripePlugin::guardProcess();
  if (argc > 1) {
    std::string_view a = argv[1];
    if (argc == 2 && a == "--help") {
      stripePlugin::writeAll(STDOUT_FILENO, usage());
      return 0;
    }
    if (argc == 2 && a == "--version") {
      stripePlugin::writeAll(STDOUT_FILENO, "stripe-plugin " PLUGIN_VERSION "\n");
      return 0;
    }
    // Also reached when --help or --version comes with a further argument.
    stripePlugin::writeAll(STDERR_FILENO, usage());
    return 2;
  }
  stripePlugin::options opts;
  if (stripePlugin::traceWanted(std::getenv(stripePlugin::traceVariable))) {
    opts.trace = [](std::string_view line) { stripePlugin::writeAll(STDERR_FILENO, line); };
  }
  // Declared before run because the sink lambda holds it by reference.
  stripePlugin::lineWriter out(STDOUT_FILENO);
  int status = stripePlugin::run(
      stripePlugin::readAll(STDIN_FILENO), [&out](std::string_view line) { out.write(line); },
      [] { return std::chrono::system_clock::now(); }, opts);
  return out.status(status);
}
