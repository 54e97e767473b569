#include "retry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <thread>
#include <utility>

namespace stripePlugin {

namespace {

class realClock final : public waitClock {
 public:
  steadyTime now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(steadyTime t) override { std::this_thread::sleep_until(t); }
};

class instantClock final : public waitClock {
 public:
  steadyTime now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(steadyTime) override {}
};

bool isServerError(std::int64_t status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

// A number of seconds or milliseconds as a service writes it: digits, with
// an optional fraction; none for anything else, or more than a day.
std::optional<double> readAmount(std::string_view v) {
  if (v.empty() || v.size() > 20) return std::nullopt;
  for (char c : v) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  double n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0 || n > 86400000) return std::nullopt;
  return n;
}

// An HTTP date in its one current form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::system_clock::time_point> readHttpDate(std::string_view v) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [v](std::size_t at, std::size_t len) -> std::optional<int> {
    int n = 0;
    for (char c : v.substr(at, len)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  auto day = number(5, 2);
  auto year = number(12, 4);
  auto hour = number(17, 2);
  auto minute = number(20, 2);
  auto second = number(23, 2);
  auto month = std::find(std::begin(months), std::end(months), v.substr(8, 3));
  if (!day || !year || !hour || !minute || !second || month == std::end(months) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(month - months) + 1),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

// "0.6 s" for the trace.
std::string seconds(waitSpan w) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(w.count()) / 1000.0);
  return text;
}

}  // namespace

std::shared_ptr<waitClock> realWaits() {
  return std::make_shared<realClock>();
}

std::shared_ptr<waitClock> noWaits() {
  return std::make_shared<instantClock>();
}

namespace {
// A request that could not be made (a bad address, plain http) would fail
// the same way every time.
bool notMade(const httpOutcome& o) {
  return !o && o.error() == httpFailure::build;
}
}  // namespace

// Every POST the plugin sends may go out again with the same bytes: a
// creation carries an idempotency key, under which Stripe answers a second
// sending with the first one's outcome, and every other POST sets values
// outright (an archive, a deactivation, a mark, enabled events), so a second
// sending changes nothing more. The one exception, a creation without a key,
// says so (repeatable false).
std::optional<std::string> stripeRetryReason(std::string_view method, const httpOutcome& o,
                                             bool repeatable) {
  if (notMade(o)) return std::nullopt;
  if (wasRefused(o)) return std::string(refusedReason);
  const bool post = method != "GET" && method != "DELETE";
  if (!o || o->cut) {
    if (post && !repeatable) return std::nullopt;
    return std::string("no answer");
  }
  const std::int64_t status = o->status;
  if (status / 100 == 2) return std::nullopt;
  if (auto should = o->header("Stripe-Should-Retry")) {
    if (*should == "false") return std::nullopt;
    if (*should == "true") {
      if (post && !repeatable && status != 409 && status != 429) return std::nullopt;
      return std::to_string(status) + " Stripe-Should-Retry";
    }
  }
  if (status == 429) {
    std::string why = "429";
    if (auto reason = o->header("Stripe-Rate-Limited-Reason")) {
      // Only a reason's safe letters reach the trace.
      std::string word;
      for (char c : reason->substr(0, 40)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_')
          word += c;
      }
      if (!word.empty()) why += " " + word;
    }
    return why;
  }
  if (status == 409) return std::string("409");
  if (isServerError(status) && !post) return std::to_string(status);
  return std::nullopt;
}

std::optional<std::string> azureRetryReason(const httpOutcome& o) {
  if (notMade(o)) return std::nullopt;
  if (wasRefused(o)) return std::string(refusedReason);
  if (!o || o->cut) return std::string("no answer");
  if (o->status == 408 || o->status == 429 || isServerError(o->status)) {
    return std::to_string(o->status);
  }
  return std::nullopt;
}

bool mayHaveBeenDone(const httpOutcome& o) {
  if (wasRefused(o)) return false;
  return !o || o->cut || o->status / 100 == 5;
}

std::optional<waitSpan> askedWait(const httpAnswer& a,
                                  std::chrono::system_clock::time_point wallNow) {
  if (auto v = a.header("Retry-After")) {
    if (auto secs = readAmount(*v)) {
      return std::chrono::duration_cast<waitSpan>(std::chrono::duration<double>(*secs));
    }
    if (auto at = readHttpDate(*v)) {
      if (*at <= wallNow) return waitSpan(0);
      return std::chrono::ceil<waitSpan>(*at - wallNow);
    }
  }
  for (std::string_view name : {"retry-after-ms", "x-ms-retry-after-ms"}) {
    if (auto v = a.header(name)) {
      if (auto ms = readAmount(*v)) {
        return std::chrono::duration_cast<waitSpan>(std::chrono::duration<double, std::milli>(*ms));
      }
    }
  }
  return std::nullopt;
}

waitSpan backoff(int k, double factor) {
  factor = std::clamp(factor, 0.5, 1.0);
  const double ms = 500.0 * static_cast<double>(1 << std::clamp(k - 1, 0, 10)) * factor;
  return std::min(waitSpan(5000), waitSpan(static_cast<std::int64_t>(ms)));
}

bool accountWideLimit(const httpAnswer& a) {
  auto reason = a.header("Stripe-Rate-Limited-Reason");
  return a.status == 429 && reason && (*reason == "global-rate" || *reason == "global-concurrency");
}

tokenBucket::tokenBucket(int perSecond, int burst)
    : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(1, perSecond)),
      tolerance_(interval_ * (std::max(1, burst) - 1)) {}

// The slot of each request is `interval` after the one before; a request may
// go up to `tolerance` before its slot, which is what lets a burst through.
steadyTime tokenBucket::reserve(steadyTime now) {
  if (!started_ || next_ < now) {
    next_ = now;
    started_ = true;
  }
  const steadyTime at = std::max(now, next_ - tolerance_);
  next_ += interval_;
  return at;
}

retries::retries(std::shared_ptr<waitClock> clock, clockFn wallNow, int stripePerSecond,
                 std::function<void(std::string_view)> note)
    : clock_(std::move(clock)),
      wallNow_(std::move(wallNow)),
      note_(std::move(note)),
      bucket_(stripePerSecond, maxInFlight),
      random_(std::random_device{}()) {}

void retries::paceStripe() {
  steadyTime at;
  {
    std::lock_guard lk(mu_);
    at = bucket_.reserve(std::max(clock_->now(), pausedUntil_));
  }
  clock_->sleepUntil(at);
}

std::optional<waitSpan> retries::plan(std::string_view service, int next, const httpOutcome& o,
                                      std::string_view why) {
  // A line of the trace's own shape, beside the requests' lines.
  auto note = [&](const std::string& what) {
    if (note_) {
      note_("stripe-plugin retry service=" + std::string(service) +
            " attempt=" + std::to_string(next) + "/" + std::to_string(maxAttempts) + " " + what +
            " why=\"" + std::string(why) + "\"");
    }
  };
  if (next > maxAttempts) return std::nullopt;
  std::optional<waitSpan> asked;
  if (o) asked = askedWait(*o, wallNow_ ? wallNow_() : std::chrono::system_clock::now());
  if (asked && *asked > longestServiceWait) {
    note("not_made=\"the answer asks for " + seconds(*asked) + "\"");
    return std::nullopt;
  }
  waitSpan w{0};
  bool fits = true;
  // A refusal asks for no pause: the request goes again at once.
  if (!wasRefused(o)) {
    std::lock_guard lk(mu_);
    w = asked ? *asked
              : backoff(next - 1, std::uniform_real_distribution<double>(0.5, 1.0)(random_));
    fits = spent_ + w <= retryBudget;
    if (fits) spent_ += w;
  }
  if (!fits) {
    note("not_made=\"a wait of " + seconds(w) + " is over what is left of the run's " +
         seconds(retryBudget) + "\"");
    return std::nullopt;
  }
  note("wait=\"" + seconds(w) + "\"");
  return w;
}

void retries::wait(waitSpan w, bool holdStripe) {
  steadyTime until;
  {
    std::lock_guard lk(mu_);
    until = clock_->now() + w;
    if (holdStripe) pausedUntil_ = std::max(pausedUntil_, until);
  }
  clock_->sleepUntil(until);
}

waitSpan retries::budgetLeft() const {
  std::lock_guard lk(mu_);
  return retryBudget - spent_;
}

}  // namespace stripePlugin
