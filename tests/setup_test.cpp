// End-to-end runs of setup through the harness against the stand-in, which
// serves the payments routes and the Resource Manager routes at one base.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "standin.h"
#include "support.h"

namespace {

using endToEnd::session;

const std::string account(standin::defaultAccount);
const std::string progressApply = progressLine("setup", true);
const std::string progressDry = progressLine("setup");
const std::string keyLine = "- key: restricted (rk_), test mode";
const std::string keptLine =
    "- account: " + account +
    ", kept for this member; every run now refuses a key for another account. To make it "
    "permanent, a person sets expectedAccount (Advanced settings) to " +
    account + ".";
const std::string expectedLine = "- account: " + account + ", as expectedAccount says";
const std::string allPresent = "- permissions: all 10 present";
const std::string dryRunReads =
    "- permissions: dryrun checks the write permissions by reading; setup confirms Products, "
    "Prices, Webhook Endpoints and Payment Links (write) when it runs with mode apply";
const std::string applyLine = "- mode: apply; ensure and rotate make changes";
const std::string dryLine =
    "- mode: dryrun; every command says what it would do and changes nothing";
const std::string noVaultLine =
    "- Key Vault: none listed in keyVaults, so webhook ensure cannot create an endpoint";
const std::string noVaultStep =
    "To create webhook endpoints, a person adds the Key Vault's name to keyVaults and binds a "
    "Microsoft connection to the microsoft slot, then runs setup again.";
const std::string dryRunStep =
    "When the dry runs say what you want, a person sets mode to apply and runs setup again to "
    "confirm the writes.";

std::string written(const std::string& vault) {
  return "- Key Vault " + vault +
         ": can be written (setup wrote the check secret stripe-plugin-check)";
}
std::string reached(const std::string& vault) {
  return "- Key Vault " + vault +
         ": reached through Azure management with the Microsoft connection; dryrun writes "
         "nothing, so setup confirms the vault can be written when it runs with mode apply";
}

std::string join(const std::vector<std::string>& lines, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? sep : "") + lines[i];
  return s;
}
std::string success(const std::vector<std::string>& report) {
  return okLine(join(report, "\n"));
}

// One line per request: method, path, query and (for writes) the body.
std::vector<std::string> requests(const std::vector<standin::recorded>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) {
    std::string line = r.method + " " + r.path;
    if (r.hasQuery) line += "?" + r.query;
    if (r.method != "GET") line += " body=[" + r.body + "]";
    if (r.has("Idempotency-Key")) line += " idempotency-key";
    out.push_back(line);
  }
  return out;
}

// The account check comes first; the probes after it are in flight together,
// so they may arrive in any order: sorted after the first.
std::vector<std::string> accountThenAnyOrder(std::vector<std::string> lines) {
  if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class Setup : public ::testing::Test {
 protected:
  standin::server s;
  std::string dir = tempDir();
  std::string pin = dir + "/stripe-account.json";

  // Runs setup on this test's stand-in, in its working directory.
  processRun run(session how) const {
    how.base = s.base();
    how.dir = dir;
    return how.run("setup");
  }

  // Setup in apply mode with vault-a and vault-b listed.
  processRun runTwoVaults() {
    return run({.mode = "apply", .vaults = {"vault-a", "vault-b"}, .microsoft = true});
  }
  // Its lines when vault-a cannot be written, as vaultALine says, and vault-b can.
  static std::vector<std::string> twoVaultLines(const std::string& vaultALine) {
    return {progressApply,
            success({"Stripe setup", keyLine, expectedLine, allPresent, vaultALine,
                     written("vault-b"), applyLine,
                     "Next: Fix Key Vault vault-a as the line above says, then run setup again."})};
  }
};

// Apply mode with every permission and a writable vault: the Ready line, the
// pin kept, the check secret written and the probes sent as the apply table says.
TEST_F(Setup, ApplyReady) {
  s.addSubscription("sub-1");
  s.addVault("sub-1", "payments-vault");
  // 400 counts as present just like 2xx and 404.
  s.script("GET", "/v1/events", answer(400, standin::stripeError("invalid_request_error", "bad")));

  auto r = run(
      {.mode = "apply", .vaults = {"payments-vault"}, .expectedAccount = "", .microsoft = true});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         progressApply,
                         success({"Stripe setup", keyLine, keptLine, allPresent,
                                  written("payments-vault"), applyLine,
                                  "Ready: product ensure, price ensure, link ensure and webhook "
                                  "ensure make changes now."}),
                     }));
  EXPECT_EQ(accountThenAnyOrder(requests(s.log("/v1/"))),
            accountThenAnyOrder({
                "GET /v1/account",
                "POST /v1/products/stripe_plugin_permission_check body=[]",
                "POST /v1/prices/price_stripe_plugin_permission_check body=[]",
                "POST /v1/webhook_endpoints/we_stripe_plugin_permission_check body=[]",
                "GET /v1/checkout/sessions?limit=1",
                "GET /v1/payment_intents?limit=1",
                "GET /v1/charges?limit=1",
                "GET /v1/customers?limit=1",
                "GET /v1/events?limit=1",
                "GET /v1/balance",
                "POST /v1/payment_links/plink_stripe_plugin_permission_check body=[]",
            }));
  EXPECT_EQ(fileText(pin), R"({"account":")" + account + "\"}\n");
  struct stat st;
  ASSERT_EQ(::stat(pin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto secret = s.findSecret("payments-vault", "stripe-plugin-check");
  ASSERT_TRUE(secret.has_value());
  ASSERT_EQ(secret->versions.size(), 1u);
  EXPECT_EQ(secret->versions[0].value, "write check");
  EXPECT_EQ(secret->versions[0].contentType, "text/plain");
}

// Dry run with expectedAccount set: no pin, the write rows read with GET, the
// vault only reached, and the dry-run step as the only next step.
TEST_F(Setup, DryRunNothingMissing) {
  s.addSubscription("sub-1");
  s.addVault("sub-1", "payments-vault");

  auto r = run({.vaults = {"payments-vault"}, .microsoft = true});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         progressDry,
                         success({"Stripe setup", keyLine, expectedLine, allPresent, dryRunReads,
                                  reached("payments-vault"), dryLine, "Next: " + dryRunStep}),
                     }));
  const std::vector<std::string> sent = {
      "GET /v1/account",
      "GET /v1/products?limit=1",
      "GET /v1/prices?limit=1",
      "GET /v1/webhook_endpoints?limit=1",
      "GET /v1/checkout/sessions?limit=1",
      "GET /v1/payment_intents?limit=1",
      "GET /v1/charges?limit=1",
      "GET /v1/customers?limit=1",
      "GET /v1/events?limit=1",
      "GET /v1/balance",
      "GET /v1/payment_links?limit=1",
  };
  EXPECT_EQ(accountThenAnyOrder(requests(s.log("/v1/"))), accountThenAnyOrder(sent));
  EXPECT_FALSE(exists(pin));
  EXPECT_TRUE(s.secrets().empty());
}

// A key with limited permissions: the same list, in table order, in the
// missing line, the one refused event and the Dashboard step.
TEST_F(Setup, MissingPermissions) {
  const std::vector<std::string> reads = {"checkout_sessions:read", "payment_intents:read",
                                          "charges:read", "events:read"};
  struct {
    std::string name;
    std::string mode;
    std::vector<std::string> permissions;
    std::string missing;
  } cases[] = {
      // Read access to prices passes the dry-run read but not the apply-mode write.
      {"apply, one",
       "apply",
       {"products:write", "prices:read", "webhook_endpoints:write", "customers:read",
        "balance:read", "payment_links:write"},
       "Prices (write)"},
      {"dryrun, several",
       "dryrun",
       {"products:write", "prices:write"},
       "Webhook Endpoints (write), Customers (read), Balance (read), Payment Links (write)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "rk_test_limited" + std::to_string(&c - cases);
    c.permissions.insert(c.permissions.end(), reads.begin(), reads.end());
    s.addKey(key, c.permissions);
    ::unlink(pin.c_str());

    auto r = run({.mode = c.mode, .expectedAccount = "", .key = key});

    bool apply = c.mode == "apply";
    std::vector<std::string> report = {"Stripe setup", keyLine, keptLine,
                                       "- permissions: missing " + c.missing};
    if (!apply) report.push_back(dryRunReads);
    report.push_back(noVaultLine);
    report.push_back(apply ? applyLine : dryLine);
    report.push_back(
        "Next: In the Stripe Dashboard (Developers, API keys), edit this restricted key "
        "and set " +
        c.missing + ", then run setup again.");
    report.push_back("Then: " + noVaultStep);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           apply ? progressApply : progressDry,
                           refusedLine("setup", "the restricted key lacks " + c.missing),
                           success(report),
                       }));
  }
  EXPECT_TRUE(s.log("/subscriptions").empty());
}

// An answer other than 2xx, 400, 403 or 404 ends setup with the error of the
// first such probe in table order, whichever answers first: no event, no
// vault checked, and the pin already written stays. The probes are in flight
// together, so later ones may have gone out too; every earlier one did.
TEST_F(Setup, ProbeErrorEndsSetup) {
  s.addSubscription("sub-1");
  const std::string vault = s.addVault("sub-1", "payments-vault");
  // The apply probes' paths in table order.
  const std::vector<std::string> probes = {
      "/v1/products/stripe_plugin_permission_check",
      "/v1/prices/price_stripe_plugin_permission_check",
      "/v1/webhook_endpoints/we_stripe_plugin_permission_check",
      "/v1/checkout/sessions",
      "/v1/payment_intents",
      "/v1/charges",
      "/v1/customers",
      "/v1/events",
      "/v1/balance",
      "/v1/payment_links/plink_stripe_plugin_permission_check",
  };
  const standin::fault invalidKey =
      answer(401, standin::stripeError("invalid_request_error", "Invalid API Key"));
  struct failure {
    std::string method;
    std::string path;
    standin::fault f;
  };
  struct {
    std::string name;
    std::vector<failure> failures;
    std::string error;
    std::size_t position;  // the failing probe's index in table order
  } cases[] = {
      {"401",
       {{"GET", "/v1/charges", invalidKey}},
       "checking the Charges permission: Stripe answered 401: Invalid API Key",
       5},
      {"500",
       {{"POST", "/v1/products/stripe_plugin_permission_check", answer(500, "oops")}},
       "checking the Products permission: Stripe answered 500.",
       0},
      {"two: the first in table order",
       {{"GET", "/v1/balance", answer(500, "oops")},
        {"POST", "/v1/prices/price_stripe_plugin_permission_check", invalidKey}},
       "checking the Prices permission: Stripe answered 401: Invalid API Key",
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.clearScripts();
    s.clearLog();
    ::unlink(pin.c_str());
    for (const auto& f : c.failures) s.script(f.method, f.path, f.f);

    auto r = run(
        {.mode = "apply", .vaults = {"payments-vault"}, .expectedAccount = "", .microsoft = true});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{progressApply, errorLine(c.error)}));
    std::vector<std::string> sent;
    for (const auto& req : s.log("/v1/")) sent.push_back(req.path);
    for (std::size_t i = 0; i <= c.position; ++i)
      EXPECT_NE(std::find(sent.begin(), sent.end(), probes[i]), sent.end()) << probes[i];
    EXPECT_TRUE(s.log(vault + "/secrets").empty());
    EXPECT_EQ(fileText(pin), R"({"account":")" + account + "\"}\n");
  }
}

// A pin naming another account: the guard's refusal, nothing probed, and the
// pin file's bytes left exactly as they were.
TEST_F(Setup, PinOfAnotherAccount) {
  const std::string before = "{ \"account\": \"acct_Other1\" }\n";
  std::ofstream(pin, std::ios::binary) << before;

  auto r = run({.mode = "apply", .expectedAccount = ""});

  const std::string refusal =
      "Refused: the stripe connection's key belongs to Stripe account " + account +
      ", not acct_Other1 (the account setup kept for this member). Nothing was changed. If the "
      "key was changed to another account on purpose, a person sets expectedAccount to " +
      account + " and runs setup.";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, (std::vector<std::string>{progressApply, refusedLine("setup", refusal),
                                               errorLine(refusal)}));
  EXPECT_EQ(requests(s.log("/v1/")), std::vector<std::string>{"GET /v1/account"});
  EXPECT_EQ(fileText(pin), before);
}

// A working directory that cannot hold the pin ends setup before any probe.
TEST_F(Setup, PinCannotBeWritten) {
  dir += "/missing";
  auto r = run({.expectedAccount = ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressDry,
                errorLine("the account could not be kept in this member's workspace: open " + dir +
                          "/stripe-account.json: no such file or directory"),
            }));
  EXPECT_EQ(requests(s.log("/v1/")), std::vector<std::string>{"GET /v1/account"});
}

// Under a file-size limit the pin write fails with its own error instead of
// a signal killing the run, and leaves no temporary file behind.
TEST_F(Setup, PinWriteOverTheFileSizeLimit) {
  auto r = run({.expectedAccount = "", .streams = {.maxFileBytes = 10}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressDry,
                errorLine("the account could not be kept in this member's workspace: write " + pin +
                          ": file too large"),
            }));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A successful pin write removes what killed runs left: regular temporary
// files of the pin older than a minute. A younger one may be another run's,
// and other names and kinds of file are not the pin's to touch.
TEST_F(Setup, PinWriteRemovesStaleTemporaryFiles) {
  namespace fs = std::filesystem;
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  struct entry {
    std::string name;
    bool directory, stale, removed;
  } entries[] = {
      {".stripe-account.json.a1B2c3", false, true, true},
      {".stripe-account.json.Zz9yx8", false, true, true},
      {".stripe-account.json.young1", false, false, false},
      {".stripe-account.json.dir123", true, true, false},
      {".stripe-account.json.abc12", false, true, false},
      {".stripe-account.json.abc1234", false, true, false},
      {"stripe-account.json.abc123", false, true, false},
  };
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (e.directory) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "{";
    }
    if (e.stale) fs::last_write_time(path, old);
  }
  fs::create_symlink(dir + "/.stripe-account.json.a1B2c3", dir + "/.stripe-account.json.link01");

  auto r = run({.expectedAccount = ""});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(fileText(pin), R"({"account":")" + account + "\"}\n");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(fs::exists(dir + "/" + e.name), !e.removed);
  }
  EXPECT_TRUE(fs::is_symlink(dir + "/.stripe-account.json.link01"));
}

// Vaults listed without a Microsoft connection: one line, one step, and no
// request to Resource Manager.
TEST_F(Setup, VaultsWithoutMicrosoftConnection) {
  auto r = run({.mode = "apply", .vaults = {"vault-a", "https://Vault-B.vault.azure.net/"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressApply,
                success({"Stripe setup", keyLine, expectedLine, allPresent,
                         "- Key Vault: vault-a, vault-b listed, but no Microsoft connection is "
                         "bound to the microsoft slot",
                         applyLine,
                         "Next: A person binds a Microsoft connection whose account has the "
                         "Contributor or Key Vault Contributor role on vault-a, vault-b to the "
                         "microsoft slot in this member's settings, then runs setup again."}),
            }));
  EXPECT_TRUE(s.log("/subscriptions").empty());
}

// No vaults listed in apply mode: never Ready, and no request to Resource Manager.
TEST_F(Setup, NoVaults) {
  auto r = run({.mode = "apply", .microsoft = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         progressApply,
                         success({"Stripe setup", keyLine, expectedLine, allPresent, noVaultLine,
                                  applyLine, "Next: " + noVaultStep}),
                     }));
  EXPECT_TRUE(s.log("/subscriptions").empty());
}

// A check secret that the plugin did not write is left as it is: that vault's
// line says so, with its fix step; one the plugin wrote gets a new version.
TEST_F(Setup, CheckSecretOfAnotherWriterIsNotOverwritten) {
  s.addSubscription("sub-1");
  s.addVault("sub-1", "vault-a");
  s.addVault("sub-1", "vault-b");
  s.addSecret("vault-a", "stripe-plugin-check", "someone's value");
  s.addSecret("vault-b", "stripe-plugin-check", "write check", "text/plain", "stripe-plugin");

  auto r = runTwoVaults();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, twoVaultLines("- Key Vault vault-a: cannot be written: it already holds a "
                                   "secret stripe-plugin-check that the stripe plugin did not "
                                   "write"));
  auto a = s.findSecret("vault-a", "stripe-plugin-check");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->versions.size(), 1u);
  EXPECT_EQ(a->versions[0].value, "someone's value");
  EXPECT_EQ(s.findSecret("vault-b", "stripe-plugin-check")->versions.size(), 2u);
}

// Two vaults, the first refusing the write: both lines in keyVaults order, a
// fix step for the first only, and the second still written.
TEST_F(Setup, FirstOfTwoVaultsCannotBeWritten) {
  s.addSubscription("sub-1");
  std::string first = s.addVault("sub-1", "vault-a");
  s.addVault("sub-1", "vault-b");
  s.script("PUT", first + "/secrets/stripe-plugin-check",
           answer(403, standin::armError("Forbidden", "no")));

  auto r = runTwoVaults();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, twoVaultLines(
                         "- Key Vault vault-a: cannot be written: Key Vault vault-a does not let "
                         "the signed-in account write secrets through Azure management (403); give "
                         "that account the Contributor or Key Vault Contributor role on the vault "
                         "(writing through Azure management needs no Key Vault data role)"));
  EXPECT_FALSE(s.findSecret("vault-a", "stripe-plugin-check").has_value());
  EXPECT_TRUE(s.findSecret("vault-b", "stripe-plugin-check").has_value());
}

// True when the two requests were in flight at one moment at the stand-in.
bool overlapped(const standin::recorded& a, const standin::recorded& b) {
  return a.arrived < b.answered && b.arrived < a.answered;
}

// With every answer held, as a distant service's would be: nothing leaves
// before the account check is answered; then every probe and the vaults'
// discovery are in flight together; then both vaults' checks, side by side,
// each vault's write only after its own read was answered. The report is
// the one sent one request at a time.
TEST_F(Setup, WorkThatDoesNotDependOnEachOtherGoesTogether) {
  s.addSubscription("sub-1");
  const std::string vaultA = s.addVault("sub-1", "vault-a");
  const std::string vaultB = s.addVault("sub-1", "vault-b");
  s.setDelay(150);
  struct {
    std::string mode;
    std::vector<std::string> lines;
  } cases[] = {
      {"apply",
       {progressApply,
        success({"Stripe setup", keyLine, expectedLine, allPresent, written("vault-a"),
                 written("vault-b"), applyLine,
                 "Ready: product ensure, price ensure, link ensure and webhook ensure make "
                 "changes now."})}},
      {"dryrun",
       {progressDry,
        success({"Stripe setup", keyLine, expectedLine, allPresent, dryRunReads, reached("vault-a"),
                 reached("vault-b"), dryLine, "Next: " + dryRunStep})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    s.clearLog();

    auto r = run({.mode = c.mode, .vaults = {"vault-a", "vault-b"}, .microsoft = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, c.lines);

    const auto log = s.log();
    ASSERT_EQ(log.size(), 1u + 10u + 2u + (c.mode == "apply" ? 4u : 2u));
    // The account check first, and answered before anything else arrived.
    ASSERT_EQ(log[0].path, "/v1/account");
    for (std::size_t i = 1; i < log.size(); ++i)
      EXPECT_GE(log[i].arrived, log[0].answered) << log[i].method << " " << log[i].path;

    std::vector<standin::recorded> probes, lists, secretsA, secretsB;
    for (std::size_t i = 1; i < log.size(); ++i) {
      const auto& req = log[i];
      if (req.path.starts_with("/v1/")) {
        probes.push_back(req);
      } else if (req.path.starts_with(vaultA + "/")) {
        secretsA.push_back(req);
      } else if (req.path.starts_with(vaultB + "/")) {
        secretsB.push_back(req);
      } else {
        lists.push_back(req);
      }
    }
    ASSERT_EQ(probes.size(), 10u);
    ASSERT_EQ(lists.size(), 2u);  // the subscriptions, then sub-1's vaults
    EXPECT_GT(s.mostInFlight("/v1/"), 1) << "the probes went one by one";
    EXPECT_TRUE(std::any_of(probes.begin(), probes.end(), [&](const auto& p) {
      return overlapped(p, lists[0]);
    })) << "the discovery waited for the probes";

    // The checks need the discovery and every probe answered.
    for (const auto* vault : {&secretsA, &secretsB}) {
      ASSERT_EQ(vault->size(), c.mode == "apply" ? 2u : 1u);
      const auto& read = vault->front();
      EXPECT_EQ(read.method, "GET");
      for (const auto& before : probes) EXPECT_GE(read.arrived, before.answered);
      for (const auto& before : lists) EXPECT_GE(read.arrived, before.answered);
      if (c.mode == "apply") {
        EXPECT_EQ(vault->back().method, "PUT");
        EXPECT_GE(vault->back().arrived, read.answered) << "a write before its read's answer";
      }
    }
    EXPECT_TRUE(overlapped(secretsA.front(), secretsB.front())) << "the vaults went one by one";
  }
}

}  // namespace
