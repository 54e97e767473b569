// Transient faults: which failed attempts are made again and after how long,
// the run's budget for those waits, and the pacing that keeps a run's Stripe
// requests under Stripe's rate limits. Every wait is made on an injected
// clock, so that tests and the harness need not sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "calendar.h"
#include "http.h"

namespace stripePlugin {

using steadyTime = std::chrono::steady_clock::time_point;
using waitSpan = std::chrono::milliseconds;

// The clock waits are made on.
class waitClock {
 public:
  virtual ~waitClock() = default;
  virtual steadyTime now() = 0;
  // Returns once t has come.
  virtual void sleepUntil(steadyTime t) = 0;
};
// The real clock, whose waits take their time.
std::shared_ptr<waitClock> realWaits();
// The real clock with every wait over at once (the harness's --no-waits):
// everything else, the budget included, goes as if each wait had been made.
std::shared_ptr<waitClock> noWaits();

// At most this many attempts of one request.
constexpr int maxAttempts = 3;
// A service that asks for a longer wait than this is not asked again.
constexpr waitSpan longestServiceWait = std::chrono::seconds(20);
// What a run may spend on waits before retries, added up over every wait.
constexpr waitSpan retryBudget = std::chrono::seconds(30);

// Why a failed attempt is made again ("429 global-rate", "no answer"); none
// when it is not. For both services first: a request the server refused
// unprocessed, whatever it is, at once, and on a new connection
// (refusedReason). The Stripe rule: GET and DELETE after no answer (a
// cut-off answer counts), 409, 429 and 5xx; a POST the same, but never after
// a 5xx, whose outcome Stripe keeps under its idempotency key. A POST that is
// not repeatable (a creation without an idempotency key) only after 409 and
// 429, which Stripe answers before it does anything. Stripe-Should-Retry,
// when given, decides instead, within those bounds.
constexpr std::string_view refusedReason = "refused unprocessed";
std::optional<std::string> stripeRetryReason(std::string_view method, const httpOutcome& o,
                                             bool repeatable);
// The Resource Manager rule: no answer, 408, 429, 500, 502, 503, 504.
std::optional<std::string> azureRetryReason(const httpOutcome& o);
// Whether the attempt may have been carried out though no success came back
// (no answer, a cut-off answer, a 5xx; never a refusal): a later 404 to a
// removal then means the removal was done.
bool mayHaveBeenDone(const httpOutcome& o);

// The wait the answer asks for: Retry-After (seconds, or an HTTP date
// measured against wallNow), else retry-after-ms, else x-ms-retry-after-ms.
// None when it asks for none that can be read.
std::optional<waitSpan> askedWait(const httpAnswer& a,
                                  std::chrono::system_clock::time_point wallNow);
// The wait before retry k (1 or 2) when the service names none: 0.5 s
// doubled for each retry before it, times factor (0.5 to 1), at most 5 s.
waitSpan backoff(int k, double factor);
// Whether a 429 names a limit of the whole account, which every request of
// the run shares.
bool accountWideLimit(const httpAnswer& a);

// Stripe's pace as a bucket of tokens: `perSecond` requests a second, and
// bursts of at most `burst` at once. reserve() books the next slot and says
// when it comes; the booking holds even when the caller's wait is cut short.
class tokenBucket {
 public:
  tokenBucket(int perSecond, int burst);
  steadyTime reserve(steadyTime now);

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds tolerance_;
  steadyTime next_{};  // when the bucket would next be empty without a burst
  bool started_ = false;
};

// The transient-fault state of one run, shared by every work item: the wait
// clock, the pace of Stripe requests, an account-wide pause, the budget and
// the random factor of the backoff. One lock owns it; waits are made outside it.
class retries {
 public:
  // stripePerSecond: Stripe's documented limit for the key's mode. note: a
  // line for the trace (with no line feed); may be empty.
  retries(std::shared_ptr<waitClock> clock, clockFn wallNow, int stripePerSecond,
          std::function<void(std::string_view)> note = {});

  // Returns once a Stripe request may be sent: its slot in the pace has come
  // and no account-wide pause holds it back.
  void paceStripe();

  // The wait before retry `next` (2 or 3) of a request whose attempt got
  // `o`, booked against the budget (none after a refusal, which waits for
  // nothing); none when none goes out: the attempts are spent, the service
  // asks for more than longestServiceWait, or the wait does not fit in what
  // is left of the budget. `why` names the retry in the trace; service is
  // "stripe" or "azure".
  std::optional<waitSpan> plan(std::string_view service, int next, const httpOutcome& o,
                               std::string_view why);
  // Makes the wait; for Stripe with an account-wide 429, every Stripe request
  // not yet sent waits until it is over too.
  void wait(waitSpan w, bool holdStripe);

  // What is left of the budget.
  waitSpan budgetLeft() const;

 private:
  const std::shared_ptr<waitClock> clock_;
  const clockFn wallNow_;
  const std::function<void(std::string_view)> note_;
  mutable std::mutex mu_;
  tokenBucket bucket_;
  steadyTime pausedUntil_{};
  waitSpan spent_{0};
  std::minstd_rand random_;
};

}  // namespace stripePlugin
