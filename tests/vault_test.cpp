// The Azure management client against the stand-in: which addresses a list
// may follow, vault discovery and its failures, and the secret write and probe.
#include "vault.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "standin.h"
#include "transport_support.h"

using namespace stripePlugin;

namespace {

using kind = standin::fault::kind;

// Builds the whole error text a lookup gives when discovery ended without finding the vault. The
// name goes in exactly as the caller spelled it, and the text is compared whole, so a change of
// wording in the client has to be made here too.
std::string cannotSee(const std::string& name) {
  return "the signed-in Microsoft account cannot see a Key Vault named " + name +
         " in any subscription it can read; give that account the Contributor or Key Vault "
         "Contributor role on the vault, or a person corrects the vault's name in keyVaults";
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// server and a client that has not discovered anything yet. The members are initialised in the
// order written: vault takes http, retry and the server's address, so it has to stay last.
class vaultClientTest : public ::testing::Test {
 protected:
  standin::server srv;
  httpClient http{true};
  retries retry{noWaits(), {}, 25};
  vaultClient vault{http, retry, std::string(standin::armToken), srv.base()};

  std::string port() const { return std::to_string(srv.port()); }
  std::vector<standin::recorded> armLog() const { return srv.log("/subscriptions"); }
};

// The comparison is on the address as written, not on where it would connect. Port 443 spelled out
// is turned down although https implies it, and so is user information before the host, even with
// an empty user name. Scheme and host may differ in case. An address with a space in it fails
// although its host is right, and a base that is no URL matches nothing.
TEST(onARM, SameSchemeAndHostOnly) {
  struct onARMCase {
    std::string address;
    std::string base;
    bool want;
  };
  const std::string arm(armBase);
  const std::vector<onARMCase> cases = {
      {arm + "/subscriptions?api-version=2022-12-01&$skiptoken=x", arm, true},
      {"HTTPS://Management.Azure.COM/subscriptions?x=1", arm, true},
      {"https://management.azure.com", arm, true},
      {"https://evil.example/subscriptions", arm, false},
      {"https://management.azure.com.evil.example/subscriptions", arm, false},
      {"http://management.azure.com/subscriptions", arm, false},
      {"https://management.azure.com:443/subscriptions", arm, false},
      {"https://user@management.azure.com/subscriptions", arm, false},
      {"https://user:pw@management.azure.com/subscriptions", arm, false},
      {"https://:pw@management.azure.com/subscriptions", arm, false},
      {"/subscriptions?api-version=2022-12-01", arm, false},
      {"//management.azure.com/subscriptions", arm, false},
      {"subscriptions", arm, false},
      {"", arm, false},
      {"https://management.azure.com/a b", arm, false},
      {"http://127.0.0.1:8080/subscriptions", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8081/subscriptions", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1/subscriptions", "http://127.0.0.1:8080", false},
      {"https://management.azure.com/x", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " against " + c.base);
    EXPECT_EQ(onARM(c.address, c.base), c.want) << c.address << " against " << c.base;
  }
}

// Discovery is meant to survive a subscription it cannot use. A disabled or deleted one is skipped
// without a request, whatever the case of its state, and one that answers 403 is asked once and
// passed over. Their vaults then look the same to the caller as vaults that do not exist.
TEST_F(vaultClientTest, DiscoveryPassesOverWhatItCannotList) {
  srv.addSubscription("sub-a");
  srv.addSubscription("sub-off", "dIsAbLeD");
  srv.addSubscription("sub-gone", "Deleted");
  srv.addSubscription("sub-locked");
  srv.addSubscription("sub-d");
  const std::string alpha = srv.addVault("sub-a", "Alpha");
  srv.addVault("sub-off", "beta");
  srv.addVault("sub-gone", "epsilon");
  srv.addVault("sub-locked", "gamma");
  const std::string delta = srv.addVault("sub-d", "delta");
  // Entries whose ids are not vault ids are not vaults, whatever their names.
  srv.addResource("sub-d", delta + "/secrets/nested", "nested");
  srv.addResource(
      "sub-d", "/subscriptions/sub-d/resourceGroups/rg/providers/Microsoft.Web/sites/web", "web");
  // This id ends in "/vaults/delta-x/more": it has the shape of a vault id with one segment too
  // many, so matching only the start of an id would wrongly take it for a vault.
  srv.addResource("sub-d", delta + "-x/more", "trailing");
  // The refusal falls on a subscription listed before sub-d, so finding delta further down shows
  // that discovery carried on after the 403.
  srv.script("GET", "/subscriptions/sub-locked/resources",
             answer(403, standin::armError("AuthorizationFailed", "no")));

  struct lookup {
    std::string name;
    std::string wantID;  // empty: cannot see
  };
  const std::vector<lookup> lookups = {
      {"alpha", alpha}, {"ALPHA", alpha}, {"Delta", delta}, {"beta", ""},     {"epsilon", ""},
      {"gamma", ""},    {"nested", ""},   {"web", ""},      {"trailing", ""},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name);
    // The first pass through this loop runs the discovery, and the other eight are answered from
    // what it kept, misses included. The request count checked after the loop depends on that.
    auto id = vault.idOf(l.name);
    if (l.wantID.empty()) {
      expectOutcome(id, plainError(cannotSee(l.name)));
    } else {
      ASSERT_TRUE(id.has_value()) << id.error().text();
      EXPECT_EQ(*id, l.wantID);
    }
  }

  // One discovery for all lookups: the subscription list, then each live
  // subscription's vaults, asked for with the resource-type filter.
  std::vector<std::string> paths;
  for (const auto& r : armLog()) {
    // The query is compared in its encoded form, as it arrived. The filter's spaces, quotes and
    // slash are percent-encoded, while the dollar sign of the parameter name stays as it is.
    paths.push_back(r.method + " " + r.path + "?" + r.query);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(standin::armToken));
  }
  const std::string filter =
      "/resources?$filter=resourceType%20eq%20%27Microsoft.KeyVault%2Fvaults%27&api-version="
      "2021-04-01";
  // Four requests in listing order: sub-off and sub-gone are absent because their state ruled them
  // out, and sub-locked appears once because a 403 is not tried again.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /subscriptions?api-version=2022-12-01",
                       "GET /subscriptions/sub-a" + filter,
                       "GET /subscriptions/sub-locked" + filter,
                       "GET /subscriptions/sub-d" + filter,
                   }));
}

// A 401 is treated differently from a 403: it condemns the token, not one subscription. Although
// sub-a has already listed alpha by then, the lookup fails, and the client keeps that failure for
// its later calls.
TEST_F(vaultClientTest, SignInRefusedEndsDiscoveryForTheRun) {
  srv.addSubscription("sub-a");
  srv.addSubscription("sub-b");
  srv.addSubscription("sub-c");
  srv.addVault("sub-a", "alpha");
  srv.script("GET", "/subscriptions/sub-b/resources", answer(401, "{}"));
  expectOutcome(vault.idOf("alpha"), signInError());
  auto log = armLog();
  // The three are the subscription list, sub-a and sub-b. With sub-b's 401 as the last entry,
  // sub-c was never asked.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back().path, "/subscriptions/sub-b/resources");

  // From here the log holds just what the later calls send. A write and a probe both need the
  // vault's id first, so they meet the remembered sign-in error and stop before any request of
  // their own.
  srv.clearLog();
  expectOutcome(vault.idOf("alpha"), signInError());
  expectOutcome(vault.setSecret("alpha", "s", "value", "text/plain"), signInError());
  expectOutcome(vault.reach("alpha", "s"), signInError());
  EXPECT_TRUE(srv.log().empty());
}

TEST_F(vaultClientTest, FailedSubscriptionListAnswersEveryLookup) {
  struct listCase {
    std::string name;
    standin::fault fault;
    expectedError want;
  };
  const std::vector<listCase> cases = {
      {"403", answer(403, "{}"),
       plainError("Azure management answered 403 to a list of subscriptions")},
      {"not a list page", answer(200, "[1,2]"),
       plainError("Azure management's list of subscriptions could not be read")},
      {"not JSON", misbehave(kind::nonJson),
       plainError("Azure management's list of subscriptions could not be read")},
      {"401", answer(401, "{}"), signInError()},
      {"closed", misbehave(kind::close),
       plainError("Azure management could not be reached; try again later")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearScripts();
    srv.clearLog();
    srv.script("GET", "/subscriptions", c.fault);
    // A client remembers how its discovery ended, so each case needs a fresh one; a shared client
    // would repeat the first case's 403 for all the others. The HTTP client and the retries carry
    // no such result and are reused.
    vaultClient v{http, retry, std::string(standin::armToken), srv.base()};
    expectOutcome(v.idOf("alpha"), c.want);
    // The second name must get the same failure without a second discovery. For the closed
    // connection that means three requests in total: three attempts for alpha and none for beta,
    // where starting again would have made six.
    expectOutcome(v.idOf("beta"), c.want);
    // A closed connection is tried again, up to three times in all.
    EXPECT_EQ(srv.log().size(), c.fault.k == kind::close ? 3u : 1u);
  }
}

// Work items share one client: callers that come while the discovery is in
// flight wait for its result, and it is sent once, whether a lookup or
// discover started it, and whether it found the vaults or failed.
TEST_F(vaultClientTest, CallersAtOnceShareOneDiscovery) {
  srv.addSubscription("sub-a");
  const std::string alpha = srv.addVault("sub-a", "alpha");
  const std::string beta = srv.addVault("sub-a", "beta");
  // Held answers keep the discovery in flight while the other caller comes.
  srv.setDelay(100);
  struct sharedCase {
    std::string name;
    bool discoverFirst;  // the first caller starts the discovery without a lookup
    std::optional<standin::fault> subscriptions;
    std::optional<expectedError> want;  // none: both vaults found
  };
  const std::vector<sharedCase> cases = {
      {"two lookups", false, std::nullopt, std::nullopt},
      {"discover beside a lookup", true, std::nullopt, std::nullopt},
      {"a failed discovery", false, answer(403, "{}"),
       plainError("Azure management answered 403 to a list of subscriptions")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearScripts();
    srv.clearLog();
    if (c.subscriptions) srv.script("GET", "/subscriptions", *c.subscriptions);
    vaultClient v{http, retry, std::string(standin::armToken), srv.base()};
    // The optionals start empty so that a thread that never stored its result can be told from one
    // that stored an error or a value.
    std::optional<result<std::string>> first, second;
    // Both threads have to arrive before either goes on, which brings their calls close enough
    // together for one to find the other's discovery still in flight.
    std::latch ready(2);
    {
      // The threads write to separate variables and are joined by their destructors at the end of
      // this block, so the results can be read after it without a lock.
      std::jthread a([&] {
        ready.arrive_and_wait();
        // Either thread may win the race to start the discovery, here through discover or there
        // through idOf. The expected requests are the same both ways, so the case does not depend
        // on which one is first.
        if (c.discoverFirst) v.discover();
        first = v.idOf("alpha");
      });
      std::jthread b([&] {
        ready.arrive_and_wait();
        second = v.idOf("beta");
      });
    }
    ASSERT_TRUE(first && second);
    if (c.want) {
      expectOutcome(*first, c.want);
      expectOutcome(*second, c.want);
    } else {
      ASSERT_TRUE(first->has_value()) << first->error().text();
      ASSERT_TRUE(second->has_value()) << second->error().text();
      EXPECT_EQ(**first, alpha);
      EXPECT_EQ(**second, beta);
    }
    std::vector<std::string> paths;
    for (const auto& r : srv.log()) paths.push_back(r.path);
    // The subscriptions, then (when they were listed) sub-a's vaults.
    const std::vector<std::string> want =
        c.want ? std::vector<std::string>{"/subscriptions"}
               : std::vector<std::string>{"/subscriptions", "/subscriptions/sub-a/resources"};
    EXPECT_EQ(paths, want);
  }
}

// Nothing listens at the base address, so a request that went out shows as
// "could not be reached".
TEST(vaultClient, WithoutTokenRefusesBeforeAnyRequest) {
  httpClient http{true};
  retries retry{noWaits(), {}, 25};
  const std::string refusal =
      "Refused: no Microsoft connection is bound to the microsoft slot, so nothing can be written "
      "to Key Vault. A person binds one in this member's settings.";
  standin::server srv;
  vaultClient none{http, retry, "", srv.base()};
  expectOutcome(none.idOf("alpha"), refusalError(refusal));
  expectOutcome(none.setSecret("alpha", "s", "v", "text/plain"), refusalError(refusal));
  expectOutcome(none.reach("alpha", "s"), refusalError(refusal));
  // This call has no result to check. What matters is the empty log after it: warming up without a
  // connection must not send anything either.
  none.discover();
  EXPECT_TRUE(srv.log().empty());

  // The counterpart to the refusals above: with a token the client does try to connect, and the
  // error changes from a refusal to a plain failure to reach the service.
  vaultClient lost{http, retry, std::string(standin::armToken), closedBase()};
  expectOutcome(lost.idOf("alpha"),
                plainError("Azure management could not be reached; try again later"));
}

TEST_F(vaultClientTest, NextPageOnlyFromTheSameSchemeAndHost) {
  struct linkCase {
    std::string name;
    std::string base;  // the client's base address
    std::string nextLink;
    bool followed;
  };
  const std::string rest = "/subscriptions?api-version=2022-12-01&$skiptoken=1";
  const std::vector<linkCase> cases = {
      {"same address", srv.base(), srv.base() + rest, true},
      {"scheme and host differ only in case", "http://localhost:" + port(),
       "HTTP://LocalHost:" + port() + rest, true},
      {"another host", "http://localhost:" + port(), srv.base() + rest, false},
      {"user information", srv.base(), "http://user@127.0.0.1:" + port() + rest, false},
      {"another port", "http://localhost:" + port(), "http://localhost:1" + rest, false},
      {"relative link", srv.base(), rest, false},
  };
  // One entry per page puts sub-a on the first page of subscriptions and sub-b on the second. The
  // vault beta can therefore be found only when the next link is followed.
  srv.setArmPageSize(1);
  srv.addSubscription("sub-a");
  srv.addSubscription("sub-b");
  srv.addVault("sub-a", "alpha");
  const std::string beta = srv.addVault("sub-b", "beta");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearLog();
    srv.armNextLink("/subscriptions", 0, c.nextLink);
    vaultClient v{http, retry, std::string(standin::armToken), c.base};
    auto id = v.idOf("beta");
    int subscriptionPages = 0;
    // The comparison adds 0 or 1. Matching the exact path counts pages of the subscription list
    // alone and leaves out the resource lists beneath it.
    for (const auto& r : srv.log()) subscriptionPages += r.path == "/subscriptions";
    EXPECT_EQ(subscriptionPages, c.followed ? 2 : 1);
    if (c.followed) {
      ASSERT_TRUE(id.has_value()) << id.error().text();
      EXPECT_EQ(*id, beta);
    } else {
      // The list ends without error; sub-b was simply never seen.
      expectOutcome(id, plainError(cannotSee("beta")));
    }
  }
}

// The limit of 50 pages applies to a single list and ends it quietly: the lookup reports a vault
// it cannot see, not a list that was too long. The limit on a whole discovery, tested further
// down, has an error text of its own.
TEST_F(vaultClientTest, ListStopsAfterFiftyPages) {
  srv.armEndless("/subscriptions");
  expectOutcome(vault.idOf("alpha"), plainError(cannotSee("alpha")));
  EXPECT_EQ(srv.log().size(), 50u);
}

// A hostile directory: the subscription list names one subscription again
// and again, and its resource list leads back to itself. Each is read once.
TEST_F(vaultClientTest, RepeatedSubscriptionsAndLinksAreReadOnce) {
  // The two spellings alternate, 50 of each, so subscription ids have to be compared without
  // regard to case as well as for plain repeats.
  for (int i = 0; i < 100; ++i) srv.addSubscription(i % 2 ? "SUB-A" : "sub-a");
  srv.addVault("sub-a", "alpha");
  // The link is the very address the client asks for first, query included, so it leads straight
  // back to the page just read.
  srv.armNextLink("/subscriptions/sub-a/resources", 0,
                  srv.base() +
                      "/subscriptions/sub-a/resources?$filter=resourceType%20eq%20%27Microsoft."
                      "KeyVault%2Fvaults%27&api-version=2021-04-01");
  EXPECT_TRUE(vault.idOf("alpha").has_value());
  // One request for the subscription list and one for sub-a's vaults. Without the check on
  // subscriptions there would be a resource list for each of the 100 entries, and without the one
  // on links sub-a's list would go on to its page limit.
  EXPECT_EQ(srv.log().size(), 2u);
}

// However the directory is shaped, discovery sends at most 1,000 requests in
// a run, and then says so for the vault looked for.
TEST_F(vaultClientTest, DiscoveryStopsAfterAThousandRequests) {
  // The number of subscriptions has to be large enough for the total to be reached before the
  // lists run out. Each list stops by itself after 50 pages, so 25 of them could give 1,250. The
  // subscription list takes one request and 19 full lists take 950, which leaves 49 pages for the
  // twentieth, where discovery stops.
  for (int i = 0; i < 25; ++i) {
    srv.addSubscription("sub-" + std::to_string(i));
    srv.armEndless("/subscriptions/sub-" + std::to_string(i) + "/resources");
  }
  const std::string tooMany =
      "Azure management listed more than 1,000 pages while looking for Key Vault %s; name a "
      "vault that the Microsoft account can reach more directly.";
  auto textFor = [&](const std::string& name) {
    std::string t = tooMany;
    return t.replace(t.find("%s"), 2, name);
  };
  expectOutcome(vault.idOf("alpha"), plainError(textFor("alpha")));
  EXPECT_EQ(srv.log().size(), 1000u);
  // The failure is remembered, but its text is made for each lookup: beta's error names beta, and
  // the request count stays at 1,000.
  expectOutcome(vault.idOf("beta"), plainError(textFor("beta")));
  EXPECT_EQ(srv.log().size(), 1000u);
}

TEST_F(vaultClientTest, SetSecretSendsOneExactPut) {
  srv.addSubscription("sub-a");
  const std::string id = srv.addVault("sub-a", "payments");
  // The upper-case name has to find the vault listed as "payments". The value and the content type
  // carry characters that JSON encoders treat differently, which the exact body below pins down.
  auto version = vault.setSecret("PAYMENTS", "whsec-shop", "a<b>&c\"d", "text/plain & more");
  ASSERT_TRUE(version.has_value()) << version.error().text();
  auto stored = srv.findSecret("payments", "whsec-shop");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->versions.size(), 1u);
  EXPECT_EQ(*version, stored->versions[0].version);
  EXPECT_EQ(stored->versions[0].value, "a<b>&c\"d");

  auto log = armLog();
  ASSERT_FALSE(log.empty());
  // The write is the last request because the discovery that finds the vault's id comes before it.
  // This reference points into log, which is assigned again further down, so it must not be used
  // after that.
  const auto& put = log.back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, id + "/secrets/whsec-shop");
  EXPECT_EQ(put.query, "api-version=2023-07-01");
  const std::string body =
      R"({"properties":{"contentType":"text/plain \u0026 more","value":"a\u003cb\u003e\u0026c\"d"},"tags":{"writtenBy":"stripe-plugin"}})";
  EXPECT_EQ(put.body, body);
  const std::string host = srv.base().substr(std::string("http://").size());
  // The whole list is compared, so a header the HTTP library adds on its own, such as a user
  // agent, fails the test as surely as a missing one.
  EXPECT_EQ(put.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Authorization", "Bearer " + std::string(standin::armToken)},
                             {"Content-Length", std::to_string(body.size())},
                             {"Content-Type", "application/json"},
                             {"Host", host},
                         }));

  // The vault's id is known from the write, so the probe is a single GET with no discovery before
  // it. It has no body, and so neither of the two content headers.
  srv.clearLog();
  ASSERT_TRUE(vault.reach("payments", "whsec-shop").has_value());
  log = srv.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, id + "/secrets/whsec-shop");
  EXPECT_EQ(log[0].query, "api-version=2023-07-01");
  EXPECT_EQ(log[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Authorization", "Bearer " + std::string(standin::armToken)},
                                {"Host", host},
                            }));
}

TEST_F(vaultClientTest, SetSecretAnswers) {
  srv.addSubscription("sub-a");
  const std::string id = srv.addVault("sub-a", "payments");
  // Where a redirect to another origin would take the secret, and what it
  // would answer there.
  standin::server elsewhere;
  elsewhere.script(
      "*", "*",
      answer(200, R"({"properties":{"secretUriWithVersion":"https://x/secrets/s/foreign"}})"));
  // A vault id that makes no address: the request cannot be built.
  srv.addResource(
      "sub-a", "/subscriptions/sub-a/resourceGroups/r g/providers/Microsoft.KeyVault/vaults/spaced",
      "spaced");
  // A value distinctive enough to be searched for in the error texts, where it must never turn up.
  const std::string value = "whsec_VerySecretValue123";
  // The address is pasted into the JSON as it is, so it must not contain a character that JSON
  // would need escaped.
  auto ok = [](std::string uri) {
    return answer(200, R"({"properties":{"secretUriWithVersion":")" + uri + R"("}})");
  };
  struct putCase {
    std::string name;
    std::string vault;
    std::optional<standin::fault> fault;
    std::string wantVersion;  // empty: an error
    std::optional<expectedError> want;
    // The write went out and its answer leaves open whether it was stored.
    bool unsettled = false;
  };
  const std::string P = "Payments";
  // What leaves a write unsettled is an answer from which storing can be neither confirmed nor
  // ruled out: a 5xx, a success without a readable version, or no answer. The 4xx answers and the
  // redirect count as settled, as does a request that was never built. The version is the segment
  // after the secret's name, "0123abc" in the first case; an address ending at the name must not
  // yield "s" as a version.
  const std::vector<putCase> cases = {
      {"version from the answer", P, ok("https://payments.vault.azure.net/secrets/s/0123abc"),
       "0123abc", std::nullopt},
      {"403", P, answer(403, "{}"), "",
       plainError("Key Vault Payments does not let the signed-in account write secrets through "
                  "Azure management (403); give that account the Contributor or Key Vault "
                  "Contributor role on the vault (writing through Azure management needs no Key "
                  "Vault data role)")},
      {"404", P, answer(404, "{}"), "",
       plainError("Key Vault Payments was not found (404); check its name in keyVaults")},
      {"409", P, answer(409, "{}"), "", plainError("Key Vault Payments answered 409")},
      {"500", P, answer(500, "{}"), "", plainError("Key Vault Payments answered 500"), true},
      {"503", P, answer(503, "{}"), "", plainError("Key Vault Payments answered 503"), true},
      {"599", P, answer(599, "{}"), "", plainError("Key Vault Payments answered 599"), true},
      {"307 to another origin", P,
       redirectTo(elsewhere.base() + id + "/secrets/s?api-version=2023-07-01", 307), "",
       plainError("Key Vault Payments answered 307")},
      {"401", P, answer(401, "{}"), "", signInError()},
      {"2xx not JSON", P, misbehave(kind::nonJson), "",
       plainError("Key Vault Payments's answer could not be read"), true},
      {"2xx without properties", P, answer(200, "{}"), "",
       plainError("Key Vault Payments did not name the new version"), true},
      {"uri ending in a slash", P, ok("https://payments.vault.azure.net/secrets/s/0123abc/"), "",
       plainError("Key Vault Payments did not name the new version"), true},
      {"uri with a query after the version", P,
       ok("https://payments.vault.azure.net/secrets/s/0123abc?x=1"), "",
       plainError("Key Vault Payments did not name the new version"), true},
      {"uri without a version", P, ok("https://payments.vault.azure.net/secrets/s"), "",
       plainError("Key Vault Payments did not name the new version"), true},
      {"closed", P, misbehave(kind::close), "",
       plainError("Azure management could not be reached; try again later"), true},
      {"address cannot be built", "spaced", std::nullopt, "",
       plainError("the request to Azure management could not be made")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one client and one server, so the previous case's answer has to go first;
    // otherwise the case with no fault of its own would still have it in place.
    srv.clearScripts();
    if (c.fault) srv.script("PUT", id + "/secrets/s", *c.fault);
    // Discovery runs once, in the first case, and serves the rest. The cases after the 401 still
    // get their own answers, so a refused sign-in on a write is not remembered the way one during
    // discovery is.
    auto written = vault.writeSecret(c.vault, "s", value, "text/plain");
    const auto& version = written.version;
    EXPECT_EQ(written.unsettled, c.unsettled);
    if (!c.wantVersion.empty()) {
      ASSERT_TRUE(version.has_value()) << version.error().text();
      EXPECT_EQ(*version, c.wantVersion);
    } else {
      expectOutcome(version, c.want);
      // A failed assertion inside expectOutcome returns from that helper only, not from this test.
      // This check keeps error() from being called on a result that unexpectedly holds a version.
      if (!version) {
        EXPECT_EQ(version.error().text().find(value), std::string::npos);
        EXPECT_EQ(version.error().text().find(standin::armToken), std::string::npos);
      }
    }
  }
  // The other server answers everything with a version named "foreign". Its empty log shows that
  // the redirect was not followed, so the secret never left for another origin.
  EXPECT_TRUE(elsewhere.log().empty());
}

TEST_F(vaultClientTest, ReachAnswers) {
  srv.addSubscription("sub-a");
  const std::string id = srv.addVault("sub-a", "payments");
  struct reachCase {
    std::string name;
    std::optional<standin::fault> fault;
    std::optional<expectedError> want;  // none: success
  };
  const std::vector<reachCase> cases = {
      {"no such secret yet", std::nullopt, std::nullopt},
      {"2xx, body not read", misbehave(kind::nonJson), std::nullopt},
      {"403", answer(403, "{}"),
       plainError("Key Vault Payments does not let the signed-in account read its secrets through "
                  "Azure management (403); give that account the Contributor or Key Vault "
                  "Contributor role on the vault")},
      {"500", answer(500, "{}"), plainError("Key Vault Payments answered 500")},
      {"401", answer(401, "{}"), signInError()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearScripts();
    if (c.fault) srv.script("GET", id + "/secrets/stripe-plugin-check", *c.fault);
    expectOutcome(vault.reach("Payments", "stripe-plugin-check"), c.want);
  }
}

// The read that settles a write whose answer was lost: the same GET as
// reach, the newest version from its answer, none for a missing secret.
TEST_F(vaultClientTest, NewestVersionAnswers) {
  srv.addSubscription("sub-a");
  const std::string id = srv.addVault("sub-a", "payments");
  srv.addSecret("payments", "s", "whsec_older", "", "stripe-plugin");
  const std::string seeded = srv.findSecret("payments", "s")->versions.back().version;
  auto uri = [](std::string uri) {
    return answer(200, R"({"properties":{"secretUriWithVersion":")" + uri + R"("}})");
  };
  // There are three outcomes to tell apart: a version, a successful read that found no secret, and
  // an error. With both optionals empty a case expects the second.
  struct readCase {
    std::string name;
    std::string secret;
    std::optional<standin::fault> fault;
    std::optional<std::string> wantVersion;  // none: missing, when want is none too
    std::optional<expectedError> want;
  };
  const std::vector<readCase> cases = {
      {"the stored version", "s", std::nullopt, seeded, std::nullopt},
      {"missing", "other", std::nullopt, std::nullopt, std::nullopt},
      {"403", "s", answer(403, "{}"), std::nullopt,
       plainError("Key Vault Payments does not let the signed-in account read its secrets through "
                  "Azure management (403); give that account the Contributor or Key Vault "
                  "Contributor role on the vault")},
      {"500", "s", answer(500, "{}"), std::nullopt, plainError("Key Vault Payments answered 500")},
      {"401", "s", answer(401, "{}"), std::nullopt, signInError()},
      {"closed", "s", misbehave(kind::close), std::nullopt,
       plainError("Azure management could not be reached; try again later")},
      {"2xx not JSON", "s", misbehave(kind::nonJson), std::nullopt,
       plainError("Key Vault Payments's answer could not be read")},
      {"2xx without properties", "s", answer(200, "{}"), std::nullopt,
       plainError("Key Vault Payments did not name the new version")},
      {"uri with a query after the version", "s",
       uri("https://payments.vault.azure.net/secrets/s/0123abc?x=1"), std::nullopt,
       plainError("Key Vault Payments did not name the new version")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearScripts();
    srv.clearLog();
    if (c.fault) srv.script("GET", id + "/secrets/" + c.secret, *c.fault);
    auto got = vault.newestVersion("Payments", c.secret);
    if (c.want) {
      expectOutcome(got, c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      // The result holds an optional of its own: a missing secret is a success with nothing
      // inside, so both sides are compared as optionals.
      EXPECT_EQ(*got, c.wantVersion);
    }
    // The discovery before the first read aside; a 500 and a closed
    // connection are tried again, up to three times in all.
    auto log = srv.log(id + "/secrets/");
    // The expected count hangs on the names in the table, so renaming either of these two cases
    // changes what is checked. An answer that cannot be read is not tried again, although it too
    // ends in an error.
    const bool transient = c.name == "500" || c.name == "closed";
    ASSERT_EQ(log.size(), transient ? 3u : 1u);
    EXPECT_EQ(log[0].method + " " + log[0].path + "?" + log[0].query,
              "GET " + id + "/secrets/" + c.secret + "?api-version=2023-07-01");
  }
}

// The read before a write: whether the secret may be overwritten, and the
// version it had then.
TEST_F(vaultClientTest, OwnerSeesTheVersionBeforeAWrite) {
  srv.addSubscription("sub-a");
  const std::string id = srv.addVault("sub-a", "payments");
  // The last argument is the writer the secret is marked with. It is the one thing that differs in
  // kind between the two secrets, and it decides whether a write may replace them.
  srv.addSecret("payments", "ours", "whsec_older", "", "stripe-plugin");
  srv.addSecret("payments", "foreign", "password", "", "someone-else");
  const std::string ours = srv.findSecret("payments", "ours")->versions.back().version;
  struct ownerCase {
    std::string name, secret;
    std::optional<standin::fault> fault;
    bool writable;
    std::optional<std::string> version;
  };
  // Permission and version are judged apart. The tag alone makes a secret writable, so properties
  // of the wrong type, or without a version, cost the version but not the permission. A missing
  // secret may be written because there is nothing to overwrite, and for a foreign one no version
  // is given although it has one.
  const std::vector<ownerCase> cases = {
      {"missing", "none", std::nullopt, true, std::nullopt},
      {"written by the plugin", "ours", std::nullopt, true, ours},
      {"written by someone else", "foreign", std::nullopt, false, std::nullopt},
      {"tagged, version unreadable", "ours",
       answer(200, R"({"tags":{"writtenBy":"stripe-plugin"},"properties":5})"), true, std::nullopt},
      {"tagged, no version named", "ours",
       answer(200, R"({"tags":{"writtenBy":"stripe-plugin"},"properties":{}})"), true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearScripts();
    if (c.fault) srv.script("GET", id + "/secrets/" + c.secret, *c.fault);
    auto got = vault.owner("payments", c.secret);
    // Each case expects a successful read. A secret that belongs to someone else is reported
    // through writable, not as an error.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->writable, c.writable);
    EXPECT_EQ(got->version, c.version);
  }
}

}  // namespace
