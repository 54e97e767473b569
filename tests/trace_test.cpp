// The request trace end to end through the harness: with STRIPE_PLUGIN_TRACE=1
// one line on stderr per request, with the status the service gave (or the
// transport's cause), the Request-Id it sent and nothing of the query; without
// it an empty stderr; stdout the same either way.
#include "trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "front.h"
#include "http.h"
#include "run.h"
#include "standin.h"
#include "support.h"
#include "transport_support.h"

using namespace stripePlugin;

namespace {

using namespace endToEnd;

using kind = standin::fault::kind;

const std::string vaultPath =
    "/subscriptions/sub-1/resourceGroups/rg-payments/providers/Microsoft.KeyVault/vaults/"
    "payments-vault";

// A wanted trace line; "{id}" stands for " request_id=" and the Request-Id the
// stand-in sent with the answer to the same request, and "bytes=N" for any
// count (answers whose length is not this test's business).
std::string want(const std::string& rest) {
  return "stripe-plugin trace " + rest;
}

// A retry's line: its wait (random without the service's word) as "N s".
std::string retried(const std::string& service, int attempt, const std::string& why) {
  return "stripe-plugin retry service=" + service + " attempt=" + std::to_string(attempt) +
         "/3 wait=\"N s\" why=\"" + why + "\"";
}

// A request that fails the same way at every attempt: its line three times,
// with the two retries between them.
std::vector<std::string> thrice(const std::string& line, const std::string& service,
                                const std::string& why) {
  return {line, retried(service, 2, why), line, retried(service, 3, why), line};
}

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The line as written, with its duration (never the same twice) as "ms=N",
// its wait before a retry as "N s", and its byte count as "bytes=N" when the
// wanted line leaves it open.
std::string normalised(std::string got, const std::string& wanted) {
  got = std::regex_replace(got, std::regex(" ms=[0-9]+ "), " ms=N ");
  got = std::regex_replace(got, std::regex(" wait=\"[0-9.]+ s\" "), " wait=\"N s\" ");
  if (wanted.find(" bytes=N") != std::string::npos) {
    got = std::regex_replace(got, std::regex(" bytes=[0-9]+"), " bytes=N");
  }
  return got;
}

struct traceCase {
  std::string name;
  std::vector<std::string> instructions;
  std::function<void(standin::server&)> seed = [](standin::server&) {};
  bool unreachable = false;                            // Stripe's address has nobody listening
  std::string token = std::string(standin::armToken);  // the Microsoft connection's
  std::vector<std::string> lines;
};

standin::fault closed() {
  standin::fault f;
  f.k = kind::close;
  return f;
}

void vaults(standin::server& s) {
  s.addPaymentsVault();
}

const std::string stripe500 = standin::stripeError("api_error", "An unknown error occurred.");

// 71 bytes of a header that would end the line, forge a field and clear a
// terminal if it were written as received.
const std::string hostileID = "req_1 status=200\x1b[2J\x07" + std::string(50, 'A');

std::vector<traceCase> cases() {
  const std::string longSegment(600, 'a');
  // An access token as Azure hands them out, far longer than any cut.
  const std::string longToken = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9." + std::string(400, 'x');
  return {
      {.name = "both services, the query left out",
       .instructions = {"customer find ada@example.com",
                        "webhook ensure https://shop.example.com/stripe/webhook "
                        "checkout.session.completed payments-vault/stripe-webhook-secret"},
       // Key Vault refuses the write, so the new endpoint is removed again: the
       // answer names no random secret version, and stdout can be compared.
       .seed =
           [](standin::server& s) {
             vaults(s);
             s.addCustomer({.id = "cus_1", .email = "ada@example.com", .created = 60});
             s.script("PUT", vaultPath + "/secrets/stripe-webhook-secret",
                      answer(403, standin::armError("AuthorizationFailed", "No.")));
           },
       .lines =
           {
               want("service=stripe method=GET path=/v1/account status=200 ms=N bytes=N "
                    "proto=http/1.1{id}"),
               want("service=stripe method=GET path=/v1/customers status=200 ms=N bytes=N "
                    "proto=http/1.1{id}"),
               want("service=stripe method=GET path=/v1/webhook_endpoints status=200 ms=N "
                    "bytes=N proto=http/1.1{id}"),
               want("service=azure method=GET path=/subscriptions status=200 ms=N bytes=N "
                    "proto=http/1.1"),
               want("service=azure method=GET path=/subscriptions/sub-1/resources status=200 "
                    "ms=N bytes=N proto=http/1.1"),
               want("service=azure method=GET path=" + vaultPath +
                    "/secrets/stripe-webhook-secret status=404 ms=N bytes=N proto=http/1.1"),
               want("service=stripe method=POST path=/v1/webhook_endpoints status=200 ms=N "
                    "bytes=N proto=http/1.1{id}"),
               want("service=azure method=PUT path=" + vaultPath +
                    "/secrets/stripe-webhook-secret status=403 ms=N bytes=N proto=http/1.1"),
               want(
                   "service=stripe method=DELETE path=/v1/webhook_endpoints/we_SI000001 status=200 "
                   "ms=N bytes=N proto=http/1.1{id}"),
           }},
      {.name = "statuses outside 2xx with the body's length",
       .instructions = {R"(product ensure pro "Pro plan")", "payment show pi_1"},
       .seed =
           [](standin::server& s) {
             s.script("GET", "/v1/payment_intents/pi_1",
                      answer(500, standin::stripeError("api_error", "An unknown error occurred.")));
           },
       .lines =
           {
               want("service=stripe method=GET path=/v1/account status=200 ms=N bytes=N "
                    "proto=http/1.1{id}"),
               want("service=stripe method=GET path=/v1/products/pro status=404 ms=N "
                    "bytes=N proto=http/1.1{id}"),
               want("service=stripe method=POST path=/v1/products status=200 ms=N bytes=N "
                    "proto=http/1.1{id}"),
               want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=500 ms=N "
                    "bytes=" +
                    std::to_string(stripe500.size()) + " proto=http/1.1{id}"),
               retried("stripe", 2, "500"),
               want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=500 ms=N "
                    "bytes=" +
                    std::to_string(stripe500.size()) + " proto=http/1.1{id}"),
               retried("stripe", 3, "500"),
               want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=500 ms=N "
                    "bytes=" +
                    std::to_string(stripe500.size()) + " proto=http/1.1{id}"),
           }},
      {.name = "closed on a fresh connection and on a kept one",
       .instructions = {"whoami", "payment show pi_1"},
       .seed =
           [](standin::server& s) {
             s.script("GET", "/v1/account", closed(), 1);
             s.script("GET", "/v1/payment_intents/pi_1", closed());
           },
       .lines =
           {
               want("service=stripe method=GET path=/v1/account status=none cause=\"Server "
                    "returned nothing (no headers, no data) (curl 52)\" ms=N bytes=0"),
               retried("stripe", 2, "no answer"),
               want("service=stripe method=GET path=/v1/account status=200 ms=N bytes=N "
                    "proto=http/1.1{id}"),
               // The transport never sends a request again on its own; the
               // retries do, on a fresh connection.
               want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=none "
                    "cause=\"the connection closed before an answer; not sent again\" ms=N "
                    "bytes=0"),
               retried("stripe", 2, "no answer"),
               want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=none "
                    "cause=\"Server returned nothing (no headers, no data) (curl 52)\" ms=N "
                    "bytes=0"),
               retried("stripe", 3, "no answer"),
               want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=none "
                    "cause=\"Server returned nothing (no headers, no data) (curl 52)\" ms=N "
                    "bytes=0"),
           }},
      {.name = "nobody listening",
       .instructions = {"whoami"},
       .unreachable = true,
       .lines = thrice(want("service=stripe method=GET path=/v1/account status=none "
                            "cause=\"Couldn't connect to server (curl 7)\" ms=N bytes=0"),
                       "stripe", "no answer")},
      {.name = "a hostile Request-Id and a long next-page address",
       .instructions = {"payment show pi_1",
                        "webhook ensure https://shop.example.com/stripe/webhook "
                        "checkout.session.completed payments-vault/stripe-webhook-secret"},
       .seed =
           [longSegment](standin::server& s) {
             vaults(s);
             standin::fault f = answer(500, "{}");
             f.headers = {{"Request-Id", hostileID}};
             s.script("GET", "/v1/payment_intents/pi_1", f);
             s.setArmPageSize(1);
             s.armNextLink("/subscriptions", 0,
                           s.base() + "/subscriptions/" + longSegment + "?$skiptoken=1");
           },
       .lines = cat(
           {{want("service=stripe method=GET path=/v1/account status=200 ms=N bytes=N "
                  "proto=http/1.1{id}")},
            thrice(want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=500 ms=N "
                        "bytes=2 proto=http/1.1 request_id=req_1?status=200?[2J?" +
                        std::string(43, 'A') + "..."),
                   "stripe", "500"),
            {
                want("service=stripe method=GET path=/v1/webhook_endpoints status=200 ms=N "
                     "bytes=N proto=http/1.1{id}"),
                want("service=azure method=GET path=/subscriptions status=200 ms=N bytes=N "
                     "proto=http/1.1"),
                want("service=azure method=GET path=/subscriptions/" +
                     longSegment.substr(0, 512 - 15) +
                     "... status=404 ms=N bytes=N proto=http/1.1"),
            }})},
      // Each field is scrubbed as received, before it is cut: a key or token
      // across the cut would otherwise show its first characters.
      {.name = "secrets where the cut falls",
       .instructions = {"payment show pi_1",
                        "webhook ensure https://shop.example.com/stripe/webhook "
                        "checkout.session.completed payments-vault/stripe-webhook-secret"},
       .seed =
           [](standin::server& s) {
             vaults(s);
             standin::fault f = answer(500, "{}");
             f.headers = {{"Request-Id", "req" + std::string(47, 'A') + key}};
             s.script("GET", "/v1/payment_intents/pi_1", f);
             s.setArmPageSize(1);
             s.armNextLink("/subscriptions", 0,
                           s.base() + "/subscriptions/" + std::string(485, 'a') +
                               std::string(standin::armToken) + "?$skiptoken=1");
           },
       .lines = cat(
           {{want("service=stripe method=GET path=/v1/account status=200 ms=N bytes=N "
                  "proto=http/1.1{id}")},
            thrice(want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=500 ms=N "
                        "bytes=2 proto=http/1.1 request_id=req" +
                        std::string(47, 'A') + "[redacted]"),
                   "stripe", "500"),
            {
                want("service=stripe method=GET path=/v1/webhook_endpoints status=200 ms=N "
                     "bytes=N proto=http/1.1{id}"),
                want("service=azure method=GET path=/subscriptions status=200 ms=N bytes=N "
                     "proto=http/1.1"),
                want("service=azure method=GET path=/subscriptions/" + std::string(485, 'a') +
                     "[redacted] status=404 ms=N bytes=N proto=http/1.1"),
            }})},
      // A whole header that echoes a token longer than anything the transport
      // or the trace cuts at: kept whole until it is scrubbed.
      {.name = "a secret longer than the cut",
       .instructions = {"payment show pi_1"},
       .seed =
           [longToken](standin::server& s) {
             standin::fault f = answer(500, "{}");
             f.headers = {{"Request-Id", "req_" + longToken}};
             s.script("GET", "/v1/payment_intents/pi_1", f);
           },
       .token = longToken,
       .lines = cat(
           {{want("service=stripe method=GET path=/v1/account status=200 ms=N bytes=N "
                  "proto=http/1.1{id}")},
            thrice(want("service=stripe method=GET path=/v1/payment_intents/pi_1 status=500 ms=N "
                        "bytes=2 proto=http/1.1 request_id=req_[redacted]"),
                   "stripe", "500")})},
  };
}

TEST(Trace, OneLinePerRequestOnlyWhenAskedFor) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string workDir = tempDir();
    // Each run on a fresh stand-in with the same seed, so both see the same answers.
    auto runOn = [&](const environmentChanges& env, standin::server& s) {
      c.seed(s);
      return session{.base = c.unreachable ? closedBase() : s.base(),
                     .azure = s.base(),
                     .mode = "apply",
                     .vaults = {"payments-vault"},
                     .microsoft = !c.token.empty(),
                     .token = c.token,
                     .dir = workDir,
                     .env = env}
          .run(c.instructions);
    };
    standin::server quiet;
    processRun off = runOn(traceOff, quiet);
    standin::server traced;
    processRun on = runOn(traceOn, traced);
    std::error_code ignored;
    std::filesystem::remove_all(workDir, ignored);

    EXPECT_EQ(off.err, "");
    EXPECT_EQ(on.out, off.out);
    EXPECT_EQ(on.status, off.status);
    ASSERT_TRUE(on.err.ends_with('\n')) << on.err;
    std::vector<std::string> got = splitLines(on.err);
    ASSERT_EQ(got.size(), c.lines.size()) << on.err;
    // Items side by side finish their requests in any order, and a line is
    // written when its request ends: each wanted line is matched to a line
    // of the trace, and its Request-Id to an answered request of its method
    // and path.
    auto log = traced.log();
    std::vector<bool> idTaken(log.size(), false), lineTaken(got.size(), false);
    for (std::string wanted : c.lines) {
      if (auto at = wanted.find("{id}"); at != std::string::npos) {
        std::size_t j = 0;
        for (; j < log.size(); ++j) {
          const std::string request = "method=" + log[j].method + " path=" + log[j].path + " ";
          if (!idTaken[j] && !log[j].requestId.empty() && wanted.find(request) != std::string::npos)
            break;
        }
        ASSERT_LT(j, log.size()) << "no request for " << wanted;
        idTaken[j] = true;
        wanted.replace(at, 4, " request_id=" + log[j].requestId);
      }
      std::size_t i = 0;
      while (i < got.size() && (lineTaken[i] || normalised(got[i], wanted) != wanted)) ++i;
      EXPECT_LT(i, got.size()) << "no trace line " << wanted << " in:\n" << on.err;
      if (i < got.size()) lineTaken[i] = true;
    }
  }
}

// Over HTTP/2 each line names it, and a request the server refused
// unprocessed has a line of its own, then the retry's, which waits for
// nothing, then the line of its sending again.
TEST(Trace, RefusedStreamGetsItsOwnLineAndGoesAgainAtOnce) {
  const auto& certs = standin::testCertificates();
  ASSERT_FALSE(certs.caFile.empty());
  standin::server s;
  s.addCustomer({.id = "cus_1", .email = "ada@example.com", .created = 60});
  refusingFront front(s.base(), {.refusePath = "/v1/customers", .refuseTimes = 1});
  ASSERT_TRUE(front.running());
  auto r = session{.base = front.base(), .caFile = certs.caFile, .env = traceOn}.run(
      "customer find ada@example.com");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> got;
  for (const auto& line : splitLines(r.err)) {
    std::string l = std::regex_replace(line, std::regex(" ms=[0-9]+ "), " ms=N ");
    l = std::regex_replace(l, std::regex(" bytes=[1-9][0-9]* "), " bytes=N ");
    got.push_back(std::regex_replace(l, std::regex(" request_id=req_[A-Za-z0-9]+$"), " {id}"));
  }
  const std::vector<std::string> wanted = {
      want("service=stripe method=GET path=/v1/account status=200 ms=N bytes=N proto=h2 {id}"),
      want("service=stripe method=GET path=/v1/customers status=none cause=\"refused by the "
           "server before it was processed\" ms=N bytes=0 proto=h2"),
      "stripe-plugin retry service=stripe attempt=2/3 wait=\"0.0 s\" why=\"refused "
      "unprocessed\"",
      want("service=stripe method=GET path=/v1/customers status=200 ms=N bytes=N proto=h2 {id}"),
  };
  EXPECT_EQ(got, wanted) << r.err;
}

// A request that cannot be made never reaches a server, and still gets its line.
TEST(Trace, RequestNeverSent) {
  std::vector<std::string> heard;
  httpClient http(false, [&heard](const httpExchange& x) { heard.push_back(traceLine(x)); });
  auto a = http.send(httpRequest{.method = "GET /x HTTP/1.1\r\nX:",
                                 .url = closedBase() + "/v1/customers?email=ada%40example.com",
                                 .service = "stripe"});
  ASSERT_FALSE(a.has_value());
  ASSERT_EQ(heard.size(), 1u);
  const std::string wanted = want(
      "service=stripe method=GET?/x?HTTP/1.1?... path=/v1/customers status=none cause=\"the "
      "request could not be made\" ms=N bytes=0");
  EXPECT_EQ(normalised(heard[0], wanted), wanted);
}

}  // namespace
