// The stand-ins themselves, spoken to with a plain HTTP client: the parts
// the end-to-end suites lean on (authentication, replays, lookup keys,
// paging, faults, connection reuse).
#include "standin/standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

namespace {

using standin::fault;

// What one request came back with, flattened so that a test can compare fields without first
// checking that there was a response. A default reply is what a transport failure yields: status
// -1, empty strings and replayed false.
struct reply {
  int status = -1;  // -1: no answer
  std::string body;
  std::string location;
  bool replayed = false;
};

// Sends one request and waits for its answer. The key goes out as a bearer token, and body must
// already be percent-encoded for a POST, as it is sent unchanged. GET and DELETE ignore body, and
// a method other than GET, DELETE and PUT goes out as a POST, so a mistyped name is posted.
reply ask(httplib::Client& cli, const std::string& method, const std::string& target,
          const std::string& key = std::string(standin::testKey), const std::string& body = "",
          const std::string& idempotencyKey = "") {
  httplib::Headers h = {{"Authorization", "Bearer " + key}};
  if (!idempotencyKey.empty()) h.emplace("Idempotency-Key", idempotencyKey);
  // The branches share httplib's result type, which lets the lambda's return type be deduced and r
  // be initialised in one step.
  auto r = [&] {
    if (method == "GET") return cli.Get(target, h);
    if (method == "DELETE") return cli.Delete(target, h);
    if (method == "PUT") return cli.Put(target, h, body, "application/json");
    return cli.Post(target, h, body, "application/x-www-form-urlencoded");
  }();
  reply out;
  // No response at all, for example a dropped connection or a read timeout. There is nothing
  // behind r-> then, so the default reply with status -1 is the answer.
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.location = r->get_header_value("Location");
  // A missing header reads as an empty string, so replayed is set only by the literal value true.
  out.replayed = r->get_header_value("Idempotent-Replayed") == "true";
  return out;
}

// Each added key holds just the scope listed with it. An unknown key gives 401, a known key
// without the scope 403, and a permitted call on a missing object 404. The two posts to the same
// product path pin the order: the permission is checked before the product is looked up.
TEST(Standin, KeysAndPermissions) {
  standin::server s;
  s.addKey("rk_test_readcustomersonly0001", {"customers:read"});
  s.addKey("rk_test_writesproducts000002", {"products:write"});
  httplib::Client cli(s.base());
  struct {
    std::string key, method, target;
    int status;
    std::string body;  // exact; "" means not compared
  } cases[] = {
      {"rk_test_unknownkey9999", "GET", "/v1/account", 401,
       R"({"error":{"message":"Invalid API Key provided: rk_test_****9999","type":"invalid_request_error"}})"},
      {"rk_test_readcustomersonly0001", "GET", "/v1/account", 200, ""},
      {"rk_test_readcustomersonly0001", "GET", "/v1/customers?limit=1", 200, ""},
      {"rk_test_readcustomersonly0001", "POST", "/v1/products/stripe_plugin_permission_check", 403,
       R"({"error":{"code":"insufficient_permissions","message":"The provided key 'rk_test_****0001' does not have the required permissions for this endpoint on account 'acct_1StandIn00000000'. Having the 'rak_product_write' permission would allow this request to continue.","type":"invalid_request_error"}})"},
      {"rk_test_readcustomersonly0001", "GET", "/v1/balance?limit=1", 403, ""},
      // write implies read
      {"rk_test_writesproducts000002", "GET", "/v1/products?limit=1", 200, ""},
      {"rk_test_writesproducts000002", "POST", "/v1/products/stripe_plugin_permission_check", 404,
       R"({"error":{"code":"resource_missing","message":"No such product: 'stripe_plugin_permission_check'","param":"id","type":"invalid_request_error"}})"},
      {"rk_test_writesproducts000002", "POST", "/v1/prices/price_stripe_plugin_permission_check",
       403, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.method + " " + c.target);
    auto r = ask(cli, c.method, c.target, c.key);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // This is set on the server and not on a key, so it has to come after the table, whose second
  // row expects 200 from /v1/account.
  s.setAccountAnswer(standin::accountAnswer::forbiddenNaming);
  auto r = ask(cli, "GET", "/v1/account");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("acct_1StandIn00000000"), std::string::npos) << r.body;
}

// Three posts share the idempotency key k1. The same form gets the first answer back, marked as
// replayed; a changed form under the same key is refused with 400. One product at the end shows
// that neither later post created another.
TEST(Standin, IdempotentReplay) {
  standin::server s;
  httplib::Client cli(s.base());
  const std::string form = "id=pro&metadata%5Blookup_key%5D=pro&name=Pro+plan";
  auto first = ask(cli, "POST", "/v1/products", std::string(standin::testKey), form, "k1");
  auto again = ask(cli, "POST", "/v1/products", std::string(standin::testKey), form, "k1");
  // The added x lands in the last form value: the name becomes Pro planx while the id stays pro.
  auto other = ask(cli, "POST", "/v1/products", std::string(standin::testKey), form + "x", "k1");
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.replayed);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find("idempotency_error"), std::string::npos);
  auto stored = s.findProduct("pro");
  // Has to stop the test on failure, as stored is dereferenced next.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Pro plan");
  // metadata%5Blookup_key%5D decodes to metadata[lookup_key], and the part in brackets becomes the
  // key in the stored map.
  EXPECT_EQ(stored->metadata.at("lookup_key"), "pro");
  EXPECT_EQ(s.products().size(), 1u);
}

// A seed stands for an earlier run's creation, and the Dashboard deletes
// what it made: a client resending it gets the first answer all the same.
TEST(Standin, ACarriedOutCreationIsReplayedAfterItsProductIsDeleted) {
  standin::server s;
  const std::string form = "id=pro&metadata%5Blookup_key%5D=pro&name=Pro+plan";
  // carryOut returns the answer's body and remembers it under k1 but adds nothing to the request
  // log, so the log stays free for what the client under test sends.
  const std::string made = s.carryOut("POST", "/v1/products", form, "k1");
  EXPECT_TRUE(s.log().empty());
  ASSERT_TRUE(s.findProduct("pro"));
  // The result tells whether there was something to remove: true the first time, false once the
  // product is gone.
  EXPECT_TRUE(s.removeProduct("pro"));
  EXPECT_FALSE(s.removeProduct("pro"));
  httplib::Client cli(s.base());
  // A replay only repeats the answer and must not bring the product back; the 404 and the empty
  // product list below check that.
  auto again = ask(cli, "POST", "/v1/products", std::string(standin::testKey), form, "k1");
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.body, made);
  EXPECT_EQ(ask(cli, "GET", "/v1/products/pro").status, 404);
  EXPECT_TRUE(s.products().empty());
}

// A lookup key belongs to one price at a time. A second price asking for pro-monthly is refused
// unless transfer_lookup_key=true comes along; then the 1900 price takes the key, and the 1500 one
// stays with an empty lookupKey and can still be updated.
TEST(Standin, PriceLookupKeyMovesOnlyOnTransfer) {
  standin::server s;
  s.addProduct({.id = "pro", .name = "Pro"});
  // No id is given, so the returned one is the only handle on this price for the checks below.
  std::string old = s.addPrice({.product = "pro", .unitAmount = 1500, .lookupKey = "pro-monthly"});
  httplib::Client cli(s.base());
  const std::string form = "currency=usd&lookup_key=pro-monthly&product=pro&unit_amount=1900";
  EXPECT_EQ(ask(cli, "POST", "/v1/prices", std::string(standin::testKey), form).status, 400);
  auto moved = ask(cli, "POST", "/v1/prices", std::string(standin::testKey),
                   form + "&transfer_lookup_key=true");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(s.findPrice(old)->lookupKey, "");
  // lookup_keys%5B%5D decodes to lookup_keys[]. With limit=1 the page has room for one price,
  // which has to be the new holder of the key.
  auto listed = ask(cli, "GET", "/v1/prices?limit=1&lookup_keys%5B%5D=pro-monthly");
  EXPECT_NE(listed.body.find("\"unit_amount\":1900"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find(old), std::string::npos) << listed.body;
  EXPECT_EQ(
      ask(cli, "POST", "/v1/prices/" + old, std::string(standin::testKey), "active=false").status,
      200);
  EXPECT_FALSE(s.findPrice(old)->active);
}

// Without recurring fields a price is one_time and its recurring member is null. With an interval
// alone, the count defaults to 1 and the usage type to licensed. An unknown or capitalised
// interval, a count without an interval, a count of 0 and an unknown usage type are refused. The
// end of the test turns to the balance, which has a default answer until one is set.
TEST(Standin, RecurringPricesAndBalance) {
  standin::server s;
  s.addProduct({.id = "pro", .name = "Pro"});
  httplib::Client cli(s.base());
  const std::string key(standin::testKey);
  const std::string form = "currency=usd&product=pro&unit_amount=1500";
  struct {
    std::string extra;
    int status;
    std::string recurring;  // the answer's "recurring" member; "" when refused
  } cases[] = {
      {"", 200, "null"},
      {"&recurring%5Binterval%5D=week", 200,
       R"({"interval":"week","interval_count":1,"usage_type":"licensed"})"},
      {"&recurring%5Binterval%5D=month&recurring%5Binterval_count%5D=3&recurring%5Busage_type%5D="
       "metered",
       200, R"({"interval":"month","interval_count":3,"usage_type":"metered"})"},
      {"&recurring%5Binterval%5D=fortnight", 400, ""},
      {"&recurring%5Binterval%5D=Month", 400, ""},
      {"&recurring%5Binterval_count%5D=2", 400, ""},
      {"&recurring%5Binterval%5D=year&recurring%5Binterval_count%5D=0", 400, ""},
      {"&recurring%5Binterval%5D=year&recurring%5Busage_type%5D=seats", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto r = ask(cli, "POST", "/v1/prices", key, form + c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A refused price has no recurring member to compare, so such a row ends with its status.
    if (c.recurring.empty()) continue;
    // The comma after the value makes the match cover the whole member, so a longer value that
    // merely begins the same way does not pass.
    EXPECT_NE(r.body.find("\"recurring\":" + c.recurring + ","), std::string::npos) << r.body;
    EXPECT_NE(
        r.body.find(c.recurring == "null" ? "\"type\":\"one_time\"" : "\"type\":\"recurring\""),
        std::string::npos)
        << r.body;
  }
  // One price for each of the three rows answered with 200; the five refused rows must leave
  // nothing behind.
  EXPECT_EQ(s.prices().size(), 3u);

  EXPECT_EQ(ask(cli, "GET", "/v1/balance").body,
            R"({"object":"balance","available":[{"amount":0,"currency":"usd"}],)"
            R"("livemode":false,"pending":[{"amount":0,"currency":"usd"}]})");
  const std::string given = R"({"available":[],"object":"balance"})";
  // The answer has to equal this text exactly, although it lacks members the default has, such as
  // pending and livemode.
  s.setBalanceJson(given);
  EXPECT_EQ(ask(cli, "GET", "/v1/balance").body, given);
}

// The list runs from the highest created value down, although the endpoints were added lowest
// first. starting_after names the last id of the page before: after we_mid (200) only we_old (100)
// is left, so has_more turns false. The later steps count on the three endpoints seeded here, as
// they take up part of the account's limit.
TEST(Standin, EndpointsNewestFirstWithPaging) {
  standin::server s;
  s.addEndpoint({.id = "we_old", .url = "https://a.example/h", .created = 100});
  s.addEndpoint({.id = "we_mid", .url = "https://a.example/h", .created = 200});
  s.addEndpoint({.id = "we_new", .url = "https://b.example/h", .created = 300});
  httplib::Client cli(s.base());
  auto first = ask(cli, "GET", "/v1/webhook_endpoints?limit=2");
  auto rest = ask(cli, "GET", "/v1/webhook_endpoints?limit=2&starting_after=we_mid");
  // Joins the ids in the order they appear, with a space after each. The search text is 6
  // characters long, so an id starts at at + 6 and its length is the next quote's position minus
  // that.
  auto ids = [](const std::string& body) {
    std::string out;
    for (auto at = body.find("\"id\":\""); at != std::string::npos;
         at = body.find("\"id\":\"", at + 1))
      out += body.substr(at + 6, body.find('"', at + 6) - at - 6) + " ";
    return out;
  };
  EXPECT_EQ(ids(first.body), "we_new we_mid ");
  EXPECT_NE(first.body.find("\"has_more\":true"), std::string::npos);
  EXPECT_EQ(ids(rest.body), "we_old ");
  EXPECT_NE(rest.body.find("\"has_more\":false"), std::string::npos);

  auto created =
      ask(cli, "POST", "/v1/webhook_endpoints", std::string(standin::testKey),
          "enabled_events%5B%5D=checkout.session.completed&url=https%3A%2F%2Fc.example%2Fh");
  // The one secret comes from the creation just sent: the three seeded endpoints add none. The
  // check must stop the test on failure, as element 0 is read next.
  ASSERT_EQ(s.secretsHandedOut().size(), 1u);
  EXPECT_NE(created.body.find(s.secretsHandedOut()[0]), std::string::npos);
  // The secret is in the creation answer only.
  EXPECT_EQ(ask(cli, "GET", "/v1/webhook_endpoints?limit=10").body.find("whsec_"),
            std::string::npos);

  // The account holds 4 now; creations stop at 16, and go on once one is deleted.
  const std::string form = "enabled_events%5B%5D=invoice.paid&url=https%3A%2F%2Fd.example%2Fh";
  // Twelve more bring 4 to 16. An early refusal stops the test, since the checks after the loop
  // need an account that is exactly full.
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(ask(cli, "POST", "/v1/webhook_endpoints", std::string(standin::testKey), form).status,
              200);
  auto full = ask(cli, "POST", "/v1/webhook_endpoints", std::string(standin::testKey), form);
  EXPECT_EQ(full.status, 400);
  EXPECT_NE(full.body.find("maximum of 16"), std::string::npos) << full.body;
  EXPECT_EQ(ask(cli, "DELETE", "/v1/webhook_endpoints/we_old").status, 200);
  EXPECT_EQ(ask(cli, "POST", "/v1/webhook_endpoints", std::string(standin::testKey), form).status,
            200);
}

// Payment links sell existing active prices; their line items, each price an
// object, come only when expanded, and the list filters by active.
TEST(Standin, PaymentLinks) {
  standin::server s;
  s.addProduct({.id = "pro", .name = "Pro"});
  s.addPrice({.id = "price_a", .product = "pro", .unitAmount = 1500});
  s.addPrice({.id = "price_off", .product = "pro", .unitAmount = 1500, .active = false});
  httplib::Client cli(s.base());
  const std::string key(standin::testKey);
  // Decodes to line_items[0][price]=price_a&line_items[0][quantity]=1. Both members are needed:
  // the rows that send one of them alone expect 400.
  const std::string item = "line_items%5B0%5D%5Bprice%5D=price_a&line_items%5B0%5D%5Bquantity%5D=1";
  // The first two rows create a link. The others are refused, for reasons such as a quantity of 0,
  // an inactive price, an index that is not a number, an unknown member, a redirect without a
  // usable address, an address without the redirect type, or active given at creation.
  struct {
    std::string form;
    int status;
  } cases[] = {
      {item, 200},
      {item + "&after_completion%5Btype%5D=redirect&after_completion%5Bredirect%5D%5Burl%5D="
              "https%3A%2F%2Fshop.example%2Fthanks&metadata%5Bstripe_plugin_link%5D=pro",
       200},
      {"", 400},
      {"line_items%5B0%5D%5Bprice%5D=price_a", 400},
      {"line_items%5B0%5D%5Bquantity%5D=1", 400},
      {"line_items%5B0%5D%5Bprice%5D=price_a&line_items%5B0%5D%5Bquantity%5D=0", 400},
      {"line_items%5B0%5D%5Bprice%5D=price_none&line_items%5B0%5D%5Bquantity%5D=1", 400},
      {"line_items%5B0%5D%5Bprice%5D=price_off&line_items%5B0%5D%5Bquantity%5D=1", 400},
      {"line_items%5Bx%5D%5Bprice%5D=price_a&line_items%5Bx%5D%5Bquantity%5D=1", 400},
      {item + "&line_items%5B0%5D%5Bcolour%5D=red", 400},
      {item + "&after_completion%5Btype%5D=redirect", 400},
      {item + "&after_completion%5Btype%5D=redirect&after_completion%5Bredirect%5D%5Burl%5D=shop",
       400},
      {item + "&after_completion%5Btype%5D=elsewhere", 400},
      {item + "&after_completion%5Bredirect%5D%5Burl%5D=https%3A%2F%2Fshop.example", 400},
      {item + "&active=false", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto r = ask(cli, "POST", "/v1/payment_links", key, c.form);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // Elements 0 and 1 are read below, so exactly the two accepted rows must have left a link. They
  // stand in creation order, which makes made[1] the one with the redirect and the metadata.
  ASSERT_EQ(s.paymentLinks().size(), 2u);
  const auto made = s.paymentLinks();
  EXPECT_EQ(made[1].afterCompletion, "redirect");
  EXPECT_EQ(made[1].redirectUrl, "https://shop.example/thanks");
  EXPECT_EQ(made[1].metadata.at("stripe_plugin_link"), "pro");

  // Switching made[0] off gives the active=true filter something to leave out, which the expanded
  // list below checks.
  EXPECT_EQ(ask(cli, "POST", "/v1/payment_links/" + made[0].id, key, "active=false").status, 200);
  EXPECT_EQ(ask(cli, "POST", "/v1/payment_links/plink_none", key, "active=false").status, 404);
  EXPECT_EQ(ask(cli, "POST", "/v1/payment_links/" + made[0].id, key, "active=no").status, 400);
  auto plain = ask(cli, "GET", "/v1/payment_links?active=true");
  EXPECT_EQ(plain.body.find("line_items"), std::string::npos) << plain.body;
  // On a list the expand path starts at data, so data.line_items is accepted and the bare
  // line_items in the last check gets 400.
  auto expanded = ask(cli, "GET", "/v1/payment_links?active=true&expand%5B%5D=data.line_items");
  EXPECT_EQ(expanded.body.find(made[0].id), std::string::npos) << expanded.body;
  EXPECT_NE(expanded.body.find(R"("price":{"id":"price_a","object":"price",)"), std::string::npos)
      << expanded.body;
  EXPECT_EQ(ask(cli, "GET", "/v1/payment_links?expand%5B%5D=line_items").status, 400);
}

// Follows nextLink through a listing of two vaults at one per page, as a client of Azure Resource
// Manager would. The last two checks pin that a listing without the filter gets 400 and a wrong
// token 401.
TEST(Standin, ArmListsPageWithNextLink) {
  standin::server s;
  s.addSubscription("sub-1");
  s.addVault("sub-1", "vault-a");
  s.addVault("sub-1", "vault-b");
  s.setArmPageSize(1);
  httplib::Client cli(s.base());
  const std::string token(standin::armToken);
  // The filter decodes to resourceType eq 'Microsoft.KeyVault/vaults'.
  std::string target =
      "/subscriptions/sub-1/resources?$filter=resourceType%20eq%20%27Microsoft.KeyVault%2Fvaults%27"
      "&api-version=2021-04-01";
  std::string names;
  // The cap of 5 pages keeps a link that leads back to its own page from looping for ever; the
  // repeated name would then fail the comparison below.
  for (int pages = 0; !target.empty() && pages < 5; ++pages) {
    auto r = ask(cli, "GET", target, token);
    ASSERT_EQ(r.status, 200) << r.body;
    auto at = r.body.find("\"name\":\"");
    // The search text is 8 characters long and both vault names are 7, so this cuts out exactly
    // the name. Reading one name per page is enough with a page size of 1.
    if (at != std::string::npos) names += r.body.substr(at + 8, 7) + " ";
    auto link = r.body.find("\"nextLink\":\"");
    // Cleared before the link is used, so a page without nextLink ends the loop.
    target.clear();
    if (link != std::string::npos) {
      // The search text is 12 characters long. The link is absolute while ask takes a path, so the
      // server's base is cut off its front, after a check that it really starts with it.
      auto url = r.body.substr(link + 12, r.body.find('"', link + 12) - link - 12);
      ASSERT_TRUE(url.starts_with(s.base())) << url;
      target = url.substr(s.base().size());
    }
  }
  EXPECT_EQ(names, "vault-a vault-b ");
  EXPECT_EQ(ask(cli, "GET", "/subscriptions/sub-1/resources?api-version=2021-04-01", token).status,
            400);
  EXPECT_EQ(ask(cli, "GET", "/subscriptions?api-version=2022-12-01", "other-token").status, 401);
}

// Twelve requests alternate between two paths and must travel over one connection, whatever each
// of them was answered with.
TEST(Standin, KeepAliveRequestsShareOneConnection) {
  standin::server s;
  {
    httplib::Client cli(s.base());
    cli.set_keep_alive(true);
    for (int i = 0; i < 12; ++i) ask(cli, "GET", i % 2 ? "/v1/account" : "/v1/nothing-here");
  }
  EXPECT_EQ(s.connections(), 1);
  // Connections are numbered from 1, and each logged request carries the number of the one it came
  // in on.
  for (auto& r : s.log()) EXPECT_EQ(r.connection, 1);
}

// Each row's fault is scripted for one request: the first ask meets it, and the second must get
// the normal answer again.
TEST(Standin, ScriptedFaults) {
  standin::server s;
  httplib::Client cli(s.base());
  cli.set_read_timeout(10);
  struct {
    fault f;
    int status;  // -1: no answer at all
    // Lower bound for the body's size; 5u << 20 is 5242880 bytes, or 5 MiB. The rows without an
    // answer use 0, as their reply has an empty body.
    std::size_t minBody;
  } cases[] = {
      {{.k = fault::kind::status, .status = 503, .body = "{}"}, 503, 2},
      {{.k = fault::kind::nonJson}, 200, 1},
      {{.k = fault::kind::empty}, 200, 0},
      {{.k = fault::kind::huge}, 200, 5u << 20},
      {{.k = fault::kind::redirect, .location = "/v1/elsewhere"}, 302, 0},
      {{.k = fault::kind::cut}, -1, 0},
      {{.k = fault::kind::close}, -1, 0},
      {{.k = fault::kind::stall, .delayMs = 50}, 200, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.f.k));
    // Drops a fault that an earlier, failed row left unused, so it cannot spill into this one.
    s.clearScripts();
    // The trailing * stands for any rest, so /v1/acc* covers /v1/account. The 1 is how many
    // requests the fault hits.
    s.script("GET", "/v1/acc*", c.f, 1);
    auto r = ask(cli, "GET", "/v1/account");
    EXPECT_EQ(r.status, c.status);
    EXPECT_GE(r.body.size(), c.minBody);
    // httplib does not follow redirects unless told to, so ask sees the 302 itself with its
    // Location.
    if (c.f.k == fault::kind::redirect) {
      EXPECT_EQ(r.location, "/v1/elsewhere");
    }
    EXPECT_EQ(ask(cli, "GET", "/v1/account").status, 200);  // used up
  }
}

// A script may let the first matching requests pass: the fault then hits
// the later ones only, as often as asked.
TEST(Standin, ScriptedFaultAfterTheFirstRequests) {
  standin::server s;
  httplib::Client cli(s.base());
  // The 2 is how often the fault hits and the 1 how many requests pass before it, so four requests
  // give 200, 503, 503, 200.
  s.script("GET", "/v1/account", {.k = fault::kind::status, .status = 503, .body = "{}"}, 2, 1);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(ask(cli, "GET", "/v1/account").status);
  EXPECT_EQ(got, (std::vector<int>{200, 503, 503, 200}));
}

TEST(Standin, TlsModeServesHttpsWithAnUntrustedCertificate) {
  standin::server s(true);
  ASSERT_TRUE(s.base().starts_with("https://127.0.0.1:")) << s.base();
  httplib::Client strict(s.base());
  strict.enable_server_certificate_verification(true);
  // A failed verification ends the handshake, so there is no response at all rather than one with
  // an error status. The lax client then shows that the server itself does answer.
  EXPECT_FALSE(strict.Get("/v1/account"));
  httplib::Client lax(s.base());
  lax.enable_server_certificate_verification(false);
  auto r = lax.Get("/v1/account", {{"Authorization", "Bearer " + std::string(standin::testKey)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// With a certificate from the test CA, a client that trusts that CA gets
// through; the count is of handshakes, not of requests.
TEST(Standin, TlsWithTheTestCACountsHandshakes) {
  const auto& ca = standin::testCertificates();
  // Without a CA file the clients below could not verify the server, so the test stops here with a
  // clear cause.
  ASSERT_FALSE(ca.caFile.empty());
  standin::server s(standin::options{.tls = true, .cert = ca.loopback});
  ASSERT_TRUE(s.base().starts_with("https://127.0.0.1:")) << s.base();
  // Each new client has to connect and shake hands once, and keep-alive carries its other two
  // requests over the same connection: 2 handshakes and 2 connections for 6 requests.
  for (int client = 0; client < 2; ++client) {
    httplib::Client cli(s.base());
    cli.set_ca_cert_path(ca.caFile.c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(cli, "GET", "/v1/account").status, 200);
  }
  EXPECT_EQ(s.handshakes(), 2);
  EXPECT_EQ(s.connections(), 2);
}

}  // namespace
