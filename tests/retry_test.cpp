// Transient faults: which answers are asked again, the waits before them on
// an injected clock, the run's budget and pace, and the retries the clients
// make against the stand-in, each fault answered once and then every time.
#include "retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.h"
#include "standin.h"
#include "support.h"
#include "transport_support.h"
#include "vault.h"

using namespace stripePlugin;
using namespace std::chrono_literals;

namespace {

using kind = standin::fault::kind;
using headerList = std::vector<std::pair<std::string, std::string>>;

// A clock that stands still unless a test moves it; each wait is recorded
// and returns at once.
class recordingClock final : public waitClock {
 public:
  // The lock matters because the pause test drives one clock from several threads at once; now_,
  // waits_ and untils_ are touched only while m_ is held.
  steadyTime now() override {
    std::lock_guard lk(m_);
    return now_;
  }
  void sleepUntil(steadyTime t) override {
    std::lock_guard lk(m_);
    // Time does not move on here, so each wait is measured from the same now_ until advance() is
    // called. A target of now or earlier leaves no entry in waits_, which keeps requests that go
    // at once out of it, while untils_ below records those targets too.
    if (t > now_) waits_.push_back(std::chrono::duration_cast<waitSpan>(t - now_));
    untils_.push_back(t);
  }
  void advance(waitSpan d) {
    std::lock_guard lk(m_);
    now_ += d;
  }
  std::vector<waitSpan> waits() {
    std::lock_guard lk(m_);
    return waits_;
  }
  std::vector<steadyTime> untils() {
    std::lock_guard lk(m_);
    return untils_;
  }

 private:
  std::mutex m_;
  steadyTime now_ = steadyTime(std::chrono::hours(1));
  std::vector<waitSpan> waits_;
  std::vector<steadyTime> untils_;
};

// The smallest record the clients can read an answer into: jsonMembers ties the JSON member "id"
// to the field, and a test passes the record through into().
struct idOnly {
  std::string id;
  static constexpr auto jsonMembers() { return std::tuple{json::field("id", &idOnly::id)}; }
};

// An outcome that holds an answer. With cut set, the status did arrive but the rest did not, and
// the rules below treat that like no answer at all, even for a 200.
httpOutcome answered(std::int64_t status, headerList headers = {}, bool cut = false) {
  return httpAnswer{.status = status, .cut = cut, .headers = std::move(headers)};
}
httpOutcome unanswered() {
  return std::unexpected(httpFailure(httpFailure::noAnswer));
}
httpOutcome notMade() {
  return std::unexpected(httpFailure(httpFailure::build));
}
httpOutcome refused() {
  return std::unexpected(httpFailure(httpFailure::refused));
}

// Runs each outcome through both services' rules side by side, since they differ: a 409 is asked
// again at Stripe but not at Azure, a 408 the other way round. The expected text is the exact
// reason, which also ends up in the why= part of the retry notes.
TEST(RetryRules, StripeAndAzure) {
  struct ruleCase {
    std::string name;
    std::string method;
    // False stands for a creation sent without an idempotency key. Stripe's rule then refuses to
    // repeat a request whose answer was lost, because a second one could create a second object; a
    // 409, a 429 or a refusal is still repeated.
    bool repeatable;
    httpOutcome outcome;
    std::optional<std::string> stripe;  // the reason, none: not retried
    std::optional<std::string> azure;
  };
  // For Stripe this header overrides the status in both directions, except that "true" does not
  // make a creation without a key repeatable after a 500. Azure's rule ignores it, so a 429 or 503
  // carrying "false" is still retried there.
  const headerList shouldNot{{"Stripe-Should-Retry", "false"}};
  const headerList should{{"Stripe-Should-Retry", "true"}};
  const std::vector<ruleCase> cases = {
      {"GET without an answer", "GET", true, unanswered(), "no answer", "no answer"},
      {"GET cut off", "GET", true, answered(200, {}, true), "no answer", "no answer"},
      {"POST without an answer", "POST", true, unanswered(), "no answer", "no answer"},
      {"creation without a key, no answer", "POST", false, unanswered(), std::nullopt, "no answer"},
      {"creation without a key, cut off", "POST", false, answered(200, {}, true), std::nullopt,
       "no answer"},
      {"a request that could not be made", "GET", true, notMade(), std::nullopt, std::nullopt},
      {"GET refused unprocessed", "GET", true, refused(), "refused unprocessed",
       "refused unprocessed"},
      {"creation without a key, refused unprocessed", "POST", false, refused(),
       "refused unprocessed", "refused unprocessed"},
      {"GET 500", "GET", true, answered(500), "500", "500"},
      {"DELETE 502", "DELETE", true, answered(502), "502", "502"},
      {"GET 503", "GET", true, answered(503), "503", "503"},
      {"GET 504", "GET", true, answered(504), "504", "504"},
      {"GET 501 is not transient", "GET", true, answered(501), std::nullopt, std::nullopt},
      {"POST 500 stays indeterminate", "POST", true, answered(500), std::nullopt, "500"},
      {"POST 503", "POST", true, answered(503), std::nullopt, "503"},
      {"409", "POST", true, answered(409), "409", std::nullopt},
      {"429", "GET", true, answered(429), "429", "429"},
      {"429 with its reason", "POST", true,
       answered(429, {{"Stripe-Rate-Limited-Reason", "global-rate"}}), "429 global-rate", "429"},
      {"creation without a key, 429", "POST", false, answered(429), "429", "429"},
      {"creation without a key, 409", "POST", false, answered(409), "409", std::nullopt},
      {"creation without a key, 503", "POST", false, answered(503), std::nullopt, "503"},
      {"408", "GET", true, answered(408), std::nullopt, "408"},
      {"Should-Retry false beats 429", "GET", true, answered(429, shouldNot), std::nullopt, "429"},
      {"Should-Retry false beats 503", "GET", true, answered(503, shouldNot), std::nullopt, "503"},
      {"Should-Retry true on a 400", "GET", true, answered(400, should), "400 Stripe-Should-Retry",
       std::nullopt},
      {"Should-Retry true on a POST 500", "POST", true, answered(500, should),
       "500 Stripe-Should-Retry", "500"},
      {"Should-Retry true, creation without a key, 500", "POST", false, answered(500, should),
       std::nullopt, "500"},
      {"400", "POST", true, answered(400), std::nullopt, std::nullopt},
      {"404", "DELETE", true, answered(404), std::nullopt, std::nullopt},
      {"200", "GET", true, answered(200), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripeRetryReason(c.method, c.outcome, c.repeatable), c.stripe);
    // Azure's rule is given neither the method nor whether the request is repeatable, so a POST
    // and a GET with the same outcome expect the same reason.
    EXPECT_EQ(azureRetryReason(c.outcome), c.azure);
  }
  // A removal refused and then answered 404 was never made by this run.
  EXPECT_FALSE(mayHaveBeenDone(refused()));
  // Without an answer, nobody knows whether the service acted. That lets a removal that is sent
  // again and then gets a 404 count as done, which ARemovalWhoseAnswerWasLostIsDone checks through
  // the client.
  EXPECT_TRUE(mayHaveBeenDone(unanswered()));
}

TEST(RetryWaits, WhatTheServiceAsksFor) {
  // Noon UTC on 31 January 2026, the moment the HTTP dates in the table are measured against:
  // 12:00:07 gives 7000 ms, and 11:00:00 lies an hour back and is raised to 0 ms.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 31) + 12h;
  struct waitCase {
    std::string name;
    headerList headers;
    // No value means that no header could be used, which is not the same as 0 ms: zero is a wait
    // the service asked for, while no value leaves the choice to the backoff.
    std::optional<waitSpan> want;
  };
  const std::vector<waitCase> cases = {
      {"nothing asked", {}, std::nullopt},
      {"seconds", {{"Retry-After", "2"}}, 2000ms},
      {"a fraction of seconds", {{"Retry-After", "0.25"}}, 250ms},
      {"an HTTP date, against the run's clock",
       {{"Retry-After", "Sat, 31 Jan 2026 12:00:07 GMT"}},
       7000ms},
      {"an HTTP date gone by", {{"Retry-After", "Sat, 31 Jan 2026 11:00:00 GMT"}}, 0ms},
      {"milliseconds", {{"retry-after-ms", "1500"}}, 1500ms},
      {"Azure's milliseconds", {{"x-ms-retry-after-ms", "40"}}, 40ms},
      {"Retry-After first", {{"retry-after-ms", "10"}, {"Retry-After", "3"}}, 3000ms},
      {"an unreadable Retry-After leaves the others",
       {{"Retry-After", "soon"}, {"retry-after-ms", "9"}},
       9ms},
      {"negative", {{"Retry-After", "-1"}}, std::nullopt},
      {"not a date", {{"Retry-After", "Sat, 31 Feb 2026 12:00:07 GMT"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(askedWait(httpAnswer{.status = 429, .headers = c.headers}, now), c.want);
  }
}

// The first argument counts the retries and the second scales the wait. The wait starts at 500 ms
// and doubles: backoff(2, 0.6) is 1000 ms times 0.6, or 600 ms. The fifth would be 500 ms times
// 16, or 8000 ms, and is held to 5000 ms.
TEST(RetryWaits, BackoffDoublesUpToFiveSeconds) {
  EXPECT_EQ(backoff(1, 1.0), 500ms);
  EXPECT_EQ(backoff(1, 0.5), 250ms);
  EXPECT_EQ(backoff(2, 1.0), 1000ms);
  EXPECT_EQ(backoff(2, 0.6), 600ms);
  EXPECT_EQ(backoff(5, 1.0), 5000ms);
  EXPECT_EQ(backoff(9, 1.0), 5000ms);
}

// The slots the bucket gives n requests that all come at one moment, as
// offsets from it.
std::vector<waitSpan> slots(int perSecond, int n) {
  tokenBucket bucket(perSecond, maxInFlight);
  // The same moment is passed to each reserve() call, so an offset above zero comes purely from
  // the requests queued before it and not from time going by.
  const steadyTime t0 = steadyTime(1h);
  std::vector<waitSpan> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::chrono::duration_cast<waitSpan>(bucket.reserve(t0) - t0));
  }
  return out;
}

TEST(RetryPace, TestAndLiveKeys) {
  // A burst of 8 goes at once, then one every 40 ms (25 a second) for a test
  // key and every 10 ms (100 a second) for a live one.
  auto test = slots(25, 11);
  // Eleven requests are the burst of eight plus three more, enough to show that the waits grow by
  // 40 ms each rather than staying at 40 ms.
  EXPECT_EQ(test,
            (std::vector<waitSpan>{0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 40ms, 80ms, 120ms}));
  auto live = slots(100, 10);
  EXPECT_EQ(live, (std::vector<waitSpan>{0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 10ms, 20ms}));
  // Over a long run the pace holds: 250 requests take 10 s less the burst.
  EXPECT_EQ(slots(25, 250).back(), 40ms * (250 - maxInFlight));

  // A quiet spell fills the bucket again, but never beyond its burst.
  tokenBucket bucket(25, maxInFlight);
  steadyTime t = steadyTime(1h);
  // Twenty requests at one moment use up the burst and queue twelve more, the last of them 480 ms
  // ahead. The bucket has to work that off before it can fill again.
  for (int i = 0; i < 20; ++i) (void)bucket.reserve(t);
  // Ten seconds at 25 a second would be worth 250 requests. The next lines show that just the
  // burst of eight is kept, so the ninth request waits 40 ms again.
  t += 10s;
  for (int i = 0; i < maxInFlight; ++i) EXPECT_EQ(bucket.reserve(t), t);
  EXPECT_EQ(bucket.reserve(t), t + 40ms);
}

// Follows one run's 30 s budget through a series of plans. Their order matters, because each
// accepted wait is taken off what the later ones may use: 20 s, 9 s and 1 s add up to exactly 30
// s.
TEST(RetryBudget, ServiceWaitsCapAndBudget) {
  auto clock = std::make_shared<recordingClock>();
  std::vector<std::string> notes;
  // The last argument receives one line of text for each decision; collecting the lines lets the
  // test compare their wording and order as well as the waits.
  retries r(clock, {}, 25, [&notes](std::string_view n) { notes.emplace_back(n); });
  auto asking = [](std::string seconds) { return answered(429, {{"Retry-After", seconds}}); };

  // The refused wait costs nothing. Had 21 s been taken off the budget, the 20 s asked for next
  // would not fit.
  EXPECT_EQ(r.plan("stripe", 2, asking("21"), "429"), std::nullopt);  // over 20 s: not retried
  EXPECT_EQ(r.plan("stripe", 2, asking("20"), "429"), 20s);
  EXPECT_EQ(r.plan("stripe", 3, asking("9"), "429"), 9s);
  EXPECT_EQ(r.plan("stripe", 2, asking("2"), "429"), std::nullopt);  // 29 s spent: 2 s do not fit
  EXPECT_EQ(r.plan("stripe", 2, asking("1"), "429"), 1s);            // 1 s does
  EXPECT_EQ(r.budgetLeft(), 0s);
  // A refusal waits for nothing, so a spent budget still lets it go again.
  EXPECT_EQ(r.plan("stripe", 2, refused(), "refused unprocessed"), 0s);
  // The second argument is the number of the attempt about to be made, so 4 is past the limit of
  // three whatever wait is asked for. This refusal adds no note, which is why seven plans leave
  // six lines below.
  EXPECT_EQ(r.plan("stripe", 4, asking("0"), "429"), std::nullopt);  // three attempts at most
  const std::string lead = "stripe-plugin retry service=stripe attempt=";
  EXPECT_EQ(notes, (std::vector<std::string>{
                       lead + R"(2/3 not_made="the answer asks for 21.0 s" why="429")",
                       lead + R"(2/3 wait="20.0 s" why="429")",
                       lead + R"(3/3 wait="9.0 s" why="429")",
                       lead + R"(2/3 not_made="a wait of 2.0 s is over what is left of the )"
                              R"(run's 30.0 s" why="429")",
                       lead + R"(2/3 wait="1.0 s" why="429")",
                       lead + R"(2/3 wait="0.0 s" why="refused unprocessed")",
                   }));

  // Without the service's word, the backoff: 0.25 to 0.5 s, then 0.5 to 1 s.
  retries fresh(clock, {}, 25);
  // Attempt 2 is the first retry. The wait is checked as a range because it is scaled by a factor
  // that varies between a half and one; the budget must then have shrunk by exactly the two waits
  // returned.
  auto first = fresh.plan("azure", 2, unanswered(), "no answer");
  auto second = fresh.plan("azure", 3, unanswered(), "no answer");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first >= 250ms && *first <= 500ms) << first->count();
  EXPECT_TRUE(*second >= 500ms && *second <= 1000ms) << second->count();
  EXPECT_EQ(fresh.budgetLeft(), retryBudget - *first - *second);
}

// The clock never moves during this test, so the 2 s pause still lies ahead when the threads ask
// for their turn. What is checked is the time each one would sleep until, and no real time is
// spent waiting.
TEST(RetryPace, AnAccountWidePauseHoldsEveryRequestNotYetSent) {
  auto clock = std::make_shared<recordingClock>();
  retries r(clock, {}, 25);
  const steadyTime t0 = clock->now();
  // Records the first target, t0 + 2 s, for the request that was answered 429 itself. The flag
  // extends the pause to the other requests sent through the same retries object.
  r.wait(2s, true);  // a 429 global-rate asked for 2 s
  std::vector<std::thread> items;
  for (int i = 0; i < maxInFlight; ++i) items.emplace_back([&r] { r.paceStripe(); });
  // All the threads must be done before the next call: it has to come ninth, behind a burst that
  // is used up, and its target has to be the last one recorded.
  for (auto& t : items) t.join();
  r.paceStripe();  // the ninth waits for its slot in the pace after the pause
  auto untils = clock->untils();
  // One target from wait(), one from each of the eight threads and one from the ninth request make
  // ten. The assertion stops the test before the loop below could index past the end.
  ASSERT_EQ(untils.size(), 1u + maxInFlight + 1);
  for (std::size_t i = 1; i <= maxInFlight; ++i) EXPECT_EQ(untils[i], t0 + 2s);
  EXPECT_EQ(untils.back(), t0 + 2s + 40ms);

  // A 429 for one object holds only its own request.
  retries other(clock, {}, 25);
  other.wait(2s, false);
  other.paceStripe();
  // wait() recorded a target 2 s ahead just before this, so a last target equal to now shows that
  // paceStripe() was not held back.
  EXPECT_EQ(clock->untils().back(), clock->now());
}

// The clients against the stand-in, each fault answered once (then the normal
// answer) and every time.
class RetryClient : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and both clients are made from http, retry
  // and the server's address, so those have to stay above them.
  standin::server srv;
  httpClient http{true};
  std::shared_ptr<recordingClock> clock = std::make_shared<recordingClock>();
  // One object with one budget serves both clients for a whole test, and the recording clock lets
  // their waits return at once.
  retries retry{clock, {}, 25};
  stripeClient stripe{http, retry, std::string(standin::testKey), srv.base()};
  vaultClient vault{http, retry, std::string(standin::armToken), srv.base()};
};

// A fault that answers with this status and a Stripe error body. The message is fixed, so the
// client's error text can be predicted: "Stripe answered 500: Try again" for a 500.
standin::fault with(int status, headerList headers = {}) {
  standin::fault f;
  f.k = kind::status;
  f.status = status;
  f.body = standin::stripeError("api_error", "Try again");
  f.headers = std::move(headers);
  return f;
}

TEST_F(RetryClient, StripeFaultsOnceThenEveryTime) {
  // The product has to exist, so that a GET asked again after its fault has cleared finds
  // something and succeeds.
  srv.addProduct({.id = "pro", .name = "Pro"});
  srv.addEndpoint({.id = "we_1", .url = "https://shop.example.com/hook"});
  struct faultCase {
    std::string name;
    std::string method;  // GET /v1/products/pro, POST /v1/products (with a key) or
                         // a creation of an endpoint without one
    bool once = true;    // a creation without a key
    standin::fault fault;
    bool retried;
    // Also the error expected after a single fault when the case is not retried, since that first
    // answer then stands.
    std::string everyTime;  // the error when the fault is answered every time
  };
  const std::string unreachable = "Stripe could not be reached; try again later";
  // The whole table draws on the fixture's one budget of 30 s. A retried case waits up to 0.5 s in
  // its first round and up to 0.5 s and 1 s in its second, 2 s in all, so the 14 retried cases
  // need 28 s at most. With more than 15 of them the budget could run out and the counts of
  // requests would no longer hold.
  const std::vector<faultCase> cases = {
      {"GET, closed", "GET", false, misbehave(kind::close), true, unreachable},
      {"GET, cut off", "GET", false, misbehave(kind::cut), true,
       "Stripe's answer to GET /v1/products/pro could not be read"},
      {"GET, 500", "GET", false, with(500), true, "Stripe answered 500: Try again"},
      {"GET, 502", "GET", false, with(502), true, "Stripe answered 502: Try again"},
      {"GET, 503", "GET", false, with(503), true, "Stripe answered 503: Try again"},
      {"GET, 504", "GET", false, with(504), true, "Stripe answered 504: Try again"},
      {"GET, 409", "GET", false, with(409), true, "Stripe answered 409: Try again"},
      {"GET, 429", "GET", false, with(429), true, "Stripe answered 429: Try again"},
      {"GET, Should-Retry true", "GET", false, with(400, {{"Stripe-Should-Retry", "true"}}), true,
       "Stripe answered 400: Try again"},
      {"GET, Should-Retry false", "GET", false, with(503, {{"Stripe-Should-Retry", "false"}}),
       false, "Stripe answered 503: Try again"},
      {"GET, 400", "GET", false, with(400), false, "Stripe answered 400: Try again"},
      {"POST, closed", "POST", false, misbehave(kind::close), true, unreachable},
      {"POST, 500", "POST", false, with(500), false, "Stripe answered 500: Try again"},
      {"POST, 503 with Should-Retry true", "POST", false,
       with(503, {{"Stripe-Should-Retry", "true"}}), true, "Stripe answered 503: Try again"},
      {"POST, 429", "POST", false, with(429), true, "Stripe answered 429: Try again"},
      {"creation without a key, closed", "POST", true, misbehave(kind::close), false, unreachable},
      {"creation without a key, 503", "POST", true, with(503), false,
       "Stripe answered 503: Try again"},
      {"creation without a key, 429", "POST", true, with(429), true,
       "Stripe answered 429: Try again"},
      {"creation without a key, 409", "POST", true, with(409), true,
       "Stripe answered 409: Try again"},
  };
  int made = 0;
  for (const auto& c : cases) {
    // A count of -1 keeps the fault in place for every request, so the client runs out of
    // attempts.
    for (int times : {1, -1}) {
      SCOPED_TRACE(c.name + (times == 1 ? ", once" : ", every time"));
      // A fault scripted with -1 is never used up and would answer the next case too; the log is
      // emptied so that its size counts this round's requests alone.
      srv.clearScripts();
      srv.clearLog();
      ++made;
      const std::string path = c.method == "GET" ? "/v1/products/pro"
                               : c.once          ? "/v1/webhook_endpoints"
                                                 : "/v1/products";
      srv.script(c.method, path, c.fault, times);
      status s;
      if (c.method == "GET") {
        idOnly rec;
        s = stripe.get(path, {}, into(rec));
      } else if (c.once) {
        s = stripe.postOnce(path, {{"url", {"https://shop.example.com/h"}},
                                   {"enabled_events[]", {"invoice.paid"}}});
      } else {
        s = stripe.post(path, {{"id", {"p" + std::to_string(made)}}, {"name", {"P"}}},
                        "key-" + std::to_string(made));
      }
      const auto log = srv.log();
      // One request if the fault is not retried, two if it clears after the first, and otherwise
      // as many as the limit on attempts allows.
      const std::size_t want = !c.retried ? 1 : times == 1 ? 2 : maxAttempts;
      ASSERT_EQ(log.size(), want);
      for (const auto& r : log) {
        // Every attempt sends the same bytes.
        EXPECT_EQ(r.body, log.front().body);
        EXPECT_EQ(r.query, log.front().query);
        // The unchanged key is what lets the service recognise a repeated POST as the same request
        // rather than a new one.
        EXPECT_EQ(r.header("Idempotency-Key"), log.front().header("Idempotency-Key"));
      }
      if (c.retried && times == 1) {
        EXPECT_TRUE(s.has_value()) << s.error().text();
      } else {
        // Checked with an assertion because error() may be read only when the result holds no
        // value.
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().text(), c.everyTime);
      }
    }
  }
}

TEST_F(RetryClient, ALostCreationIsSettledByItsKey) {
  srv.script("POST", "/v1/products", misbehave(kind::lost), 1);
  formParams form{{"id", {"pro"}}, {"name", {"Pro"}}};
  idOnly made;
  // The record is read after wait() has returned successfully; by then it holds the id from the
  // replayed answer.
  auto pending = stripe.start("POST", "/v1/products", &form, "create-pro", into(made));
  ASSERT_TRUE(pending.wait().has_value());
  EXPECT_TRUE(pending.replayed());
  EXPECT_EQ(made.id, "pro");
  // Stored once, answered twice: the second answer is the first one replayed.
  EXPECT_EQ(srv.products().size(), 1u);
  EXPECT_EQ(srv.log("/v1/products").size(), 2u);
}

// The first DELETE removes the endpoint and loses its answer, so the second one gets a 404. The
// client reports success, because the earlier attempt may have done the removal.
TEST_F(RetryClient, ARemovalWhoseAnswerWasLostIsDone) {
  srv.addEndpoint({.id = "we_gone", .url = "https://shop.example.com/hook"});
  srv.script("DELETE", "/v1/webhook_endpoints/we_gone", misbehave(kind::lost), 1);
  EXPECT_TRUE(stripe.del("/v1/webhook_endpoints/we_gone").has_value());
  EXPECT_FALSE(srv.findEndpoint("we_gone"));
  // A 404 with no earlier attempt that may have done it stays a 404.
  auto again = stripe.del("/v1/webhook_endpoints/we_gone");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().notFound());
}

// Two faults on the same path are used in the order they were scripted: first the 429, then the
// 503. The third and last attempt gets the normal answer.
TEST_F(RetryClient, WaitsAreWhatTheServiceAsked) {
  srv.script("GET", "/v1/balance", with(429, {{"Retry-After", "3"}}), 1);
  srv.script("GET", "/v1/balance", with(503, {{"retry-after-ms", "700"}}), 1);
  EXPECT_TRUE(stripe.get("/v1/balance").has_value());
  // waits() is compared rather than untils(), since pacing sleeps to the present moment as well;
  // three requests are within the burst and add no wait of their own.
  EXPECT_EQ(clock->waits(), (std::vector<waitSpan>{3000ms, 700ms}));
  // Too long a wait is not made: the answer stands.
  srv.script("GET", "/v1/balance", with(429, {{"Retry-After", "60"}}), 1);
  auto s = stripe.get("/v1/balance");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "Stripe answered 429: Try again");
}

TEST_F(RetryClient, AzureFaultsOnceThenEveryTime) {
  srv.addPaymentsVault();
  struct faultCase {
    std::string name;
    standin::fault fault;
    bool retried;
  };
  // The Azure counterpart of with(): the same idea with an error body in Azure's form, the kind of
  // fault being left at its default.
  auto arm = [](int status) {
    standin::fault f;
    f.status = status;
    f.body = standin::armError("Busy", "Try again");
    return f;
  };
  const std::vector<faultCase> cases = {
      {"closed", misbehave(kind::close), true},
      {"408", arm(408), true},
      {"429", arm(429), true},
      {"500", arm(500), true},
      {"502", arm(502), true},
      {"503", arm(503), true},
      {"504", arm(504), true},
      {"400", arm(400), false},
      {"409", arm(409), false},
  };
  for (const auto& c : cases) {
    for (int times : {1, -1}) {
      SCOPED_TRACE(c.name + (times == 1 ? ", once" : ", every time"));
      srv.clearScripts();
      srv.clearLog();
      srv.script("GET", "/subscriptions", c.fault, times);
      auto a =
          vault.send("GET", srv.base() + "/subscriptions?api-version=2022-12-01", std::nullopt);
      // The same count as for Stripe, from the same limit on attempts.
      const std::size_t want = !c.retried ? 1 : times == 1 ? 2 : maxAttempts;
      EXPECT_EQ(srv.log().size(), want);
      // The answer is looked at just where a retry must have succeeded. Elsewhere the result
      // depends on the fault, since a closed connection leaves no answer to read, and the number
      // of requests is what counts.
      if (c.retried && times == 1) {
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 200);
      }
    }
  }
}

// A 409 is not retried and would settle a write sent once. Here it speaks for the second write
// alone: the first may have stored the secret before its answer was lost, so the result must be
// marked unsettled and not as a plain failure.
TEST_F(RetryClient, AWriteRetriedAfterNoAnswerIsUnsettledWhenItFails) {
  srv.addPaymentsVault();
  // The first write may have been stored; the last answer is a 409.
  srv.script("PUT", "/subscriptions/*", misbehave(kind::lost), 1);
  standin::fault conflict;
  conflict.status = 409;
  conflict.body = standin::armError("Conflict", "Busy");
  // Scripted second, so it takes over once the single lost answer has been used up.
  srv.script("PUT", "/subscriptions/*", conflict);
  auto w = vault.writeSecret("payments-vault", "hook", "whsec_value", "text/plain");
  ASSERT_FALSE(w.version.has_value());
  EXPECT_TRUE(w.unsettled);
  // The first write and its one retry; the 409 that answers the retry is not asked again.
  EXPECT_EQ(srv.log("/subscriptions/sub-1/resourceGroups").size(), 2u);
}

}  // namespace

namespace {

// End to end: a fault that clears changes no byte of the output, and adds
// only the request sent again.
TEST(RetryRun, AFaultThatClearsChangesNoByte) {
  struct clearCase {
    std::string name;
    std::string instruction;
    std::string method, path;
    standin::fault fault;
    // Written in the form sent() produces: method, path, body and key, separated by blanks. A GET
    // with neither body nor key therefore ends in two blanks.
    std::vector<std::string> readBack{};  // sent after the rest: a replayed creation is read
  };
  standin::fault busy;
  busy.status = 429;
  busy.body = standin::stripeError("rate_limit_error", "Too many requests");
  busy.headers = {{"Stripe-Rate-Limited-Reason", "global-rate"}, {"Retry-After", "1"}};
  const std::vector<clearCase> cases = {
      {"a creation whose answer is lost is settled by its key",
       R"(product ensure pro "Pro plan")",
       "POST",
       "/v1/products",
       misbehave(kind::lost),
       {"GET /v1/products/pro  "}},
      {"a read closed before its answer", "balance", "GET", "/v1/balance", misbehave(kind::close)},
      {"an account-wide 429 to the account check", "balance", "GET", "/v1/account", busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::server clean, faulty;
    faulty.script(c.method, c.path, c.fault, 1);
    auto want = endToEnd::session{.base = clean.base(), .mode = "apply"}.run(c.instruction);
    auto got = endToEnd::session{.base = faulty.base(), .mode = "apply"}.run(c.instruction);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, want.out);
    // The same requests, the faulted one sent twice with the same bytes.
    auto sent = [](const standin::server& s) {
      std::vector<std::string> out;
      for (const auto& r : s.log())
        out.push_back(r.method + " " + r.path + " " + r.body + " " + r.header("Idempotency-Key"));
      return out;
    };
    auto wanted = sent(clean);
    // The blank after the path is needed: without it "/v1/products" would also match a request for
    // "/v1/products/pro".
    auto again = std::find_if(wanted.begin(), wanted.end(), [&](const std::string& r) {
      return r.starts_with(c.method + " " + c.path + " ");
    });
    ASSERT_NE(again, wanted.end());
    // The expected list is the clean run's with the faulted request doubled in place, so the retry
    // has to follow its first attempt directly. Inserting may move the elements, so the iterator
    // must not be used after this.
    wanted.insert(again, *again);
    wanted.insert(wanted.end(), c.readBack.begin(), c.readBack.end());
    EXPECT_EQ(sent(faulty), wanted);
    // Equal counts show that the creation sent twice did not leave a second product behind.
    EXPECT_EQ(faulty.products().size(), clean.products().size());
  }
}

}  // namespace
