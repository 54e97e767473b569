// The account guard: which Stripe account the member expects (expectedAccount
// or the pin file setup keeps in the working directory), the check that the
// key belongs to it, and whoami. Used by dispatch and by setup.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "plugin.h"

namespace stripePlugin {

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

}  // namespace stripePlugin
