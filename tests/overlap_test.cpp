// Proof that overlapping a run changes nothing but its wall time, end to end
// through the harness against stand-ins.
//
// Same bytes: each batch runs once with --one-at-a-time against a fresh
// stand-in that answers at once; then, for each of many seeds, it runs as
// usual against a fresh stand-in holding every answer a pseudo-random time
// drawn from that seed, so requests in flight together arrive and are
// answered in another order each time. Every such run must write the same
// bytes, end with the same status and send the same requests (as a
// multiset: method, target, body, idempotency key). The stand-ins draw the
// ids and secrets they make from the requests (deriveValues), so that the
// order of arrival does not show in them. A few batches run the same way
// over HTTP/2 too, through nghttpx, where what goes together shares one
// connection.
//
// Dependencies: with every answer held a fixed time, the times the stand-in
// recorded show that no request arrived before a request it depends on was
// answered, and that work that depends on nothing else did go together.
//
// OVERLAP_SEEDS (read only here) sets the seeds per batch; by default 16, and
// a few in the sanitizer builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "front.h"
#include "scenarios.h"
#include "standin.h"
#include "support.h"

namespace {

using namespace endToEnd;

const std::string productBasic = R"(product ensure basic "Basic plan")";
const std::string priceBasic = "price ensure basic-monthly basic 500 usd";
const std::string fiveLookups[] = {"checkout show cs_test_demo1", "payment show pi_demo1",
                                   "customer find ada@example.com", "events", "balance"};

struct batch {
  std::string name;
  std::vector<std::string> instructions;
  std::function<void(standin::server&)> seed = [](standin::server&) {};
  std::string mode = "apply";
  bool pinned = true;  // expectedAccount set; a first session runs without and pins
  std::vector<std::string> vaults = {"payments-vault"};

  session in(const standin::server& s, bool oneAtATime) const {
    return {.base = s.base(),
            .mode = mode,
            .vaults = vaults,
            .expectedAccount = pinned ? account : "",
            .microsoft = true,
            .oneAtATime = oneAtATime};
  }
};

void paymentsVault(standin::server& s) {
  s.addPaymentsVault();
}

void twoVaults(standin::server& s) {
  s.addPaymentsVault();
  s.addSubscription("sub-2");
  s.addVault("sub-2", "orders-vault");
}

// Two links of pro-monthly that no longer fit, for link ensure to replace.
void olderLinks(standin::server& s) {
  monthlyPrice(s);
  for (const char* id : {"plink_old1", "plink_old2"})
    s.addPaymentLink({.id = id,
                      .lineItems = {{"price_monthly", 1}},
                      .metadata = {{"stripe_plugin_link", "pro-monthly"}}});
}

// A finished endpoint for the hook's URL, with two older ones that earlier
// runs left unfinished, for webhook ensure to remove.
void unfinishedLeftovers(standin::server& s) {
  s.addPaymentsVault();
  for (auto [id, age] : {std::pair{"we_left1", 2000}, std::pair{"we_left2", 1000}})
    s.addEndpoint({.id = id,
                   .url = std::string(hookURL),
                   .description = "Managed by the stripe plugin; signing secret in Key Vault " +
                                  std::string(hookTarget),
                   .enabledEvents = {"checkout.session.completed"},
                   .secret = "whsec_" + std::string(id) + "000000000000000000000000",
                   .created = standin::defaultNow - age,
                   .metadata = {{"signing_secret", "pending"}}});
  s.addEndpoint({.id = "we_finished",
                 .url = std::string(hookURL),
                 .enabledEvents = {"checkout.session.completed"},
                 .secret = "whsec_finished0000000000000000000000",
                 .created = standin::defaultNow - 500});
}

// The second webhook's URL and secret: nothing in common with the first's.
const std::string otherHookURL = "https://shop.example.com/other/webhook";
const std::string ensureOtherHook =
    "webhook ensure " + otherHookURL + " invoice.paid payments-vault/other-webhook-secret";

// Another URL's endpoint whose signing secret goes where the hook's does.
const std::string ensureOtherHookSameSecret =
    "webhook ensure " + otherHookURL + " invoice.paid " + std::string(hookTarget);

// 15 endpoints, one of them the hook's: one slot left of the account's 16.
void oneFreeEndpointSlot(standin::server& s) {
  s.addPaymentsVault();
  s.addEndpoint({.id = "we_hook",
                 .url = std::string(hookURL),
                 .enabledEvents = {"checkout.session.completed"},
                 .secret = "whsec_hook00000000000000000000000000",
                 .created = standin::defaultNow - 1000});
  for (int i = 1; i < 15; ++i)
    s.addEndpoint({.id = "we_shop" + std::to_string(i),
                   .url = "https://shop.example.com/hooks/" + std::to_string(i),
                   .enabledEvents = {"invoice.paid"},
                   .secret = "whsec_shop" + std::to_string(i) + "0000000000000000000000000",
                   .created = standin::defaultNow - 2000 + i});
}

std::vector<batch> batches() {
  const std::vector<std::string> lookups(std::begin(fiveLookups), std::end(fiveLookups));
  return {
      {.name = "first session",
       .instructions = {"setup", productInstruction, priceInstruction, ensureHook},
       .seed = paymentsVault,
       .pinned = false},
      {.name = "two products with their prices",
       .instructions = {productInstruction, priceInstruction, productBasic, priceBasic}},
      {.name = "five lookups",
       .instructions = lookups,
       .seed = [](standin::server& s) { s.seedDemo(); }},
      {.name = "webhook rotate over two old endpoints",
       .instructions = {rotateHook},
       .seed =
           [](standin::server& s) {
             s.addPaymentsVault();
             addOldEndpoints(s);
           }},
      {.name = "setup with two vaults in two subscriptions",
       .instructions = {"setup"},
       .seed = twoVaults,
       .pinned = false,
       .vaults = {"payments-vault", "orders-vault"}},
      {.name = "link ensure replacing older links",
       .instructions = {linkInstruction},
       .seed = olderLinks},
      {.name = "webhook ensure behind two unfinished leftovers",
       .instructions = {ensureHook},
       .seed = unfinishedLeftovers},
      {.name = "dry run of a mixed batch",
       .instructions = {productInstruction, priceInstruction, ensureHook, "events",
                        linkInstruction},
       .seed =
           [](standin::server& s) {
             s.seedDemo();
             s.addPaymentsVault();
           },
       .mode = "dryrun"},
      {.name = "a refused item and an unknown command",
       .instructions = {productInstruction, R"(product ensure pro.plan "Pro")", "product show pro",
                        "balance"}},
      {.name = "product ensure, then events",
       .instructions = {productInstruction, "events"},
       .seed = [](standin::server& s) { s.seedDemo(); }},
      // Each item may create an endpoint, and rotate frees its slot only
      // once its new endpoint is made: side by side one would find none.
      {.name = "webhook rotate, then webhook ensure, with one endpoint slot free",
       .instructions = {rotateHook, ensureOtherHook},
       .seed = oneFreeEndpointSlot},
      {.name = "two webhook ensure items naming the same secret",
       .instructions = {ensureHook, ensureOtherHookSameSecret},
       .seed = paymentsVault},
      {.name = "two prices moving one lookup key",
       .instructions = {priceInstruction, "price ensure pro-monthly pro 2000 usd"},
       .seed = proProduct},
  };
}

batch named(std::string_view name) {
  for (auto& b : batches())
    if (b.name == name) return b;
  ADD_FAILURE() << "no batch " << name;
  return {};
}

#ifndef OVERLAP_DEFAULT_SEEDS
#define OVERLAP_DEFAULT_SEEDS 16
#endif

int seedsPerBatch() {
  const char* v = std::getenv("OVERLAP_SEEDS");
  if (v == nullptr || *v == '\0') return OVERLAP_DEFAULT_SEEDS;
  return std::max(1, std::atoi(v));
}

struct observed {
  int status = -1;
  std::string out;
  std::vector<std::string> requests;  // sorted
};

// Every request the stand-in received, as text, in sorted order.
std::vector<std::string> requestTexts(const standin::server& s) {
  std::vector<std::string> out;
  for (const auto& r : s.log()) {
    std::string line = r.method + " " + r.path;
    if (r.hasQuery) line += "?" + r.query;
    if (!r.body.empty()) line += " " + r.body;
    if (r.has("Idempotency-Key")) line += " key=" + r.header("Idempotency-Key");
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One run of the batch on a fresh stand-in; jitterSeed 0: no delay. Over
// HTTP/2, nghttpx stands before it and both services' requests go as
// streams of one connection.
observed runBatch(const batch& b, bool oneAtATime, std::uint64_t jitterSeed,
                  bool overHttp2 = false) {
  standin::server s;
  s.deriveValues();
  if (jitterSeed != 0) s.setJitter(8, jitterSeed);
  b.seed(s);
  session how = b.in(s, oneAtATime);
  std::optional<nghttpxFront> front;
  if (overHttp2) {
    front.emplace(s.base());
    if (!front->running()) {
      ADD_FAILURE() << front->problem();
      return {};
    }
    how.base = front->base();
    how.caFile = standin::testCertificates().caFile;
  }
  auto r = how.run(b.instructions);
  return {r.status, r.out, requestTexts(s)};
}

// The lines where two outputs part, for a failure message.
std::string firstDifference(const std::string& want, const std::string& got) {
  auto w = splitLines(want), g = splitLines(got);
  for (std::size_t i = 0; i < std::max(w.size(), g.size()); ++i) {
    std::string a = i < w.size() ? w[i] : "(nothing)", b = i < g.size() ? g[i] : "(nothing)";
    if (a != b)
      return "line " + std::to_string(i + 1) + ":\n  one at a time: " + a + "\n  now: " + b;
  }
  return "(equal lines)";
}

// The batch overlapping for each seed (over HTTP/2 through a front when h2)
// gives what want gave. Each run has its own stand-in and process, so seeds
// run side by side.
void expectSeedsGive(const batch& b, int seeds, const observed& want, bool h2) {
  std::vector<observed> got(static_cast<std::size_t>(seeds));
  std::atomic<int> next = 0;
  auto work = [&] {
    for (int i = next++; i < seeds; i = next++)
      got[static_cast<std::size_t>(i)] = runBatch(b, false, static_cast<std::uint64_t>(i) + 1, h2);
  };
  std::vector<std::thread> workers;
  for (int n = 0; n < 2; ++n) workers.emplace_back(work);
  for (auto& w : workers) w.join();
  for (int i = 0; i < seeds; ++i) {
    const auto& g = got[static_cast<std::size_t>(i)];
    SCOPED_TRACE("jitter seed " + std::to_string(i + 1));
    EXPECT_EQ(g.status, want.status);
    EXPECT_EQ(g.out, want.out) << firstDifference(want.out, g.out);
    EXPECT_EQ(g.requests, want.requests);
  }
}

// The batch run one at a time, twice, and then overlapping for each seed;
// every run must give what the first gave.
void expectSameAsOneAtATime(const batch& b, int seeds) {
  const observed want = runBatch(b, true, 0);
  ASSERT_TRUE(want.status == 0 || want.status == 1) << want.out;
  // A second reference run: what the comparison relies on, that a run of
  // the batch writes the same bytes every time.
  const observed again = runBatch(b, true, 0);
  ASSERT_EQ(again.out, want.out) << firstDifference(want.out, again.out);
  ASSERT_EQ(again.requests, want.requests);

  expectSeedsGive(b, seeds, want, false);
}

TEST(Overlap, SameBytesAsOneAtATimeWhateverTheOrderOfAnswers) {
  const int seeds = seedsPerBatch();
  for (const auto& b : batches()) {
    SCOPED_TRACE("batch: " + b.name);
    expectSameAsOneAtATime(b, seeds);
  }
}

// Batches drawn at random from instructions that share products, prices,
// links, webhook endpoints and a vault secret in every way they can, so
// that items wait for each other on objects in many orders. The stand-in's
// clock moves a second with every object any item makes or changes, so a
// product changed twice in a run would carry a time (which its next
// change's idempotency key holds) that depends on how independent items
// interleave: each product here changes once at most.
TEST(Overlap, RandomBatchesOnSharedObjectsSameBytesAsOneAtATime) {
  const std::vector<std::string> pool = {
      productInstruction,
      productBasic,
      priceInstruction,
      "price ensure pro-monthly pro 2000 usd month",
      "price ensure basic-monthly basic 500 usd",
      "link ensure pro-link pro-monthly",
      "link ensure pro-link basic-monthly https://shop.example.com/thanks",
      ensureHook,
      ensureOtherHookSameSecret,
      rotateHook,
      "events",
      "balance",
  };
  const int seeds = std::max(2, seedsPerBatch() / 4);
  std::mt19937 draw(20260131);
  for (int n = 0; n < 10; ++n) {
    batch b{.name = "random batch " + std::to_string(n), .seed = [](standin::server& s) {
              monthlyPrice(s);
              s.addPaymentsVault();
            }};
    const std::size_t size = 4 + draw() % 3;
    for (std::size_t i = 0; i < size; ++i) b.instructions.push_back(pool[draw() % pool.size()]);
    std::string shownBatch;
    for (const auto& i : b.instructions) shownBatch += "\n  " + i;
    SCOPED_TRACE(b.name + ":" + shownBatch);
    expectSameAsOneAtATime(b, seeds);
  }
}

// Over HTTP/2 the requests in flight together are streams of one
// connection, answered in another order for each seed; a few batches that
// send many together write the same bytes and send the same requests as
// they do one at a time over plain http.
TEST(Overlap, OverHttp2SameBytesAsOneAtATime) {
  const int seeds = std::max(2, seedsPerBatch() / 4);
  for (const std::string name :
       {"first session", "five lookups", "webhook rotate over two old endpoints",
        "setup with two vaults in two subscriptions"}) {
    SCOPED_TRACE("batch: " + name);
    const batch b = named(name);
    const observed want = runBatch(b, true, 0);
    ASSERT_TRUE(want.status == 0 || want.status == 1) << want.out;
    expectSeedsGive(b, seeds, want, true);
  }
}

// ---- dependencies, from the times the stand-in recorded

using entry = standin::recorded;
using entries = std::vector<entry>;

// A batch run overlapping, every answer held 20 ms; gives the log.
entries heldRun(const batch& b) {
  standin::server s;
  s.setDelay(20);
  b.seed(s);
  auto r = b.in(s, false).run(b.instructions);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out;
  return s.log();
}

std::string shown(const entry& r) {
  return r.method + " " + r.path + (r.hasQuery ? "?" + r.query : "");
}

entries matching(const entries& log, const std::function<bool(const entry&)>& pick) {
  entries out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out), pick);
  return out;
}

entries withPath(const entries& log, std::string_view method, std::string_view path) {
  return matching(log, [&](const entry& r) { return r.method == method && r.path == path; });
}

// Every request of later arrived after every request of earlier had been
// answered.
void expectAfter(const entries& later, const entries& earlier, std::string_view why) {
  ASSERT_FALSE(later.empty()) << why << ": no request of the later kind";
  ASSERT_FALSE(earlier.empty()) << why << ": no request of the earlier kind";
  for (const auto& l : later)
    for (const auto& e : earlier)
      EXPECT_GT(l.arrived, e.answered)
          << why << ": " << shown(l) << " arrived before " << shown(e) << " was answered";
}

// The account check is the first request, made once, and nothing leaves
// before its answer.
void expectAccountFirst(const entries& log) {
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(shown(log.front()), "GET /v1/account");
  EXPECT_EQ(withPath(log, "GET", "/v1/account").size(), 1u) << "the account check, once per run";
  expectAfter({log.begin() + 1, log.end()}, {log.front()}, "after the account check");
}

bool setupProbe(const entry& r) {
  static const std::vector<std::string_view> lists = {
      "/v1/checkout/sessions", "/v1/payment_intents", "/v1/charges",
      "/v1/customers",         "/v1/events",          "/v1/balance"};
  return r.path.ends_with("_permission_check") ||
         (r.method == "GET" && std::find(lists.begin(), lists.end(), r.path) != lists.end());
}

TEST(Overlap, NoRequestLeavesBeforeWhatItDependsOnIsAnswered) {
  const std::string vault =
      "/subscriptions/sub-1/resourceGroups/rg-payments/providers/Microsoft.KeyVault/vaults/"
      "payments-vault";
  const std::string hookSecret = vault + "/secrets/stripe-webhook-secret";

  {
    SCOPED_TRACE("first session: setup, product, price, webhook");
    const auto log = heldRun(named("first session"));
    expectAccountFirst(log);
    // Setup goes with no other item: whatever it sends, the vault discovery
    // included, comes before every request of the items after it.
    const auto setupRequests = matching(log, [](const entry& r) {
      return setupProbe(r) || r.path == "/subscriptions" ||
             (r.path.starts_with("/subscriptions/") &&
              r.path.find("/secrets/") == std::string::npos) ||
             r.path.ends_with("/secrets/stripe-plugin-check");
    });
    const auto itemRequests = matching(log, [](const entry& r) {
      return !setupProbe(r) &&
             (r.path.starts_with("/v1/products") || r.path.starts_with("/v1/prices") ||
              r.path.starts_with("/v1/webhook_endpoints") ||
              r.path.ends_with("/secrets/stripe-webhook-secret"));
    });
    expectAfter(itemRequests, setupRequests, "setup before the items after it");
    // The vault's check: read before write.
    expectAfter(withPath(log, "PUT", vault + "/secrets/stripe-plugin-check"),
                withPath(log, "GET", vault + "/secrets/stripe-plugin-check"),
                "the check secret's write after its read");
    // The product is created after its read showed none; the price, which
    // names that product, only after the product item has ended.
    const auto productReads = withPath(log, "GET", "/v1/products/pro");
    ASSERT_GE(productReads.size(), 2u) << "each catalogue item reads the product";
    const auto creation = withPath(log, "POST", "/v1/products");
    expectAfter(creation, {productReads.front()}, "the product's creation after its read");
    const auto priceItem = matching(log, [&](const entry& r) {
      return (r.path.starts_with("/v1/prices") && !setupProbe(r)) ||
             r.sequence == productReads[1].sequence;
    });
    expectAfter(priceItem, creation, "the price item after the product item");
    const auto priceLists =
        matching(log, [](const entry& r) { return r.method == "GET" && r.path == "/v1/prices"; });
    expectAfter(withPath(log, "POST", "/v1/prices"), priceLists,
                "the price's creation after the listing that showed none fits");
    // The new endpoint's secret: read before written; the mark after the write.
    expectAfter(withPath(log, "PUT", hookSecret), withPath(log, "GET", hookSecret),
                "the signing secret's write after its read");
    const auto made = withPath(log, "POST", "/v1/webhook_endpoints");
    expectAfter(made, withPath(log, "GET", hookSecret), "the endpoint after the secret's read");
    expectAfter(withPath(log, "PUT", hookSecret), made, "the secret's write after the endpoint");
    const auto marks = matching(log, [](const entry& r) {
      return r.method == "POST" && r.path.starts_with("/v1/webhook_endpoints/we_") &&
             !setupProbe(r);
    });
    expectAfter(marks, withPath(log, "PUT", hookSecret), "the mark after the secret's write");
  }
  {
    SCOPED_TRACE("product ensure pro, then price ensure on pro");
    const auto log = heldRun(
        {.name = "conflicting items", .instructions = {productInstruction, priceInstruction}});
    expectAccountFirst(log);
    const auto reads = withPath(log, "GET", "/v1/products/pro");
    ASSERT_EQ(reads.size(), 2u);
    const auto productItem = matching(log, [&](const entry& r) {
      return r.sequence == reads[0].sequence || shown(r) == "POST /v1/products";
    });
    const auto priceItem = matching(log, [&](const entry& r) {
      return r.sequence == reads[1].sequence || r.path.starts_with("/v1/prices");
    });
    expectAfter(priceItem, productItem, "the price item after the product item");
  }
  {
    SCOPED_TRACE("webhook rotate over two old endpoints");
    const auto log = heldRun(named("webhook rotate over two old endpoints"));
    expectAccountFirst(log);
    const auto write = withPath(log, "PUT", hookSecret);
    expectAfter(write, withPath(log, "GET", hookSecret), "the secret's write after its read");
    const auto tail = matching(log, [](const entry& r) {
      return (r.method == "POST" && r.path.starts_with("/v1/webhook_endpoints/")) ||
             r.method == "DELETE";
    });
    EXPECT_EQ(tail.size(), 3u) << "the mark and the two removals";
    expectAfter(tail, write, "the mark and the removals after the secret's write");
  }
  {
    SCOPED_TRACE("webhook rotate, then webhook ensure, with one endpoint slot free");
    const auto log =
        heldRun(named("webhook rotate, then webhook ensure, with one endpoint slot free"));
    expectAccountFirst(log);
    const auto creations = withPath(log, "POST", "/v1/webhook_endpoints");
    ASSERT_EQ(creations.size(), 2u);
    const bool rotateFirst = creations[0].body.find("invoice.paid") == std::string::npos;
    EXPECT_TRUE(rotateFirst) << "the items' creations in item order";
    expectAfter({creations[1]}, withPath(log, "DELETE", "/v1/webhook_endpoints/we_hook"),
                "the second endpoint's creation after the rotated one's slot was freed");
  }
  {
    SCOPED_TRACE("setup with two vaults");
    const auto log = heldRun(named("setup with two vaults in two subscriptions"));
    expectAccountFirst(log);
    for (const char* name : {"payments-vault", "orders-vault"}) {
      const auto check = matching(log, [&](const entry& r) {
        return r.path.ends_with(std::string("/vaults/") + name + "/secrets/stripe-plugin-check");
      });
      expectAfter(matching(check, [](const entry& r) { return r.method == "PUT"; }),
                  matching(check, [](const entry& r) { return r.method == "GET"; }),
                  std::string(name) + ": the check's write after its read");
      const auto listed = matching(log, [](const entry& r) {
        return r.path.starts_with("/subscriptions") && r.path.ends_with("/resources");
      });
      expectAfter(check, listed, std::string(name) + ": the check after the vaults were found");
    }
  }
  {
    SCOPED_TRACE("link ensure replacing older links");
    const auto log = heldRun(named("link ensure replacing older links"));
    expectAccountFirst(log);
    const auto creation = withPath(log, "POST", "/v1/payment_links");
    const auto deactivations = matching(log, [](const entry& r) {
      return r.method == "POST" && r.path.starts_with("/v1/payment_links/");
    });
    EXPECT_EQ(deactivations.size(), 2u);
    expectAfter(deactivations, creation, "the older links' deactivation after the new link");
  }
}

// A later item that shares an object with an earlier one starts beside it,
// and waits for it only before its first request on that object. The
// earlier item's last request is held a further 300 ms, so that it is
// plainly still running when the later item's first request on an object of
// its own goes out; the later item's first request on the shared object
// arrives only after that last answer. The bytes are those of a run one at a
// time all the same.
TEST(Overlap, ALaterItemWaitsOnlyAtTheObjectItShares) {
  struct turnCase {
    std::string batch;
    std::string lastMethod, lastPath;  // the earlier item's last request
    // The requests of the later item's first on an object of its own, and on
    // the shared one; each kind has one of the earlier item too.
    std::function<bool(const entry&)> ownObject, sharedObject;
  };
  const std::string hookSecret =
      "/subscriptions/sub-1/resourceGroups/rg-payments/providers/Microsoft.KeyVault/vaults/"
      "payments-vault/secrets/stripe-webhook-secret";
  const std::vector<turnCase> cases = {
      {"two webhook ensure items naming the same secret", "POST", "/v1/webhook_endpoints/*",
       [](const entry& r) { return r.method == "GET" && r.path == "/v1/webhook_endpoints"; },
       [&](const entry& r) { return r.method == "GET" && r.path == hookSecret; }},
      {"two prices moving one lookup key", "POST", "/v1/prices",
       [](const entry& r) { return r.method == "GET" && r.path == "/v1/products/pro"; },
       [](const entry& r) { return r.method == "GET" && r.path == "/v1/prices"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    const batch b = named(c.batch);
    const observed want = runBatch(b, true, 0);
    standin::server s;
    s.deriveValues();
    s.setDelay(20);
    b.seed(s);
    s.script(c.lastMethod, c.lastPath, {.k = standin::fault::kind::stall, .delayMs = 300}, 1);
    auto r = b.in(s, false).run(b.instructions);
    EXPECT_EQ(r.out, want.out) << firstDifference(want.out, r.out);

    const entries log = s.log();
    const entries last = matching(log, [&](const entry& e) {
      return e.method == c.lastMethod &&
             (c.lastPath.ends_with('*')
                  ? e.path.starts_with(c.lastPath.substr(0, c.lastPath.size() - 1))
                  : e.path == c.lastPath);
    });
    ASSERT_FALSE(last.empty());
    const auto earlierEnds = last.front().answered;
    const entries own = matching(log, c.ownObject), shared = matching(log, c.sharedObject);
    ASSERT_EQ(own.size(), 2u);
    ASSERT_EQ(shared.size(), 2u);
    for (const entry& e : own)
      EXPECT_LT(e.arrived, earlierEnds) << shown(e) << " waited for the earlier item to finish";
    EXPECT_LT(shared[0].arrived, earlierEnds) << "the earlier item's own " << shown(shared[0]);
    EXPECT_GT(shared[1].arrived, earlierEnds)
        << shown(shared[1]) << " went out before the earlier item finished";
  }
}

// Work that depends on nothing else goes together. These hold only where
// the run overlaps; the order checks above hold either way.
TEST(Overlap, IndependentWorkGoesTogether) {
  struct overlapCase {
    std::string batch;
    std::string what;
  };
  const std::vector<overlapCase> cases = {
      {"five lookups", "the five lookups after the account check"},
      {"two products with their prices", "the two products' items"},
      {"webhook rotate over two old endpoints", "the mark and the removals of the old endpoints"},
      {"setup with two vaults in two subscriptions",
       "setup's probes beside the vault discovery, and the two vaults' checks"},
      {"link ensure replacing older links", "the deactivations of the two older links"},
      {"webhook ensure behind two unfinished leftovers", "the removals of the two leftovers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    const batch b = named(c.batch);
    // Held long enough that a line widens before the first answer, even on
    // a loaded machine under ThreadSanitizer.
    standin::server s;
    s.setDelay(100);
    b.seed(s);
    auto r = b.in(s, false).run(b.instructions);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out;
    EXPECT_GT(s.mostInFlight(), 1) << c.what << " were not in flight together";
  }
}

}  // namespace
