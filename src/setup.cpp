#include "setup.h"

#include <vector>

#include "account.h"
#include "text.h"

namespace stripePlugin {

namespace {

// Every answer but 2xx, 400, 403 and 404 ends setup; 403 is the only "missing".
enum class probeOutcome { present, missing };

result<probeOutcome> probe(plugin& p, const permissionProbe& row) {
  std::string_view method = row.method;
  std::string_view path = row.path;
  if (!p.applying() && !row.dryRunPath.empty()) {
    method = "GET";
    path = row.dryRunPath;
  }
  formParams form;
  // One item keeps a list's answer small.
  if (method == "GET" && row.readsList) form["limit"] = {"1"};
  auto sent = p.stripe.do_(method, path, &form, "");
  if (sent || sent.error().notFound() || isStatus(sent.error(), 400)) return probeOutcome::present;
  if (isStatus(sent.error(), 403)) return probeOutcome::missing;
  return failWith(sent.error().withText(std::string("checking the ") + std::string(row.name) +
                                        " permission: " + sent.error().text()));
}

std::string fixVaultStep(std::string_view vault) {
  return "Fix Key Vault " + std::string(vault) + " as the line above says, then run setup again.";
}

}  // namespace

result<std::string> setup(plugin& p) {
  std::vector<std::string> lines{"Stripe setup"};
  std::vector<std::string> next;
  lines.push_back(std::string("- key: restricted (") + std::string(restrictedPrefix) + "), " +
                  p.environment + " mode");

  if (auto checked = checkAccount(p, false); !checked) return failWith(checked.error());
  const std::string& account = p.account;
  if (!p.settings.expectedAccount.empty()) {
    lines.push_back(std::string("- account: ") + account + ", as expectedAccount says");
  } else {
    if (auto kept = writePin(p, account); !kept)
      return failWith(kept.error().withText(
          "the account could not be kept in this member's workspace: " + kept.error().text()));
    p.accountConfirmed = true;  // the pin now expects this account
    lines.push_back(std::string("- account: ") + account +
                    ", kept for this member; every run now refuses a key for another "
                    "account. To make it permanent, a person sets expectedAccount "
                    "(Advanced settings) to " +
                    account + ".");
  }

  std::vector<std::string> missing;
  for (const auto& row : permissionProbes) {
    auto outcome = probe(p, row);
    if (!outcome) return failWith(outcome.error());
    if (*outcome == probeOutcome::missing)
      missing.push_back(std::string(row.name) + " (" + std::string(row.access) + ")");
  }
  if (missing.empty()) {
    lines.push_back("- permissions: all " + str(std::ssize(permissionProbes)) + " present");
  } else {
    std::string list = join(missing, ", ");
    lines.push_back("- permissions: missing " + list);
    p.refuse("setup", "the restricted key lacks " + list);
    next.push_back(
        "In the Stripe Dashboard (Developers, API keys), edit this restricted key and set " + list +
        ", then run setup again.");
  }
  if (!p.applying())
    lines.push_back(
        "- permissions: dryrun checks the write permissions by reading; setup confirms Products, "
        "Prices and Webhook Endpoints (write) when it runs with mode apply");

  const auto& vaults = p.settings.keyVaults;
  if (vaults.empty()) {
    lines.push_back(
        "- Key Vault: none listed in keyVaults, so webhook ensure cannot create an endpoint");
    next.push_back(
        "To create webhook endpoints, a person adds the Key Vault's name to keyVaults and binds a "
        "Microsoft connection to the microsoft slot, then runs setup again.");
  } else if (p.managementToken.empty()) {
    std::string list = join(vaults, ", ");
    lines.push_back("- Key Vault: " + list + " listed, but " + std::string(noMicrosoftBound));
    next.push_back("A person binds a Microsoft connection whose account has " +
                   contributorRoleOn(list) +
                   " to the microsoft slot in this member's settings, then runs setup again.");
  } else {
    for (const auto& vault : vaults) {
      if (p.applying()) {
        if (auto written =
                p.vault.setSecret(vault, checkSecretName, checkSecretValue, checkSecretType)) {
          lines.push_back(std::string("- Key Vault ") + vault +
                          ": can be written (setup wrote the check secret " +
                          std::string(checkSecretName) + ")");
        } else {
          lines.push_back(std::string("- Key Vault ") + vault +
                          ": cannot be written: " + written.error().text());
          next.push_back(fixVaultStep(vault));
        }
      } else {
        if (auto reached = p.vault.reach(vault, checkSecretName)) {
          lines.push_back(std::string("- Key Vault ") + vault +
                          ": reached through Azure management with the Microsoft connection; "
                          "dryrun writes nothing, so setup confirms the vault can be written "
                          "when it runs with mode apply");
        } else {
          lines.push_back(std::string("- Key Vault ") + vault +
                          ": cannot be reached: " + reached.error().text());
          next.push_back(fixVaultStep(vault));
        }
      }
    }
  }

  if (p.applying()) {
    lines.push_back("- mode: apply; ensure and rotate make changes");
  } else {
    lines.push_back("- mode: dryrun; every command says what it would do and changes nothing");
    if (missing.empty())
      next.push_back(
          "When the dry runs say what you want, a person sets mode to apply and runs setup again "
          "to confirm the writes.");
  }

  if (next.empty()) {
    lines.push_back("Ready: product ensure, price ensure and webhook ensure make changes now.");
  } else {
    for (std::size_t i = 0; i < next.size(); ++i)
      lines.push_back((i == 0 ? "Next: " : "Then: ") + next[i]);
  }
  return join(lines, "\n");
}

}  // namespace stripePlugin
