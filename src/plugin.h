// The state of one run as the commands see it: the plugin record handed to
// every command, with its settings, its clock, its output and the clients it
// sends through; the options that point the clients somewhere; and the
// dry-run note every described change ends in.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "calendar.h"
#include "client.h"
#include "http.h"
#include "json.h"
#include "output.h"
#include "plan.h"
#include "retry.h"
#include "settings.h"
#include "together.h"
#include "vault.h"

namespace stripePlugin {

constexpr std::string_view dryRunNote =
    "Dry run: nothing was changed; a person sets mode to apply to make it.";
// A description of a change that dry run did not make, ending in the note.
inline std::string withDryRunNote(const std::string& text) {
  return text + " " + std::string(dryRunNote);
}

// Where the clients send their requests; the harness points them at stand-ins.
// trace: where the trace lines go (one per request, scrubbed, each ending in
// a line feed); empty: no trace.
struct options {
  std::string stripeBase{stripePlugin::stripeBase};
  std::string azureBase{stripePlugin::armBase};
  bool allowPlainHttp = false;
  outputFn trace{};
  std::string caBundle;  // harness only: the CAs its stand-ins' certificates come from
  // Harness and benchmark only: work items and requests one after another,
  // as a run without overlap would send them.
  bool oneAtATime = false;
  // The clock that waits before retries and the pacing of requests are made
  // on; none: the real one. The harness's --no-waits and the tests set one
  // whose waits are over at once.
  std::shared_ptr<waitClock> waits{};
};

// What the work items of a run share: one transport, the Stripe and vault
// clients on it, each with its own credential, and the account guard with the
// member's working directory.
class services {
 public:
  // The trace, when options asks for one, is scrubbed by out. now: the run's
  // clock, which an HTTP date in a Retry-After is measured against.
  services(const options& opts, const output& out, std::string key = {},
           std::string managementToken = {}, std::string workDir = {}, clockFn now = {});
  // The clients refer to the transport beside them.
  services(const services&) = delete;
  services& operator=(const services&) = delete;

  stripeClient& stripe() { return stripe_; }
  vaultClient& vault() { return vault_; }
  accountGuard& guard() { return guard_; }
  // Whether work that does not depend on each other goes side by side.
  bool overlap() const { return overlap_; }
  // Starts the TCP connections to the services the run will reach, so that
  // the second one's is made while the first one answers.
  void connectEarly(bool stripe, bool azure);

 private:
  bool overlap_;
  std::string stripeBase_;
  std::string azureBase_;
  httpClient http_;
  retries retries_;
  stripeClient stripe_;
  vaultClient vault_;
  accountGuard guard_;
};

// One work item's view of its run, handed by reference to its command: the
// member's settings and the key's environment, read before it is made; the
// clock; the run's clients; and the output operations, whose lines belong to
// the item.
class plugin {
 public:
  // turns: how the item waits for its turn on an object; empty when it runs
  // alone.
  plugin(output& out, services& svc, stripePlugin::settings s, std::string environment, clockFn now,
         std::size_t item = 0, turnFn turns = {});

  const stripePlugin::settings& settings() const { return settings_; }
  // "test" or "live".
  const std::string& environment() const { return environment_; }
  // The work item's number in the run, from 0.
  std::size_t item() const { return item_; }
  // True exactly when mode is "apply".
  bool applying() const { return settings_.mode == "apply"; }

  std::chrono::system_clock::time_point now() const { return now_(); }
  const clockFn& clock() const { return now_; }

  stripeClient& stripe() { return svc_.stripe(); }
  vaultClient& vault() { return svc_.vault(); }
  accountGuard& guard() { return svc_.guard(); }
  // Whether work that does not depend on each other goes side by side.
  bool overlap() const { return svc_.overlap(); }
  // Returns once every earlier item that conflicts with this one on the
  // object has finished. A command whose row takes object turns calls it
  // before its first request on each object it touches; calling it again is
  // cheap.
  void awaitTurn(const touch& t) const {
    if (turns_) turns_(item_, t.object);
  }
  // Runs the tasks side by side (one after another in a run without
  // overlap) and returns when all have ended. The tasks get the clients
  // alone; their findings are the item's to write.
  void together(std::vector<task> tasks) const {
    stripePlugin::together(std::move(tasks), {svc_.stripe(), svc_.vault()}, svc_.overlap());
  }

  // Writes one line of the item: its texts scrubbed, encoded, one write.
  void emit(json::object message) const { out_.emit(item_, std::move(message)); }
  // The text with every secret of the run and every Stripe token replaced.
  std::string scrub(std::string_view text) const { return out_.scrub(text); }
  void progress(std::string_view status) const { out_.progress(item_, status); }
  void publish(std::string_view type, json::object payload) const {
    out_.publish(item_, type, std::move(payload));
  }
  // Publishes a "refused" event.
  void publishRefusal(std::string_view command, std::string_view reason) const {
    out_.publishRefusal(item_, command, reason);
  }
  void changed(std::string_view objectType, std::string_view id, std::string_view lookupKey,
               std::string_view action) const;
  // Adds a text longer than 3 bytes to the run's secrets.
  void hide(std::string_view text) const { out_.hide(text); }

 private:
  output& out_;
  services& svc_;
  stripePlugin::settings settings_;
  std::string environment_;
  clockFn now_;
  std::size_t item_;
  turnFn turns_;
};

}  // namespace stripePlugin
