// Command parsing and dispatch: the instruction split into arguments, the
// command named, and the command run behind the account guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plugin.h"

namespace stripePlugin {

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
// Runs one instruction: its answer text or its error.
result<std::string> dispatch(plugin& p, std::string_view text);

}  // namespace stripePlugin
