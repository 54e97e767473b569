// The webhook unit: targets, URL checks and labels, event comparison, and the
// two commands end to end against the stand-in, which serves the payments
// routes and Azure Resource Manager at one base address.
#include "webhook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "endpoints.h"
#include "standin.h"
#include "support.h"
#include "target.h"
#include "text.h"
#include "url.h"

using namespace stripePlugin;

namespace {

using endToEnd::hookTarget;
using endToEnd::hookURL;

// A string_view converts to std::string only explicitly, so constants such as hookURL and
// hookTarget are copied through here before they are joined to other text or listed among the
// strings of an argument vector.
std::string str_(std::string_view v) {
  return std::string(v);
}

// A run with no services behind it: enough for checks that send nothing.
struct offline {
  // Output goes to a callback that drops it and the service options stay at their defaults. What
  // varies is keyVaults, the one setting the argument checks below depend on.
  explicit offline(std::vector<std::string> vaults)
      : run([](std::string_view) {}, {}, settings{.keyVaults = std::move(vaults)}) {}
  localRun run;
  // Binds to a member of run, so it has to stay declared after run: members are initialised in the
  // order they are declared, whatever order a constructor lists them in.
  plugin& p = run.p;
};

// ---- vault targets

TEST(ParseTarget, AcceptsAndRefusesInCheckOrder) {
  // The two lengths sit on either side of the limit for a secret name: 127 letters are accepted,
  // and with 128 the refusal quotes the whole name back.
  const std::string name127(127, 'a'), name128(128, 'a');
  struct row {
    std::string arg;
    std::vector<std::string> vaults;
    std::string want;  // "vault|name" or the refusal text
  } rows[] = {
      {"payments-vault/stripe-webhook-secret",
       {"payments-vault"},
       "payments-vault|stripe-webhook-secret"},
      {" \tpayments-vault/stripe-webhook-secret\n",
       {"payments-vault"},
       "payments-vault|stripe-webhook-secret"},
      {"https://payments-vault/stripe-webhook-secret",
       {"payments-vault"},
       "payments-vault|stripe-webhook-secret"},
      {"https://Payments-Vault.vault.azure.net/stripe-webhook-secret",
       {"payments-vault"},
       "payments-vault|stripe-webhook-secret"},
      {"Payments-Vault/Stripe-Secret", {"payments-vault"}, "payments-vault|Stripe-Secret"},
      {"payments-vault/" + name127, {"payments-vault"}, "payments-vault|" + name127},
      {"payments-vault",
       {"payments-vault"},
       "Refused: \"payments-vault\" is not <vault>/<secret name>, such as "
       "payments-vault/stripe-webhook-secret."},
      {" /stripe-webhook-secret",
       {"payments-vault"},
       "Refused: \" /stripe-webhook-secret\" is not <vault>/<secret name>, such as "
       "payments-vault/stripe-webhook-secret."},
      {"payments-vault/",
       {"payments-vault"},
       "Refused: \"payments-vault/\" is not <vault>/<secret name>, such as "
       "payments-vault/stripe-webhook-secret."},
      {"http://payments-vault/s",
       {"payments-vault"},
       "Refused: \"http://payments-vault\" is not a Key Vault name (3 to 24 letters, digits and "
       "hyphens)."},
      // The vault is checked before the secret name.
      {"pv/bad_name",
       {"payments-vault"},
       "Refused: \"pv\" is not a Key Vault name (3 to 24 letters, digits and hyphens)."},
      {"payments-vault/stripe_webhook_secret",
       {"payments-vault"},
       "Refused: \"stripe_webhook_secret\" is not a Key Vault secret name (1 to 127 letters, "
       "digits and hyphens)."},
      {"payments-vault/" + name128,
       {"payments-vault"},
       "Refused: \"" + name128 +
           "\" is not a Key Vault secret name (1 to 127 letters, digits and hyphens)."},
      // The secret name is checked before keyVaults.
      {"other-vault/bad_name",
       {},
       "Refused: \"bad_name\" is not a Key Vault secret name (1 to 127 letters, digits and "
       "hyphens)."},
      {"Other-Vault/s",
       {},
       "Refused: Key Vault other-vault is not in keyVaults (keyVaults is empty); only a person "
       "adds a vault there. Nothing was changed."},
      {"other-vault/s",
       {"payments-vault", "audit-vault"},
       "Refused: Key Vault other-vault is not in keyVaults (keyVaults lists payments-vault, "
       "audit-vault); only a person adds a vault there. Nothing was changed."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.arg);
    // A new plugin for each row, since keyVaults belongs to the settings the plugin is built with
    // and differs between rows.
    offline o(r.vaults);
    auto got = parseTarget(o.p.settings(), r.arg);
    // Success and refusal are flattened into one string, so a single comparison covers both. The
    // bar cannot be confused with part of a name, as accepted names hold letters, digits and
    // hyphens.
    std::string text = got ? got->vault + "|" + got->name : got.error().text();
    EXPECT_EQ(text, r.want);
    if (!got) {
      // The text alone would not show the kind of error. A refusal is reported with a refused
      // event besides the error line, as the end-to-end tests below expect, so the kind matters to
      // the caller.
      EXPECT_TRUE(got.error().isRefusal());
    }
  }
}

// The text form joins vault and name with a slash, the same shape parseTarget takes, and keeps the
// capitals of the secret name. The extra parentheses in the check stop the macro from splitting
// its arguments at the comma inside the braces.
TEST(VaultTarget, TextForm) {
  EXPECT_EQ((vaultTarget{"payments-vault", "Stripe-Secret"}.String()),
            "payments-vault/Stripe-Secret");
}

// ---- URLs

TEST(CheckURL, HttpsWithHostAndNoUserOnly) {
  struct row {
    std::string url;
    bool ok;
  } rows[] = {
      {"https://shop.example.com/stripe/webhook", true},
      {"HTTPS://shop.example.com/stripe/webhook", true},
      {"https://shop.example.com", true},
      {"https://shop.example.com:8443/hook?a=1#top", true},
      {"https://203.0.113.5/hook", true},
      {"https://[2001:db8::1]:8443/hook", true},
      {"http://shop.example.com/stripe/webhook", false},
      {"ftp://shop.example.com/hook", false},
      {"https:///stripe/webhook", false},
      {"https:/shop.example.com/hook", false},
      {"https:shop.example.com/hook", false},
      {"https://user@shop.example.com/hook", false},
      {"https://user:pw@shop.example.com/hook", false},
      {"https://@shop.example.com/hook", false},
      {"shop.example.com/hook", false},
      {"/stripe/webhook", false},
      {"https://shop example.com/hook", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto got = checkURL(r.url);
    EXPECT_EQ(got.has_value(), r.ok);
    if (!got) {
      EXPECT_TRUE(got.error().isRefusal());
      // The refused URL is quoted through jsonString, so the empty URL still shows as a pair of
      // quotes and odd characters cannot break the sentence.
      EXPECT_EQ(got.error().text(), "Refused: the webhook URL " + jsonString(r.url) +
                                        " must be a public https:// address.");
    }
  }
}

// User part, query and fragment are dropped, which keeps a password or token in them out of
// events. The scheme is lowercased but the host keeps its case. The path is decoded and escaped
// afresh: %2F becomes a slash and %7e a tilde, while a space stays %20 and the two raw bytes of é
// become %C3%A9. Text that is no URL gives an empty label.
TEST(EndpointLabel, SchemeHostAndPathAlone) {
  // Two hosts worth tracing: in s%%%66x only %66 is a valid escape, for f, so the decoded host is
  // s%%fx and its two percent signs are written as %25. In %3332 the escape %33 is the digit 3,
  // which gives the host 332; as a 32-bit address that is 1 * 256 + 76, so 0.0.1.76.
  struct row {
    std::string url, want;
  } rows[] = {
      {"https://shop.example.com/stripe/webhook", "https://shop.example.com/stripe/webhook"},
      {"HTTPS://Shop.Example.com/Stripe/Webhook?order=1#top",
       "https://Shop.Example.com/Stripe/Webhook"},
      {"https://user:pw@shop.example.com/hook", "https://shop.example.com/hook"},
      {"https://shop.example.com", "https://shop.example.com"},
      {"https://shop.example.com?order=1", "https://shop.example.com"},
      {"https://shop.example.com/", "https://shop.example.com/"},
      {"https://shop.example.com:8443/hook", "https://shop.example.com:8443/hook"},
      {"https://shop.example.com/a%20b/c%2Fd/%7euser", "https://shop.example.com/a%20b/c/d/~user"},
      {"https://shop.example.com/caf\xc3\xa9/a+b", "https://shop.example.com/caf%C3%A9/a+b"},
      {"http://shop.example.com/hook", "http://shop.example.com/hook"},
      // The host is decoded once; a "%" that stays in it is escaped again.
      {"https://s%%%66x/hook", "https://s%25%25fx/hook"},
      // Decoded, the host is a run of digits, which names an IPv4 address.
      {"https://%3332/hook", "https://0.0.1.76/hook"},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(endpointLabel(r.url), r.want);
    // A label is its own label.
    if (!r.want.empty()) {
      // Labelling a label must change nothing, or a value that passed through twice would no
      // longer match as a lookup key. A second pass that escaped without decoding would turn %20
      // into %2520. Rows with an empty label have nothing to repeat.
      EXPECT_EQ(endpointLabel(r.want), r.want);
    }
  }
}

TEST(SameEvents, OrderFreeRepetitionsAndCaseCount) {
  using list = std::vector<std::string>;
  // The comparison is of multisets, not of sets or sizes. The lists a, a, b and a, b, b have the
  // same length and the same distinct names and still differ, because the counts of a and b do.
  struct row {
    list a, b;
    bool want;
  } rows[] = {
      {{"a", "b"}, {"b", "a"}, true}, {{}, {}, true},
      {{"a", "a"}, {"a"}, false},     {{"a", "a", "b"}, {"a", "b", "b"}, false},
      {{"a"}, {"A"}, false},          {{"*"}, {}, false},
  };
  for (const auto& r : rows) {
    // The rows have no name, so the trace shows the index. The pointer difference is valid because
    // r is a reference into the array; a copy of the row would have an unrelated address.
    SCOPED_TRACE("row " + std::to_string(&r - rows));
    // Separate, non-const copies are passed, so that a comparison that sorted its arguments in
    // place would show in the two checks below. The order matters to callers, since events are
    // sent and reported in the order they were given.
    list a = r.a, b = r.b;
    EXPECT_EQ(sameEvents(a, b), r.want);
    EXPECT_EQ(a, r.a);
    EXPECT_EQ(b, r.b);
  }
}

// ---- argument checks (no service is contacted before they pass)

TEST(WebhookArguments, RefusalsInCheckOrder) {
  // Shared tail of the target refusals; each row puts its own quoted argument in front.
  const std::string shape =
      " is not <vault>/<secret name>, such as payments-vault/stripe-webhook-secret.";
  const std::string badURL =
      "Refused: the webhook URL \"http://shop.example.com/x\" must be a public https:// address.";
  // The rows show the order of checks by giving several bad arguments at once. Ensure first wants
  // a URL, at least one event and a target, then checks the target, the URL and the events in that
  // order. Rotate takes exactly two arguments and checks the target before the URL. For events,
  // capitals, digits, an empty part between dots and a star beside other parts are refused.
  struct row {
    bool rotate;
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {false,
       {str_(hookURL), str_(hookTarget)},
       "Refused: webhook ensure takes <url> <event...> <vault>/<secret name>, such as: webhook "
       "ensure https://shop.example.com/stripe/webhook checkout.session.completed "
       "payments-vault/stripe-webhook-secret"},
      {false,
       {"http://shop.example.com/x", "Bad.Event", "nowhere"},
       "Refused: \"nowhere\"" + shape},
      {false, {"http://shop.example.com/x", "Bad.Event", str_(hookTarget)}, badURL},
      {false,
       {str_(hookURL), "checkout.session.completed", "Checkout.session.completed",
        str_(hookTarget)},
       "Refused: \"Checkout.session.completed\" is not a Stripe event type, such as "
       "checkout.session.completed or *."},
      {false,
       {str_(hookURL), "checkout..completed", str_(hookTarget)},
       "Refused: \"checkout..completed\" is not a Stripe event type, such as "
       "checkout.session.completed or *."},
      {false,
       {str_(hookURL), "*.completed", str_(hookTarget)},
       "Refused: \"*.completed\" is not a Stripe event type, such as checkout.session.completed "
       "or *."},
      {false,
       {str_(hookURL), "invoice.paid2", str_(hookTarget)},
       "Refused: \"invoice.paid2\" is not a Stripe event type, such as checkout.session.completed "
       "or *."},
      {false,
       {str_(hookURL), "invoice.*.paid", str_(hookTarget)},
       "Refused: \"invoice.*.paid\" is not a Stripe event type, such as checkout.session.completed "
       "or *."},
      {true, {str_(hookURL)}, "Refused: webhook rotate takes <url> <vault>/<secret name>."},
      {true,
       {str_(hookURL), "checkout.session.completed", str_(hookTarget)},
       "Refused: webhook rotate takes <url> <vault>/<secret name>."},
      {true, {"http://shop.example.com/x", "nowhere"}, "Refused: \"nowhere\"" + shape},
      {true, {"http://shop.example.com/x", str_(hookTarget)}, badURL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    // The vault of hookTarget is listed, so a row that uses it gets past the keyVaults check and
    // reaches the check it is about.
    offline o({"payments-vault"});
    // The command is looked up by name and called with arguments that are already split, so this
    // covers the command's own checks and not the parsing of an instruction.
    auto got = findCommand(r.rotate ? "webhook rotate" : "webhook ensure")->call(o.p, r.args);
    // An assertion and not an expectation: it leaves the test at once, and reading error() from a
    // result that holds a value would be invalid.
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().isRefusal());
    EXPECT_EQ(got.error().text(), r.want);
  }
}

// ---- end to end

// The "changed" event of a webhook endpoint; its lookup key is the endpoint's label.
std::string hookChanged(std::string_view action, std::string_view id,
                        std::string_view label = hookURL) {
  // The default label fits the hook URL and also the hook URL with a query, since labels drop the
  // query. Tests that use a URL with another path pass their own label.
  return changedLine("webhook_endpoint", action, id, label);
}

constexpr std::string_view storedType = "Stripe webhook signing secret";
// Ensure and rotate write this description on the endpoint they create, and the part before the
// vault name is one of the two signs by which an unfinished endpoint is recognised. If the wording
// changes, the encoded copies in the expected creation requests must change with it.
constexpr std::string_view pluginDescription =
    "Managed by the stripe plugin; signing secret in Key Vault "
    "payments-vault/stripe-webhook-secret";

// The page size of 100 also sets the reach of a lookup: ten pages, so 1,000 endpoints. Runs that
// stop early are recognised by this being their only Stripe request.
const std::string listCall = "GET /v1/webhook_endpoints?limit=100";
// The body is form-encoded: a space is a plus sign, [] is %5B%5D and / is %2F. The events keep the
// order of the command. The mark is set to pending in the creation itself, so a run that stops at
// a later step leaves an endpoint that can be recognised as unfinished.
const std::string createCall =
    "POST /v1/webhook_endpoints "
    "description=Managed+by+the+stripe+plugin%3B+signing+secret+in+Key+Vault+payments-vault%"
    "2Fstripe-webhook-secret&enabled_events%5B%5D=checkout.session.completed&enabled_events%5B%"
    "5D=invoice.paid&metadata%5Bsigning_secret%5D=pending&url=https%3A%2F%2Fshop.example.com%"
    "2Fstripe%2Fwebhook";

// The requests of a run with the last n sorted: requests in flight together
// reach the stand-in in any order.
std::vector<std::string> lastInAnyOrder(std::vector<std::string> calls, std::size_t n) {
  // Works on a copy and leaves the front of the list in place, so the order of the earlier
  // requests is still compared. With five requests and n = 3 the listing and the creation stay
  // first and the other three are sorted. The minimum keeps the start of the range inside a list
  // shorter than n.
  std::sort(calls.end() - static_cast<std::ptrdiff_t>(std::min(n, calls.size())), calls.end());
  return calls;
}

// GoogleTest builds a new fixture for each test, so endpoints, secrets, scripts and the request
// log start empty there. Inside a test that loops over rows they carry over, which is why the
// loops clear the log or the scripts themselves and why the order of some rows matters.
class WebhookRun : public ::testing::Test {
 protected:
  // The vault is placed in a subscription, so the subscription is added first. vaultID is the
  // vault's resource path, and appending /secrets/ and a name gives the route that tests script or
  // read back from the log.
  void SetUp() override {
    s.addSubscription("sub-1");
    vaultID = s.addVault("sub-1", "payments-vault");
  }

  // A set, so that checks of which endpoints exist do not depend on the order of the listing.
  std::set<std::string> ids() const {
    std::set<std::string> out;
    for (const auto& e : s.endpoints()) out.insert(e.id);
    return out;
  }

  processRun run(const std::string& instruction, bool apply, bool microsoft = true,
                 std::vector<std::string> vaults = {"payments-vault"}) {
    // Taken before the run starts, because the check after it treats an endpoint whose id is not
    // in this set as made by the run. Tests also compare ids() with it to show that nothing was
    // added or removed. The next call overwrites it.
    before = ids();
    auto r = endToEnd::session{.base = s.base(),
                               .mode = endToEnd::modeOf(apply),
                               .vaults = std::move(vaults),
                               .microsoft = microsoft}
                 .run(instruction);
    // Done here so that tests which go through run() get the check without asking for it. Tests
    // that start a session themselves do not get it.
    expectSecretKept(r);
    return r;
  }

  // What must hold after every run: no output line carries a signing secret
  // the stand-in handed out, and every endpoint the run made either has its
  // secret in the vault, was removed again, or is named by a "created" event.
  void expectSecretKept(const processRun& r) const {
    for (const auto& secret : s.secretsHandedOut()) {
      if (secret.empty()) continue;
      for (const auto& line : r.lines)
        EXPECT_EQ(line.find(secret), std::string::npos) << "secret shown in: " << line;
    }
    // Gathers the values of old versions too, so an endpoint still counts as kept when a later run
    // has written a newer version over its secret.
    std::set<std::string> stored;
    for (const auto& sec : s.secrets())
      for (const auto& v : sec.versions) stored.insert(v.value);
    for (const auto& e : s.endpoints()) {
      if (before.contains(e.id)) continue;
      // An endpoint with an empty secret must not count as kept just because some stored value is
      // empty as well.
      bool kept = !e.secret.empty() && stored.contains(e.secret);
      // Searches the raw line, so it depends on the payload coming first with the action as its
      // first member. The id goes through lineText to be compared in the form it has in the
      // output, as an id may hold characters that are replaced there.
      bool named = std::any_of(r.lines.begin(), r.lines.end(), [&](const std::string& line) {
        return line.starts_with(R"({"payload":{"action":"created",)") &&
               line.find(R"("id":)" + lineText(e.id)) != std::string::npos;
      });
      EXPECT_TRUE(kept || named) << "endpoint " << e.id << " left without its secret";
    }
  }

  std::string addHook(std::vector<std::string> events, std::int64_t created,
                      std::string url = str_(hookURL),
                      std::map<std::string, std::string> metadata = {},
                      std::string description = {}) {
    standin::webhookEndpoint e;
    e.url = std::move(url);
    e.description = std::move(description);
    e.enabledEvents = std::move(events);
    // Derived from the creation time, so endpoints seeded at different times have different
    // secrets and a check on the stored value can tell whose it is.
    e.secret = "whsec_seeded" + std::to_string(created);
    e.created = created;
    e.metadata = std::move(metadata);
    return s.addEndpoint(std::move(e));
  }

  // An endpoint an earlier run made and did not mark as complete.
  std::string addUnfinished(std::int64_t created,
                            std::vector<std::string> events = {"invoice.paid"}) {
    // The pending mark and the plugin's description are both needed: with only one of them an
    // endpoint counts as finished, as the EndpointRecord test shows.
    return addHook(std::move(events), created, str_(hookURL), {{"signing_secret", "pending"}},
                   str_(pluginDescription));
  }

  // A replacement's requests: the listing and the creation, then the mark of
  // the new endpoint and the two removals in any order, as they go together.
  void expectMarkAndRemovalsLast(const std::string& made, const std::vector<std::string>& old) {
    // The log must hold just the run in question, so callers clear it first. Five requests are the
    // listing, the creation, the mark and two removals. The first two expected entries are taken
    // from the log itself, so what is compared is the count and the last three.
    auto calls = stripeCalls(s);
    ASSERT_EQ(calls.size(), 5u);
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(lastInAnyOrder(calls, 3), lastInAnyOrder({calls[0], calls[1], markCall(made),
                                                        "DELETE /v1/webhook_endpoints/" + old[0],
                                                        "DELETE /v1/webhook_endpoints/" + old[1]},
                                                       3));
  }

  // The request marking a new endpoint as complete, with the stored version.
  std::string markCall(const std::string& id) const {
    // Reads the version from the vault, so it gives the expected request only after the run has
    // stored the secret. The mark is the target, the word version and the newest version, with the
    // slash and spaces form-encoded.
    auto stored = s.findSecret("payments-vault", "stripe-webhook-secret");
    return "POST /v1/webhook_endpoints/" + id +
           " metadata%5Bsigning_secret%5D=payments-vault%2Fstripe-webhook-secret+version+" +
           (stored ? stored->versions.back().version : "");
  }

  std::string newestID() const { return s.endpoints().front().id; }

  // An endpoint for the hook's URL with invoice.paid and the given id.
  std::string addHookWithID(std::string id) {
    // Sets the id itself, unlike addHook, so that an id no real service would give can be served.
    standin::webhookEndpoint e;
    e.id = std::move(id);
    e.url = str_(hookURL);
    e.enabledEvents = {"invoice.paid"};
    e.secret = "whsec_seededhostile";
    e.created = standin::defaultNow - 100;
    return s.addEndpoint(std::move(e));
  }

  // Every removal of an endpoint is answered with a 400 carrying the message:
  // a failure that is not retried.
  void failRemovals(const std::string& message) {
    // The star stands for the id, which a test cannot know before the run has created the
    // endpoint.
    s.script("DELETE", "/v1/webhook_endpoints/*",
             answer(400, standin::stripeError("api_error", message)));
  }

  // The ids the endpoint lookup finds for the hook's URL, asked directly.
  result<std::vector<std::string>> endpointIDsForHook() {
    // Builds the plugin in this process instead of starting a session, so the lookup's own result
    // and order can be seen. The base address is plain http, which the services refuse unless
    // allowPlainHttp is set; no vault and no Microsoft token are needed for a lookup.
    localRun run([](std::string_view) {},
                 options{.stripeBase = s.base(), .azureBase = s.base(), .allowPlainHttp = true}, {},
                 str_(standin::testKey));
    auto found = endpointsFor(run.p, hookURL);
    if (!found) return failWith(found.error());
    std::vector<std::string> ids;
    for (const auto& e : *found) ids.push_back(e.id);
    return ids;
  }

  // The lines of an ensure whose creation came back without an answer that
  // settles it: the endpoint it made is found again and removed, or, when
  // the removal fails too (removalError), named for the member.
  static std::vector<std::string> unsettledCreationLines(const std::string& first,
                                                         const std::string& id,
                                                         const std::string& removalError) {
    std::vector<std::string> lines{progressLine("webhook ensure", true)};
    // An empty removalError stands for a removal that worked, and then there are two lines.
    // Otherwise a created event comes before the error, because an endpoint without a stored
    // secret is left and its id must reach the host.
    if (removalError.empty()) {
      lines.push_back(errorLine(first + ". The endpoint " + id +
                                " was made all the same and removed again, so nothing changed"));
    } else {
      lines.push_back(hookChanged("created", id));
      lines.push_back(errorLine(first + ". The endpoint " + id +
                                " was made all the same, and removing it failed (" + removalError +
                                "); delete it in the Stripe Dashboard. Nothing was written to "
                                "Key Vault"));
    }
    return lines;
  }

  standin::server s;
  std::string vaultID;
  // The ids from just before the latest run(), which sets it.
  std::set<std::string> before;
};

// The two events are given in this order on purpose of comparison: requests and answers repeat it,
// while a listing with the same events in another order still counts as equal.
const std::string ensureText = "webhook ensure " + str_(hookURL) +
                               " checkout.session.completed invoice.paid " + str_(hookTarget);
const std::string rotateText = "webhook rotate " + str_(hookURL) + " " + str_(hookTarget);

TEST_F(WebhookRun, EnsureCreatesEndpointAndStoresItsSecret) {
  auto r = run(ensureText, true);
  ASSERT_EQ(s.endpoints().size(), 1u);
  const std::string id = newestID();
  auto stored = s.findSecret("payments-vault", "stripe-webhook-secret");
  // Exactly one version: a command that wrote the secret twice would pass the comparison of the
  // value and fail here.
  ASSERT_TRUE(stored && stored->versions.size() == 1);
  EXPECT_EQ(stored->versions[0].value, s.findEndpoint(id)->secret);
  EXPECT_EQ(stored->versions[0].contentType, storedType);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressLine("webhook ensure", true), hookChanged("created", id),
                okLine("Created webhook endpoint " + id + " for " + str_(hookURL) +
                       " with the events checkout.session.completed, invoice.paid.\nSigning "
                       "secret: Key Vault payments-vault, secret stripe-webhook-secret, version " +
                       stored->versions[0].version + ".")}));
  // The order is part of the contract. The mark carries the version Key Vault gave the secret, so
  // it can be sent only after the write, and until then the endpoint stays pending.
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall, createCall, markCall(id)}));
}

TEST_F(WebhookRun, EnsureDryRunCreatesNothingAndAsksNoVault) {
  auto r = run(ensureText, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines.back(),
            okLine("Would create a webhook endpoint for " + str_(hookURL) +
                   " with the events checkout.session.completed, invoice.paid and write its "
                   "signing secret to Key Vault as payments-vault/stripe-webhook-secret. " +
                   str_(dryRunNote)));
  // The one request is the lookup, which a dry run needs to tell a creation from an update.
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
  // Finding a vault starts below /subscriptions, so an empty log there shows that the dry run
  // asked nothing about the vault.
  EXPECT_TRUE(s.log("/subscriptions").empty());
}

// No secret in the creation answer: the endpoint is removed, or, when that
// fails, reported as left over.
TEST_F(WebhookRun, EnsureWithoutSigningSecretRemovesTheEndpoint) {
  // The order of the two passes matters, as both use one server. The pass whose removal works
  // leaves no endpoint, so the second starts clean; the other way round the leftover pending
  // endpoint would be found by the next ensure, which would wait instead of creating one.
  for (bool removalFails : {false, true}) {
    SCOPED_TRACE(removalFails);
    s.clearLog();
    // Both ways of answering no secret: the member left out, and empty.
    s.setCreationSecret(removalFails ? standin::secretMode::fixed : standin::secretMode::absent);
    if (removalFails)
      s.script("DELETE", "/v1/webhook_endpoints/*",
               answer(400, standin::stripeError("api_error", "try later")));
    auto r = run(ensureText, true);
    auto calls = stripeCalls(s);
    ASSERT_EQ(calls.size(), 3u);
    // The id is cut out of the logged removal, as the text after the last slash, because an
    // endpoint that was removed can no longer be asked for its id.
    const std::string id = calls[2].substr(calls[2].rfind('/') + 1);
    EXPECT_EQ(calls[2], "DELETE /v1/webhook_endpoints/" + id);
    EXPECT_EQ(s.findEndpoint(id).has_value(), removalFails);
    std::vector<std::string> want{progressLine("webhook ensure", true)};
    // The created event appears only when the endpoint is left behind. After a successful removal
    // nothing has changed, so the host gets the error alone.
    if (removalFails) {
      want.push_back(hookChanged("created", id));
      want.push_back(errorLine(
          "Stripe did not answer the new endpoint's signing secret, and removing the new "
          "endpoint " +
          id +
          " failed (Stripe answered 400: try later); delete it in the Stripe Dashboard. Nothing "
          "was written to Key Vault"));
    } else {
      want.push_back(errorLine(
          "Stripe did not answer the new endpoint's signing secret, so the endpoint was removed "
          "again; nothing was written to Key Vault"));
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(s.secrets().empty());
  }
}

// Key Vault refuses the write: the endpoint is removed again, or reported.
TEST_F(WebhookRun, EnsureWhenKeyVaultRefusesTheWrite) {
  // This text names the role for writing through Azure management; a refused read has a wording of
  // its own, checked in the test on secrets the plugin did not write.
  const std::string writeError =
      "Key Vault payments-vault does not let the signed-in account write secrets through Azure "
      "management (403); give that account the Contributor or Key Vault Contributor role on the "
      "vault (writing through Azure management needs no Key Vault data role)";
  // Scripted once for both passes: clearing the log leaves scripts in place. As above, the pass
  // whose removal fails comes last because it leaves an endpoint.
  s.script("PUT", vaultID + "/secrets/*", answer(403, standin::armError("Forbidden", "no write")));
  for (bool removalFails : {false, true}) {
    SCOPED_TRACE(removalFails);
    s.clearLog();
    if (removalFails)
      s.script("DELETE", "/v1/webhook_endpoints/*",
               answer(400, standin::stripeError("api_error", "try later")));
    auto r = run(ensureText, true);
    auto calls = stripeCalls(s);
    ASSERT_EQ(calls.size(), 3u);
    const std::string id = calls[2].substr(calls[2].rfind('/') + 1);
    // No mark is sent after a refused write. The new endpoint goes straight to its removal, since
    // its secret can be read at creation only and would otherwise be lost.
    EXPECT_EQ(calls, (std::vector<std::string>{listCall, createCall,
                                               "DELETE /v1/webhook_endpoints/" + id}));
    std::vector<std::string> want{progressLine("webhook ensure", true)};
    if (removalFails) {
      want.push_back(hookChanged("created", id));
      want.push_back(errorLine(writeError + ". Removing the new endpoint " + id +
                               " failed too (Stripe answered 400: try later); delete it in the "
                               "Stripe Dashboard"));
    } else {
      want.push_back(
          errorLine(writeError + ". The new endpoint was removed again, so nothing changed"));
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(s.findEndpoint(id).has_value(), removalFails);
  }
}

// The vault is listed in keyVaults, so the argument checks pass, but no subscription holds it. The
// lookup in Azure comes before the creation, so the run ends with the progress line and the error
// and leaves nothing at Stripe to take back.
TEST_F(WebhookRun, EnsureStopsBeforeStripeWhenTheVaultCannotBeFound) {
  auto r = run("webhook ensure " + str_(hookURL) + " invoice.paid other-vault/hook-secret", true,
               true, {"payments-vault", "other-vault"});
  EXPECT_EQ(r.lines.back(),
            errorLine("the signed-in Microsoft account cannot see a Key Vault named other-vault in "
                      "any subscription it can read; give that account the Contributor or Key "
                      "Vault Contributor role on the vault, or a person corrects the vault's name "
                      "in keyVaults. Nothing was changed"));
  EXPECT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
}

// Before a signing secret is written, the secret at the target is read: one
// that this plugin did not write is never overwritten, and ensure and rotate
// refuse before anything exists at Stripe; one it wrote gets a new version;
// a read that fails stops the command with nothing changed.
TEST_F(WebhookRun, SecretNotWrittenByThePluginIsNeverOverwritten) {
  // Gives the rotate rows something to rotate. The ensure rows use a URL of their own, so each of
  // them would have to create an endpoint and reaches the read of the secret.
  addHook({"invoice.paid"}, standin::defaultNow - 100);
  const std::string readForbidden =
      "Key Vault payments-vault does not let the signed-in account read its secrets through "
      "Azure management (403); give that account the Contributor or Key Vault Contributor role "
      "on the vault. Nothing was changed";
  // lookAlike: tagged only with names that fold to writtenBy, not with it.
  enum class seed { foreign, untagged, lookAlike, ours, readFails, readForbidden };
  // After ours-r the endpoint seeded above is gone, but the one that row made has the same URL, so
  // the last rotate row still finds one.
  struct row {
    std::string name;  // the secret name, one per row
    seed how;
    bool rotate;
  } rows[] = {
      {"foreign-e", seed::foreign, false},
      {"foreign-r", seed::foreign, true},
      {"untagged-e", seed::untagged, false},
      {"look-alike-e", seed::lookAlike, false},
      {"ours-e", seed::ours, false},
      {"ours-r", seed::ours, true},
      {"read-fails-e", seed::readFails, false},
      {"read-forbidden-r", seed::readForbidden, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string secretPath = vaultID + "/secrets/" + row.name;
    switch (row.how) {
      case seed::foreign:
        s.addSecret("payments-vault", row.name, "database password", "", "someone-else");
        break;
      case seed::untagged:
        s.addSecret("payments-vault", row.name, "database password");
        break;
      case seed::lookAlike:
        // The answer is scripted and no secret is added, so the vault itself stays empty for this
        // row. Its tag names differ from writtenBy in case only and hold the right value, so a
        // lookup that ignored case would take the secret for the plugin's own and overwrite it.
        s.script("GET", secretPath,
                 answer(200, R"({"id":")" + secretPath + R"(","name":")" + row.name +
                                 R"(","properties":{"secretUriWithVersion":"https://)"
                                 R"(payments-vault.vault.azure.net/secrets/)" +
                                 row.name +
                                 R"(/0123456789abcdef0123456789abcdef"},"tags":{"WrittenBy":)"
                                 R"("stripe-plugin","WRITTENBY":"stripe-plugin"}})"));
        break;
      case seed::ours:
        // The last argument is the tag value that marks a secret as written by the plugin; the
        // rows that are refused have another value, none, or look-alike names.
        s.addSecret("payments-vault", row.name, "whsec_older", "", "stripe-plugin");
        break;
      case seed::readFails:
        s.script("GET", secretPath, answer(500, standin::armError("InternalServerError", "x")));
        break;
      case seed::readForbidden:
        s.script("GET", secretPath, answer(403, standin::armError("Forbidden", "no")));
        break;
    }
    const std::string command = row.rotate ? "webhook rotate" : "webhook ensure";
    const std::string instruction =
        row.rotate ? "webhook rotate " + str_(hookURL) + " payments-vault/" + row.name
                   : "webhook ensure https://shop.example.com/" + row.name +
                         " invoice.paid payments-vault/" + row.name;
    // One or none is enough here, as a row seeds at most one version under its name.
    const std::size_t versionsBefore = s.findSecret("payments-vault", row.name) ? 1u : 0u;
    s.clearLog();
    auto r = run(instruction, true);
    auto stored = s.findSecret("payments-vault", row.name);
    if (row.how == seed::ours) {
      EXPECT_EQ(r.status, 0) << r.out;
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->versions.size(), 2u);
      // The read is the same GET that reach sends, right before the write.
      auto log = s.log("/subscriptions/sub-1/resourceGroups");
      // One read and one write of the same path, and no second read: a write with a clear answer
      // is not checked again.
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0].method, "GET");
      EXPECT_EQ(log[1].method, "PUT");
      EXPECT_EQ(log[0].path, log[1].path);
      continue;
    }
    std::vector<std::string> want{progressLine(command, true)};
    // These three are refusals and add a refused event to the error line. A read that fails is a
    // plain error without that event, since nothing was decided about the secret.
    if (row.how == seed::foreign || row.how == seed::untagged || row.how == seed::lookAlike) {
      const std::string refusal = "Refused: Key Vault payments-vault already holds a secret " +
                                  row.name +
                                  " that the stripe plugin did not write; choose another secret "
                                  "name.";
      want.push_back(refusedLine(command, refusal));
      want.push_back(errorLine(refusal));
    } else if (row.how == seed::readFails) {
      want.push_back(errorLine("Key Vault payments-vault answered 500. Nothing was changed"));
    } else {
      want.push_back(errorLine(readForbidden));
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.status, 1);
    // Nothing exists at Stripe: only the lookup was sent.
    EXPECT_EQ(stripeCalls(s).size(), 1u);
    // Holds the seeded endpoints of earlier rows too, so a rotate that had already removed the old
    // endpoint would fail here even if it left the number unchanged.
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(stored ? stored->versions.size() : 0u, versionsBefore);
  }
}

// Ids from a hostile answer go into the answers with their control
// characters and bidirectional controls replaced by U+FFFD.
TEST_F(WebhookRun, IdsFromAHostileAnswerCannotForgeLines) {
  // The line break could start a line that looks like the plugin's own answer, the escape
  // character begins a terminal sequence, and U+202E reverses the direction of the text after it.
  // Each would be active if it were printed as received.
  addHookWithID("we_1\nRemoved the old endpoint we_2.\x1b[8m\u202e");
  // One replacement for one character. The rest of the terminal sequence, [8m, is printable and
  // harmless without the escape character before it, so it stays.
  const std::string safe = "we_1\uFFFDRemoved the old endpoint we_2.\uFFFD[8m\uFFFD";
  auto ensure = run("webhook ensure " + str_(hookURL) + " invoice.paid " + str_(hookTarget), true);
  EXPECT_EQ(ensure.lines.back(),
            okLine("Webhook endpoint " + safe + " for " + str_(hookURL) +
                   " is already there with those events; nothing to change. Its signing secret "
                   "was written to Key Vault when it was made; webhook rotate makes a new one."));
  auto rotate = run(rotateText, false);
  EXPECT_EQ(rotate.lines.back(),
            okLine("Would create a new webhook endpoint for " + str_(hookURL) +
                   " with the events invoice.paid, write its signing secret to Key Vault as " +
                   str_(hookTarget) + ", then remove " + safe + ". " + str_(dryRunNote)));
  // The stand-in cannot find such an id again, so its removal fails; that
  // line shows the id the same way.
  auto replaced = run(rotateText, true);
  EXPECT_NE(replaced.lines.back().find(" old endpoint " + safe + " failed ("), std::string::npos)
      << replaced.lines.back();
  // An escape sequence in the JSON would be decoded by the host and bring the character back, so
  // its absence shows that the character was replaced and not just escaped.
  EXPECT_EQ(replaced.lines.back().find("\\u001b"), std::string::npos);
}

// Without a Microsoft connection both commands refuse, in both modes, and
// send nothing after the listing.
TEST_F(WebhookRun, NoMicrosoftConnectionRefusesInBothModes) {
  // Rotate refuses earlier when the URL has no endpoint, so one is needed to reach the check for
  // the Microsoft connection.
  addHook({"invoice.paid"}, standin::defaultNow - 100);
  // Uses a URL without an endpoint. An ensure that finds its endpoint with the right events has no
  // secret to write and succeeds without a connection.
  const std::string ensureNew =
      "webhook ensure https://shop.example.com/other invoice.paid " + str_(hookTarget);
  const std::string ensureRefusal =
      "Refused: no Microsoft connection is bound to the microsoft slot, so the signing secret "
      "could not be written to Key Vault. A person binds one in this member's settings. Nothing "
      "was changed.";
  const std::string rotateRefusal =
      "Refused: no Microsoft connection is bound to the microsoft slot, so a new signing secret "
      "could not be written to Key Vault. A person binds one in this member's settings. Nothing "
      "was changed.";
  for (bool apply : {false, true}) {
    for (bool rotate : {false, true}) {
      SCOPED_TRACE(std::to_string(apply) + std::to_string(rotate));
      s.clearLog();
      // The last argument leaves the Microsoft connection out. The dry run refuses as well, so it
      // does not promise a change that the real run could not make.
      auto r = run(rotate ? rotateText : ensureNew, apply, false);
      const std::string command = rotate ? "webhook rotate" : "webhook ensure";
      const std::string& reason = rotate ? rotateRefusal : ensureRefusal;
      EXPECT_EQ(r.lines,
                (std::vector<std::string>{progressLine(command, apply),
                                          refusedLine(command, reason), errorLine(reason)}));
      EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
    }
  }
  // After four runs just the seeded endpoint is there.
  EXPECT_EQ(s.endpoints().size(), 1u);
}

TEST_F(WebhookRun, EnsureUpdatesTheNewestEndpointOnly) {
  // The older endpoint already has the wanted events; only the newest counts.
  const std::string older =
      addHook({"checkout.session.completed", "invoice.paid"}, standin::defaultNow - 200);
  // The newest endpoint for the URL has the wrong events and is the one updated, although the
  // older one would have matched. The endpoint seeded after it is newer still, but its URL ends in
  // a slash and so is a different URL.
  const std::string newest = addHook({"charge.refunded"}, standin::defaultNow - 100);
  addHook({"invoice.paid"}, standin::defaultNow - 50, "https://shop.example.com/stripe/webhook/");

  auto dry = run(ensureText, false);
  EXPECT_EQ(dry.lines.back(),
            okLine("Would update webhook endpoint " + newest + " for " + str_(hookURL) +
                   " to the events checkout.session.completed, invoice.paid. " + str_(dryRunNote)));
  s.clearLog();

  auto r = run(ensureText, true);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         progressLine("webhook ensure", true), hookChanged("updated", newest),
                         okLine("Updated webhook endpoint " + newest + " for " + str_(hookURL) +
                                " to the events checkout.session.completed, invoice.paid. Its "
                                "signing secret is unchanged.")}));
  // The update sends the events and nothing else. Description and mark stay as they were, and as
  // Stripe keeps the signing secret through an update there is nothing to write to Key Vault.
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{
                                listCall, "POST /v1/webhook_endpoints/" + newest +
                                              " enabled_events%5B%5D=checkout.session.completed&"
                                              "enabled_events%5B%5D=invoice.paid"}));
  EXPECT_EQ(s.findEndpoint(older)->enabledEvents,
            (std::vector<std::string>{"checkout.session.completed", "invoice.paid"}));
  EXPECT_TRUE(s.secrets().empty());
}

// The events match regardless of order, so both modes send one listing and give the same answer,
// without a dry run note because nothing would be changed.
TEST_F(WebhookRun, EnsureFindsEndpointWithSameEventsInAnotherOrder) {
  addHook({"checkout.session.completed"}, standin::defaultNow - 200);
  const std::string id =
      addHook({"invoice.paid", "checkout.session.completed"}, standin::defaultNow - 100);
  for (bool apply : {false, true}) {
    s.clearLog();
    auto r = run(ensureText, apply);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  progressLine("webhook ensure", apply),
                  okLine("Webhook endpoint " + id + " for " + str_(hookURL) +
                         " is already there with those events; nothing to change. Its signing "
                         "secret was written to Key Vault when it was made; webhook rotate makes "
                         "a new one.")}));
    EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
  }
}

// Only the exact member name signing_secret is the plugin's mark. An endpoint
// whose metadata holds only look-alikes of it ("ſigning_ſecret" with
// long s, "Signing_Secret") set to pending was not left unfinished by a run of
// this plugin: it is neither replaced nor removed.
TEST_F(WebhookRun, EnsureTakesOnlyTheExactMarkForUnfinished) {
  // Description and age fit an unfinished endpoint, so the names in the metadata alone decide. The
  // long s, U+017F, folds to s when case is ignored, so a lookup that folds names would read
  // pending here and replace an endpoint that is complete.
  const std::string id = s.addEndpoint(
      {.url = str_(hookURL),
       .description = "Managed by the stripe plugin; signing secret in Key Vault "
                      "payments-vault/stripe-webhook-secret",
       .enabledEvents = {"checkout.session.completed", "invoice.paid"},
       .secret = "whsec_seededlookalike",
       .created = standin::defaultNow - 3000,
       .metadata = {{"\u017figning_\u017fecret", "pending"}, {"Signing_Secret", "pending"}}});
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply);
    s.clearLog();
    auto r = run(ensureText, apply);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  progressLine("webhook ensure", apply),
                  okLine("Webhook endpoint " + id + " for " + str_(hookURL) +
                         " is already there with those events; nothing to change. Its signing "
                         "secret was written to Key Vault when it was made; webhook rotate makes "
                         "a new one.")}));
    EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
    EXPECT_EQ(ids(), std::set<std::string>{id});
  }
}

// Ten pages of 100 are read whole; an endpoint past them may be the URL's,
// so a longer listing changes nothing, in either mode.
TEST_F(WebhookRun, EndpointLookupReadsTenPagesAndNoMore) {
  // 1,000 endpoints, newest first: the URL's endpoints sit on pages 1 and 10.
  std::vector<std::string> mine;
  // The creation times rise with i while the listing is newest first. So i = 999 is first on page
  // 1, and i = 1 and i = 0 are the last two entries of page 10.
  for (int i = 0; i < 1000; ++i) {
    bool hook = i == 0 || i == 1 || i == 999;  // oldest first here
    std::string id =
        addHook({"invoice.paid"}, standin::defaultNow - 5000 + i,
                hook ? str_(hookURL) : "https://shop.example.com/n" + std::to_string(i));
    if (hook) mine.push_back(id);
  }
  auto listed = s.endpoints();
  auto got = endpointIDsForHook();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The lookup turns the order round: mine was filled with i = 0, 1 and 999, so the result is
  // oldest first although Stripe lists newest first. The messages and removals in the other tests
  // follow that order.
  EXPECT_EQ(*got, mine);
  auto calls = stripeCalls(s);
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[0], listCall);
  // A page starts after the last endpoint of the one before. With 100 to a page that is index 99
  // for the second request and index 899 for the tenth.
  EXPECT_EQ(calls[1], listCall + "&starting_after=" + listed[99].id);
  EXPECT_EQ(calls[9], listCall + "&starting_after=" + listed[899].id);

  // One more, newest: the oldest of the URL's now lies past the tenth page.
  addHook({"invoice.paid"}, standin::defaultNow - 1000, "https://shop.example.com/newest");
  // With 1,001 endpoints the tenth page still announces more. Acting on a partial list could
  // rotate one endpoint and leave another of the same URL unseen, so the command stops instead.
  const std::string cut = "Stripe listed more than 1000 webhook endpoints, so the endpoints for " +
                          str_(hookURL) + " cannot all be found. Nothing was changed.";
  got = endpointIDsForHook();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), cut);
  for (const auto& [instruction, command] : {std::pair{endToEnd::ensureHook, "webhook ensure"},
                                             std::pair{endToEnd::rotateHook, "webhook rotate"}}) {
    for (bool apply : {false, true}) {
      SCOPED_TRACE(instruction + (apply ? " apply" : " dry run"));
      // Counted before each run: both commands in both modes must leave the number as it was.
      const auto endpoints = s.endpoints().size();
      s.clearLog();
      auto r = run(instruction, apply);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.lines, (std::vector<std::string>{progressLine(command, apply), errorLine(cut)}));
      // Ten requests and not eleven: the limit ends the walk, and the error needs no further page.
      EXPECT_EQ(stripeCalls(s).size(), 10u);
      EXPECT_EQ(s.endpoints().size(), endpoints);
      EXPECT_EQ(s.secrets().size(), 0u);
    }
  }
}

// The last endpoint of a full page is the URL's: the next page still starts
// after it, so the walk neither restarts nor finds it twice.
TEST_F(WebhookRun, EndpointLookupPagesOnAfterAMatchEndingThePage) {
  // The times fall as i rises, so i is also the place in the listing. Index 99 is the last entry
  // of the first page, and 50 more endpoints make a second page necessary.
  for (int i = 0; i < 150; ++i)
    addHook({"invoice.paid"}, standin::defaultNow - 5000 - i,
            i == 99 ? str_(hookURL) : "https://shop.example.com/n" + std::to_string(i));
  auto listed = s.endpoints();  // newest first, as listed
  // Checks the setup: if the URL's endpoint were not at the page's end, the rest of the test would
  // pass without covering the case.
  ASSERT_EQ(listed[99].url, hookURL);
  auto got = endpointIDsForHook();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{listed[99].id}));
  EXPECT_EQ(stripeCalls(s),
            (std::vector<std::string>{listCall, listCall + "&starting_after=" + listed[99].id}));
}

// The URL carries a query, so the events' label (without it) differs from it.
TEST_F(WebhookRun, RotateReplacesEveryOldEndpointAndReportsFailedRemovals) {
  const std::string url = str_(hookURL) + "?shop=eu";
  const std::string instruction = "webhook rotate " + url + " " + str_(hookTarget);
  // The two old endpoints have different events. The new one takes those of the newer, in that
  // order, and charge.refunded from the oldest is not carried over.
  const std::string oldest = addHook({"charge.refunded"}, standin::defaultNow - 200, url);
  const std::string newer =
      addHook({"invoice.paid", "checkout.session.completed"}, standin::defaultNow - 100, url);
  // Only one removal fails, so the answer has to tell the two apart by id.
  s.script("DELETE", "/v1/webhook_endpoints/" + newer,
           answer(400, standin::stripeError("api_error", "try later")));

  auto dry = run(instruction, false);
  EXPECT_EQ(dry.lines.back(),
            okLine("Would create a new webhook endpoint for " + url +
                   " with the events invoice.paid, checkout.session.completed, write its signing "
                   "secret to Key Vault as payments-vault/stripe-webhook-secret, then remove " +
                   oldest + ", " + newer + ". " + str_(dryRunNote)));
  s.clearLog();

  auto r = run(instruction, true);
  // The new endpoint is the newest now, since both seeded ones lie in the past.
  const std::string made = newestID();
  auto stored = s.findSecret("payments-vault", "stripe-webhook-secret");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->versions.back().value, s.findEndpoint(made)->secret);
  // A failed removal does not fail the command: the new endpoint exists and its secret is stored,
  // so the answer is a success that says what is left to do by hand.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressLine("webhook rotate", true), hookChanged("created", made),
                hookChanged("deleted", oldest),
                okLine("Created webhook endpoint " + made + " for " + url +
                       " with the events invoice.paid, checkout.session.completed.\nSigning "
                       "secret: Key Vault payments-vault, secret stripe-webhook-secret, version " +
                       stored->versions.back().version + ".\nRemoved the old endpoint " + oldest +
                       ".\nRemoving the old endpoint " + newer +
                       " failed (Stripe answered 400: try later); both send events until it is "
                       "deleted in the Stripe Dashboard.")}));
  EXPECT_EQ(
      lastInAnyOrder(stripeCalls(s), 3),
      lastInAnyOrder(
          {listCall,
           "POST /v1/webhook_endpoints "
           "description=Managed+by+the+stripe+plugin%3B+signing+secret+in+Key+Vault+"
           "payments-vault%2Fstripe-webhook-secret&enabled_events%5B%5D=invoice.paid&"
           "enabled_events%5B%5D=checkout.session.completed&metadata%5Bsigning_secret%5D=pending&"
           "url=https%3A%2F%2Fshop.example.com%2Fstripe%2Fwebhook%3Fshop%3Deu",
           markCall(made), "DELETE /v1/webhook_endpoints/" + oldest,
           "DELETE /v1/webhook_endpoints/" + newer},
          3));
}

// A host that stops reading does not stop the run: rotate still removes the
// old endpoint and the work item after it still runs.
TEST_F(WebhookRun, HostThatStopsReadingDoesNotStopTheRun) {
  const std::string old = addHook({"invoice.paid"}, standin::defaultNow - 100);
  // Starts the session directly, as run() has no parameter for the streams. With nothing read
  // back, the checks below look at the exit status and at what the services hold.
  auto r = endToEnd::session{.base = s.base(),
                             .mode = "apply",
                             .vaults = {"payments-vault"},
                             .microsoft = true,
                             .streams = {.outputRead = false}}
               .run(rotateText, "product ensure pro \"Pro plan\"");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(s.findEndpoint(old).has_value());
  EXPECT_EQ(s.endpoints().size(), 1u);
  // The product comes from the second instruction, so the run went on after the rotation.
  EXPECT_TRUE(s.findProduct("pro").has_value());
}

TEST_F(WebhookRun, RotateLeavesOldEndpointsWhenTheSecretCannotBeStored) {
  const std::string old = addHook({"invoice.paid"}, standin::defaultNow - 100);
  s.script("PUT", vaultID + "/secrets/*", answer(403, standin::armError("Forbidden", "no write")));
  auto r = run(rotateText, true);
  auto calls = stripeCalls(s);
  ASSERT_EQ(calls.size(), 3u);
  const std::string id = calls[2].substr(calls[2].rfind('/') + 1);
  // The one removal is of the endpoint this run made. The old endpoint is removed only once the
  // new secret is stored, so the hook keeps working when the write is refused.
  EXPECT_NE(id, old);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressLine("webhook rotate", true),
                errorLine("Key Vault payments-vault does not let the signed-in account write "
                          "secrets through Azure management (403); give that account the "
                          "Contributor or Key Vault Contributor role on the vault (writing "
                          "through Azure management needs no Key Vault data role). The new "
                          "endpoint was removed again, so nothing changed")}));
  EXPECT_EQ(s.endpoints().size(), 1u);
  EXPECT_TRUE(s.findEndpoint(old).has_value());
}

// The answer to the creation is lost after the endpoint was made: it is found
// and removed again (or reported), so no endpoint is left without its secret.
TEST_F(WebhookRun, LostCreationAnswerRemovesTheEndpointItMade) {
  const std::string lost = "Stripe could not be reached; try again later";
  standin::fault f;
  f.k = standin::fault::kind::lost;
  s.script("POST", "/v1/webhook_endpoints", f);
  for (bool removalFails : {false, true}) {
    SCOPED_TRACE(removalFails);
    // Added for the second pass only, which comes last because it leaves its endpoint behind.
    if (removalFails) failRemovals("try later");
    s.clearLog();
    auto r = run(ensureText, true);
    auto calls = stripeCalls(s);
    ASSERT_EQ(calls.size(), 4u) << r.out;
    const std::string id = calls[3].substr(calls[3].rfind('/') + 1);
    // The creation is sent once and not repeated, since a repeat could make a second endpoint. The
    // second listing finds the id that the lost answer would have given.
    EXPECT_EQ(calls, (std::vector<std::string>{listCall, createCall, listCall,
                                               "DELETE /v1/webhook_endpoints/" + id}));
    EXPECT_EQ(r.lines, unsettledCreationLines(
                           lost, id, removalFails ? "Stripe answered 400: try later" : ""));
    EXPECT_EQ(s.findEndpoint(id).has_value(), removalFails);
  }
}

// A 5xx answer to the creation leaves it open whether the endpoint was made:
// it is looked for and removed like after a lost answer. A status below 500
// says it was not made, and comes back unchanged with nothing listed again;
// a 429, which says nothing was done, after the creation was sent three times.
TEST_F(WebhookRun, ServerErrorToTheCreationRemovesAnEndpointItMade) {
  using kind = standin::fault::kind;
  struct row {
    std::string name;
    kind k;
    int status;
    bool made, listedAgain;
    int creations = 1;
  } rows[] = {
      {"500 after making it", kind::statusAfter, 500, true, true},
      {"502 after making it", kind::statusAfter, 502, true, true},
      {"504 after making it", kind::statusAfter, 504, true, true},
      {"503 without making it", kind::status, 503, false, true},
      {"429 without making it", kind::status, 429, false, false, 3},
      // Last: the endpoint it leaves would be found by the rows after it.
      {"599 after making it, removal fails", kind::statusAfter, 599, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const bool removalFails = r.status == 599;
    standin::fault f = answer(r.status, standin::stripeError("api_error", "try later"));
    f.k = r.k;
    // A script stays in force for later requests, so the one of the row before has to go.
    s.clearScripts();
    s.script("POST", "/v1/webhook_endpoints", f);
    // The wording differs from that of the failed creation, so the expected lines show which of
    // the two errors is put in which place.
    if (removalFails) failRemovals("busy");
    s.clearLog();
    auto got = run(ensureText, true);

    auto calls = stripeCalls(s);
    std::vector<std::string> want{listCall};
    // Adds the creation as many times as it is sent: three times for 429, once otherwise.
    want.insert(want.end(), r.creations, createCall);
    if (r.listedAgain) want.push_back(listCall);
    std::string id;
    if (r.made) {
      ASSERT_EQ(calls.size(), 4u) << got.out;
      id = calls[3].substr(calls[3].rfind('/') + 1);
      want.push_back("DELETE /v1/webhook_endpoints/" + id);
    }
    EXPECT_EQ(calls, want);

    const std::string stripeText = "Stripe answered " + std::to_string(r.status) + ": try later";
    if (r.made) {
      EXPECT_EQ(got.lines, unsettledCreationLines(stripeText, id,
                                                  removalFails ? "Stripe answered 400: busy" : ""));
    } else {
      EXPECT_EQ(got.lines, (std::vector<std::string>{progressLine("webhook ensure", true),
                                                     errorLine(stripeText)}));
    }
    // Checked in each row, because an endpoint left by one row would change what the next row's
    // lookup finds.
    EXPECT_EQ(s.endpoints().size(), removalFails ? 1u : 0u);
    EXPECT_TRUE(s.secrets().empty());
  }
}

// The old endpoints are known before the creation, so only the new one is
// looked for and removed; every old endpoint stays.
TEST_F(WebhookRun, UnansweredCreationInRotateKeepsTheOldEndpoints) {
  const std::string old = addHook({"invoice.paid"}, standin::defaultNow - 100);
  standin::fault lost;
  lost.k = standin::fault::kind::lost;
  standin::fault serverError = answer(502, standin::stripeError("api_error", "bad gateway"));
  serverError.k = standin::fault::kind::statusAfter;
  // Neither case may touch the old endpoint, whose id the run knew before the creation. Both
  // passes start from the same single endpoint, since the first removes what it made.
  for (const auto& [name, f] : {std::pair{"lost", lost}, std::pair{"502", serverError}}) {
    SCOPED_TRACE(name);
    s.clearScripts();
    s.script("POST", "/v1/webhook_endpoints", f);
    auto r = run(rotateText, true);
    ASSERT_EQ(s.endpoints().size(), 1u) << r.out;
    EXPECT_EQ(s.endpoints().front().id, old);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.lines.back().find("was made all the same and removed again"), std::string::npos)
        << r.lines.back();
  }
}

TEST_F(WebhookRun, StripeErrorsPassUnchanged) {
  // Rows without an endpoint first; the first row that needs one seeds it.
  struct row {
    // The rows cover the listing, the creation, the listing in a rotation and the update. The star
    // in the last path needs an id after the slash, so it matches the update and not a creation.
    std::string instruction, method, path;
    bool needsEndpoint;
  } rows[] = {
      {ensureText, "GET", "/v1/webhook_endpoints", false},
      {ensureText, "POST", "/v1/webhook_endpoints", false},
      {rotateText, "GET", "/v1/webhook_endpoints", true},
      {ensureText, "POST", "/v1/webhook_endpoints/*", true},
  };
  std::string seeded;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path);
    s.clearScripts();
    // Seeded once and kept for the remaining rows. The rows before it need an empty listing, or
    // ensure would update and not create.
    if (r.needsEndpoint && seeded.empty())
      seeded = addHook({"charge.refunded"}, standin::defaultNow - 100);
    s.script(r.method, r.path,
             answer(400, standin::stripeError("invalid_request_error", "not today")));
    auto got = run(r.instruction, true);
    // Both command names are 14 characters long, so the prefix of the instruction is the command
    // name.
    EXPECT_EQ(got.lines, (std::vector<std::string>{progressLine(r.instruction.substr(0, 14), true),
                                                   errorLine("Stripe answered 400: not today")}));
    EXPECT_TRUE(s.secrets().empty());
    EXPECT_EQ(s.endpoints().size(), seeded.empty() ? 0u : 1u);
    if (!seeded.empty()) {
      // The refused update must not have changed the events. For the rotation this shows that the
      // endpoint was left alone as well.
      EXPECT_EQ(s.findEndpoint(seeded)->enabledEvents,
                (std::vector<std::string>{"charge.refunded"}));
    }
  }
}

// A signing secret that shows up in a later error (here in the message of a
// failed removal) is redacted, even without the usual prefix.
TEST_F(WebhookRun, SigningSecretInAnErrorIsRedacted) {
  // It lacks the whsec_ prefix the other seeded secrets have, so redaction has to know the value
  // itself and cannot go by its form.
  const std::string secret = "plain-signing-secret-1234";
  s.setCreationSecret(standin::secretMode::fixed, secret);
  // The refused write leads to the removal, and the removal's error carries the secret. That is
  // the way for the secret to get into a message.
  s.script("PUT", vaultID + "/secrets/*", answer(403, standin::armError("Forbidden", "no write")));
  s.script("DELETE", "/v1/webhook_endpoints/*",
           answer(409, standin::stripeError("api_error", "busy with " + secret)));
  auto r = run(ensureText, true);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_NE(r.lines[2].find("failed too (Stripe answered 409: busy with [redacted])"),
            std::string::npos)
      << r.lines[2];
  // Looks at the output as a whole and not just at the last line.
  EXPECT_EQ(r.out.find(secret), std::string::npos);
}

// The run has no Microsoft connection either, so the reason given shows which check comes first:
// the lookup at Stripe.
TEST_F(WebhookRun, RotateWithoutEndpointRefusesBeforeAskingForMicrosoft) {
  const std::string reason = "Refused: there is no webhook endpoint for " + str_(hookURL) +
                             " to rotate; webhook ensure makes one.";
  auto r = run(rotateText, true, false);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{progressLine("webhook rotate", true),
                                      refusedLine("webhook rotate", reason), errorLine(reason)}));
}

}  // namespace

namespace {

const std::string createdText =
    " for " + str_(hookURL) +
    " with the events checkout.session.completed, invoice.paid.\nSigning secret: Key Vault "
    "payments-vault, secret stripe-webhook-secret, version ";

// The newest endpoint for the URL is unfinished: a new one replaces every
// unfinished one, finished older ones stay, and a failed removal is named.
TEST_F(WebhookRun, EnsureRepairsWhatAnEarlierRunLeftUnfinished) {
  // Older than both unfinished endpoints, and with neither mark nor description. It has to outlive
  // the repair.
  const std::string finished = addHook({"invoice.paid"}, standin::defaultNow - 3000);
  const std::string older = addUnfinished(standin::defaultNow - 2000);
  // Exactly 120 seconds old, the youngest age at which an unfinished endpoint is replaced.
  const std::string newest = addUnfinished(standin::defaultNow - 120);
  s.script("DELETE", "/v1/webhook_endpoints/" + newest,
           answer(400, standin::stripeError("api_error", "try later")));

  auto dry = run(ensureText, false);
  EXPECT_EQ(dry.lines.back(),
            okLine("Would create a webhook endpoint for " + str_(hookURL) +
                   " with the events checkout.session.completed, invoice.paid, write its signing "
                   "secret to Key Vault as payments-vault/stripe-webhook-secret, then remove " +
                   older + ", " + newest +
                   ", left unfinished by an earlier run (its signing secret may never have "
                   "reached Key Vault). " +
                   str_(dryRunNote)));
  // A repair is planned from the listing alone, so the dry run needs neither the vault nor a
  // removal.
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
  EXPECT_TRUE(s.log("/subscriptions").empty());
  s.clearLog();

  auto r = run(ensureText, true);
  const std::string made = newestID();
  auto stored = s.findSecret("payments-vault", "stripe-webhook-secret");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->versions.back().value, s.findEndpoint(made)->secret);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressLine("webhook ensure", true), hookChanged("created", made),
                hookChanged("deleted", older),
                okLine("Created webhook endpoint " + made + createdText +
                       stored->versions.back().version + ".\nRemoved " + older +
                       ", left unfinished by an earlier run.\nRemoving " + newest +
                       ", left unfinished by an earlier run, failed (Stripe answered 400: try "
                       "later); delete it in the Stripe Dashboard.")}));
  EXPECT_EQ(
      lastInAnyOrder(stripeCalls(s), 3),
      lastInAnyOrder({listCall, createCall, markCall(made), "DELETE /v1/webhook_endpoints/" + older,
                      "DELETE /v1/webhook_endpoints/" + newest},
                     3));
  EXPECT_TRUE(s.findEndpoint(finished).has_value());
  // The new endpoint ends with the target and version as its mark, so the next ensure takes it for
  // finished.
  EXPECT_EQ(s.findEndpoint(made)->metadata.at("signing_secret"),
            "payments-vault/stripe-webhook-secret version " + stored->versions.back().version);
}

// An unfinished endpoint younger than two minutes may still be in the making;
// from two minutes on it is repaired, which needs a Microsoft connection.
TEST_F(WebhookRun, EnsureWaitsTwoMinutesBeforeRepairing) {
  const std::string noMicrosoft =
      "Refused: no Microsoft connection is bound to the microsoft slot, so the signing secret "
      "could not be written to Key Vault. A person binds one in this member's settings. Nothing "
      "was changed.";
  // The extreme values of the type stand for a creation time a bad answer could carry. Subtracting
  // either from the clock without care would overflow. The smallest has to count as old and be
  // repaired, the largest as 0 seconds old.
  constexpr auto earliest = std::numeric_limits<std::int64_t>::min();
  constexpr auto latest = std::numeric_limits<std::int64_t>::max();
  // The limit lies between the rows for 119 and 120 seconds. At 120 a repair is planned, or
  // refused without a Microsoft connection; at 119 the command asks to wait, in both modes and
  // without needing the connection. A time after the run's clock, as with -30, counts as 0
  // seconds.
  struct row {
    std::int64_t age;  // seconds before the run's clock; negative: after it
    bool apply, microsoft;
    std::string want;  // "N seconds" of the error, a refusal, or "" for the repair's dry run
    bool refusal;
    std::optional<std::int64_t> created{};  // instead of the age: a "created" at the edge
  } rows[] = {
      // Each row's endpoint is the newest; the earlier rows' ones stay as they are.
      {0, false, true, "", false, earliest},   {600, true, false, noMicrosoft, true},
      {120, false, false, noMicrosoft, true},  {120, false, true, "", false},
      {119, true, true, "119 seconds", false}, {0, false, true, "0 seconds", false},
      {-30, true, false, "0 seconds", false},  {0, true, false, "0 seconds", false, latest},
  };
  // Grows with each row, oldest first. For the fourth row it holds the earliest, the 600-second
  // and both 120-second endpoints, and the dry run must list the four in that order.
  std::vector<std::string> unfinished;
  for (const auto& r : rows) {
    SCOPED_TRACE((r.created ? "created " + std::to_string(*r.created) : std::to_string(r.age)) +
                 (r.apply ? " apply" : " dry run"));
    // The age is used unless the row gives a creation time of its own.
    const std::string id = addUnfinished(r.created.value_or(standin::defaultNow - r.age));
    unfinished.push_back(id);
    s.clearLog();
    auto got = run(ensureText, r.apply, r.microsoft);
    std::string last;
    if (r.want.empty())
      last = okLine("Would create a webhook endpoint for " + str_(hookURL) +
                    " with the events checkout.session.completed, invoice.paid, write its "
                    "signing secret to Key Vault as payments-vault/stripe-webhook-secret, then "
                    "remove " +
                    join(unfinished, ", ") +
                    ", left unfinished by an earlier run (its signing secret may never have "
                    "reached Key Vault). " +
                    str_(dryRunNote));
    else if (r.refusal)
      last = errorLine(r.want);
    else
      last =
          errorLine("Webhook endpoint " + id + " for " + str_(hookURL) + " was created " + r.want +
                    " ago and its signing secret is not marked as stored yet; another run "
                    "may still be making it. Run webhook ensure again in two minutes.");
    EXPECT_EQ(got.lines.back(), last);
    // A refusal has a refused event between the progress line and the error; the other outcomes
    // have two lines.
    if (r.refusal) {
      EXPECT_EQ(got.lines.at(1), refusedLine("webhook ensure", r.want));
    } else {
      EXPECT_EQ(got.lines.size(), 2u);
    }
    // Whatever the outcome, one listing is sent. Waiting and refusing are decided before anything
    // is changed.
    EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
    EXPECT_TRUE(s.findEndpoint(id).has_value());
  }
  EXPECT_TRUE(s.secrets().empty());
}

// The secret is stored, but the endpoint cannot be marked: the command still
// succeeds and says what a later ensure will do.
TEST_F(WebhookRun, EnsureReportsAMarkingThatFails) {
  // The star needs an id after the slash, so the creation goes through and only the later mark is
  // refused.
  s.script("POST", "/v1/webhook_endpoints/*",
           answer(400, standin::stripeError("api_error", "try later")));
  auto r = run(ensureText, true);
  const std::string made = newestID();
  auto stored = s.findSecret("payments-vault", "stripe-webhook-secret");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->versions.back().value, s.findEndpoint(made)->secret);
  // The secret is in the vault and the endpoint works, so a missing mark is told in the answer and
  // not as a failure.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressLine("webhook ensure", true), hookChanged("created", made),
                okLine("Created webhook endpoint " + made + createdText +
                       stored->versions.back().version + ".\nMarking endpoint " + made +
                       " as complete failed (Stripe answered 400: try later); a later webhook "
                       "ensure for this URL takes it for unfinished and replaces it.")}));
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall, createCall, markCall(made)}));
  // The mark keeps the value from the creation, which is why a later ensure would replace the
  // endpoint.
  EXPECT_EQ(s.findEndpoint(made)->metadata.at("signing_secret"), "pending");
}

// Only an endpoint this plugin made, marked "pending" by its exact value, is
// unfinished: anyone can write an endpoint's metadata or description.
TEST(EndpointRecord, UnfinishedOnlyWithThePluginsMarkAndDescription) {
  // Ends with a space that belongs to the comparison: the description without it is not accepted,
  // while the bare prefix with no vault after it is.
  const std::string prefix = "Managed by the stripe plugin; signing secret in Key Vault ";
  struct row {
    std::string mark, description;
    bool want;
  } rows[] = {
      {"pending", prefix + "payments-vault/stripe-webhook-secret", true},
      {"pending", prefix, true},
      {"pending", "Orders to the warehouse", false},
      {"pending", "", false},
      {"pending", " " + prefix + "payments-vault/s", false},
      {"pending", "managed by the stripe plugin; signing secret in Key Vault payments-vault/s",
       false},
      {"pending", "Managed by the stripe plugin; signing secret in Key Vault", false},
      {"Pending", prefix + "payments-vault/s", false},
      {"pending ", prefix + "payments-vault/s", false},
      {"", prefix + "payments-vault/s", false},
      {"payments-vault/s version 0123", prefix + "payments-vault/s", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mark + " | " + r.description);
    endpoint e;
    // The mark is compared whole, so Pending and pending with a blank behind it do not count. The
    // description has to start with the prefix, so a blank in front or another case rules it out.
    e.metadata.signing_secret = r.mark;
    e.description = r.description;
    EXPECT_EQ(e.unfinished(), r.want);
  }
}

// Another integration's endpoint for the same URL, marked "pending" under
// its own description, is an endpoint like any other: it is neither
// replaced nor removed.
TEST_F(WebhookRun, EnsureLeavesAnotherIntegrationsPendingEndpointsAlone) {
  // The mark is the plugin's exact one, and at 600 and 3,000 seconds both endpoints are past the
  // two minutes. The foreign description is what spares them.
  const std::map<std::string, std::string> pending{{"signing_secret", "pending"}};
  const std::string older = addHook({"invoice.paid"}, standin::defaultNow - 3000, str_(hookURL),
                                    pending, "Orders to the warehouse");
  const std::string newest =
      addHook({"checkout.session.completed", "invoice.paid"}, standin::defaultNow - 600,
              str_(hookURL), pending, "Orders to the warehouse");
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply);
    s.clearLog();
    // Runs without a Microsoft connection: had the endpoint been taken for unfinished, the command
    // would have refused.
    auto r = run(ensureText, apply, false);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  progressLine("webhook ensure", apply),
                  okLine("Webhook endpoint " + newest + " for " + str_(hookURL) +
                         " is already there with those events; nothing to change. Its signing "
                         "secret was written to Key Vault when it was made; webhook rotate makes "
                         "a new one.")}));
    EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
  }
  EXPECT_EQ(ids(), (std::set<std::string>{older, newest}));
}

// A run stopped while it removed what an earlier run left unfinished, after
// its own endpoint was finished, leaves them behind the newest endpoint: the
// next ensure removes those at least two minutes old, together, and tells
// them oldest first after its own answer, in both the already-there and the
// update case and without a Microsoft connection.
TEST_F(WebhookRun, EnsureRemovesOlderLeftoversBehindAFinishedEndpoint) {
  const std::string finished = addHook({"invoice.paid"}, standin::defaultNow - 5000);
  const std::string oldest = addUnfinished(standin::defaultNow - 4000);
  const std::string foreign = addHook({"invoice.paid"}, standin::defaultNow - 3500, str_(hookURL),
                                      {{"signing_secret", "pending"}}, "Orders to the warehouse");
  // This one and the next are one second apart on either side of the limit: at 120 seconds it is
  // removed, at 119 the other stays, since another run may still be making it.
  const std::string older = addUnfinished(standin::defaultNow - 120);
  const std::string young = addUnfinished(standin::defaultNow - 119);
  // Its mark names a stored version, so it is finished even though it is younger than two minutes.
  // That makes the command answer for it and treat the older pending ones as leftovers.
  const std::string newest =
      addHook({"checkout.session.completed", "invoice.paid"}, standin::defaultNow - 60,
              str_(hookURL), {{"signing_secret", "payments-vault/stripe-webhook-secret version 1"}},
              str_(pluginDescription));
  const std::string already =
      "Webhook endpoint " + newest + " for " + str_(hookURL) +
      " is already there with those events; nothing to change. Its signing secret was written to "
      "Key Vault when it was made; webhook rotate makes a new one.";
  const std::string left = ", left unfinished by an earlier run.";

  // Removing leftovers writes no secret, so the run works without a Microsoft connection.
  auto dry = run(ensureText, false, false);
  EXPECT_EQ(dry.lines,
            (std::vector<std::string>{progressLine("webhook ensure"),
                                      okLine(already + "\nWould remove " + oldest + ", " + older +
                                             left + " " + str_(dryRunNote))}));
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
  s.clearLog();

  // The final argument limits the script to one request, so the same removal can succeed in the
  // last run below.
  s.script("DELETE", "/v1/webhook_endpoints/" + oldest,
           answer(400, standin::stripeError("api_error", "try later")), 1);
  auto r = run(ensureText, true, false);
  EXPECT_EQ(r.status, 0);
  // The failed removal stands before the successful one, since the answer goes by age and not by
  // outcome. The sole deleted event is for the endpoint that is gone.
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressLine("webhook ensure", true), hookChanged("deleted", older),
                okLine(already + "\nRemoving " + oldest +
                       ", left unfinished by an earlier run, failed (Stripe answered 400: try "
                       "later); delete it in the Stripe Dashboard.\nRemoved " +
                       older + left)}));
  // The removals go together, in any order.
  EXPECT_EQ(lastInAnyOrder(stripeCalls(s), 2),
            lastInAnyOrder({listCall, "DELETE /v1/webhook_endpoints/" + oldest,
                            "DELETE /v1/webhook_endpoints/" + older},
                           2));
  EXPECT_EQ(ids(), (std::set<std::string>{finished, oldest, foreign, young, newest}));
  s.clearLog();

  // Other events: the update is answered first, then the leftover that is left.
  const std::string update =
      "webhook ensure " + str_(hookURL) + " invoice.paid " + str_(hookTarget);
  auto dryUpdate = run(update, false, false);
  // Two planned changes, each with its own dry run note.
  EXPECT_EQ(dryUpdate.lines.back(),
            okLine("Would update webhook endpoint " + newest + " for " + str_(hookURL) +
                   " to the events invoice.paid. " + str_(dryRunNote) + "\nWould remove " + oldest +
                   left + " " + str_(dryRunNote)));
  s.clearLog();
  auto updated = run(update, true, false);
  EXPECT_EQ(updated.lines,
            (std::vector<std::string>{
                progressLine("webhook ensure", true), hookChanged("updated", newest),
                hookChanged("deleted", oldest),
                okLine("Updated webhook endpoint " + newest + " for " + str_(hookURL) +
                       " to the events invoice.paid. Its signing secret is unchanged.\nRemoved " +
                       oldest + left)}));
  // Compared without sorting: the removal of the leftover is sent after the update of the endpoint
  // that is kept.
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall,
                                                      "POST /v1/webhook_endpoints/" + newest +
                                                          " enabled_events%5B%5D=invoice.paid",
                                                      "DELETE /v1/webhook_endpoints/" + oldest}));
  EXPECT_EQ(ids(), (std::set<std::string>{finished, foreign, young, newest}));
  // The log was cleared before this last run, so this covers the update with a leftover: no vault
  // is looked up.
  EXPECT_TRUE(s.log("/subscriptions").empty());
}

// Key Vault's answer to the write is lost (no answer, a 5xx, a 2xx that
// cannot be read): the secret is read again with the same GET. A new
// version means the write went through and the endpoint is kept; the
// version seen before, or still none, means it did not, and the endpoint is
// removed; a read that fails too keeps the endpoint unfinished and names it.
TEST_F(WebhookRun, WriteWhoseAnswerIsLostIsSettledByReadingTheSecretAgain) {
  using kind = standin::fault::kind;
  // Takes the status and body from answer() and then sets the kind, which decides whether the
  // write is carried out before the bad answer.
  auto after = [](kind k, int status, std::string body) {
    standin::fault f = answer(status, std::move(body));
    f.k = k;
    return f;
  };
  const standin::fault serverError =
      answer(500, standin::armError("InternalServerError", "try later"));
  const std::string unreachable = "Azure management could not be reached; try again later";
  const std::string answered500 = "Key Vault payments-vault answered 500";
  // stored: the write went through and the run succeeds. removed: it did not, and the endpoint is
  // taken back. kept: it cannot be told, so the endpoint stays pending for a later ensure.
  enum class outcome { stored, removed, kept };
  struct row {
    std::string name;
    standin::fault put;
    bool seenBefore;                       // a secret the plugin wrote is there already
    std::optional<standin::fault> reread;  // the second read of the secret fails so
    // What decides is the version seen before the write against the one seen after it. A run that
    // saw none before and one after, or a different one after, counts as stored. Equal versions,
    // or none both times, count as not stored.
    outcome want;
    std::string writeError, readError;
    // False for 409, a clear answer that nothing was stored, so there is no doubt to settle by
    // reading.
    bool readAgain = true;
  } rows[] = {
      {"500 after storing", after(kind::statusAfter, 500, "{}"), false, {}, outcome::stored},
      {"503 after storing over a version",
       after(kind::statusAfter, 503, "{}"),
       true,
       {},
       outcome::stored},
      {"closed after storing", after(kind::lost, 0, ""), false, {}, outcome::stored},
      {"200 that cannot be read, after storing",
       after(kind::statusAfter, 200, "<html>"),
       true,
       {},
       outcome::stored},
      {"500 before storing, none before", serverError, false, {}, outcome::removed, answered500},
      {"502 before storing, a version before",
       answer(502, "{}"),
       true,
       {},
       outcome::removed,
       "Key Vault payments-vault answered 502"},
      {"closed before storing", after(kind::close, 0, ""), true, {}, outcome::removed, unreachable},
      {"409: settled, not read again",
       answer(409, "{}"),
       true,
       {},
       outcome::removed,
       "Key Vault payments-vault answered 409",
       "",
       false},
      {"closed after storing, read again fails", after(kind::lost, 0, ""), false, serverError,
       outcome::kept, unreachable, answered500},
      {"500 after storing, read again not JSON", after(kind::statusAfter, 500, "{}"), true,
       after(kind::nonJson, 0, ""), outcome::kept, answered500,
       "Key Vault payments-vault's answer could not be read"},
      {"500 after storing, read again names no version", after(kind::statusAfter, 500, "{}"), false,
       answer(200, R"({"tags":{"writtenBy":"stripe-plugin"}})"), outcome::kept, answered500,
       "Key Vault payments-vault did not name the new version"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row has its own URL and secret.
    const std::string name = "lost-" + std::to_string(++n);
    const std::string url = "https://shop.example.com/" + name;
    const std::string secretPath = vaultID + "/secrets/" + name;
    s.clearScripts();
    s.clearLog();
    // The tag marks the older secret as the plugin's own; otherwise the command would refuse
    // before it writes.
    if (r.seenBefore) s.addSecret("payments-vault", name, "whsec_older", "", "stripe-plugin");
    s.script("PUT", secretPath, r.put);
    // The last two arguments set no limit on the count and let one request through first. The read
    // before the write gets a normal answer and the reads after it fail.
    if (r.reread) s.script("GET", secretPath, *r.reread, -1, 1);
    auto got = run("webhook ensure " + url + " invoice.paid payments-vault/" + name, true);

    // Resource Manager's transient faults (no answer, a 5xx) are sent three
    // times in all.
    auto attempts = [](const standin::fault& f) {
      // 501 is left out of the transient answers, and an answer that cannot be parsed is taken as
      // it is. So a connection closed without an answer gives 3, a 500 gives 3, and a 409, a 200
      // or a body that is not JSON gives 1.
      const bool transient =
          f.k == kind::close || f.k == kind::lost || (f.status >= 500 && f.status != 501);
      return transient && f.k != kind::nonJson && !(f.k == kind::status && f.status == 200) ? 3 : 1;
    };
    std::vector<std::string> reads, want{"GET"};
    for (const auto& req : s.log(secretPath)) reads.push_back(req.method);
    // The sequence is one read, the attempts to write, then the attempts to read again. For the
    // row closed after storing whose second read fails that is GET, three PUT and three GET; for
    // 409 it is GET and PUT.
    want.insert(want.end(), attempts(r.put), "PUT");
    if (r.readAgain) want.insert(want.end(), r.reread ? attempts(*r.reread) : 1, "GET");
    EXPECT_EQ(reads, want);
    auto calls = stripeCalls(s);
    ASSERT_GE(calls.size(), 2u) << got.out;
    std::string id;
    for (const auto& e : s.endpoints())
      if (e.url == url) id = e.id;
    if (r.want == outcome::removed) {
      EXPECT_TRUE(id.empty());
      ASSERT_EQ(calls.size(), 3u) << got.out;
      id = calls[2].substr(calls[2].rfind('/') + 1);
      EXPECT_EQ(calls[2], "DELETE /v1/webhook_endpoints/" + id);
      EXPECT_EQ(got.lines,
                (std::vector<std::string>{
                    progressLine("webhook ensure", true),
                    errorLine(r.writeError + ". The new endpoint was removed again, so nothing "
                                             "changed")}));
      continue;
    }
    ASSERT_FALSE(id.empty()) << got.out;
    const auto made = s.findEndpoint(id);
    if (r.want == outcome::kept) {
      // Just the listing and the creation: without knowing whether the secret was stored, the run
      // neither marks the endpoint nor removes it. Removing it could leave Key Vault with the
      // secret of an endpoint that is gone.
      EXPECT_EQ(calls.size(), 2u) << got.out;
      EXPECT_EQ(made->metadata.at("signing_secret"), "pending");
      EXPECT_EQ(got.lines,
                (std::vector<std::string>{
                    progressLine("webhook ensure", true), hookChanged("created", id, url),
                    errorLine(r.writeError +
                              ". Key Vault could not be read again to see whether the secret was "
                              "stored (" +
                              r.readError + "); endpoint " + id +
                              " is kept unfinished, and a later webhook ensure for this URL "
                              "replaces it.")}));
      continue;
    }
    auto stored = s.findSecret("payments-vault", name);
    ASSERT_TRUE(stored.has_value());
    const std::string version = stored->versions.back().version;
    // The run learned the version from the second read and not from the answer to the write, so
    // the value is compared with the endpoint's own secret.
    EXPECT_EQ(stored->versions.back().value, made->secret);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.lines, (std::vector<std::string>{
                             progressLine("webhook ensure", true), hookChanged("created", id, url),
                             okLine("Created webhook endpoint " + id + " for " + url +
                                    " with the events invoice.paid.\nSigning secret: Key Vault "
                                    "payments-vault, secret " +
                                    name + ", version " + version + ".")}));
    EXPECT_EQ(made->metadata.at("signing_secret"),
              "payments-vault/" + name + " version " + version);
  }
}
// ---- endpoints that runs started together left

// The mark of an endpoint whose secret a run stored at the target.
std::map<std::string, std::string> storedMark(const std::string& version,
                                              const std::string& target = str_(hookTarget)) {
  // The target is part of the mark, so a version can be matched to the secret it belongs to. Two
  // targets in one vault give different marks even for equal version texts.
  return {{"signing_secret", target + " version " + version}};
}

const std::string alreadyThere =
    " is already there with those events; nothing to change. Its signing secret was written to "
    "Key Vault when it was made; webhook rotate makes a new one.";
// The tail for an endpoint that was removed. A failed or planned removal has another wording and
// is spelled out in the tests.
std::string staleRemoved(const std::string& id) {
  return "Removed " + id +
         ", another endpoint for this URL whose signing secret is no longer the one in Key Vault.";
}

// Runs that started together each left a finished endpoint, and Key Vault
// holds the secret of the one that wrote last, not necessarily the newest.
// Ensure reads the secret (in a dry run too), keeps the endpoint whose mark
// names the version held now and answers for it, and removes the others the
// plugin marked with a version of that secret, oldest first, before older
// leftovers. Another target's endpoint and another integration's stay.
TEST_F(WebhookRun, EnsureKeepsTheEndpointWhoseSecretKeyVaultHolds) {
  s.addSecret("payments-vault", "stripe-webhook-secret", "whsec_then", "", "stripe-plugin");
  s.addSecret("payments-vault", "stripe-webhook-secret", "whsec_now", "", "stripe-plugin");
  // Index 0 is the version that was replaced and index 1 the one Key Vault holds now. The marks
  // below are built from them.
  const auto versions = s.findSecret("payments-vault", "stripe-webhook-secret")->versions;
  const std::vector<std::string> both{"checkout.session.completed", "invoice.paid"};
  const std::string otherTarget = "payments-vault/other-secret";
  // The oldest of the endpoints, and yet told last, because leftovers come after the endpoints
  // with an outdated secret.
  const std::string leftover = addUnfinished(standin::defaultNow - 5000, both);
  const std::string stale = addHook(both, standin::defaultNow - 4000, str_(hookURL),
                                    storedMark(versions[0].version), str_(pluginDescription));
  const std::string kept = addHook(both, standin::defaultNow - 3000, str_(hookURL),
                                   storedMark(versions[1].version), str_(pluginDescription));
  const std::string another = addHook(
      both, standin::defaultNow - 2500, str_(hookURL), storedMark(versions[0].version, otherTarget),
      "Managed by the stripe plugin; signing secret in Key Vault " + otherTarget);
  // Carries the same mark as the stale endpoint under a foreign description, so the description
  // alone keeps it from being removed.
  const std::string foreign = addHook(both, standin::defaultNow - 2200, str_(hookURL),
                                      storedMark(versions[0].version), "Orders to the warehouse");
  // Its version is one that Key Vault does not hold now. Being the newest does not protect it: the
  // endpoint whose mark names the version held now is the one that is kept.
  const std::string newest =
      addHook(both, standin::defaultNow - 2000, str_(hookURL),
              storedMark("0123456789abcdef0123456789abcdef"), str_(pluginDescription));
  const std::string secretPath = vaultID + "/secrets/stripe-webhook-secret";
  const std::string leftLine = ", left unfinished by an earlier run.";

  auto dry = run(ensureText, false);
  EXPECT_EQ(dry.lines,
            (std::vector<std::string>{
                progressLine("webhook ensure"),
                okLine("Webhook endpoint " + kept + " for " + str_(hookURL) + alreadyThere +
                       "\nWould remove " + stale +
                       ", another endpoint for this URL whose signing secret is no longer the one "
                       "in Key Vault (dry run: nothing was changed).\nWould remove " +
                       newest +
                       ", another endpoint for this URL whose signing secret is no longer the one "
                       "in Key Vault (dry run: nothing was changed).\nWould remove " +
                       leftover + leftLine + " " + str_(dryRunNote))}));
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall}));
  // One read of the secret: a dry run has to know the version held now to name the right endpoint,
  // and it writes nothing.
  EXPECT_EQ(s.log(secretPath).size(), 1u);
  s.clearLog();

  // A failure that is not retried.
  s.script("DELETE", "/v1/webhook_endpoints/" + newest,
           answer(400, standin::stripeError("api_error", "try later")), 1);
  auto r = run(ensureText, true);
  EXPECT_EQ(r.status, 0);
  // The stale endpoints come first, oldest to newest, then the leftover. Only the two that were
  // removed have a deleted event, and the failure is told in its place in the order.
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                progressLine("webhook ensure", true), hookChanged("deleted", stale),
                hookChanged("deleted", leftover),
                okLine("Webhook endpoint " + kept + " for " + str_(hookURL) + alreadyThere + "\n" +
                       staleRemoved(stale) + "\nRemoving " + newest +
                       ", another endpoint for this URL whose signing secret is no longer the one "
                       "in Key Vault, failed (Stripe answered 400: try later); delete it in the "
                       "Stripe Dashboard.\nRemoved " +
                       leftover + leftLine)}));
  EXPECT_EQ(lastInAnyOrder(stripeCalls(s), 3),
            lastInAnyOrder({listCall, "DELETE /v1/webhook_endpoints/" + stale,
                            "DELETE /v1/webhook_endpoints/" + newest,
                            "DELETE /v1/webhook_endpoints/" + leftover},
                           3));
  // The newest is still there because its removal failed. The next run tries it again and removes
  // it.
  EXPECT_EQ(ids(), (std::set<std::string>{kept, another, foreign, newest}));
  s.clearLog();

  // Other events: the kept endpoint is the one updated.
  auto updated = run("webhook ensure " + str_(hookURL) + " invoice.paid " + str_(hookTarget), true);
  EXPECT_EQ(updated.lines,
            (std::vector<std::string>{
                progressLine("webhook ensure", true), hookChanged("updated", kept),
                hookChanged("deleted", newest),
                okLine("Updated webhook endpoint " + kept + " for " + str_(hookURL) +
                       " to the events invoice.paid. Its signing secret is unchanged.\n" +
                       staleRemoved(newest))}));
  // One read decides which endpoint is kept, and the update goes to that one and not to the
  // newest. The removal follows the update.
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall,
                                                      "POST /v1/webhook_endpoints/" + kept +
                                                          " enabled_events%5B%5D=invoice.paid",
                                                      "DELETE /v1/webhook_endpoints/" + newest}));
  EXPECT_EQ(ids(), (std::set<std::string>{kept, another, foreign}));
}

// Unless a mark names the version Key Vault holds, ensure answers for the
// newest endpoint as before and removes nothing: when no mark names it, when
// its read fails or cannot be made, and when only one endpoint is marked
// (then the secret is not read).
TEST_F(WebhookRun, EnsureRemovesNothingWithoutTheVersionKeyVaultHolds) {
  enum class seed { otherVersions, readFails, noMicrosoft, oneMarked };
  // Rows with 0 reads are those where reading is impossible or could change nothing: without a
  // connection, or with a single marked endpoint and so nothing to choose between.
  struct row {
    std::string name;
    seed how;
    std::size_t reads;  // a read refused (403) is not sent again
  } rows[] = {
      {"no mark names the version held", seed::otherVersions, 1},
      {"the read fails", seed::readFails, 1},
      {"no Microsoft connection", seed::noMicrosoft, 0},
      {"one endpoint marked", seed::oneMarked, 0},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string name = "kept-" + std::to_string(++n);
    const std::string url = "https://shop.example.com/" + name;
    const std::string target = "payments-vault/" + name;
    const std::string description =
        "Managed by the stripe plugin; signing secret in Key Vault " + target;
    const std::string secretPath = vaultID + "/secrets/" + name;
    s.addSecret("payments-vault", name, "whsec_held", "", "stripe-plugin");
    const std::string held = s.findSecret("payments-vault", name)->versions.back().version;
    // Except in the row where no mark names the version held, this older endpoint does carry it.
    // It would be the one kept if the command could read the secret and had another marked
    // endpoint to compare it with.
    addHook({"invoice.paid"}, standin::defaultNow - 2000, url,
            storedMark(r.how == seed::otherVersions ? "00000000000000000000000000000000" : held,
                       target),
            description);
    // In the row with one marked endpoint this one has no mark and no description. In the others
    // it is marked with a version Key Vault does not hold, so a run that went ahead without
    // certainty would remove the wrong endpoint.
    const std::string newest =
        r.how == seed::oneMarked
            ? addHook({"invoice.paid"}, standin::defaultNow - 1000, url)
            : addHook({"invoice.paid"}, standin::defaultNow - 1000, url,
                      storedMark("ffffffffffffffffffffffffffffffff", target), description);
    if (r.how == seed::readFails)
      s.script("GET", secretPath, answer(403, standin::armError("Forbidden", "x")));
    s.clearLog();
    auto got =
        run("webhook ensure " + url + " invoice.paid " + target, true, r.how != seed::noMicrosoft);
    EXPECT_EQ(got.lines, (std::vector<std::string>{
                             progressLine("webhook ensure", true),
                             okLine("Webhook endpoint " + newest + " for " + url + alreadyThere)}));
    // Nothing removed and nothing made, which is compared by id and not by number.
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(s.log(secretPath).size(), r.reads);
  }
}

// Two runs started together for one URL each find nothing, make an endpoint
// and store its secret; Key Vault keeps the later secret. The next run, ten
// minutes on, leaves the one endpoint whose secret Key Vault holds.
TEST_F(WebhookRun, TwoRunsStartedTogetherLeaveOneEndpointAfterTheNext) {
  // Every answer held, so that each run has listed before either has made
  // its endpoint.
  s.setDelay(250);
  // Builds a session instead of using run(), which writes the member before and so must not be
  // called from two threads at once. The clock is a parameter because the last run has to be later
  // than the first two.
  auto session = [&](std::string now) {
    return endToEnd::session{.base = s.base(),
                             .mode = "apply",
                             .vaults = {"payments-vault"},
                             .microsoft = true,
                             .now = std::move(now)};
  };
  processRun first, second;
  // The thread writes second and this one writes first, and neither is read until after join(). No
  // assertion may stand between the start and the join, since leaving the test with a joinable
  // thread ends the process.
  std::thread other([&] { second = session(str_(endToEnd::fixedNow)).run(ensureText); });
  first = session(str_(endToEnd::fixedNow)).run(ensureText);
  other.join();
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(second.status, 0) << second.out;
  const std::set<std::string> made = ids();
  // The test depends on the overlap: if one run had listed after the other's creation, there would
  // be one endpoint and nothing to clean up.
  ASSERT_EQ(made.size(), 2u) << "the two runs did not overlap";
  s.setDelay(0);

  auto later = session("2026-01-31T12:10:00Z").run(ensureText);
  const auto left = s.endpoints();
  ASSERT_EQ(left.size(), 1u) << later.out;
  auto stored = s.findSecret("payments-vault", "stripe-webhook-secret");
  ASSERT_TRUE(stored.has_value());
  // Both runs stored a secret, and the later write decides which endpoint stays. Which run that
  // was can differ from one time to the next, so the checks below go by the stored value.
  ASSERT_EQ(stored->versions.size(), 2u);
  EXPECT_EQ(stored->versions.back().value, left[0].secret);
  std::string removed;
  // One of the two ids is left, so the loop finds the other, which must be the one in the deleted
  // event.
  for (const auto& id : made)
    if (id != left[0].id) removed = id;
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.lines, (std::vector<std::string>{
                             progressLine("webhook ensure", true), hookChanged("deleted", removed),
                             okLine("Webhook endpoint " + left[0].id + " for " + str_(hookURL) +
                                    alreadyThere + "\n" + staleRemoved(removed))}));
}
// ---- requests in flight together

// An answer held this long keeps requests that go together in flight
// together; the tests compare when requests arrived and were answered, never
// how long that took.
standin::fault held(int ms = 1000) {
  // A stalled request is carried out and answered after the delay, so the run's result stays the
  // same and only the time it is in flight grows.
  standin::fault f;
  f.k = standin::fault::kind::stall;
  f.delayMs = ms;
  return f;
}

// Holds every answer to the mark and to the removals.
void holdMarkAndRemovals(standin::server& s, int ms = 1000) {
  // The star needs an id after the slash, so the mark is held and the creation on the shorter path
  // is not.
  s.script("POST", "/v1/webhook_endpoints/*", held(ms));
  s.script("DELETE", "/v1/webhook_endpoints/*", held(ms));
}

// The mark and the removals are made to fail with the same answer, so one text serves for both.
const std::string removalFailure = "Stripe answered 400: try later";

// Once the secret write has been answered, and not before, the mark and the
// removals of the endpoints replaced are in flight together: in rotate, and
// in ensure's repair of an unfinished endpoint. What the run says is what it
// always said, in the same order.
TEST_F(WebhookRun, MarkAndRemovalsGoTogetherOnceTheSecretIsStored) {
  struct row {
    std::string name;
    bool rotate;
  } rows[] = {{"webhook rotate", true}, {"webhook ensure, repairing", false}};
  // Scripted once for both rows, as nothing in the loop clears the scripts.
  holdMarkAndRemovals(s);
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string url = "https://shop.example.com/together-" + std::to_string(++n);
    std::map<std::string, std::string> mark;
    std::string description;
    // Rotate replaces endpoints whatever their mark, while ensure replaces only unfinished ones,
    // so the second row needs the mark and the description.
    if (!r.rotate) {
      mark = {{"signing_secret", "pending"}};
      description = str_(pluginDescription);
    }
    // Both ages are above two minutes, so ensure repairs them and does not wait. Oldest first, the
    // order in which the events and the answer name them.
    const std::vector<std::string> old{
        addHook({"invoice.paid"}, standin::defaultNow - 600, url, mark, description),
        addHook({"invoice.paid"}, standin::defaultNow - 500, url, mark, description)};
    s.clearLog();
    auto got = run(r.rotate ? "webhook rotate " + url + " " + str_(hookTarget)
                            : "webhook ensure " + url + " invoice.paid " + str_(hookTarget),
                   true);

    const std::string made = newestID();
    auto stored = s.findSecret("payments-vault", "stripe-webhook-secret");
    ASSERT_TRUE(stored.has_value());
    std::vector<std::string> want{
        progressLine(r.rotate ? "webhook rotate" : "webhook ensure", true),
        hookChanged("created", made, url)};
    std::string text = "Created webhook endpoint " + made + " for " + url +
                       " with the events invoice.paid.\nSigning secret: Key Vault payments-vault, "
                       "secret stripe-webhook-secret, version " +
                       stored->versions.back().version + ".";
    for (const auto& id : old) {
      want.push_back(hookChanged("deleted", id, url));
      text += r.rotate ? "\nRemoved the old endpoint " + id + "."
                       : "\nRemoved " + id + ", left unfinished by an earlier run.";
    }
    want.push_back(okLine(text));
    EXPECT_EQ(got.lines, want);
    EXPECT_EQ(got.status, 0);
    expectMarkAndRemovalsLast(made, old);

    std::optional<standin::recorded> write;
    std::vector<standin::recorded> together;
    // The write is the PUT in the log. A path with a slash after webhook_endpoints carries an id,
    // which leaves out the listing and the creation and takes in the mark and the two removals.
    for (const auto& e : s.log()) {
      if (e.method == "PUT") write = e;
      if (e.path.starts_with("/v1/webhook_endpoints/")) together.push_back(e);
    }
    ASSERT_TRUE(write.has_value());
    ASSERT_EQ(together.size(), 3u);
    for (const auto& e : together) {
      SCOPED_TRACE(e.method + " " + e.path);
      EXPECT_GT(e.sequence, write->sequence);
      // Stronger than the order of arrival: the write was answered before the request came in. If
      // a removal were sent while the write was still open, a refused write could leave the URL
      // without a working endpoint.
      EXPECT_TRUE(write->answered < e.arrived);
    }
    // The mark and both removals were open at the same moment. The hold of one second makes that
    // visible.
    EXPECT_EQ(s.mostInFlight("/v1/webhook_endpoints/"), 3);
    EXPECT_EQ(s.findEndpoint(made)->metadata.at("signing_secret"),
              "payments-vault/stripe-webhook-secret version " + stored->versions.back().version);
    // The expected set is worked out from the ids before the run: without the two old ones and
    // with the new one.
    auto left = before;
    for (const auto& id : old) left.erase(id);
    left.insert(made);
    EXPECT_EQ(ids(), left);
  }
}

// A run that asks for no overlap sends them one after another, in the order
// a run has always sent them: the mark, then each removal, oldest first.
TEST_F(WebhookRun, WithoutOverlapTheMarkAndRemovalsGoOneAfterAnother) {
  const std::string old1 =
      addHook({"checkout.session.completed", "invoice.paid"}, standin::defaultNow - 200);
  const std::string old2 =
      addHook({"checkout.session.completed", "invoice.paid"}, standin::defaultNow - 100);
  // The answers are held here too, so that requests sent together would overlap and show in the
  // count below.
  holdMarkAndRemovals(s, 200);
  output out([](std::string_view) {});
  // oneAtATime is a service option that the sessions above do not set, so the services and the
  // plugin are built by hand and the command is called directly.
  services svc(options{.stripeBase = s.base(),
                       .azureBase = s.base(),
                       .allowPlainHttp = true,
                       .oneAtATime = true},
               out, str_(standin::testKey), str_(standin::armToken));
  plugin p(out, svc, settings{.mode = "apply", .keyVaults = {"payments-vault"}}, "test",
           [] { return std::chrono::system_clock::time_point{}; });
  auto got = webhookRotate(p, {str_(hookURL), str_(hookTarget)});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const std::string made = newestID();
  // Compared without sorting, unlike the runs with overlap, because the order is fixed here.
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listCall, createCall, markCall(made),
                                                      "DELETE /v1/webhook_endpoints/" + old1,
                                                      "DELETE /v1/webhook_endpoints/" + old2}));
  EXPECT_EQ(s.mostInFlight("/v1/webhook_endpoints/"), 1);
}

// Any of the requests that go together failing, or all of them, is told as
// a run has always told it: the others are sent all the same, and the lines
// and events come in the same order.
TEST_F(WebhookRun, AFailureAmongTheRequestsThatGoTogetherIsToldAsBefore) {
  // The requests do not depend on each other once the secret is stored, so a failure of one must
  // neither hold back the others nor change the order of the answer. The last row has all three
  // fail.
  struct row {
    std::string name;
    bool markFails;
    std::vector<bool> removalFails;  // of the old endpoints, oldest first
  } rows[] = {
      {"the mark fails", true, {false, false}},
      {"the first removal fails", false, {true, false}},
      {"the second removal fails", false, {false, true}},
      {"the mark and both removals fail", true, {true, true}},
  };
  const standin::fault failure = answer(400, standin::stripeError("api_error", "try later"));
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string url = "https://shop.example.com/failing-" + std::to_string(++n);
    const std::vector<std::string> old{addHook({"invoice.paid"}, standin::defaultNow - 200, url),
                                       addHook({"invoice.paid"}, standin::defaultNow - 100, url)};
    s.clearScripts();
    s.clearLog();
    for (std::size_t i = 0; i < old.size(); ++i)
      if (r.removalFails[i]) s.script("DELETE", "/v1/webhook_endpoints/" + old[i], failure);
    if (r.markFails) s.script("POST", "/v1/webhook_endpoints/*", failure);
    // Comes after the failures on purpose of precedence: both can match the same path, and the
    // expected lines need the failure to be the one that answers.
    holdMarkAndRemovals(s);
    auto got = run("webhook rotate " + url + " " + str_(hookTarget), true);

    const std::string made = newestID();
    auto stored = s.findSecret("payments-vault", "stripe-webhook-secret");
    ASSERT_TRUE(stored.has_value());
    std::vector<std::string> want{progressLine("webhook rotate", true),
                                  hookChanged("created", made, url)};
    std::string text = "Created webhook endpoint " + made + " for " + url +
                       " with the events invoice.paid.\nSigning secret: Key Vault payments-vault, "
                       "secret stripe-webhook-secret, version " +
                       stored->versions.back().version + ".";
    // The mark is told before the removals, although the three requests can finish in any order.
    if (r.markFails)
      text += "\nMarking endpoint " + made + " as complete failed (" + removalFailure +
              "); a later webhook ensure for this URL takes it for unfinished and replaces it.";
    for (std::size_t i = 0; i < old.size(); ++i) {
      // A failed removal leaves the endpoint in place and gives a sentence in the answer but no
      // event; a successful one gives both.
      if (r.removalFails[i]) {
        text += "\nRemoving the old endpoint " + old[i] + " failed (" + removalFailure +
                "); both send events until it is deleted in the Stripe Dashboard.";
        EXPECT_TRUE(s.findEndpoint(old[i]).has_value());
        continue;
      }
      want.push_back(hookChanged("deleted", old[i], url));
      text += "\nRemoved the old endpoint " + old[i] + ".";
      EXPECT_FALSE(s.findEndpoint(old[i]).has_value());
    }
    want.push_back(okLine(text));
    EXPECT_EQ(got.lines, want);
    // Even with all three refused the run succeeds, since the new endpoint works and its secret is
    // stored. What is left over is told in the answer.
    EXPECT_EQ(got.status, 0);
    // Five requests in each row, so a 400 is not sent again and no request is skipped because
    // another failed.
    expectMarkAndRemovalsLast(made, old);
    EXPECT_EQ(s.findEndpoint(made)->metadata.at("signing_secret"),
              r.markFails ? "pending"
                          : "payments-vault/stripe-webhook-secret version " +
                                stored->versions.back().version);
  }
}

}  // namespace
