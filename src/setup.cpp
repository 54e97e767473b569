#include "setup.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "text.h"

namespace stripePlugin {

namespace {

// Every answer but 2xx, 400, 403 and 404 ends setup; 403 is the only "missing".
enum class probeOutcome { present, missing };

// The probe's request, on its way.
pendingCall startProbe(plugin& p, const permissionProbe& row) {
  std::string_view method = row.method;
  std::string_view path = row.path;
  if (!p.applying() && !row.dryRunPath.empty()) {
    method = "GET";
    path = row.dryRunPath;
  }
  formParams form;
  // One item keeps a list's answer small.
  if (method == "GET" && row.readsList) form["limit"] = {"1"};
  return p.stripe().start(method, path, &form, "");
}

result<probeOutcome> judge(const permissionProbe& row, const status& sent) {
  if (sent || sent.error().notFound() || isStatus(sent.error(), 400)) return probeOutcome::present;
  if (isStatus(sent.error(), 403)) return probeOutcome::missing;
  return failWith(sent.error().withLead("checking the " + std::string(row.name) + " permission"));
}

std::string fixVaultStep(std::string_view vault) {
  return "Fix Key Vault " + std::string(vault) + " as the line above says, then run setup again.";
}

// The report as it grows: its lines, and what a person does next, in order.
struct report {
  std::vector<std::string> lines;
  std::vector<std::string> next;
};

// Confirms the key's account; without expectedAccount, pins it for this member.
status confirmAccount(plugin& p, report& r) {
  accountGuard& guard = p.guard();
  if (auto checked = guard.check(p.stripe(), p.settings().expectedAccount, false, p.item());
      !checked)
    return checked.error();
  const std::string account = shownText(guard.account());
  if (!p.settings().expectedAccount.empty()) {
    r.lines.push_back(std::string("- account: ") + account + ", as expectedAccount says");
    return {};
  }
  if (auto kept = guard.pin(); !kept)
    return failWith(
        kept.error().withLead("the account could not be kept in this member's workspace"));
  r.lines.push_back(std::string("- account: ") + account +
                    ", kept for this member; every run now refuses a key for another "
                    "account. To make it permanent, a person sets expectedAccount "
                    "(Advanced settings) to " +
                    account + ".");
  return {};
}

// Whether setup goes on to check the listed vaults, which needs their discovery.
bool reachesVaults(plugin& p) {
  return !p.settings().keyVaults.empty() && p.vault().hasToken();
}

using probeOutcomes = std::vector<std::optional<result<probeOutcome>>>;

// Every probe, and the vaults' discovery when setup gets that far, together:
// the probes go to the transport at once, and the discovery runs here
// meanwhile, its waits carrying the probes along. A run without overlap
// probes one at a time, stops at the first probe that ends setup, and
// discovers only after the last; only a probe after the first failing one in
// order can be left empty.
probeOutcomes sendProbes(plugin& p, const std::vector<permissionProbe>& probes, bool discover) {
  probeOutcomes outcomes(probes.size());
  if (!p.overlap()) {
    for (std::size_t i = 0; i < probes.size(); ++i) {
      outcomes[i] = judge(probes[i], startProbe(p, probes[i]).wait());
      if (!*outcomes[i]) return outcomes;
    }
    if (discover) p.vault().discover();
    return outcomes;
  }
  std::vector<pendingCall> calls;
  for (const auto& row : probes) calls.push_back(startProbe(p, row));
  if (discover) p.vault().discover();
  for (std::size_t i = 0; i < probes.size(); ++i) outcomes[i] = judge(probes[i], calls[i].wait());
  return outcomes;
}

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  if (items.size() < 2) return join(items, "");
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return join(head, ", ") + " and " + items.back();
}

// The permissions the key lacks, as "name (access)"; an unexpected answer ends
// setup, the first in order as when the probes went one by one.
result<std::vector<std::string>> checkPermissions(plugin& p, const setupNeeds& needs, report& r) {
  const std::vector<permissionProbe>& probes = needs.probes;
  const probeOutcomes outcomes = sendProbes(p, probes, reachesVaults(p));
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto& row = probes[i];
    // Unreachable: an empty slot comes only after a failure, which returned.
    if (!outcomes[i]) continue;
    const auto& outcome = *outcomes[i];
    if (!outcome) return outcome.error();
    if (*outcome == probeOutcome::missing)
      missing.push_back(std::string(row.name) + " (" + std::string(row.access) + ")");
  }
  if (missing.empty()) {
    r.lines.push_back("- permissions: all " + str(std::ssize(probes)) + " present");
  } else {
    std::string list = join(missing, ", ");
    r.lines.push_back("- permissions: missing " + list);
    p.publishRefusal("setup", "the restricted key lacks " + list);
    r.next.push_back(
        "In the Stripe Dashboard (Developers, API keys), edit this restricted key and set " + list +
        ", then run setup again.");
  }
  if (!p.applying()) {
    std::vector<std::string> writes;
    for (const auto& row : probes)
      if (!row.dryRunPath.empty()) writes.push_back(std::string(row.name));
    r.lines.push_back(
        "- permissions: dryrun checks the write permissions by reading; setup confirms " +
        listed(writes) + " (write) when it runs with mode apply");
  }
  return missing;
}

// The check secret's new version; a check secret someone else wrote is left
// as it is.
result<std::string> writeCheckSecret(vaultClient& v, const std::string& vault) {
  auto writable = v.writable(vault, checkSecretName);
  if (!writable) return writable.error();
  if (!*writable)
    return failed("it already holds a secret " + std::string(checkSecretName) +
                  " that the stripe plugin did not write");
  return v.setSecret(vault, checkSecretName, checkSecretValue, checkSecretType);
}

// One vault's line in the report, and its next step when it has one.
struct vaultCheck {
  std::string line;
  std::optional<std::string> next;
};

// Apply writes the check secret; a dry run only reaches the vault.
vaultCheck checkVault(vaultClient& v, bool applying, const std::string& vault) {
  if (applying) {
    if (auto written = writeCheckSecret(v, vault)) {
      return {std::string("- Key Vault ") + vault +
              ": can be written (setup wrote the check secret " + std::string(checkSecretName) +
              ")"};
    } else {
      return {
          std::string("- Key Vault ") + vault + ": cannot be written: " + written.error().text(),
          fixVaultStep(vault)};
    }
  }
  if (auto reached = v.reach(vault, checkSecretName)) {
    return {std::string("- Key Vault ") + vault +
            ": reached through Azure management with the Microsoft connection; "
            "dryrun writes nothing, so setup confirms the vault can be written "
            "when it runs with mode apply"};
  } else {
    return {std::string("- Key Vault ") + vault + ": cannot be reached: " + reached.error().text(),
            fixVaultStep(vault)};
  }
}

// Each vault's check beside the other vaults'; entries that name one vault
// share a task, so that each of its reads follows the write before it.
std::vector<vaultCheck> checkEachVault(plugin& p, const std::vector<std::string>& vaults) {
  std::vector<vaultCheck> checks(vaults.size());
  std::vector<bool> taken(vaults.size(), false);
  std::vector<task> tasks;
  for (std::size_t i = 0; i < vaults.size(); ++i) {
    if (taken[i]) continue;
    std::vector<std::size_t> entries;
    for (std::size_t j = i; j < vaults.size(); ++j) {
      if (vaults[j] == vaults[i]) {
        taken[j] = true;
        entries.push_back(j);
      }
    }
    tasks.push_back([applying = p.applying(), &vaults, &checks,
                     entries = std::move(entries)](const taskClients& c) {
      for (std::size_t j : entries) checks[j] = checkVault(c.vault, applying, vaults[j]);
    });
  }
  p.together(std::move(tasks));
  return checks;
}

void checkVaults(plugin& p, report& r) {
  const auto& vaults = p.settings().keyVaults;
  if (vaults.empty()) {
    r.lines.push_back(
        "- Key Vault: none listed in keyVaults, so webhook ensure cannot create an endpoint");
    r.next.push_back(
        "To create webhook endpoints, a person adds the Key Vault's name to keyVaults and binds a "
        "Microsoft connection to the microsoft slot, then runs setup again.");
  } else if (!p.vault().hasToken()) {
    std::string list = join(vaults, ", ");
    r.lines.push_back("- Key Vault: " + list + " listed, but " + std::string(noMicrosoftBound));
    r.next.push_back("A person binds a Microsoft connection whose account has " +
                     contributorRoleOn(list) +
                     " to the microsoft slot in this member's settings, then runs setup again.");
  } else {
    for (auto& check : checkEachVault(p, vaults)) {
      r.lines.push_back(std::move(check.line));
      if (check.next) r.next.push_back(std::move(*check.next));
    }
  }
}

// A dry run with every permission present points to apply as the next step.
void reportMode(const plugin& p, bool permissionsComplete, report& r) {
  if (p.applying()) {
    r.lines.push_back("- mode: apply; ensure and rotate make changes");
    return;
  }
  r.lines.push_back("- mode: dryrun; every command says what it would do and changes nothing");
  if (permissionsComplete)
    r.next.push_back(
        "When the dry runs say what you want, a person sets mode to apply and runs setup again "
        "to confirm the writes.");
}

std::string finishReport(const setupNeeds& needs, report& r) {
  if (r.next.empty()) {
    std::vector<std::string> names(needs.readyCommands.begin(), needs.readyCommands.end());
    r.lines.push_back("Ready: " + listed(names) + " make changes now.");
  } else {
    for (std::size_t i = 0; i < r.next.size(); ++i)
      r.lines.push_back((i == 0 ? "Next: " : "Then: ") + r.next[i]);
  }
  return join(r.lines, "\n");
}

}  // namespace

result<std::string> setup(plugin& p, const setupNeeds& needs) {
  report r;
  r.lines.push_back("Stripe setup");
  r.lines.push_back(std::string("- key: restricted (") + std::string(restrictedPrefix) + "), " +
                    p.environment() + " mode");
  if (auto confirmed = confirmAccount(p, r); !confirmed) return confirmed.error();
  auto missing = checkPermissions(p, needs, r);
  if (!missing) return missing.error();
  checkVaults(p, r);
  reportMode(p, missing->empty(), r);
  return finishReport(needs, r);
}

}  // namespace stripePlugin
