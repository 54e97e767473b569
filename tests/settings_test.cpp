/*
 * Runs tables of inputs through the parsing of a member's settings and checks either the accepted
 * values or the exact refusal text. Raw JSON members go into parseSettings, which gives back a
 * settings value or an error that is a refusal. The later tests take the vault name handling by
 * itself: first the cutting of address parts, then the full normalising with its name check, and
 * last the lookup in the list of allowed vaults.
 */
#include "settings.h"

#include <gtest/gtest.h>

using namespace stripePlugin;

namespace {

// Values are raw JSON text, so a JSON string needs its own quotes inside the C++ literal. A key
// given twice would keep its last value.
json::table<json::raw> config(std::initializer_list<std::pair<const char*, const char*>> members) {
  json::table<json::raw> t;
  for (const auto& [k, v] : members) t[k] = json::raw{v};
  return t;
}

// Shared by the rows with a bad mode: wrong case, padding, null and a wrong type all get this one
// text.
constexpr const char* modeRefusal =
    "Refused: mode must be dryrun or apply; a person sets it in this member's settings.";

TEST(Settings, AcceptedAndRefused) {
  struct {
    // An empty table stands for a member with nothing set, which gives dryrun, no vaults and no
    // account.
    json::table<json::raw> config;
    // Empty means the row must be accepted; otherwise it is the whole error text, and the columns
    // below are not compared.
    std::string refusal;
    std::string mode;
    // Order and repeats are kept: a padded name and an upper-case address of the same vault give
    // payments-vault twice.
    std::vector<std::string> vaults;
    std::string account;
  } cases[] = {
      {{}, "", "dryrun", {}, ""},
      {config({{"mode", R"("apply")"}, {"Mode", "1"}}), "", "apply", {}, ""},
      {config({{"mode", R"("Apply")"}}), modeRefusal, "", {}, ""},
      {config({{"mode", R"(" apply")"}}), modeRefusal, "", {}, ""},
      {config({{"mode", "null"}}), modeRefusal, "", {}, ""},
      {config({{"mode", "[]"}}), modeRefusal, "", {}, ""},
      {config({{"keyVaults", "null"}}), "", "dryrun", {}, ""},
      {config({{"keyVaults", "[]"}}), "", "dryrun", {}, ""},
      {config(
           {{"keyVaults",
             R"([" Payments-Vault ","HTTPS://PAYMENTS-VAULT.VAULT.AZURE.NET/","abcdefghijklmnopqrstuvwx"])"}}),
       "",
       "dryrun",
       {"payments-vault", "payments-vault", "abcdefghijklmnopqrstuvwx"},
       ""},
      {config({{"keyVaults", R"("payments-vault")"}}),
       "Refused: keyVaults must be a list of Key Vault names.",
       "",
       {},
       ""},
      {config({{"keyVaults", R"(["ok-vault",3])"}}),
       "Refused: keyVaults must be a list of Key Vault names.",
       "",
       {},
       ""},
      {config({{"keyVaults", R"(["ok-vault",null])"}}),
       "Refused: keyVaults holds \"\", which is not a Key Vault name (3 to 24 letters, digits and "
       "hyphens) or address (https://<name>.vault.azure.net).",
       "",
       {},
       ""},
      {config({{"keyVaults", R"([" Bad_Vault "])"}}),
       "Refused: keyVaults holds \" Bad_Vault \", which is not a Key Vault name (3 to 24 letters, "
       "digits and hyphens) or address (https://<name>.vault.azure.net).",
       "",
       {},
       ""},
      {config({{"expectedAccount", R"("  acct_123abc ")"}}), "", "dryrun", {}, "acct_123abc"},
      {config({{"expectedAccount", R"("   ")"}}), "", "dryrun", {}, ""},
      {config({{"expectedAccount", "null"}}), "", "dryrun", {}, ""},
      {config({{"expectedAccount", "7"}}),
       "Refused: expectedAccount must be a Stripe account id (acct_...).",
       "",
       {},
       ""},
      {config({{"expectedAccount", R"(" ACCT_1 ")"}}),
       "Refused: expectedAccount \"ACCT_1\" is not a Stripe account id (acct_...). Run setup to "
       "see the key's account.",
       "",
       {},
       ""},
      // Only the first refusal, in the order mode, keyVaults, expectedAccount.
      {config({{"expectedAccount", R"("x")"}, {"mode", R"("no")"}}), modeRefusal, "", {}, ""},
  };
  for (const auto& c : cases) {
    // The loop variable is a reference into the array, so its address minus the array's start is
    // the row number.
    SCOPED_TRACE("row " + std::to_string(&c - cases));
    result<settings> r = parseSettings(c.config);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().isRefusal());
      EXPECT_EQ(r.error().text(), c.refusal);
      continue;
    }
    // Must stop the test here on a refusal, since the lines below read the value.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->keyVaults, c.vaults);
    EXPECT_EQ(r->expectedAccount, c.account);
  }
}

// Only the exact, lower-case address parts go; the name is not checked here.
TEST(Settings, VaultAddressName) {
  // At most one trailing slash goes, so "payments-vault//" keeps one. The suffix counts only with
  // its leading dot, and a bare suffix leaves an empty name.
  struct {
    const char* in;
    const char* name;
  } cases[] = {
      {"https://payments-vault.vault.azure.net/", "payments-vault"},
      {"https://payments-vault.vault.azure.net", "payments-vault"},
      {"payments-vault.vault.azure.net", "payments-vault"},
      {"https://payments-vault", "payments-vault"},
      {"payments-vault//", "payments-vault/"},
      {"payments-vaultvault.azure.net", "payments-vaultvault.azure.net"},
      {".vault.azure.net", ""},
      {"HTTPS://payments-vault.VAULT.azure.net", "HTTPS://payments-vault.VAULT.azure.net"},
      {"http://payments-vault", "http://payments-vault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vaultAddressName(c.in), c.name);
  }
  // This one cuts only the scheme, keeping any path, and matches it in lower case only.
  EXPECT_EQ(withoutVaultScheme("https://a/b"), "a/b");
  EXPECT_EQ(withoutVaultScheme("Https://a/b"), "Https://a/b");
}

TEST(Settings, NormaliseVault) {
  // Here case and outer spaces are forgiven, but what remains must be a valid name: 24 characters
  // pass, 25 or 2 do not, and a leading digit or a hyphen at either end is refused.
  struct {
    const char* in;
    const char* name;  // empty when refused
  } cases[] = {
      {" Payments-Vault ", "payments-vault"},
      {"https://Payments-Vault.Vault.Azure.Net/", "payments-vault"},
      {"http://payments-vault.vault.azure.net", ""},
      {"https://payments-vault.vault.azure.net/x", ""},
      {"payments-vault//", ""},
      {"ab", ""},
      {"abcdefghijklmnopqrstuvwxy", ""},
      {"1vault", ""},
      {"-vault", ""},
      {"vault-", ""},
      {" Vault_1 ", ""},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = normaliseVault(c.in);
    // Looks at the first character, so an empty name selects the refusal checks below.
    if (*c.name) {
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(*v, c.name);
      continue;
    }
    ASSERT_FALSE(v.has_value()) << *v;
    EXPECT_TRUE(v.error().isRefusal());
    // The refusal names the text as given, untrimmed and in its own case.
    EXPECT_EQ(v.error().text(), "Refused: \"" + std::string(c.in) +
                                    "\" is not a Key Vault name (3 to 24 letters, digits and "
                                    "hyphens).");
  }
  // The list is filled directly, without parsing. The comparison is case-sensitive, so a name has
  // to be normalised before it is looked up.
  settings s;
  s.keyVaults = {"a-vault", "payments-vault"};
  EXPECT_TRUE(s.vaultAllowed("payments-vault"));
  EXPECT_FALSE(s.vaultAllowed("Payments-vault"));
}

}  // namespace
