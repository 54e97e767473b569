#include "settings.h"

#include <re2/re2.h>

#include "text.h"

namespace stripePlugin {

namespace {

constexpr std::string_view modeRefusal =
    "Refused: mode must be dryrun or apply; a person sets it in this member's settings.";
constexpr std::string_view vaultsRefusal = "Refused: keyVaults must be a list of Key Vault names.";
constexpr std::string_view accountTypeRefusal =
    "Refused: expectedAccount must be a Stripe account id (acct_...).";

std::string badVault(std::string_view entry) {
  return "Refused: keyVaults holds " + quote(entry) +
         ", which is not a Key Vault name (3 to 24 letters, digits and hyphens) or address "
         "(https://<name>." +
         std::string(vaultDnsSuffix) + ").";
}

std::string badAccount(std::string_view value) {
  return "Refused: expectedAccount " + quote(value) +
         " is not a Stripe account id (acct_...). Run setup to see the key's account.";
}

}  // namespace

bool settings::vaultAllowed(std::string_view name) const {
  for (const auto& v : keyVaults) {
    if (v == name) return true;
  }
  return false;
}

vaultName normaliseVault(std::string_view text) {
  static const RE2 namePattern("^[a-z][a-z0-9-]{1,22}[a-z0-9]$");
  std::string s = lower(trim(text));
  if (s.starts_with("https://")) s.erase(0, 8);
  if (s.ends_with('/')) s.pop_back();
  std::string suffix = "." + std::string(vaultDnsSuffix);
  if (s.ends_with(suffix)) s.erase(s.size() - suffix.size());
  bool ok = RE2::FullMatch(s, namePattern);
  return {std::move(s), ok};
}

settingsResult parseSettings(const json::table<json::raw>& config) {
  static const RE2 accountPattern("^acct_[A-Za-z0-9]{1,64}$");
  settingsResult r;
  if (auto it = config.find("mode"); it != config.end()) {
    std::string mode;
    if (!json::decode(it->second.text, mode) || (mode != "dryrun" && mode != "apply")) {
      r.refusal = modeRefusal;
      return r;
    }
    r.value.mode = mode;
  }
  if (auto it = config.find("keyVaults"); it != config.end() && it->second.text != "null") {
    std::vector<std::string> entries;
    if (!json::decode(it->second.text, entries)) {
      r.refusal = vaultsRefusal;
      return r;
    }
    for (const auto& entry : entries) {
      vaultName v = normaliseVault(entry);
      if (!v.ok) {
        r.refusal = badVault(entry);
        return r;
      }
      r.value.keyVaults.push_back(std::move(v.name));
    }
  }
  if (auto it = config.find("expectedAccount"); it != config.end()) {
    std::string account;
    if (!json::decode(it->second.text, account)) {
      r.refusal = accountTypeRefusal;
      return r;
    }
    account = trim(account);
    if (!account.empty() && !RE2::FullMatch(account, accountPattern)) {
      r.refusal = badAccount(account);
      return r;
    }
    r.value.expectedAccount = std::move(account);
  }
  return r;
}

}  // namespace stripePlugin
