/*
 * Turns an argument into a vault and a secret name, and accepts it only when both are well formed
 * and the settings list the vault. parseTarget checks in a fixed order and returns the first
 * refusal; the helpers word the refusals and test the name.
 */
#include "target.h"

#include <re2/re2.h>

#include <vector>

#include "text.h"

namespace stripePlugin {

namespace {

std::string targetShapeRefusal(std::string_view arg) {
  return "Refused: " + quote(arg) +
         " is not <vault>/<secret name>, such as payments-vault/stripe-webhook-secret.";
}

std::string secretNameRefusal(std::string_view name) {
  return "Refused: " + quote(name) +
         " is not a Key Vault secret name (1 to 127 letters, digits and hyphens).";
}

std::string vaultNotListedRefusal(std::string_view vault, const std::vector<std::string>& listed) {
  std::string which =
      listed.empty() ? "keyVaults is empty" : "keyVaults lists " + join(listed, ", ");
  return "Refused: Key Vault " + std::string(vault) + " is not in keyVaults (" + which +
         "); only a person adds a vault there. Nothing was changed.";
}

bool isSecretName(const std::string& text) {
  // Static, so the pattern is compiled on the first call only.
  static const RE2 pattern("^[0-9A-Za-z-]{1,127}$");
  return RE2::FullMatch(text, pattern);
}

}  // namespace

std::string vaultTarget::String() const {
  return vault + "/" + name;
}

result<vaultTarget> parseTarget(const settings& s, std::string_view arg) {
  std::string text = trim(arg);
  std::string_view rest = withoutVaultScheme(text);
  // Splitting at the last slash keeps slashes out of the name: a/b/c leaves a/b for normaliseVault
  // to judge.
  std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size())
    return refused(targetShapeRefusal(arg));
  std::string_view vaultPart = rest.substr(0, slash);
  std::string namePart(rest.substr(slash + 1));

  auto vault = normaliseVault(vaultPart);
  if (!vault) return vault.error();
  if (!isSecretName(namePart)) return refused(secretNameRefusal(namePart));
  // Looked up in its normalised form, not as typed.
  if (!s.vaultAllowed(*vault)) return refused(vaultNotListedRefusal(*vault, s.keyVaults));
  return vaultTarget{*vault, namePart};
}

}  // namespace stripePlugin
