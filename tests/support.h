// Test support: run the harness (or the plugin) as a child process with a
// request on stdin, and build requests without hand-writing JSON.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace standin {
class server;
}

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
// directory or closed instead of the request, stdout with no reader at all.
struct streamSetup {
  enum { request, directory, closed } in = request;
  bool outputRead = true;
  environmentChanges env;
};

// Runs the executable with args, writes input to its stdin and closes it.
processRun runProcess(const std::string& path, const std::vector<std::string>& args,
                      std::string_view input, const streamSetup& how = {});
processRun runProcess(const std::string& path, const std::vector<std::string>& args,
                      std::string_view input, const environmentChanges& env);

// Runs the harness: base addresses and the clock are optional ("" leaves them out).
processRun runHarness(std::string_view input, const std::string& stripe = "",
                      const std::string& azure = "", const std::string& now = "",
                      const environmentChanges& env = {});
processRun runHarness(const streamSetup& how, std::string_view input,
                      const std::string& stripe = "", const std::string& azure = "",
                      const std::string& now = "");

// s split at line feeds, without a trailing empty line.
std::vector<std::string> splitLines(const std::string& s);

// A request for the harness. Values of config are raw JSON texts.
struct requestSpec {
  std::vector<std::string> instructions;
  std::map<std::string, std::string> config;  // e.g. {"mode", "\"apply\""}
  std::string stripeKey;       // put in the "stripe" connection's "key" field; empty: no slot
  std::string microsoftToken;  // the "microsoft" connection's accessToken; empty: no slot
  std::string workingDirectory;
};
std::string requestJson(const requestSpec& spec);

// A JSON string literal for s (quotes included), for building requests.
std::string jsonString(std::string_view s);

// s as the plugin's output lines write a text, quotes included: written out
// by hand here so expected lines do not come from the writer under test.
std::string lineText(std::string_view s);

// A fresh empty directory under the system's temp dir.
std::string tempDir();

// The requests that reached the payments routes, one text each ("METHOD path?query body
// key=<Idempotency-Key>"), without the account check every run makes.
std::vector<std::string> stripeCalls(const standin::server& s);
