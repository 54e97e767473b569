// Command parsing and dispatch, the account guard with its pin file, and
// whoami.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "main.h"

// The instruction split into arguments with quoting; the only error is
// "a quote is not closed".
result<std::vector<std::string>> splitArgs(std::string_view text);
// Lower case; one word, or two for a grouped command; empty for no words.
std::string commandName(std::string_view text);
// The answer to a missing or unrecognised command.
std::string unknownCommand(std::string_view text);
// Runs one instruction: its answer text or its error.
result<std::string> dispatch(plugin& p, std::string_view text);

constexpr std::string_view pinFileName = "stripe-account.json";
std::string pinPath(const plugin& p);
std::string readPin(const plugin& p);
status writePin(const plugin& p, std::string_view account);

struct expectation {
  std::string account;
  std::string source;  // "expectedAccount" or "the account setup kept for this member"
};
expectation expected(const plugin& p);

// Confirms the key's account against the expected one; sets p.account.
status checkAccount(plugin& p, bool strict);
result<std::string> whoami(plugin& p);
