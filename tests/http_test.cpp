// The transport on its own: what counts as an answer when a transfer breaks,
// the body cap, the requests it refuses to build, which redirects it
// follows, requests in flight together, from one thread or several, and
// HTTP/2 streams the server refused.
#include "http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "front.h"
#include "standin.h"
#include "transport_support.h"

using namespace stripePlugin;

namespace {

using kind = standin::fault::kind;

TEST(httpClient, BrokenTransfersKeepWhatArrived) {
  standin::server srv;
  httpClient http{true};
  struct breakCase {
    std::string name;
    standin::fault fault;
    std::optional<std::int64_t> wantStatus;  // none: no answer
    std::size_t wantBodySize;
    std::string wantBodyStart;
  };
  const std::vector<breakCase> cases = {
      {"body over the cap is cut at the cap", misbehave(kind::huge), 200, maxAnswerBytes, ""},
      {"connection lost in the body", misbehave(kind::cut), 200, 12, R"({"id":"cut_o)"},
      {"closed before any answer", misbehave(kind::close), std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearScripts();
    srv.script("GET", "/v1/x", c.fault);
    auto a = http.send(httpRequest{"GET", srv.base() + "/v1/x", {}, std::nullopt});
    if (!c.wantStatus) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error(), httpFailure::noAnswer);
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, *c.wantStatus);
    EXPECT_EQ(a->body.size(), c.wantBodySize);
    EXPECT_TRUE(a->body.starts_with(c.wantBodyStart));
  }
}

TEST(httpClient, CertificatesAreVerified) {
  standin::server srv(true);  // a self-signed certificate nobody trusts
  ASSERT_TRUE(srv.base().starts_with("https://"));
  httpClient http;
  auto a = http.send(httpRequest{"GET", srv.base() + "/v1/account", {}, std::nullopt});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), httpFailure::noAnswer);
  // The cause names curl's failure for a maintainer.
  EXPECT_EQ(a.error().curlCode, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(a.error().cause.ends_with(" (curl 60)")) << a.error().cause;
  EXPECT_TRUE(srv.log().empty());
}

TEST(httpClient, OneAttemptEvenOnAReusedConnection) {
  standin::server srv;
  httpClient http{true};
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    srv.clearLog();
    srv.clearScripts();
    std::optional<std::string> body;
    if (method == "POST") body = "a=1";
    ASSERT_TRUE(http.send(httpRequest{method, srv.base() + "/v1/first", {}, body}).has_value());
    // The connection is kept; the next request dies on it without an answer.
    srv.script(method, "/v1/second", misbehave(kind::close));
    auto a = http.send(httpRequest{method, srv.base() + "/v1/second", {}, body});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), httpFailure::noAnswer);
    auto log = srv.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection, log[1].connection);
  }
}

TEST(httpClient, RefusesToBuildBadRequests) {
  httpClient http{true};
  // Nothing listens there: a request that went out would find no answer.
  const std::string url = closedBase() + "/v1/account";
  struct buildCase {
    std::string name;
    httpRequest req;
  };
  const std::vector<buildCase> cases = {
      {"empty method", {"", url, {}, std::nullopt}},
      {"method with a space", {"GET /x HTTP/1.1\r\nX:", url, {}, std::nullopt}},
      {"header value with a line break",
       {"GET", url, {{"Authorization", "Bearer k\r\nX-Evil: 1"}}, std::nullopt}},
      {"header name with a colon", {"GET", url, {{"X:Y", "1"}}, std::nullopt}},
      {"relative address", {"GET", "/v1/account", {}, std::nullopt}},
      {"another scheme", {"GET", "ftp://127.0.0.1/x", {}, std::nullopt}},
      {"space in the address", {"GET", url + " x", {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = http.send(c.req);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), httpFailure::build);
    EXPECT_EQ(a.error().curlCode, 0);
    EXPECT_EQ(a.error().cause, "the request could not be made");
  }

  // Without the harness's leave, plain http is not spoken at all.
  httpClient strict;
  auto a = strict.send(httpRequest{"GET", url, {}, std::nullopt});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), httpFailure::build);
}

// Any other origin would get the request again, and 307 and 308 keep its
// body: such a redirect is the answer itself, and the other server is not
// even connected to. Within the origin the redirect is still followed.
TEST(httpClient, RedirectsStayWithinTheOrigin) {
  standin::server srv, other;
  httpClient http{true};
  const std::string here = srv.base();
  const std::string port = std::to_string(srv.port());
  const std::string body = "value=whsec_SigningSecret0001";
  struct redirectCase {
    std::string name;
    std::string method;
    int status;
    std::string location;
    bool followed;
  };
  const std::vector<redirectCase> cases = {
      {"307 to another port", "PUT", 307, other.base() + "/v1/to", false},
      {"308 to another port", "POST", 308, other.base() + "/v1/to", false},
      {"302 to another port", "GET", 302, other.base() + "/v1/to", false},
      {"to another port, scheme taken over", "PUT", 307,
       "//127.0.0.1:" + std::to_string(other.port()) + "/v1/to", false},
      {"another name for the same host", "PUT", 307, "http://localhost:" + port + "/v1/to", false},
      {"another scheme on the same host and port", "POST", 308,
       "https://127.0.0.1:" + port + "/v1/to", false},
      {"307 within the origin", "PUT", 307, here + "/v1/to", true},
      {"308 within the origin, relative", "POST", 308, "/v1/to", true},
      {"302 within the origin", "GET", 302, "/v1/to", true},
      {"the origin written in upper case", "PUT", 307, "HTTP://127.0.0.1:" + port + "/v1/to", true},
  };
  srv.script("*", "/v1/to", answer(200, R"({"at":"here"})"));
  other.script("*", "*", answer(200, R"({"at":"elsewhere"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearLog();
    srv.script(c.method, "/v1/from", redirectTo(c.location, c.status), 1);
    std::optional<std::string> sent;
    if (c.method != "GET") sent = body;
    auto a =
        http.send(httpRequest{c.method, here + "/v1/from", {{"Authorization", "Bearer k"}}, sent});
    ASSERT_TRUE(a.has_value());
    auto log = srv.log();
    if (c.followed) {
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->body, R"({"at":"here"})");
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1].method, c.method);
      EXPECT_EQ(log[1].path, "/v1/to");
      EXPECT_EQ(log[1].body, sent.value_or(""));
    } else {
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->body, "");
      EXPECT_EQ(log.size(), 1u);
    }
  }
  EXPECT_TRUE(other.log().empty());
  EXPECT_EQ(other.connections(), 0);
}

// ---- requests in flight together

// A GET of path for the service, and the body the stand-in is told to answer it with.
std::pair<httpRequest, std::string> scripted(standin::server& srv, const std::string& path,
                                             const std::string& service) {
  std::string body = R"({"path":")" + path + R"("})";
  srv.script("GET", path, answer(200, body), 1);
  return {httpRequest{.method = "GET", .url = srv.base() + path, .service = service}, body};
}

// Requests started together are in flight together, at most eight of each
// service at a time while the rest wait in line; each gets its own answer, in
// the order asked, a request that cannot be made among them, and the trace
// hears of each once.
TEST(httpClient, RequestsInFlightTogetherAtMostEightPerService) {
  // Answers held long enough that what is sent together is seen together.
  standin::server srv(standin::options{.delayMs = 200});
  std::vector<std::string> traced;
  httpClient http(true, [&traced](const httpExchange& x) { traced.emplace_back(x.url); });
  std::vector<httpRequest> reqs;
  std::vector<std::optional<std::string>> want;  // none: the request cannot be made
  for (int i = 0; i < 20; ++i) {
    for (const auto& [service, prefix] :
         {std::pair{"stripe", "/v1/items/"}, std::pair{"azure", "/subscriptions/items/"}}) {
      auto [req, body] = scripted(srv, prefix + std::to_string(i), service);
      reqs.push_back(std::move(req));
      want.push_back(std::move(body));
    }
    if (i == 10) {
      reqs.push_back({.method = "GET /x", .url = srv.base() + "/v1/bad", .service = "stripe"});
      want.push_back(std::nullopt);
    }
  }
  std::vector<std::string> urls;
  for (const auto& r : reqs) urls.push_back(r.url);

  auto got = http.sendAll(reqs);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(reqs[i].url);
    if (!want[i]) {
      ASSERT_FALSE(got[i].has_value());
      EXPECT_EQ(got[i].error(), httpFailure::build);
      continue;
    }
    ASSERT_TRUE(got[i].has_value()) << got[i].error().cause;
    EXPECT_EQ(got[i]->status, 200);
    EXPECT_EQ(got[i]->body, *want[i]);
  }
  EXPECT_EQ(srv.log().size(), want.size() - 1);
  for (const std::string prefix : {"/v1/", "/subscriptions/"}) {
    SCOPED_TRACE(prefix);
    EXPECT_GT(srv.mostInFlight(prefix), 1) << "nothing was in flight together";
    EXPECT_LE(srv.mostInFlight(prefix), maxInFlight);
  }
  std::sort(traced.begin(), traced.end());
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(traced, urls);
}

// Threads that each send one request after another share the client; each
// gets the answers to its own requests, and the trace hook, which keeps no
// lock here, is never called for two at once.
TEST(httpClient, SeveralThreadsSendAtOnce) {
  standin::server srv(standin::options{.delayMs = 20});
  std::vector<std::string> traced;
  httpClient http(true, [&traced](const httpExchange& x) { traced.emplace_back(x.url); });
  constexpr int threads = 6;
  constexpr int each = 5;
  std::vector<std::vector<std::pair<httpRequest, std::string>>> work(threads);
  std::vector<std::string> urls;
  for (int t = 0; t < threads; ++t) {
    for (int k = 0; k < each; ++k) {
      std::string path = "/v1/thread" + std::to_string(t) + "/" + std::to_string(k);
      work[t].push_back(scripted(srv, path, "stripe"));
      urls.push_back(srv.base() + path);
    }
  }
  std::vector<std::vector<std::string>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&http, &work, &got, t] {
      for (const auto& [req, body] : work[t]) {
        auto a = http.send(req);
        got[t].push_back(a ? a->body : "no answer: " + a.error().cause);
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    std::vector<std::string> want;
    for (const auto& item : work[t]) want.push_back(item.second);
    EXPECT_EQ(got[t], want);
  }
  EXPECT_LE(srv.mostInFlight(), maxInFlight);
  std::sort(traced.begin(), traced.end());
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(traced, urls);
}

// ---- HTTP/2 streams the server refused

// A request the server refused before processing it (past the last stream
// a GOAWAY names, or reset with REFUSED_STREAM) comes back as a refusal and
// is not sent again by curl; one whose connection broke after the server had
// it comes back unanswered, and is not sent again either. Sent again as a
// refused request is, on a new connection of its own, each is answered.
TEST(httpClient, RefusedStreamsComeBackUnsentAndGoAgainOnNewConnections) {
  using fate = refusingFront::fate;
  struct refusalCase {
    std::string name;
    refusingFront::rules rules;
    std::string lostPath;  // the one request lost after it was carried out, if any
  };
  const std::vector<refusalCase> cases = {
      {"a GOAWAY after four requests", {.goawayAfter = 4}, ""},
      {"a REFUSED_STREAM reset", {.refusePath = "/v1/r2", .refuseTimes = 1}, ""},
      {"a connection lost after the server had the request",
       {.losePath = "/v1/r2", .loseTimes = 1},
       "/v1/r2"},
  };
  const auto& certs = standin::testCertificates();
  ASSERT_FALSE(certs.caFile.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers held long enough for the burst to be in flight on one connection.
    standin::server back(standin::options{.delayMs = 50});
    refusingFront front(back.base(), c.rules);
    ASSERT_TRUE(front.running());
    httpClient http(false, {}, certs.caFile);
    auto request = [&front](const std::string& path) {
      return httpRequest{.method = "GET", .url = front.base() + path, .service = "stripe"};
    };
    ASSERT_TRUE(http.send(request("/v1/first")).has_value());
    std::vector<httpRequest> burst;
    for (int i = 0; i < maxInFlight; ++i) burst.push_back(request("/v1/r" + std::to_string(i)));
    auto got = http.sendAll(burst);

    std::vector<httpRequest> again;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      const std::string path = burst[i].url.substr(front.base().size());
      SCOPED_TRACE(path);
      const bool refused = wasRefused(got[i]);
      // Unanswered otherwise, it may or may not have been carried out.
      EXPECT_LE(back.log(path).size(), refused ? 0u : 1u);
      if (got[i]) {
        EXPECT_EQ(back.log(path).size(), 1u);
      }
      if (path == c.lostPath) {
        ASSERT_FALSE(got[i].has_value());
        EXPECT_EQ(got[i].error(), httpFailure::noAnswer);
        EXPECT_EQ(back.log(path).size(), 1u);
      }
      if (refused) {
        burst[i].freshConnection = true;
        again.push_back(burst[i]);
      }
    }
    // The front saw each at most once: curl sent none again.
    std::map<std::string, int> arrived;
    for (const auto& a : front.log()) {
      EXPECT_EQ(++arrived[a.path], 1) << a.path << " arrived twice";
      if (a.what == fate::refused || a.what == fate::pastGoaway) {
        EXPECT_TRUE(std::any_of(again.begin(), again.end(),
                                [&](const httpRequest& r) { return r.url.ends_with(a.path); }))
            << a.path << " was refused but did not come back as a refusal";
      }
    }
    EXPECT_EQ(again.empty(), !c.lostPath.empty()) << "nothing was refused";

    const int before = front.connections();
    for (const auto& o : http.sendAll(again)) {
      ASSERT_TRUE(o.has_value()) << o.error().cause;
      EXPECT_EQ(o->status, 401);  // the stand-in's answer to a request without a key
    }
    std::set<int> used;
    for (const auto& a : front.log()) {
      if (a.connection > before) used.insert(a.connection);
    }
    EXPECT_EQ(used.size(), again.size()) << "not each on a new connection of its own";
  }
}

// A client that ends with requests still in flight or in line ends them
// without an answer instead of waiting for answers that never come.
TEST(httpClient, EndingClientLeavesItsRequestsUnanswered) {
  standin::server srv;
  srv.script("GET", "/v1/held", misbehave(kind::hold));
  std::vector<std::int64_t> traced;
  {
    httpClient http(true, [&traced](const httpExchange& x) { traced.push_back(x.status); });
    for (int i = 0; i < maxInFlight + 2; ++i) {
      (void)http.start(httpRequest{.method = "GET", .url = srv.base() + "/v1/held"});
    }
  }
  EXPECT_EQ(traced, std::vector<std::int64_t>(maxInFlight + 2, 0));
}

}  // namespace
