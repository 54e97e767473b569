/*
 * Turns the request's config table into a settings value, starting from the defaults and
 * overwriting what the table holds. parseSettings takes mode, then keyVaults, then
 * expectedAccount, and returns at the first bad one, so a caller gets either a complete value or
 * one refusal text. Vault entries pass through normaliseVault, which lets a bare name and a full
 * address end up as the same string for vaultAllowed to compare.
 */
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

constexpr std::string_view vaultNameRule = "a Key Vault name (3 to 24 letters, digits and hyphens)";

std::string badVaultName(std::string_view text) {
  return "Refused: " + quote(text) + " is not " + std::string(vaultNameRule) + ".";
}

std::string badVault(std::string_view entry) {
  return "Refused: keyVaults holds " + quote(entry) + ", which is not " +
         std::string(vaultNameRule) + " or address (" + std::string(vaultScheme) + "<name>." +
         std::string(vaultDnsSuffix) + ").";
}

std::string badAccount(std::string_view value) {
  return "Refused: expectedAccount " + quote(value) +
         " is not a Stripe account id (acct_...). Run setup to see the key's account.";
}

}  // namespace

bool isAccountID(std::string_view id) {
  static const RE2 pattern("^acct_[A-Za-z0-9]{1,64}$");
  return RE2::FullMatch(id, pattern);
}

bool settings::vaultAllowed(std::string_view name) const {
  for (const auto& v : keyVaults) {
    if (v == name) return true;
  }
  return false;
}

std::string_view withoutVaultScheme(std::string_view text) {
  if (text.starts_with(vaultScheme)) text.remove_prefix(vaultScheme.size());
  return text;
}

std::string_view vaultAddressName(std::string_view text) {
  text = withoutVaultScheme(text);
  if (text.ends_with('/')) text.remove_suffix(1);
  // The dot is required, so "kv-1.vault.azure.net" loses 16 bytes and becomes "kv-1", while
  // "xvault.azure.net" stays whole. The size test comes first because the index would wrap around
  // on text that is just the suffix.
  if (text.ends_with(vaultDnsSuffix) && text.size() > vaultDnsSuffix.size() &&
      text[text.size() - vaultDnsSuffix.size() - 1] == '.')
    text.remove_suffix(vaultDnsSuffix.size() + 1);
  return text;
}

result<std::string> normaliseVault(std::string_view text) {
  // One first letter, 1 to 22 in the middle and one last character give 3 to 24, with no hyphen at
  // either end.
  static const RE2 namePattern("^[a-z][a-z0-9-]{1,22}[a-z0-9]$");
  std::string lowered = lower(trim(text));
  std::string name(vaultAddressName(lowered));
  if (!RE2::FullMatch(name, namePattern)) return refused(badVaultName(text));
  return name;
}

result<settings> parseSettings(const json::table<json::raw>& config) {
  settings r;
  if (auto it = config.find("mode"); it != config.end()) {
    std::string mode;
    if (!json::decode(it->second.text, mode) || (mode != "dryrun" && mode != "apply")) {
      return refused(std::string(modeRefusal));
    }
    r.mode = mode;
  }
  // A literal null counts as not set and leaves the list empty.
  if (auto it = config.find("keyVaults"); it != config.end() && it->second.text != "null") {
    std::vector<std::string> entries;
    if (!json::decode(it->second.text, entries)) {
      return refused(std::string(vaultsRefusal));
    }
    for (const auto& entry : entries) {
      auto name = normaliseVault(entry);
      // The list's own refusal names the entry as the member wrote it.
      if (!name) return refused(badVault(entry));
      // Duplicates are kept, in the order given.
      r.keyVaults.push_back(std::move(*name));
    }
  }
  if (auto it = config.find("expectedAccount"); it != config.end()) {
    std::string account;
    if (!json::decode(it->second.text, account)) {
      return refused(std::string(accountTypeRefusal));
    }
    // A blank value trims to empty and counts as not set.
    account = trim(account);
    if (!account.empty() && !isAccountID(account)) {
      return refused(badAccount(account));
    }
    r.expectedAccount = std::move(account);
  }
  return r;
}

}  // namespace stripePlugin
