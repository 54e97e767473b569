// Felt round trips: each scenario runs the plugin's own run, in this process,
// over https through an nghttpx front per service (offering h2 and http/1.1,
// or http/1.1 alone) before a stand-in that answers at once, with a delay
// proxy between the plugin and each front that holds every chunk of bytes
// half a round trip each way, and a new connection's first bytes a round trip
// more (its TCP handshake). Each scenario runs with no delay and with a round
// trip of --delay; the difference in wall time over the round trip is the
// round trips the run felt. For each it prints the requests sent, the
// connections each service accepted, the protocol the fronts logged, the
// felt round trips, and the floor: the chain (the round trips that the
// requests' dependencies leave when everything that does not depend on
// something else goes together, worked out by hand from the commands' code;
// see the notes beside each scenario) and two more, the TCP and the TLS
// set-up of the first connection.
//   build/bench/roundtrips [--delay MS] [--runs N] [--h2 | --http11] [--only TEXT]
//                          [--requests] [--one-at-a-time] [--paced]
//   build/bench/roundtrips --standin-delay [--delay MS] [--runs N] [--only TEXT]
//                          [--requests] [--one-at-a-time]
// Defaults: 50 ms, the median of 3 runs of each scenario at each delay, and
// both offers. --only runs the scenarios whose name holds TEXT. --requests
// also lists the requests of each scenario's first run (with the delay) as
// they arrived at the stand-in, with the times they arrived and were
// answered, from the start of the run. --one-at-a-time runs every work item
// and request after the one before, as a run without overlap does. The runs
// make no waits (the pace of Stripe requests included) unless --paced.
// --standin-delay measures as before the fronts: plain http straight to a
// stand-in that holds every answer for the delay, with the waits made, and
// the round trips in sequence (wall time over the delay) against the chain.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "delayproxy.h"
#include "front.h"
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

// What the command line chose.
struct settings {
  int delayMs = 50;
  int runs = 3;
  bool listRequests = false;
  bool oneAtATime = false;
  bool paced = false;  // the pace of Stripe requests and the waits before retries made
};

const auto fixedNow =
    std::chrono::sys_days(std::chrono::year(2026) / 1 / 31) + std::chrono::hours(12);

// The run itself, timed; a working directory of its own for each.
struct timedRun {
  std::chrono::steady_clock::time_point start{};
  double ms = 0;
  int status = 0;
};

timedRun runPlugin(const scenario& sc, options opts) {
  std::string dir = (std::filesystem::temp_directory_path() / "roundtrips-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string input = requestFor(sc, dir);
  auto start = std::chrono::steady_clock::now();
  int status = stripePlugin::run(
      input, [](std::string_view) {},
      [] { return std::chrono::system_clock::time_point(fixedNow); }, opts);
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return {start, took.count(), status};
}

// The times are from the start of the run.
void listLog(const scenario& sc, const timedRun& run, const std::vector<standin::recorded>& log) {
  std::printf("%s\n", sc.name.c_str());
  for (const auto& r : log) {
    auto ms = [&run](auto t) {
      return std::chrono::duration<double, std::milli>(t - run.start).count();
    };
    std::printf("  %8.1f %8.1f  %-6s %s\n", ms(r.arrived), ms(r.answered), r.method.c_str(),
                r.path.c_str());
  }
}

void seeded(standin::server& s, const scenario& sc) {
  if (sc.key != standin::testKey) s.addKey(std::string(sc.key), {"*"});
  sc.seed(s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- through the fronts and the delay proxies

struct throughFronts {
  timedRun run{};
  std::size_t requests = 0;
  int stripeConnections = 0;
  int azureConnections = 0;
  std::string protocol{};  // the ALPN the fronts logged, "+" between two
};

int portOf(const std::string& base) {
  return std::atoi(base.substr(base.rfind(':') + 1).c_str());
}

// delayMs: the proxies' round trip (0: none).
throughFronts runThroughFronts(const scenario& sc, nghttpxFront::offer offer, int delayMs,
                               const settings& how, bool listRequests) {
  standin::server s;
  seeded(s, sc);
  // The same stand-in answers for both services, behind a front and a proxy
  // each, so that each service's connections are counted apart.
  nghttpxFront stripeFront(s.base(), offer), azureFront(s.base(), offer);
  for (const auto* f : {&stripeFront, &azureFront}) {
    if (!f->running()) {
      std::fprintf(stderr, "%s\n", f->problem().c_str());
      std::exit(1);
    }
  }
  // A run straight to each front first, not timed: nghttpx reads its CA
  // store on its first connection and opens its connection to the stand-in
  // on its first request, costs a distant service does not charge anew.
  std::size_t warmStripe = 0, warmAzure = 0;
  for (auto [front, lines] : {std::pair{&stripeFront, &warmStripe}, {&azureFront, &warmAzure}}) {
    options warm;
    warm.stripeBase = warm.azureBase = front->base();
    warm.caBundle = standin::testCertificates().caFile;
    (void)runPlugin(scenario{.name = "warm-up", .instructions = {"whoami"}}, warm);
    *lines = front->log(1).size();
  }
  s.clearLog();
  const auto roundTrip = std::chrono::milliseconds(delayMs);
  delayProxy stripeProxy(portOf(stripeFront.base()), roundTrip),
      azureProxy(portOf(azureFront.base()), roundTrip);
  for (const auto* p : {&stripeProxy, &azureProxy}) {
    if (!p->running()) {
      std::fprintf(stderr, "%s\n", p->problem().c_str());
      std::exit(1);
    }
  }
  options opts;
  // The test CA's certificate names 127.0.0.1, which the proxies listen on.
  opts.stripeBase = "https://127.0.0.1:" + std::to_string(stripeProxy.port());
  opts.azureBase = "https://127.0.0.1:" + std::to_string(azureProxy.port());
  opts.caBundle = standin::testCertificates().caFile;
  opts.oneAtATime = how.oneAtATime;
  // At no delay the pace would be most of the wall time, and at 50 ms it
  // hides behind the round trips: it is left out of both unless asked for.
  if (!how.paced) opts.waits = stripePlugin::noWaits();
  throughFronts out{.run = runPlugin(sc, opts)};

  const auto log = s.log();
  if (listRequests) listLog(sc, out.run, log);
  out.requests = log.size();
  const std::size_t toStripe = s.log("/v1/").size();
  std::set<std::string> protocols;
  auto stripeLog = stripeFront.log(warmStripe + toStripe);
  auto azureLog = azureFront.log(warmAzure + log.size() - toStripe);
  for (auto i = stripeLog.begin() + static_cast<std::ptrdiff_t>(warmStripe); i < stripeLog.end();
       ++i)
    protocols.insert(i->alpn);
  for (auto i = azureLog.begin() + static_cast<std::ptrdiff_t>(warmAzure); i < azureLog.end(); ++i)
    protocols.insert(i->alpn);
  for (const auto& p : protocols) out.protocol += (out.protocol.empty() ? "" : "+") + p;
  out.stripeConnections = stripeProxy.connections();
  out.azureConnections = azureProxy.connections();
  return out;
}

struct feltRow {
  scenario sc{};
  throughFronts delayed{};  // the median run with the delay
  double wallNone = 0;      // ms, medians
  double wallDelayed = 0;
  double felt = 0;
  int floor = 0;
};

std::vector<feltRow> measureFelt(const std::vector<scenario>& chosen, nghttpxFront::offer offer,
                                 const settings& how) {
  std::vector<feltRow> rows;
  for (const auto& sc : chosen) {
    std::vector<double> none, delayed;
    std::vector<throughFronts> each;
    // Alternated, so that a busier moment of the machine falls on both.
    for (int r = 0; r < how.runs; ++r) {
      none.push_back(runThroughFronts(sc, offer, 0, how, false).run.ms);
      each.push_back(runThroughFronts(sc, offer, how.delayMs, how, how.listRequests && r == 0));
      delayed.push_back(each.back().run.ms);
    }
    std::sort(each.begin(), each.end(),
              [](const throughFronts& a, const throughFronts& b) { return a.run.ms < b.run.ms; });
    feltRow row{.sc = sc, .delayed = each[each.size() / 2]};
    row.wallNone = median(none);
    row.wallDelayed = median(delayed);
    row.felt = (row.wallDelayed - row.wallNone) / how.delayMs;
    row.floor = sc.chain + 2;
    rows.push_back(std::move(row));
  }
  return rows;
}

void printFelt(const char* offerName, const std::vector<feltRow>& rows, const settings& how) {
  std::printf(
      "front offers %s; round trip %d ms at the proxy; felt = (wall at %d ms - wall at 0) / %d "
      "ms, medians of %d runs%s; floor = chain + 2\n",
      offerName, how.delayMs, how.delayMs, how.delayMs, how.runs, how.paced ? ", paced" : "");
  std::printf("%-46s %8s %6s %6s %-8s %7s %7s %6s %5s %6s %4s\n", "scenario", "requests", "stripe",
              "azure", "protocol", "wall 0", "wall r", "felt", "floor", "ratio", "exit");
  std::size_t requests = 0;
  double felt = 0;
  int floor = 0;
  for (const auto& r : rows) {
    std::printf("%-46s %8zu %6d %6d %-8s %7.0f %7.0f %6.2f %5d %6.2f %4d\n", r.sc.name.c_str(),
                r.delayed.requests, r.delayed.stripeConnections, r.delayed.azureConnections,
                r.delayed.protocol.c_str(), r.wallNone, r.wallDelayed, r.felt, r.floor,
                r.felt / r.floor, r.delayed.run.status);
    requests += r.delayed.requests;
    felt += r.felt;
    floor += r.floor;
  }
  std::printf("%-46s %8zu %6s %6s %-8s %7s %7s %6.2f %5d %6.2f\n\n", "all", requests, "", "", "",
              "", "", felt, floor, felt / floor);
}

// ---- the stand-in holding every answer, over plain http

struct figures {
  std::size_t requests = 0;
  int inFlight = 0;
  double roundTrips = 0;
  int status = 0;
};

figures measureHeld(const scenario& sc, int delayMs, bool listRequests, bool oneAtATime) {
  standin::server s(standin::options{.delayMs = delayMs});
  seeded(s, sc);
  options opts;
  opts.stripeBase = s.base();
  opts.azureBase = s.base();
  opts.allowPlainHttp = true;
  opts.oneAtATime = oneAtATime;
  const timedRun run = runPlugin(sc, opts);
  auto log = s.log();
  if (listRequests) listLog(sc, run, log);
  return {log.size(), s.mostInFlight(), run.ms / delayMs, run.status};
}

void standinDelay(const std::vector<scenario>& chosen, const settings& how) {
  const int delayMs = how.delayMs;
  // The first run of a process pays for setting up the TLS library and the
  // stand-in's first answer; a run not counted takes that.
  (void)measureHeld(scenario{.name = "warm-up", .instructions = {"whoami"}}, 1, false,
                    how.oneAtATime);
  std::vector<std::pair<scenario, figures>> rows;
  for (const auto& sc : chosen) {
    std::vector<figures> each;
    for (int r = 0; r < how.runs; ++r)
      each.push_back(measureHeld(sc, delayMs, how.listRequests && r == 0, how.oneAtATime));
    std::sort(each.begin(), each.end(),
              [](const figures& a, const figures& b) { return a.roundTrips < b.roundTrips; });
    rows.emplace_back(sc, each[each.size() / 2]);
  }

  std::printf(
      "every answer held %d ms; round trips in sequence = wall time / %d ms, median of %d runs\n",
      delayMs, delayMs, how.runs);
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
}

}  // namespace

int main(int argc, char** argv) {
  settings how;
  bool held = false;
  bool h2 = true, http11 = true;
  std::string_view only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--delay" && i + 1 < argc) {
      how.delayMs = std::atoi(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      how.runs = std::atoi(argv[++i]);
    } else if (a == "--requests") {
      how.listRequests = true;
    } else if (a == "--one-at-a-time") {
      how.oneAtATime = true;
    } else if (a == "--paced") {
      how.paced = true;
    } else if (a == "--standin-delay") {
      held = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--h2") {
      http11 = false;
    } else if (a == "--http11") {
      h2 = false;
    } else {
      std::fprintf(stderr,
                   "usage: roundtrips [--delay MS] [--runs N] [--h2 | --http11] [--only TEXT] "
                   "[--requests] [--one-at-a-time] [--paced] [--standin-delay]\n");
      return 2;
    }
  }
  if (how.delayMs <= 0 || how.runs <= 0) {
    std::fprintf(stderr, "--delay and --runs take numbers above 0\n");
    return 2;
  }
  if (!h2 && !http11) {
    std::fprintf(stderr, "--h2 and --http11 leave nothing to run together\n");
    return 2;
  }
  std::vector<scenario> chosen;
  for (const auto& sc : scenarios()) {
    if (sc.name.find(only) != std::string::npos) chosen.push_back(sc);
  }
  if (held) {
    standinDelay(chosen, how);
    return 0;
  }
  // The first run of a process pays for setting up the TLS library; a run
  // not counted takes that.
  (void)runThroughFronts(scenario{.name = "warm-up", .instructions = {"whoami"}},
                         nghttpxFront::offer::h2AndHttp11, 0, how, false);
  if (h2) {
    printFelt("h2 and http/1.1", measureFelt(chosen, nghttpxFront::offer::h2AndHttp11, how), how);
  }
  if (http11) {
    printFelt("http/1.1 only", measureFelt(chosen, nghttpxFront::offer::http11Only, how), how);
  }
  return 0;
}
