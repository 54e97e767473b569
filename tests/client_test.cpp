// The Stripe client against the stand-in: the exact request that reaches the
// wire, each failure and its kind, connection reuse, redirects, and the
// account request.
#include "client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standin.h"
#include "transport_support.h"

using namespace stripePlugin;

namespace {

using headerList = std::vector<std::pair<std::string, std::string>>;

// A minimal destination for an answer; jsonMembers ties the JSON member "id" to the field of that
// name.
struct idAnswer {
  std::string id;
  static constexpr auto jsonMembers() { return std::tuple{json::field("id", &idAnswer::id)}; }
};

// Members are built in the order written and destroyed in reverse. The client is built from the
// three above it, so it must stay last.
class stripeClientTest : public ::testing::Test {
 protected:
  standin::server srv;
  httpClient http{true};
  retries retry{noWaits(), {}, 25};
  stripeClient client{http, retry, std::string(standin::testKey), srv.base()};

  std::string host() const { return srv.base().substr(std::string("http://").size()); }
};

TEST_F(stripeClientTest, SendsExactlyTheRequestItWasGiven) {
  const std::string bearer = "Bearer " + std::string(standin::testKey);
  const std::string form = "application/x-www-form-urlencoded";
  // params tells no parameters from an empty map, although both must give the same request.
  // hasQuery is kept apart from query because a name with no values still yields a bare "?", a
  // query that is present but empty.
  struct wireCase {
    std::string name;
    std::string method, path;
    std::optional<formParams> params;
    std::string idempotencyKey;
    // What the stand-in recorded.
    bool hasQuery;
    std::string query;
    std::optional<std::string> body;  // none: no body and no Content-Type
  };
  // Names are sorted by byte, so "Zeta" precedes "expand[]" because "Z" is 0x5A and "e" is 0x65,
  // while the values b and a keep their order. In "x y/+é" the space becomes "+", the slash %2F,
  // the plus %2B and the two bytes of é %C3%A9. A name without values, such as "none", adds
  // nothing to a body.
  const std::vector<wireCase> cases = {
      {"GET without parameters", "GET", "/v1/products", std::nullopt, "", false, "", std::nullopt},
      {"GET with an empty map", "GET", "/v1/products", formParams{}, "", false, "", std::nullopt},
      {"GET with a name mapped to no values", "GET", "/v1/prices",
       formParams{{"lookup_keys[]", {}}}, "", true, "", std::nullopt},
      {"GET: names in byte order, values in given order, bytes escaped", "GET", "/v1/prices",
       formParams{{"limit", {"3"}}, {"expand[]", {"b", "a"}}, {"Zeta", {"x y/+\xC3\xA9"}}}, "",
       true, "Zeta=x+y%2F%2B%C3%A9&expand%5B%5D=b&expand%5B%5D=a&limit=3", std::nullopt},
      {"DELETE carries its parameters in the query", "DELETE", "/v1/webhook_endpoints/we_1",
       formParams{{"a", {"1"}}}, "", true, "a=1", std::nullopt},
      {"POST without parameters sends an empty form", "POST", "/v1/products", std::nullopt, "",
       false, "", ""},
      {"POST with an idempotency key", "POST", "/v1/products",
       formParams{{"name", {"Pro plan"}}, {"id", {"pro"}}, {"none", {}}}, "idem-123", false, "",
       "id=pro&name=Pro+plan"},
  };
  srv.script("*", "/v1/*", answer(200, "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log first lets the size check below prove that this call sent exactly one
    // request.
    srv.clearLog();
    status s = client.do_(c.method, c.path, c.params ? &*c.params : nullptr, c.idempotencyKey);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto log = srv.log();
    ASSERT_EQ(log.size(), 1u);
    const auto& r = log[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.hasQuery, c.hasQuery);
    EXPECT_EQ(r.query, c.query);
    // A missing body and an empty one both compare as "" here; the header list below tells them
    // apart, since only a body brings Content-Length and Content-Type.
    EXPECT_EQ(r.body, c.body.value_or(""));
    // The full list is compared, so an unexpected header fails as well as a missing one. The names
    // are in alphabetical order here, unlike the order on the wire that the next test checks.
    headerList want = {{"Authorization", bearer}};
    if (c.body) {
      want.emplace_back("Content-Length", std::to_string(c.body->size()));
      want.emplace_back("Content-Type", form);
    }
    want.emplace_back("Host", host());
    if (!c.idempotencyKey.empty()) want.emplace_back("Idempotency-Key", c.idempotencyKey);
    want.emplace_back("Stripe-Version", "2024-06-20");
    EXPECT_EQ(r.headers, want);
  }
}

// The stand-in's HTTP library refuses methods it does not know, so the
// lower-case method is checked byte for byte on a plain socket.
TEST(stripeClient, LowerCaseGetIsAMethodWithABody) {
  rawCapture capture;
  httpClient http{true};
  retries retry{noWaits(), {}, 25};
  stripeClient client{http, retry, "rk_test_k", capture.base()};
  // Only the exact spellings GET and DELETE are shown putting parameters in the query. "get" sends
  // them as a form body, so "a=1" gives a Content-Length of 3 and the path has no "?".
  const formParams params{{"a", {"1"}}};
  ASSERT_TRUE(client.do_("get", "/v1/products", &params, "").has_value());
  EXPECT_EQ(capture.received(),
            "get /v1/products HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(capture.port()) +
                "\r\n"
                "Authorization: Bearer rk_test_k\r\n"
                "Stripe-Version: 2024-06-20\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 3\r\n"
                "\r\n"
                "a=1");
}

TEST_F(stripeClientTest, FailuresComeBackAsTheirKindAndText) {
  using kind = standin::fault::kind;
  // withDestination decides whether the body of a 2xx matters: the same unreadable answer is an
  // error when a value is to be decoded and a success when none is. A case without a fault expects
  // the request to fail before it is sent.
  struct failCase {
    std::string name;
    std::string method, path;
    std::optional<standin::fault> fault;
    bool withDestination;
    std::optional<expectedError> want;  // none: success
  };
  // Names the method and path only. The calls below also pass limit=3, and the query must not
  // appear in the text.
  const std::string unreadable = "Stripe's answer to GET /v1/products could not be read";
  // When the body gives no message, the text is the status and a full stop, as in "Stripe answered
  // 404."; otherwise the message follows a colon. A non-2xx answer that cannot be parsed is still
  // an API error with its status, not an unreadable answer.
  const std::vector<failCase> cases = {
      {"2xx that is not JSON, with a destination", "GET", "/v1/products", misbehave(kind::nonJson),
       true, plainError(unreadable)},
      {"empty 2xx, with a destination", "GET", "/v1/products", misbehave(kind::empty), true,
       plainError(unreadable)},
      {"2xx that is not JSON, without a destination", "GET", "/v1/products",
       misbehave(kind::nonJson), false, std::nullopt},
      {"2xx beyond 4 MiB is cut and does not decode", "GET", "/v1/products", misbehave(kind::huge),
       true, plainError(unreadable)},
      {"2xx beyond 4 MiB, without a destination", "GET", "/v1/products", misbehave(kind::huge),
       false, std::nullopt},
      {"2xx cut short: what arrived is the body", "GET", "/v1/products", misbehave(kind::cut), true,
       plainError(unreadable)},
      {"2xx cut short, without a destination", "GET", "/v1/products", misbehave(kind::cut), false,
       std::nullopt},
      {"connection closed without an answer", "POST", "/v1/products", misbehave(kind::close), false,
       plainError("Stripe could not be reached; try again later")},
      {"404 that is not JSON", "GET", "/v1/products/x", answer(404, "<html>gone</html>"), true,
       apiError(404, "", "", "Stripe answered 404.")},
      {"400 with a message: the code stays out of the text", "POST", "/v1/products",
       answer(400,
              standin::stripeError("invalid_request_error", "No such price", "resource_missing")),
       true,
       apiError(400, "resource_missing", "No such price", "Stripe answered 400: No such price")},
      {"error body without an error member", "GET", "/v1/products",
       answer(500, R"({"message":"boom"})"), true, apiError(500, "", "", "Stripe answered 500.")},
      {"a member of the wrong type leaves only itself empty", "GET", "/v1/products",
       answer(402, R"({"error":{"code":7,"message":"Card declined"}})"), true,
       apiError(402, "", "Card declined", "Stripe answered 402: Card declined")},
      {"a method that is not a token", "GE T", "/v1/products", std::nullopt, false,
       plainError("the request to Stripe could not be made")},
      {"a path that makes no address", "GET", "/v1/products/a b", std::nullopt, false,
       plainError("the request to Stripe could not be made")},
  };
  const formParams limit{{"limit", {"3"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases script the same path, so an answer left from an earlier case could be served
    // to this one.
    srv.clearScripts();
    if (c.fault) srv.script(c.method, c.path, *c.fault);
    idAnswer rec;
    status s =
        client.do_(c.method, c.path, &limit, "", c.withDestination ? into(rec) : destination{});
    expectOutcome(s, c.want);
  }
}

TEST(stripeClient, UnreachableServerIsPlainError) {
  httpClient http{true};
  retries retry{noWaits(), {}, 25};
  // A server that cannot be connected to gives the same text as one that closes the connection
  // without answering.
  stripeClient lost{http, retry, std::string(standin::testKey), closedBase()};
  expectOutcome(lost.do_("GET", "/v1/account", nullptr, ""),
                plainError("Stripe could not be reached; try again later"));
}

TEST_F(stripeClientTest, RequestsOfARunShareOneConnection) {
  for (int i = 0; i < 3; ++i) {
    idAnswer rec;
    ASSERT_TRUE(client.do_("GET", "/v1/account", nullptr, "", into(rec)).has_value());
  }
  auto log = srv.log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) EXPECT_EQ(r.connection, 1);
  // The loop above looks at connections that carried a request; this count would also reveal one
  // opened and left unused.
  EXPECT_EQ(srv.connections(), 1);
}

// The key goes only where the request was addressed: a redirect to another
// origin, even another name for the same host, is Stripe's answer.
TEST_F(stripeClientTest, RedirectsKeepTheKeyOnTheFirstOrigin) {
  // A redirect that is not followed comes back as an API error with the redirect's own status,
  // 302.
  struct redirectCase {
    std::string name;
    std::string location;
    std::optional<expectedError> want;  // none: followed
  };
  const std::vector<redirectCase> cases = {
      {"same origin", srv.base() + "/v1/account", std::nullopt},
      {"another host name", "http://localhost:" + std::to_string(srv.port()) + "/v1/account",
       apiError(302, "", "", "Stripe answered 302.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearLog();
    srv.clearScripts();
    // The redirect is served once.
    srv.script("GET", "/v1/moved", redirectTo(c.location), 1);
    expectOutcome(client.do_("GET", "/v1/moved", nullptr, ""), c.want);
    auto log = srv.log();
    // One logged request means the client stopped at the redirect; two mean it followed it.
    ASSERT_EQ(log.size(), c.want ? 1u : 2u);
    if (c.want) continue;
    EXPECT_EQ(log[1].path, "/v1/account");
    // Within the same origin the followed request must still carry the key, or Stripe would not
    // accept it.
    EXPECT_EQ(log[1].header("Authorization"), "Bearer " + std::string(standin::testKey));
  }
}

TEST_F(stripeClientTest, PlainHttpOnlyWhereTheHarnessAllowsIt) {
  httpClient strict{false};
  retries retry{noWaits(), {}, 25};
  stripeClient c{strict, retry, std::string(standin::testKey), srv.base()};
  expectOutcome(c.do_("GET", "/v1/account", nullptr, ""),
                plainError("the request to Stripe could not be made"));
  // The refusal has to come before any connection is opened, since the key would otherwise cross
  // the network unencrypted.
  EXPECT_TRUE(srv.log().empty());
  EXPECT_EQ(srv.connections(), 0);
}

TEST_F(stripeClientTest, AccountID) {
  const std::string acct(standin::defaultAccount);
  struct accountCase {
    std::string name;
    std::string key;
    std::optional<standin::fault> fault;
    standin::accountAnswer mode;
    std::string wantID;  // empty: an error
    std::optional<expectedError> want;
  };
  const std::string refusal =
      "Refused: Stripe does not accept the key in the stripe connection (401). It may have been "
      "deleted or rolled; make a new restricted key and put it in the connection in Team settings "
      "-> Connections.";
  const std::string noID = "Stripe did not say which account the key belongs to";
  auto forbidden = [](std::string message) {
    return answer(403, standin::stripeError("invalid_request_error", message));
  };
  // Only a 401 becomes a refusal; a 403 is searched for an account id first. "The key of
  // acct_1First lacks access" gives acct_1First, ending at the space, while "acct_ is not yours"
  // has no characters after the underscore and stays an API error.
  const std::vector<accountCase> cases = {
      {"the key's account", "", std::nullopt, standin::accountAnswer::normal, acct, std::nullopt},
      {"empty id", "", answer(200, R"({"id":""})"), standin::accountAnswer::normal, "",
       plainError(noID)},
      {"no id", "", answer(200, R"({"object":"account"})"), standin::accountAnswer::normal, "",
       plainError(noID)},
      {"a key Stripe does not know", "rk_test_unknown0000000000", std::nullopt,
       standin::accountAnswer::normal, "", refusalError(refusal)},
      {"403 naming the account", "", std::nullopt, standin::accountAnswer::forbiddenNaming, acct,
       std::nullopt},
      {"403 naming two accounts: the first, without what follows it", "",
       forbidden("The key of acct_1First lacks access; ask acct_2Second."),
       standin::accountAnswer::normal, "acct_1First", std::nullopt},
      {"403 with acct_ but no id after it", "", forbidden("acct_ is not yours"),
       standin::accountAnswer::normal, "",
       apiError(403, "", "acct_ is not yours", "Stripe answered 403: acct_ is not yours")},
      {"other statuses pass through", "", answer(500, "{}"), standin::accountAnswer::normal, "",
       apiError(500, "", "", "Stripe answered 500.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearScripts();
    srv.setAccountAnswer(c.mode);
    if (c.fault) srv.script("GET", "/v1/account", *c.fault);
    // Each case gets its own client because the key is fixed at construction; the HTTP client and
    // the retries are shared.
    stripeClient s{http, retry, c.key.empty() ? std::string(standin::testKey) : c.key, srv.base()};
    auto id = s.accountID();
    if (!c.wantID.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().text();
      EXPECT_EQ(*id, c.wantID);
    } else {
      ASSERT_FALSE(id.has_value()) << *id;
      expectError(id.error(), *c.want);
    }
  }
}

TEST_F(stripeClientTest, ForbiddenWithoutAccountIsTheApiError) {
  srv.setAccountAnswer(standin::accountAnswer::forbiddenPlain);
  auto id = client.accountID();
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().isApiError());
  EXPECT_EQ(id.error().status(), 403);
  EXPECT_EQ(id.error().text(), "Stripe answered 403: " + id.error().message());
}

}  // namespace

namespace {

// Calls sent together come back in call order, each with its own outcome;
// without overlap they go one after another.
TEST_F(stripeClientTest, AllGivesEveryStatusInCallOrder) {
  // Products a and c exist and b does not, so the failure falls in the middle. A result placed in
  // the wrong slot, or a stop at the first error, would show.
  srv.addProduct({.id = "a", .name = "A"});
  srv.addProduct({.id = "c", .name = "C"});
  // Holding each answer for a while keeps the requests open long enough to overlap when they are
  // sent together.
  srv.setDelay(50);
  const std::vector<stripeCall> calls = {
      {"GET", "/v1/products/a", {}, {}},
      {"GET", "/v1/products/b", {}, {}},
      {"POST", "/v1/products/c", {{"active", {"false"}}}, {}},
  };
  // The calls can be repeated in the second round, because the POST sets active to false again.
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "together" : "one after another");
    srv.clearLog();
    auto got = client.all(calls, together);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].has_value());
    ASSERT_FALSE(got[1].has_value());
    EXPECT_TRUE(got[1].error().notFound());
    EXPECT_TRUE(got[2].has_value());
    // The highest number of requests open at once shows whether the calls really overlapped: all
    // three together, or one at a time.
    EXPECT_EQ(srv.mostInFlight("/v1/products"), together ? 3 : 1);
    if (!together) {
      std::vector<std::string> paths;
      for (const auto& r : srv.log()) paths.push_back(r.path);
      EXPECT_EQ(paths, (std::vector<std::string>{"/v1/products/a", "/v1/products/b",
                                                 "/v1/products/c"}));
    }
  }
}

}  // namespace
