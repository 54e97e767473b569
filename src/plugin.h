// The state of one run: the plugin record handed to every command, with the
// output operations that scrub and write each line, the options that point
// the clients somewhere, and the dry-run note every described change ends in.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "calendar.h"
#include "client.h"
#include "http.h"
#include "json.h"
#include "scrub.h"
#include "settings.h"
#include "vault.h"

namespace stripePlugin {

constexpr std::string_view dryRunNote =
    "Dry run: nothing was changed; a person sets mode to apply to make it.";
// A description of a change that dry run did not make, ending in the note.
inline std::string withDryRunNote(const std::string& text) {
  return text + " " + std::string(dryRunNote);
}

using outputFn = std::function<void(std::string_view line)>;

// Where the clients send their requests; the harness points them at stand-ins.
// trace: where the trace lines go (one per request, scrubbed, each ending in
// a line feed); empty: no trace.
struct options {
  std::string stripeBase{stripePlugin::stripeBase};
  std::string azureBase{stripePlugin::armBase};
  bool allowPlainHttp = false;
  outputFn trace{};
  std::string caBundle;  // harness only: the CAs its stand-ins' certificates come from
};

// The entry points write the trace to stderr when this variable is exactly "1".
constexpr const char* traceVariable = "STRIPE_PLUGIN_TRACE";
inline bool traceWanted(const char* value) {
  return value != nullptr && std::string_view(value) == "1";
}

// One request as a trace line: the service, method, the path without its
// query, the status or the cause, the time, the bytes and the Request-Id,
// each scrubbed of the secrets (and Stripe tokens) as received, then made
// safe to print (no spaces or control characters, bounded length).
std::string traceLine(const httpExchange& x, const secretList& secrets = {});

// The state of one run, handed by reference to every command: its output
// operations, its settings, its clock, and the clients and the account guard
// it hands out. Each client keeps its own credential; the guard keeps the
// account.
class plugin {
 public:
  // The clients are made here with the run's key and management token, the
  // guard with the member's working directory.
  plugin(outputFn out, clockFn now, const options& opts, std::string key = {},
         std::string managementToken = {}, std::string workDir = {});
  // The clients and the trace refer to the run's own members.
  plugin(const plugin&) = delete;
  plugin& operator=(const plugin&) = delete;

  // Set once the request's settings and the key's environment are read.
  void configure(stripePlugin::settings s, std::string environment);
  const stripePlugin::settings& settings() const { return settings_; }
  // "test" or "live".
  const std::string& environment() const { return environment_; }
  // True exactly when mode is "apply".
  bool applying() const;

  std::chrono::system_clock::time_point now() const { return now_(); }
  const clockFn& clock() const { return now_; }

  stripeClient& stripe() { return stripe_; }
  vaultClient& vault() { return vault_; }
  accountGuard& guard() { return guard_; }

  // Writes one line: the message's texts scrubbed, encoded, one write.
  void emit(json::object message) const;
  // The text with every secret of the run and every Stripe token replaced.
  std::string scrub(std::string_view text) const;
  void progress(std::string_view status) const;
  // Writes the failing result line.
  void emitFailure(std::string_view text) const;
  void publish(std::string_view type, json::object payload) const;
  // Publishes a "refused" event.
  void publishRefusal(std::string_view command, std::string_view reason) const;
  void changed(std::string_view objectType, std::string_view id, std::string_view lookupKey,
               std::string_view action) const;
  // Adds a text longer than 3 bytes to the secrets.
  void hide(std::string_view text);
  const secretList& secrets() const { return secrets_; }

 private:
  outputFn out_;
  clockFn now_;
  stripePlugin::settings settings_;
  std::string environment_;
  secretList secrets_;
  httpClient http_;
  stripeClient stripe_;
  vaultClient vault_;
  accountGuard guard_;
};

}  // namespace stripePlugin
