// Round trips in sequence: each scenario runs the plugin's own run, in this
// process, against a stand-in that holds every answer for a fixed delay, as a
// distant service would. For each it prints the requests sent, the most that
// were in flight at once, the round trips the run waited for one after
// another (its wall time over the delay), and the chain: the round trips that
// the requests' dependencies leave when everything that does not depend on
// something else goes together, worked out by hand from the commands' code
// (see the notes beside each scenario).
//   build/bench/roundtrips [--delay MS] [--runs N] [--requests] [--one-at-a-time]
// Defaults: 50 ms, and the median of 3 runs of each scenario. --requests also
// lists the requests of each scenario's first run in the order they arrived,
// with the times they arrived and were answered. --one-at-a-time runs every
// work item and request after the one before, as a run without overlap does.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "run.h"
#include "standin.h"

namespace {

using stripePlugin::options;

constexpr std::string_view hookURL = "https://shop.example.com/stripe/webhook";
constexpr std::string_view hookTarget = "payments-vault/stripe-webhook-secret";
const std::string ensureHook = "webhook ensure " + std::string(hookURL) +
                               " checkout.session.completed " + std::string(hookTarget);
const std::string rotateHook =
    "webhook rotate " + std::string(hookURL) + " " + std::string(hookTarget);
constexpr std::string_view otherHookURL = "https://shop.example.com/other/webhook";
const std::string productPro = R"(product ensure pro "Pro plan")";
const std::string pricePro = "price ensure pro-monthly pro 1500 usd";
constexpr std::string_view liveKey = "rk_live_standin000000000000000";

void vaults(standin::server& s) {
  s.addPaymentsVault();
}

void proProduct(standin::server& s) {
  s.addProduct({.id = "pro", .name = "Pro plan", .metadata = {{"lookup_key", "pro"}}});
}

void oldEndpoints(standin::server& s) {
  s.addOldEndpoints(hookURL);
}

struct scenario {
  std::string name;
  std::vector<std::string> instructions;
  std::function<void(standin::server&)> seed = [](standin::server&) {};
  bool apply = true;
  bool pinned = true;  // expectedAccount set; setup runs without and pins
  std::string_view key = standin::testKey;
  std::vector<std::string> vaults = {"payments-vault"};  // keyVaults
  int chain = 0;                                         // worked out by hand
};

// The chains follow from what each request needs before it can be sent, and
// from the rule that nothing goes out that a run of one request at a time
// would not send: so within a command one request follows another, except
// setup's permission probes, which go beside the vault discovery after the
// account check, the vaults' checks, which go beside each other, and what
// follows a new endpoint's secret write (its mark and the removal of the
// endpoints it replaces), which goes together. Every request waits for the
// account check, made once per run; the discovery too is made once. Work
// items go side by side; one that touches an object an earlier one changes
// (or changes one it touches) sends its first request on that object only
// once the earlier item has finished; setup goes with no other item.
std::vector<scenario> scenarios() {
  return {
      // account; the ten probes (eight, then two) beside the subscription
      // list; its resources; the check secret's read; (apply) its write.
      {.name = "setup, dry run",
       .instructions = {"setup"},
       .seed = vaults,
       .apply = false,
       .pinned = false,
       .chain = 4},
      {.name = "setup, apply",
       .instructions = {"setup"},
       .seed = vaults,
       .pinned = false,
       .chain = 5},
      // account; the subscription list beside the probes; each
      // subscription's resources after the other's (a sign-in refused on one
      // ends the discovery); both vaults' reads together, then their writes.
      {.name = "setup, apply, two vaults in two subscriptions",
       .instructions = {"setup"},
       .seed =
           [](standin::server& s) {
             vaults(s);
             s.addSubscription("sub-2");
             s.addVault("sub-2", "orders-vault");
           },
       .pinned = false,
       .vaults = {"payments-vault", "orders-vault"},
       .chain = 6},
      // account; the ten probes, eight at once and then the other two (at
      // most 8 requests of a service are in flight).
      {.name = "setup, live key, no vault",
       .instructions = {"setup"},
       .pinned = false,
       .key = liveKey,
       .vaults = {},
       .chain = 3},
      // account; the product read; the creation or the update.
      {.name = "product ensure, create", .instructions = {productPro}, .chain = 3},
      {.name = "product ensure, replace the name",
       .instructions = {productPro},
       .seed =
           [](standin::server& s) {
             s.addProduct({.id = "pro", .name = "Old plan", .metadata = {{"lookup_key", "pro"}}});
           },
       .chain = 3},
      {.name = "product ensure, dry run", .instructions = {productPro}, .apply = false, .chain = 2},
      // account; the product; the prices of the lookup key; the creation.
      {.name = "price ensure, create", .instructions = {pricePro}, .seed = proProduct, .chain = 4},
      // as create; then the old price's archive; then the new one's mark cleared.
      {.name = "price ensure, replace",
       .instructions = {pricePro},
       .seed =
           [](standin::server& s) {
             proProduct(s);
             s.addPrice({.id = "price_old",
                         .product = "pro",
                         .unitAmount = 1000,
                         .lookupKey = "pro-monthly"});
           },
       .chain = 6},
      // account; the URL's endpoints; the subscriptions; their resources; the
      // secret's ownership read; the creation; the secret write; the mark.
      {.name = "webhook ensure, create", .instructions = {ensureHook}, .seed = vaults, .chain = 8},
      // account; the endpoints; the update.
      {.name = "webhook ensure, update the events",
       .instructions = {ensureHook},
       .seed =
           [](standin::server& s) {
             vaults(s);
             s.addEndpoint({.id = "we_existing",
                            .url = std::string(hookURL),
                            .enabledEvents = {"invoice.paid"},
                            .secret = "whsec_existing0000000000000000000000",
                            .created = 100});
           },
       .chain = 3},
      // as create, with the mark and both removals together at the end.
      {.name = "webhook rotate",
       .instructions = {rotateHook},
       .seed =
           [](standin::server& s) {
             vaults(s);
             oldEndpoints(s);
           },
       .chain = 8},
      // setup's 5; then the product's 2 and, as it reads that product, the
      // price's 3, beside the webhook's 5 (endpoints, ownership read,
      // creation, write, mark), which finds the discovery made.
      {.name = "first session: setup, product, price, webhook",
       .instructions = {"setup", productPro, pricePro, ensureHook},
       .seed = vaults,
       .pinned = false,
       .chain = 10},
      // account; the two endpoint lists together; the discovery; the first
      // item's ownership read, creation, write and mark; then the second's
      // four, each on the secret the first has changed or on the account's
      // endpoints, which the first may have taken a slot of.
      {.name = "two webhooks into one vault secret",
       .instructions = {ensureHook, "webhook ensure " + std::string(otherHookURL) +
                                        " invoice.paid " + std::string(hookTarget)},
       .seed = vaults,
       .chain = 12},
      // account; the two product reads together; the first's prices of the
      // lookup key and creation; then the second's listing (which finds the
      // first's price), its creation, the first's archive and the mark
      // cleared.
      {.name = "two prices moving one lookup key",
       .instructions = {pricePro, "price ensure pro-monthly pro 2000 usd"},
       .seed = proProduct,
       .chain = 8},
      // account; the five together.
      {.name = "five lookups",
       .instructions = {"checkout show cs_test_demo1", "payment show pi_demo1",
                        "customer find ada@example.com", "events", "balance"},
       .seed = [](standin::server& s) { s.seedDemo(); },
       .chain = 2},
      // account; each product's 2 beside the other's, each followed by its
      // price's 3.
      {.name = "two products with their prices",
       .instructions = {productPro, pricePro, R"(product ensure basic "Basic plan")",
                        "price ensure basic-monthly basic 500 usd"},
       .chain = 6},
  };
}

std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string requestFor(const scenario& sc, const std::string& workDir) {
  std::string work;
  for (const auto& i : sc.instructions) {
    work += (work.empty() ? "" : ",") + std::string("{\"instruction\":") + jsonText(i) + "}";
  }
  std::string config = std::string("\"mode\":") + (sc.apply ? "\"apply\"" : "\"dryrun\"");
  if (!sc.vaults.empty()) {
    std::string list;
    for (const auto& v : sc.vaults) list += (list.empty() ? "" : ",") + jsonText(v);
    config += ",\"keyVaults\":[" + list + "]";
  }
  if (sc.pinned) config += ",\"expectedAccount\":" + jsonText(standin::defaultAccount);
  return "{\"work\":[" + work + "],\"config\":{" + config +
         "},\"connections\":{\"stripe\":{\"fields\":{\"key\":" + jsonText(sc.key) +
         "}},\"microsoft\":{\"accessToken\":" + jsonText(standin::armToken) +
         "}},\"workingDirectory\":" + jsonText(workDir) + "}";
}

struct figures {
  std::size_t requests = 0;
  int inFlight = 0;
  double roundTrips = 0;
  int status = 0;
};

figures measure(const scenario& sc, int delayMs, bool listRequests, bool oneAtATime) {
  standin::server s(standin::options{.delayMs = delayMs});
  if (sc.key != standin::testKey) s.addKey(std::string(sc.key), {"*"});
  sc.seed(s);
  std::string dir = (std::filesystem::temp_directory_path() / "roundtrips-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  options opts;
  opts.stripeBase = s.base();
  opts.azureBase = s.base();
  opts.allowPlainHttp = true;
  opts.oneAtATime = oneAtATime;
  const std::string input = requestFor(sc, dir);
  const auto fixed =
      std::chrono::sys_days(std::chrono::year(2026) / 1 / 31) + std::chrono::hours(12);
  auto start = std::chrono::steady_clock::now();
  int status = stripePlugin::run(
      input, [](std::string_view) {},
      [fixed] { return std::chrono::system_clock::time_point(fixed); }, opts);
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  auto log = s.log();
  if (listRequests) {
    std::printf("%s\n", sc.name.c_str());
    for (const auto& r : log) {
      auto ms = [&log](auto t) {
        return std::chrono::duration<double, std::milli>(t - log.front().arrived).count();
      };
      std::printf("  %8.1f %8.1f  %-6s %s\n", ms(r.arrived), ms(r.answered), r.method.c_str(),
                  r.path.c_str());
    }
  }
  return {log.size(), s.mostInFlight(), took.count() / delayMs, status};
}

}  // namespace

int main(int argc, char** argv) {
  int delayMs = 50;
  int runs = 3;
  bool listRequests = false;
  bool oneAtATime = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--delay" && i + 1 < argc) {
      delayMs = std::atoi(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--requests") {
      listRequests = true;
    } else if (a == "--one-at-a-time") {
      oneAtATime = true;
    } else {
      std::fprintf(stderr,
                   "usage: roundtrips [--delay MS] [--runs N] [--requests] [--one-at-a-time]\n");
      return 2;
    }
  }
  if (delayMs <= 0 || runs <= 0) {
    std::fprintf(stderr, "--delay and --runs take numbers above 0\n");
    return 2;
  }
  // The first run of a process pays for setting up the TLS library and the
  // stand-in's first answer; a run not counted takes that.
  (void)measure(scenario{.name = "warm-up", .instructions = {"whoami"}}, 1, false, oneAtATime);
  std::vector<std::pair<scenario, figures>> rows;
  for (const auto& sc : scenarios()) {
    std::vector<figures> each;
    for (int r = 0; r < runs; ++r)
      each.push_back(measure(sc, delayMs, listRequests && r == 0, oneAtATime));
    std::sort(each.begin(), each.end(),
              [](const figures& a, const figures& b) { return a.roundTrips < b.roundTrips; });
    rows.emplace_back(sc, each[each.size() / 2]);
  }

  std::printf(
      "every answer held %d ms; round trips in sequence = wall time / %d ms, median of %d runs\n",
      delayMs, delayMs, runs);
  std::printf("%-46s %8s %9s %11s %6s %6s %5s\n", "scenario", "requests", "in flight",
              "in sequence", "chain", "ratio", "exit");
  std::size_t requests = 0;
  double inSequence = 0;
  int chain = 0;
  for (const auto& [sc, f] : rows) {
    std::printf("%-46s %8zu %9d %11.1f %6d %6.2f %5d\n", sc.name.c_str(), f.requests, f.inFlight,
                f.roundTrips, sc.chain, f.roundTrips / sc.chain, f.status);
    requests += f.requests;
    inSequence += f.roundTrips;
    chain += sc.chain;
  }
  std::printf("%-46s %8zu %9s %11.1f %6d %6.2f\n", "all", requests, "", inSequence, chain,
              inSequence / chain);
  return 0;
}
