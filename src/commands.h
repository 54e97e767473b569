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
#include "plan.h"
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

// When a command reaches Key Vault through Azure management, given a bound
// Microsoft connection: so that a run can open that connection early.
enum class azureRule { never, vaultsListed, always };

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
  // The command calls plugin::awaitTurn for each object it touches before
  // its first request on it, so that its item may start beside earlier items
  // that conflict with it only on objects. Without it, the item waits for
  // them to finish: a command that forgets a turn cannot go out of order.
  bool objectTurns = false;
  permissionsColumn permissions{};
  // vaultsListed: when the settings' keyVaults names one (setup).
  azureRule azure = azureRule::never;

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
// Whether the instruction's command may send requests to Azure management,
// given a bound Microsoft connection: its row's azure rule, for arguments
// that fit.
bool reachesAzure(const settings& s, std::string_view text);

result<std::string> dispatch(plugin& p, std::string_view text);

}  // namespace stripePlugin
