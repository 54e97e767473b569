// The member settings that arrive in the request's "config": mode, keyVaults
// and expectedAccount, read once per run and refused before anything is sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json.h"

namespace stripePlugin {

struct settings {
  std::string mode = "dryrun";
  std::vector<std::string> keyVaults;  // bare, lower-case vault names
  std::string expectedAccount;         // empty when not set

  // True exactly when the normalised name equals one entry of keyVaults.
  bool vaultAllowed(std::string_view name) const;
};

// The settings, or the refusal of the first setting that is refused.
result<settings> parseSettings(const json::table<json::raw>& config);

// A vault name or address reduced to its bare lower-case name, or a refusal
// that names text as given when that is not a valid Key Vault name.
result<std::string> normaliseVault(std::string_view text);

// True when id has the shape of a Stripe account id: "acct_" and 1 to 64
// ASCII letters or digits.
bool isAccountID(std::string_view id);

// A vault's address in the public Azure cloud: https://<name>.vault.azure.net.
constexpr std::string_view vaultScheme = "https://";
constexpr std::string_view vaultDnsSuffix = "vault.azure.net";

// text without a leading "https://", when it has one.
std::string_view withoutVaultScheme(std::string_view text);
// A vault's address reduced to its name: without the scheme, one final slash
// and the DNS suffix; other text comes back as it is. The match is exact, so
// a caller lower-cases first.
std::string_view vaultAddressName(std::string_view text);

}  // namespace stripePlugin
