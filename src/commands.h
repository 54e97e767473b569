// Command parsing and dispatch: the table of commands, the instruction split
// into arguments, the command named, and the command run behind the account
// guard its row asks for.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plugin.h"
#include "setup.h"

namespace stripePlugin {

// How a command stands to the account guard. strict: dispatch confirms the
// key's account against the expected one first, and refuses when none is
// expected yet. lenient: the command asks the guard itself, and answers when
// nothing is expected yet (whoami, which shows the expectation it checked).
// none: the command settles the account its own way (setup, which pins it).
enum class guardRule { none, lenient, strict };

using commandFn = result<std::string> (*)(plugin&, const std::vector<std::string>& args);

struct vaultTarget;

// An object a work item reads or changes, named so that two items that name
// the same object name it alike. Built only through the builders below, each
// of which names an object that changes; reading() turns it into a read.
struct touch {
  std::string object;
  bool changes = false;  // in apply mode; nothing changes in a dry run

  // A product or price by its lookup key, a payment link by its key: Stripe
  // compares them byte for byte.
  static touch product(std::string_view lookupKey);
  static touch price(std::string_view lookupKey);
  static touch link(std::string_view key);
  // A URL's webhook endpoints, by the label its URL lists under.
  static touch endpoints(std::string_view url);
  // A vault secret; vault and name without case, as Key Vault compares them.
  static touch secret(const vaultTarget& target);
  // The account's webhook endpoints as a whole: Stripe allows 16 of them, so
  // an item that may create one takes a slot another such item may need.
  static touch accountEndpoints();

  // The same object, only read.
  touch reading() const;
};

// What a work item touches, worked out from its instruction before anything
// is sent, so that items that do not conflict can go side by side.
struct footprint {
  bool everything = false;   // goes beside no other item (setup)
  bool everyChange = false;  // reads whatever another item changes (events)
  std::vector<touch> objects;

  bool changes() const;
};

// Whether two items must run one after the other: one goes beside no other
// item, or one reads every change and the other changes something, or both
// touch an object that one of them changes.
bool conflict(const footprint& a, const footprint& b);

using touchesFn = footprint (*)(const settings&, const std::vector<std::string>& args);

// The touches of a command that changes nothing this plugin keeps (a lookup).
footprint touchesNothing(const settings&, const std::vector<std::string>& args);

// A row's touches. It has no default, so a row that leaves it out does not
// compile: a new command that changes something cannot run beside
// everything by omission. One that touches nothing says touchesNothing.
struct touchesRule {
  template <typename F>
  requires std::convertible_to<F, touchesFn> &&
      (!std::same_as<F, std::nullptr_t>)constexpr touchesRule(F f)
      : fn(f) {}

  touchesFn fn;
};

// What setup checks the key for on a command's behalf.
struct permissionsColumn {
  // The permissions the command's requests need that no other row already
  // asks for at a higher access (a product that price ensure reads is
  // covered by product ensure's write); shared rows name the same probe.
  std::array<const permissionProbe*, 3> needs{};
  // Setup's Ready line names it among the commands that make changes once
  // everything is in place (rotate needs an endpoint that ensure made).
  bool inReadyLine = false;
};

// One row of the command table: everything the rest of the program knows of
// a command (the command list, the group words, the usage refusal, --help).
struct command {
  std::string_view name;  // one word, or a group word and a second word
  // What the command takes, as its refusal and the usage say it after
  // "takes"; empty for a command that takes no arguments it looks at.
  std::string_view usage;
  std::size_t minArgs = 0;
  std::size_t maxArgs = SIZE_MAX;
  guardRule guard = guardRule::strict;
  // A further test of the arguments, once their number fits; none: any.
  bool (*fits)(const std::vector<std::string>& args) = nullptr;
  commandFn run = nullptr;
  // What the command touches, given arguments that fit.
  touchesRule touches;
  permissionsColumn permissions{};

  // "Refused: <name> takes <usage>".
  std::string usageRefusal() const;
  // Whether the arguments fit: their number, and the further test.
  bool takes(const std::vector<std::string>& args) const;
  // Runs the command when its arguments fit, else refuses with the usage.
  result<std::string> call(plugin& p, const std::vector<std::string>& args) const;
};

// Every command, in the order the command list shows them.
std::span<const command> commandTable();
// What setup checks the key for: every permission the table's rows need,
// once each, in their order, and the commands of the Ready line.
setupNeeds setupNeedsOf(std::span<const command> table);
// The row of the named command (lower case, as commandName gives it); null
// for an unknown name.
const command* findCommand(std::string_view name);
// "setup, whoami, product ensure, ...": the names of the table, in order.
std::string commandList();

// The instruction split into arguments with quoting; the only error is
// "a quote is not closed".
result<std::vector<std::string>> splitArgs(std::string_view text);
// Lower case; one word, or two for a grouped command; empty for no words.
std::string commandName(std::string_view text);
// The answer to a missing or unrecognised command.
std::string unknownCommand(std::string_view text);
// The account guard for the run: the key's account confirmed against the
// expected one; strict refuses when nothing is expected yet.
status checkAccount(plugin& p, bool strict);
// The account, the environment and the expected account.
result<std::string> whoami(plugin& p);
// What the instruction's work item touches in a run with these settings: its
// row's touches, with changes only in apply mode; nothing for an unknown
// command or arguments that do not fit.
footprint footprintOf(const settings& s, std::string_view text);
// Runs one instruction: its answer text or its error.
result<std::string> dispatch(plugin& p, std::string_view text);

}  // namespace stripePlugin
