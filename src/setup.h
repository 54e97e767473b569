// The setup report: confirms and pins the key's account, probes the Stripe
// permissions the other commands need, checks the listed Key Vaults, and says
// what a person has to do next.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "error.h"
#include "plugin.h"

namespace stripePlugin {

// One Stripe permission and the request that shows whether the key has it.
struct permissionProbe {
  std::string_view name;  // as the Dashboard's restricted-key editor shows it
  std::string_view access;
  std::string_view method;
  std::string_view path;
  std::string_view dryRunPath;  // a read that stands in for a write in dry run; empty for reads
  // Its GET reads a list, which takes "limit"; a single object declares none.
  bool readsList = true;
};

// The write probes address ids that do not exist, so they create nothing.
constexpr std::array<permissionProbe, 10> permissionProbes{{
    {"Products", "write", "POST", "/v1/products/stripe_plugin_permission_check", "/v1/products"},
    {"Prices", "write", "POST", "/v1/prices/price_stripe_plugin_permission_check", "/v1/prices"},
    {"Webhook Endpoints", "write", "POST",
     "/v1/webhook_endpoints/we_stripe_plugin_permission_check", "/v1/webhook_endpoints"},
    {"Checkout Sessions", "read", "GET", "/v1/checkout/sessions", ""},
    {"PaymentIntents", "read", "GET", "/v1/payment_intents", ""},
    {"Charges", "read", "GET", "/v1/charges", ""},
    {"Customers", "read", "GET", "/v1/customers", ""},
    {"Events", "read", "GET", "/v1/events", ""},
    {"Balance", "read", "GET", "/v1/balance", "", false},
    {"Payment Links", "write", "POST", "/v1/payment_links/plink_stripe_plugin_permission_check",
     "/v1/payment_links"},
}};

// The secret setup writes (apply) or looks for (dry run) in every listed vault.
constexpr std::string_view checkSecretName = "stripe-plugin-check";
constexpr std::string_view checkSecretValue = "write check";
constexpr std::string_view checkSecretType = "text/plain";

// The report text; an error ends setup without a report.
result<std::string> setup(plugin& p);

}  // namespace stripePlugin
