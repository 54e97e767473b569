// The setup report: confirms and pins the key's account, probes the Stripe
// permissions the other commands need, checks the listed Key Vaults, and says
// what a person has to do next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plugin.h"

namespace stripePlugin {

// One Stripe permission and the request that shows whether the key has it.
// A write probe addresses an id that does not exist, so it creates nothing.
struct permissionProbe {
  std::string_view name;  // as the Dashboard's restricted-key editor shows it
  std::string_view access;
  std::string_view method;
  std::string_view path;
  std::string_view dryRunPath;  // a read that stands in for a write in dry run; empty for reads
  // Its GET reads a list, which takes "limit"; a single object declares none.
  bool readsList = true;
  // Where setup probes it and lists it: permissions keep the order they came
  // to the plugin in, whatever the order of the commands that need them, so
  // a new one takes the next number.
  int order = 0;
};

// What setup checks the key for, gathered from the command table.
struct setupNeeds {
  std::vector<permissionProbe> probes;  // each permission once, by order
  // The commands the Ready line names, in the table's order.
  std::vector<std::string_view> readyCommands;
};

// The secret setup writes (apply) or looks for (dry run) in every listed vault.
constexpr std::string_view checkSecretName = "stripe-plugin-check";
constexpr std::string_view checkSecretValue = "write check";
constexpr std::string_view checkSecretType = "text/plain";

// The report text; an error ends setup without a report.
result<std::string> setup(plugin& p, const setupNeeds& needs);

}  // namespace stripePlugin
