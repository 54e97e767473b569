// The real path end to end: every command through the harness over https
// with certificate verification on, the payments API and Resource Manager
// each on a stand-in of its own whose certificate comes from a CA made for
// this test process (the harness trusts that CA alone). A run must say over
// https exactly what it says over plain http, on one TLS connection per
// service; certificates that do not fit are refused before any request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "front.h"
#include "http.h"
#include "standin.h"
#include "support.h"
#include "url.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace endToEnd;
using namespace std::chrono_literals;

const standin::testCA& ca() {
  const auto& c = standin::testCertificates();
  EXPECT_FALSE(c.caFile.empty()) << "the test CA could not be made";
  return c;
}

standin::server httpsServer(const standin::certificate& cert) {
  return standin::server(standin::options{.tls = true, .cert = cert});
}

struct workDir {
  std::string path = tempDir();
  ~workDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Secret versions are random; each is replaced by one placeholder.
std::vector<std::string> withoutVersions(std::vector<std::string> lines,
                                         const standin::server& vaults) {
  for (const auto& sec : vaults.secrets()) {
    for (const auto& v : sec.versions) {
      for (auto& line : lines) {
        for (auto at = line.find(v.version); at != std::string::npos; at = line.find(v.version))
          line.replace(at, v.version.size(), "{version}");
      }
    }
  }
  return lines;
}

// ---- every command, and all of them in one run

void vaults(standin::server& s) {
  s.addPaymentsVault();
}

void catalogue(standin::server& s) {
  s.addProduct({.id = "pro", .name = "Pro plan", .metadata = {{"lookup_key", "pro"}}});
  s.addPrice({.id = "price_old", .product = "pro", .unitAmount = 1000, .lookupKey = "pro-monthly"});
}

void lookups(standin::server& s) {
  s.addCheckoutSession({.id = "cs_test_a1",
                        .amountTotal = 1500,
                        .customer = "cus_1",
                        .paymentIntent = "pi_card",
                        .created = 60});
  s.addPaymentIntent(
      {.id = "pi_card",
       .amount = 2000,
       .amountReceived = 2000,
       .latestCharge =
           standin::charge{.id = "ch_card", .amount = 2000, .card = standin::card{"visa", "4242"}},
       .created = 1769860800});
  s.addCustomer({.id = "cus_1", .email = "ada@example.com", .name = "Ada", .created = 60});
  s.addEvent({.id = "evt_1",
              .type = "checkout.session.completed",
              .created = 1769764500,
              .objectKind = "checkout.session",
              .objectId = "cs_test_a1"});
}

void nothing(standin::server&) {}

const std::string linkInstruction =
    "link ensure pro-monthly pro-monthly https://shop.example.com/thanks";

struct tlsCase {
  std::string name;
  std::vector<std::string> instructions;
  std::function<void(standin::server&)> seedStripe = nothing;
  std::function<void(standin::server&)> seedArm = nothing;
  bool pinned = true;  // expectedAccount set (setup runs without)
  bool usesArm = true;
  // The most payments requests a command sends together: each in flight
  // beside another needs a connection of its own.
  int together = 1;
};

std::vector<tlsCase> tlsCases() {
  return {
      {"setup", {"setup"}, nothing, vaults, false, true, stripePlugin::maxInFlight},
      {"whoami", {"whoami"}, nothing, nothing, true, false},
      {"product ensure",
       {R"(product ensure pro "Pro plan" "Everything in Basic")"},
       nothing,
       nothing,
       true,
       false},
      {"price ensure", {"price ensure pro-monthly pro 1500 usd"}, catalogue, nothing, true, false},
      {"link ensure", {linkInstruction}, catalogue, nothing, true, false},
      {"webhook ensure", {ensureHook}, nothing, vaults},
      {"webhook rotate", {rotateHook}, addOldEndpoints, vaults, true, true, 3},
      {"checkout show", {"checkout show cs_test_a1"}, lookups, nothing, true, false},
      {"payment show", {"payment show pi_card"}, lookups, nothing, true, false},
      {"customer find", {"customer find ada@example.com"}, lookups, nothing, true, false},
      {"events", {"events"}, lookups, nothing, true, false},
      {"every command in one run",
       {"setup", "whoami", R"(product ensure basic "Basic plan")",
        "price ensure pro-monthly pro 1500 usd", linkInstruction, ensureHook, rotateHook,
        "checkout show cs_test_a1", "payment show pi_card", "customer find ada@example.com",
        "events"},
       [](standin::server& s) {
         catalogue(s);
         addOldEndpoints(s);
         lookups(s);
       },
       vaults,
       false,
       true,
       stripePlugin::maxInFlight},
  };
}

// What a case writes over plain http, on stand-ins seeded for it.
std::vector<std::string> overPlainHttp(const tlsCase& c, std::vector<std::string>* requests) {
  standin::server plain;
  c.seedStripe(plain);
  c.seedArm(plain);
  workDir dir;
  auto r = session{.base = plain.base(),
                   .mode = "apply",
                   .vaults = {"payments-vault"},
                   .expectedAccount = c.pinned ? account : "",
                   .microsoft = true,
                   .dir = dir.path}
               .run(c.instructions);
  EXPECT_EQ(r.status, 0) << r.out;
  if (requests != nullptr) {
    for (const auto& e : plain.log()) requests->push_back(e.method + " " + e.path);
    std::sort(requests->begin(), requests->end());
  }
  return withoutVersions(r.lines, plain);
}

// How many of the requests ("METHOD /path") went to a path under prefix.
std::size_t under(const std::vector<std::string>& requests, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [prefix](const std::string& r) {
        return std::string_view(r).substr(r.find(' ') + 1).starts_with(prefix);
      }));
}

TEST(Tls, EveryCommandSaysOverHttpsWhatItSaysOverHttp) {
  const auto& certs = ca();
  ASSERT_FALSE(certs.caFile.empty());
  const std::vector<tlsCase> cases = tlsCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plainRequests;
    const auto overHttp = overPlainHttp(c, &plainRequests);

    auto stripe = httpsServer(certs.loopback);
    auto arm = httpsServer(certs.loopback);
    ASSERT_TRUE(stripe.base().starts_with("https://") && arm.base().starts_with("https://"));
    c.seedStripe(stripe);
    c.seedArm(arm);
    workDir tlsDir;
    auto overHttps = session{.base = stripe.base(),
                             .azure = arm.base(),
                             .mode = "apply",
                             .vaults = {"payments-vault"},
                             .expectedAccount = c.pinned ? account : "",
                             .microsoft = true,
                             .dir = tlsDir.path,
                             .caFile = certs.caFile}
                         .run(c.instructions);
    EXPECT_EQ(overHttps.status, 0);
    EXPECT_EQ(withoutVersions(overHttps.lines, arm), overHttp);

    // One TLS connection per service, however many requests went over it,
    // and at most one more for each request in flight beside another.
    EXPECT_EQ(stripe.log("/v1/").size(), under(plainRequests, "/v1/"));
    EXPECT_EQ(arm.log("/subscriptions").size(), under(plainRequests, "/subscriptions"));
    EXPECT_GE(stripe.connections(), 1);
    EXPECT_LE(stripe.connections(), c.together);
    EXPECT_EQ(stripe.handshakes(), stripe.connections());
    EXPECT_EQ(arm.handshakes(), c.usesArm ? 1 : 0);
    EXPECT_EQ(arm.connections(), c.usesArm ? 1 : 0);
  }
}

// ---- HTTP/2, through a front before each stand-in

tlsCase namedCase(std::string_view name) {
  for (auto& c : tlsCases()) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no case " << name;
  return {};
}

// The trace lines of a run's stderr that are a request's.
std::vector<std::string> requestLines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : splitLines(err)) {
    if (line.starts_with("stripe-plugin trace ")) out.push_back(line);
  }
  return out;
}

// nghttpx before each stand-in. Offered h2, a run writes the lines it writes
// over plain http with every request of a service on one connection, however
// many went together; offered http/1.1 alone, the same lines over at most
// one connection per request in flight. Either way the trace names the
// protocol of each request.
TEST(Tls, OverHttp2AndHttp11ARunSaysTheSame) {
  const auto& certs = ca();
  ASSERT_FALSE(certs.caFile.empty());
  struct offerCase {
    nghttpxFront::offer offer;
    std::string alpn;
  };
  const offerCase offers[] = {{nghttpxFront::offer::h2AndHttp11, "h2"},
                              {nghttpxFront::offer::http11Only, "http/1.1"}};
  for (const std::string name : {"setup", "webhook rotate", "every command in one run"}) {
    SCOPED_TRACE(name);
    const tlsCase c = namedCase(name);
    const auto want = overPlainHttp(c, nullptr);
    for (const auto& o : offers) {
      SCOPED_TRACE(o.alpn);
      standin::server stripe, arm;
      c.seedStripe(stripe);
      c.seedArm(arm);
      nghttpxFront stripeFront(stripe.base(), o.offer), armFront(arm.base(), o.offer);
      ASSERT_TRUE(stripeFront.running()) << stripeFront.problem();
      ASSERT_TRUE(armFront.running()) << armFront.problem();
      workDir dir;
      auto r = session{.base = stripeFront.base(),
                       .azure = armFront.base(),
                       .mode = "apply",
                       .vaults = {"payments-vault"},
                       .expectedAccount = c.pinned ? account : "",
                       .microsoft = true,
                       .dir = dir.path,
                       .caFile = certs.caFile,
                       .env = traceOn}
                   .run(c.instructions);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(withoutVersions(r.lines, arm), want);

      for (const auto& line : requestLines(r.err)) {
        EXPECT_NE(line.find(" proto=" + o.alpn), std::string::npos) << line;
      }
      struct serviceCase {
        const nghttpxFront& front;
        const standin::server& behind;
        int most;  // connections at most over http/1.1
      };
      const serviceCase services[] = {{stripeFront, stripe, c.together},
                                      {armFront, arm, c.usesArm ? 1 : 0}};
      for (const auto& sv : services) {
        const auto log = sv.front.log(sv.behind.log().size());
        EXPECT_EQ(log.size(), sv.behind.log().size());
        for (const auto& req : log) EXPECT_EQ(req.alpn, o.alpn) << req.path;
        const int connections = sv.front.connections(log.size());
        if (o.alpn == "h2") {
          EXPECT_EQ(connections, log.empty() ? 0 : 1);
        } else {
          EXPECT_LE(connections, sv.most);
        }
      }
    }
  }
}

// Behind fronts that end each connection with a GOAWAY after four requests,
// setup writes the lines it writes over plain http, and each request is
// carried out once: each one a front refused was sent exactly once more, at
// once, and that sending was not refused.
TEST(Tls, SetupSucceedsBehindFrontsThatEndEachConnectionAfterFourRequests) {
  const auto& certs = ca();
  ASSERT_FALSE(certs.caFile.empty());
  const tlsCase c = namedCase("setup");
  std::vector<std::string> wantRequests;
  const auto want = overPlainHttp(c, &wantRequests);
  // Answers held long enough that what is sent together arrives together.
  standin::server stripe(standin::options{.delayMs = 30}), arm(standin::options{.delayMs = 30});
  c.seedStripe(stripe);
  c.seedArm(arm);
  refusingFront stripeFront(stripe.base(), {.goawayAfter = 4}),
      armFront(arm.base(), {.goawayAfter = 4});
  ASSERT_TRUE(stripeFront.running() && armFront.running());
  workDir dir;
  auto r = session{.base = stripeFront.base(),
                   .azure = armFront.base(),
                   .mode = "apply",
                   .vaults = {"payments-vault"},
                   .expectedAccount = "",
                   .microsoft = true,
                   .dir = dir.path,
                   .caFile = certs.caFile,
                   .env = traceOn}
               .run(c.instructions);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.lines;
  for (auto& line : lines) {
    // The check secret's version is random: the plain run's stands in.
    for (const auto& sec : arm.secrets()) {
      for (const auto& v : sec.versions) {
        for (auto at = line.find(v.version); at != std::string::npos; at = line.find(v.version))
          line.replace(at, v.version.size(), "{version}");
      }
    }
  }
  EXPECT_EQ(lines, want);

  std::vector<std::string> carriedOut;
  for (const standin::server* s : {&stripe, &arm}) {
    for (const auto& e : s->log()) carriedOut.push_back(e.method + " " + e.path);
  }
  std::sort(carriedOut.begin(), carriedOut.end());
  EXPECT_EQ(carriedOut, wantRequests);

  int refused = 0;
  int retried = 0;
  for (const auto& line : splitLines(r.err)) {
    if (line.find(" cause=\"refused by the server before it was processed\" ") != std::string::npos)
      ++refused;
    if (line.starts_with("stripe-plugin retry ")) {
      ++retried;
      EXPECT_NE(line.find(" attempt=2/3 wait=\"0.0 s\" why=\"refused unprocessed\""),
                std::string::npos)
          << line;
    }
  }
  EXPECT_GT(refused, 0) << "no request was refused:\n" << r.err;
  EXPECT_EQ(retried, refused);
  EXPECT_EQ(requestLines(r.err).size(), carriedOut.size() + static_cast<std::size_t>(refused));
}

// ---- no TLS key log

// libcurl writes every TLS session's secrets to the file SSLKEYLOGFILE
// names; the run takes the variable out of its environment before that.
TEST(Tls, NoKeyLogIsWritten) {
  const auto& certs = ca();
  ASSERT_FALSE(certs.caFile.empty());
  auto s = httpsServer(certs.loopback);
  workDir dir;
  const std::string keyLog = dir.path + "/keys.log";
  auto r = session{.base = s.base(),
                   .mode = "apply",
                   .vaults = {"payments-vault"},
                   .microsoft = true,
                   .dir = dir.path,
                   .caFile = certs.caFile,
                   .env = {"SSLKEYLOGFILE=" + keyLog}}
               .run("whoami");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(keyLog));
}

// ---- requests in flight together

// Over HTTP/1.1 each request in flight needs a connection of its own, and no
// more: bursts of requests to two services open at most as many connections
// as each service may have in flight, and the second burst finds them in the
// pool.
TEST(Tls, AtMostOneHandshakePerRequestInFlight) {
  const auto& certs = ca();
  ASSERT_FALSE(certs.caFile.empty());
  auto heldServer = [&certs] {
    return standin::server(standin::options{.tls = true, .cert = certs.loopback, .delayMs = 100});
  };
  standin::server stripe = heldServer();
  standin::server arm = heldServer();
  ASSERT_TRUE(stripe.base().starts_with("https://") && arm.base().starts_with("https://"));
  stripePlugin::httpClient http(false, {}, certs.caFile);
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<stripePlugin::httpRequest> reqs;
    for (int i = 0; i < 12; ++i) {
      reqs.push_back({.method = "GET",
                      .url = stripe.base() + "/v1/account",
                      .headers = {{"Authorization", "Bearer " + key}},
                      .service = "stripe"});
      reqs.push_back({.method = "GET",
                      .url = arm.base() + "/subscriptions?api-version=2022-12-01",
                      .headers = {{"Authorization", "Bearer " + token}},
                      .service = "azure"});
    }
    for (const auto& got : http.sendAll(reqs)) {
      ASSERT_TRUE(got.has_value()) << got.error().cause;
      EXPECT_EQ(got->status, 200);
    }
  }
  for (const standin::server* s : {&stripe, &arm}) {
    EXPECT_EQ(s->log().size(), 24u);
    EXPECT_GT(s->mostInFlight(), 1) << "nothing was in flight together";
    EXPECT_LE(s->mostInFlight(), stripePlugin::maxInFlight);
    EXPECT_GE(s->handshakes(), 1);
    EXPECT_LE(s->handshakes(), stripePlugin::maxInFlight);
  }
}

// A connection opened early is a TCP connection alone: no handshake and no
// request until the first request to its origin, which takes it instead of
// opening one more. A plain http origin is not opened early.
TEST(Tls, AConnectionOpenedEarlyCarriesTheFirstRequest) {
  const auto& certs = ca();
  ASSERT_FALSE(certs.caFile.empty());
  standin::server arm = httpsServer(certs.loopback);
  standin::server plain;
  stripePlugin::httpClient http(true, {}, certs.caFile);
  http.connectEarly({stripePlugin::originOf(arm.base()), stripePlugin::originOf(plain.base())});
  for (int i = 0; i < 500 && arm.connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(arm.connections(), 1);
  EXPECT_EQ(arm.handshakes(), 0);
  EXPECT_TRUE(arm.log().empty());
  EXPECT_EQ(plain.connections(), 0);
  for (const standin::server* s : {&arm, &plain}) {
    auto got = http.send({.method = "GET",
                          .url = s->base() + "/subscriptions?api-version=2022-12-01",
                          .headers = {{"Authorization", "Bearer " + token}},
                          .service = "azure"});
    ASSERT_TRUE(got.has_value()) << got.error().cause;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(s->connections(), 1);
  }
  EXPECT_EQ(arm.handshakes(), 1);

  // A batch refused before its first request opens nothing.
  standin::server stripe = httpsServer(certs.loopback), vaults = httpsServer(certs.loopback);
  workDir dir;
  auto r = session{.base = stripe.base(),
                   .azure = vaults.base(),
                   .mode = "sometimes",
                   .vaults = {"payments-vault"},
                   .microsoft = true,
                   .dir = dir.path,
                   .caFile = certs.caFile}
               .run("setup");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(stripe.connections() + vaults.connections(), 0);
}

// ---- certificates that must not be accepted

TEST(Tls, CertificatesThatDoNotFitAreRefused) {
  const auto& certs = ca();
  ASSERT_FALSE(certs.caFile.empty());
  struct {
    std::string name;
    const standin::certificate& cert;
    bool trustCA;  // the harness is given the test CA; otherwise the platform's store decides
  } cases[] = {
      {"a certificate for another host name", certs.otherHost, true},
      {"an expired certificate", certs.expired, true},
      {"a CA the platform's store does not hold", certs.loopback, false},
  };
  const std::vector<std::string> refused = {
      R"({"status":"stripe: whoami, mode apply, test key","t":"progress"})",
      R"({"error":"Stripe could not be reached; try again later","ok":false,"t":"result"})"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = httpsServer(c.cert);
    ASSERT_TRUE(s.base().starts_with("https://"));
    workDir dir;
    auto r = session{.base = s.base(),
                     .mode = "apply",
                     .vaults = {"payments-vault"},
                     .microsoft = true,
                     .dir = dir.path,
                     .caFile = c.trustCA ? certs.caFile : ""}
                 .run("whoami");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, refused);
    // The certificate is refused before any request goes out (the host name
    // is checked once the handshake is through, so that one may complete).
    EXPECT_TRUE(s.log().empty());
  }
}

}  // namespace
