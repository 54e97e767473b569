// Test support: run the harness (or the plugin) as a child process with a
// request on stdin, build requests without hand-writing JSON, and the
// end-to-end session that does both for a suite.
#pragma once

#include <concepts>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plugin.h"
#include "standin.h"

struct processRun {
  int status = -1;                 // exit status, or -1 when it did not exit normally
  std::string out;                 // all of stdout
  std::vector<std::string> lines;  // stdout split at line feeds (no trailing empty line)
  std::string err;                 // all of stderr
};

// Changes to the child's environment: "NAME=value" sets a variable, a bare
// "NAME" removes it; the rest is the test process's own.
using environmentChanges = std::vector<std::string>;

// The trace variable as each test wants it, whatever the test process has.
inline const environmentChanges traceOn = {"STRIPE_PLUGIN_TRACE=1"};
inline const environmentChanges traceOff = {"STRIPE_PLUGIN_TRACE"};

// How the child's standard streams are set up, for the hostile cases: stdin a
// directory or closed instead of the request, stdout with no reader at all,
// a non-blocking pipe read slowly, a descriptor open for reading only, or
// closed; stderr closed.
struct streamSetup {
  enum { request, directory, closed } in = request;
  bool outputRead = true;
  environmentChanges env;
  enum { pipe, slowNonBlocking, readOnly, shut } out = pipe;
  bool errClosed = false;
  long maxFileBytes = -1;  // the child's file-size limit (ulimit -f); -1: the test's own
};

// Runs the executable with args, writes input to its stdin and closes it.
processRun runProcess(const std::string& path, const std::vector<std::string>& args,
                      std::string_view input, const streamSetup& how = {});
processRun runProcess(const std::string& path, const std::vector<std::string>& args,
                      std::string_view input, const environmentChanges& env);

// Runs the harness without service addresses or a clock, for requests that
// never get as far as a service; end-to-end runs use endToEnd::session.
processRun runHarness(std::string_view input, const streamSetup& how = {});

// Starts the executable with input on its stdin (it must fit a pipe's
// buffer) and its output thrown away, for a test that kills it mid-run;
// gives its process id, or -1.
int startProcess(const std::string& path, const std::vector<std::string>& args,
                 std::string_view input, const environmentChanges& env = {});

// s split at line feeds, without a trailing empty line.
// A loopback port nothing listened on a moment ago.
int freeLoopbackPort();
std::vector<std::string> splitLines(const std::string& s);

// The request a test sends to the plugin on stdin. Values of config are raw JSON texts.
struct pluginRequest {
  std::vector<std::string> instructions;
  std::map<std::string, std::string> config;  // e.g. {"mode", "\"apply\""}
  std::string stripeKey;       // put in the "stripe" connection's "key" field; empty: no slot
  std::string microsoftToken;  // the "microsoft" connection's accessToken; empty: no slot
  std::string workingDirectory;
};
std::string requestJson(const pluginRequest& request);

// A JSON string literal for s (quotes included), for building requests.
std::string jsonString(std::string_view s);

// s as the plugin's output lines write a text, quotes included: written out
// by hand here so expected lines do not come from the writer under test.
std::string lineText(std::string_view s);

// The lines a run writes, as a test expects them: built here with lineText,
// never with the writer under test. Every run here uses a test key.
std::string progressLine(std::string_view command, bool apply = false);
std::string refusedLine(std::string_view command, std::string_view reason);
std::string changedLine(std::string_view objectType, std::string_view action, std::string_view id,
                        std::string_view lookupKey);
std::string okLine(std::string_view output);
std::string errorLine(std::string_view error);

// A stand-in answer with exactly this status and body.
standin::fault answer(int status, std::string body);

// A fresh empty directory under the system's temp dir; all of them are
// removed when the test process ends.
std::string tempDir();
// The whole of a file's bytes; empty when it cannot be read.
std::string fileText(const std::string& path);

// What the end-to-end suites share: the credentials and the clock they fix,
// the URL, Key Vault target and instructions of their webhook scenarios, and
// the session that runs the harness.
namespace endToEnd {
// The credentials and account of the stand-ins, as the suites send and expect them.
inline const std::string key(standin::testKey);
inline const std::string token(standin::armToken);
inline const std::string account(standin::defaultAccount);
constexpr std::string_view fixedNow = "2026-01-31T12:00:00Z";
constexpr std::string_view hookURL = "https://shop.example.com/stripe/webhook";
constexpr std::string_view hookTarget = "payments-vault/stripe-webhook-secret";
inline const std::string ensureHook = "webhook ensure " + std::string(hookURL) +
                                      " checkout.session.completed " + std::string(hookTarget);
inline const std::string rotateHook =
    "webhook rotate " + std::string(hookURL) + " " + std::string(hookTarget);
// Two endpoints for hookURL, we_old1 and we_old2, for rotate to replace.
void addOldEndpoints(standin::server& s);

// "apply" or "dryrun", for a mode setting chosen by a case's flag.
inline std::string modeOf(bool apply) {
  return apply ? "apply" : "dryrun";
}

// One run of the harness against the stand-ins: the request and the command
// line every end-to-end suite sends. The defaults are what most runs use:
// the stand-in's key, expectedAccount set to the stand-in's account, no
// Microsoft connection, a fresh working directory and the fixed clock. Set
// what differs by designated initializers, in the order declared here:
//   session{.base = s.base(), .mode = "apply", .vaults = {"payments-vault"},
//           .microsoft = true}.run(ensureHook)
struct session {
  std::string base;   // the stand-in serving the payments routes (and Resource Manager)
  std::string azure;  // Resource Manager's stand-in when it is another; "": base
  std::string mode;   // the mode setting; "": left out
  std::vector<std::string> vaults;          // keyVaults; empty: left out
  std::string expectedAccount = account;    // "": left out
  std::string key = endToEnd::key;          // the stripe connection's key; "": no connection
  bool microsoft = false;                   // bind the microsoft connection, with token
  std::string token = endToEnd::token;      // its access token
  std::string dir = tempDir();              // the working directory
  std::string now = std::string(fixedNow);  // the harness's clock; "": the real one
  std::string caFile;       // the only CA the harness trusts; "": the platform's store
  bool oneAtATime = false;  // work items and requests one after another (--one-at-a-time)
  environmentChanges env;
  streamSetup streams;  // its env is added to env
  // Waits before retries and the pacing take their real time; else
  // (--no-waits) they are over at once, and count as made.
  bool realWaits = false;

  // The request for these work items.
  std::string request(const std::vector<std::string>& instructions) const;
  // Runs the harness with the request on stdin.
  processRun run(const std::vector<std::string>& instructions) const;
  template <std::convertible_to<std::string>... T>
  processRun run(const T&... instructions) const {
    return run(std::vector<std::string>{std::string(instructions)...});
  }
  // Starts the harness with its output thrown away, for a test that kills
  // it mid-run; gives its process id, or -1.
  int start(const std::vector<std::string>& instructions) const;
};
}  // namespace endToEnd

// The requests that reached the payments routes, one text each ("METHOD path?query body
// key=<Idempotency-Key>"), without the account check every run makes.
std::vector<std::string> stripeCalls(const standin::server& s);

// The options with waits that are over at once, unless they name a clock.
inline stripePlugin::options withoutWaits(stripePlugin::options opts) {
  if (!opts.waits) opts.waits = stripePlugin::noWaits();
  return opts;
}

// A run without a request, for tests that call a command or the output
// directly: its output, its clients, and the plugin of its first work item,
// in the test environment at the fixed clock's zero.
struct localRun {
  explicit localRun(stripePlugin::outputFn write = [](std::string_view) {},
                    const stripePlugin::options& opts = {}, stripePlugin::settings s = {},
                    std::string key = {})
      : out(std::move(write)),
        svc(withoutWaits(opts), out, std::move(key)),
        p(out, svc, std::move(s), "test", [] { return std::chrono::system_clock::time_point{}; }) {}
  stripePlugin::output out;
  stripePlugin::services svc;
  stripePlugin::plugin p;
};
