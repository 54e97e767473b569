#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "early.h"
#include "serviceline.h"
#include "transfer.h"
#include "url.h"

namespace stripePlugin {

namespace {

// The longest a waiting caller lets curl sleep before it looks again; curl
// wakes it sooner for its own timers, for news on a connection, and for a
// request another thread puts in line.
constexpr int pollLimitMs = 1000;
// Idle connections the pool keeps: a full line of them for each service, so
// that what a burst opened is there for the next one.
constexpr long pooledConnections = 2 * maxInFlight;
// Finished transfer handles kept for the next requests.
constexpr std::size_t spareHandles = 2 * maxInFlight;

// curl wants its global setup done once before the first handle; the guard
// is a constant once made, so nothing of ours changes afterwards.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

// A request and, once it has one, its outcome.
struct httpClient::job {
  job(httpRequest req, const traceHook& trace) : t(std::move(req), trace) {}

  transfer t;                          // the driver's
  std::optional<httpOutcome> outcome;  // under the client's lock
  // Its waiter sleeps on this: woken when the outcome is in, or to drive.
  std::condition_variable wake;
};

// Every transfer of the run is in one curl multi handle, which keeps the
// connection pool. The client has no thread: whoever waits for an answer
// while nobody else does becomes the driver and runs the multi handle until
// its own answer is in, carrying everyone's transfers on the way; the others
// sleep until their outcome is in, or until the driver steps down and wakes
// one of them to drive next. Each sleeper is woken alone, so an answer costs
// one wake-up however many wait.
struct httpClient::impl {
  impl(bool allowPlainHttp, traceHook trace, std::string caBundle)
      : allowPlainHttp(allowPlainHttp), trace(std::move(trace)), caBundle(std::move(caBundle)) {}
  ~impl();

  const bool allowPlainHttp;
  const traceHook trace;
  const std::string caBundle;

  // The one lock: the requests not yet seen by a driver, whether someone
  // drives, who sleeps, and each job's outcome.
  std::mutex m;
  std::vector<std::shared_ptr<job>> incoming;
  std::vector<std::string> incomingOrigins;  // to connect to early
  std::vector<job*> sleepers;                // jobs whose waiters sleep, in the order they lay down
  bool driving = false;
  CURLM* multi = nullptr;  // made with the first request, then kept; woken from any thread

  // The driver's: touched only by the thread that set driving (or by the
  // destructor, when nobody can drive).
  using line = serviceLine<std::shared_ptr<job>>;
  std::map<std::string, line, std::less<>> lines;  // by service
  std::map<CURL*, std::shared_ptr<job>> active;
  std::vector<CURL*> spare;
  CURLSH* share = nullptr;  // the TLS sessions, for each new connection to resume one
  earlyConnections early;

  bool open();
  void drive(const job* until, std::unique_lock<std::mutex>& lk);
  // Under the lock, with new work put in: wakes the driver to take it, or
  // takes it this once as far as it goes without waiting.
  void carry(std::unique_lock<std::mutex>& lk);
  void admit(std::shared_ptr<job> j);
  void connectEarly(const std::string& origin);
  void fill(line& l);
  // Widens each line by the requests that have waited long enough, and sends
  // them; the milliseconds until the next of the others will have.
  int widen();
  void collect();
  void release(CURL* h);
  // Hands the job its outcome (traced already, see transfer) and wakes its waiter.
  void finish(job& j, httpOutcome o);
  // Under the lock: the driver steps down and wakes a sleeper still without
  // its outcome, to drive next.
  void stepDown();
};

// Makes the multi and share handles with the first request; under the lock.
bool httpClient::impl::open() {
  if (multi != nullptr) return true;
  if (!curlReady()) return false;
  share = curl_share_init();
  multi = curl_multi_init();
  if (share == nullptr || multi == nullptr ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    multi = nullptr;
    share = nullptr;
    return false;
  }
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, pooledConnections);
  return true;
}

httpClient::impl::~impl() {
  // Nobody waits any more; what is still in flight or in line ends unanswered.
  auto abandon = [this](job& j) {
    finish(j, j.t.end(failure(httpFailure::noAnswer, "the run ended before an answer")));
  };
  for (auto& [h, j] : active) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
    abandon(*j);
  }
  for (CURL* h : early.handles()) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  for (auto& [service, l] : lines) {
    for (auto& j : l.drain()) abandon(*j);
  }
  for (auto& j : incoming) abandon(*j);
  for (CURL* h : spare) curl_easy_cleanup(h);
  // The pool's connections close with the multi handle, before the sessions go.
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (share != nullptr) curl_share_cleanup(share);
}

// Runs every transfer until `until` has its outcome, or for one turn without
// waiting when there is none. Called holding the lock with nobody driving;
// gives it back held.
void httpClient::impl::stepDown() {
  driving = false;
  // A sleeper whose outcome is in has been woken already and leaves.
  auto next =
      std::find_if(sleepers.begin(), sleepers.end(), [](const job* j) { return !j->outcome; });
  if (next != sleepers.end()) (*next)->wake.notify_one();
}

void httpClient::impl::drive(const job* until, std::unique_lock<std::mutex>& lk) {
  driving = true;
  auto stepDown = [this, &lk] {
    if (!lk.owns_lock()) lk.lock();
    this->stepDown();
  };
  try {
    for (;;) {
      std::vector<std::shared_ptr<job>> fresh;
      fresh.swap(incoming);
      std::vector<std::string> origins;
      origins.swap(incomingOrigins);
      lk.unlock();
      for (const auto& o : origins) connectEarly(o);
      for (auto& j : fresh) admit(std::move(j));
      int running = 0;
      curl_multi_perform(multi, &running);
      collect();
      const int sleepMs = widen();
      lk.lock();
      // What came in meanwhile is sent before the driver steps down.
      if (!incoming.empty() || !incomingOrigins.empty()) continue;
      if (until == nullptr || until->outcome) break;
      lk.unlock();
      curl_multi_poll(multi, nullptr, 0, sleepMs, nullptr);
      lk.lock();
    }
  } catch (...) {
    stepDown();
    throw;
  }
  stepDown();
}

void httpClient::impl::carry(std::unique_lock<std::mutex>& lk) {
  if (driving) {
    CURLM* m = multi;
    lk.unlock();
    curl_multi_wakeup(m);
  } else {
    drive(nullptr, lk);
  }
}

// A connection for the origin, opened now and kept for its first request.
void httpClient::impl::connectEarly(const std::string& origin) {
  CURL* h = early.open(origin);
  if (h != nullptr && curl_multi_add_handle(multi, h) != CURLM_OK) {
    early.opened(h, CURLE_FAILED_INIT);
    curl_easy_cleanup(h);
  }
}

// Into its service's line, and on to curl when the line has room.
void httpClient::impl::admit(std::shared_ptr<job> j) {
  line& l = lines.try_emplace(j->t.request().service, maxInFlight).first->second;
  l.admit(std::move(j), std::chrono::steady_clock::now());
  fill(l);
}

int httpClient::impl::widen() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::milliseconds(pollLimitMs);
  for (auto& [service, l] : lines) {
    if (l.widen(now)) {
      fill(l);
    } else if (auto due = l.widenAt(now)) {
      next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(*due - now));
    }
  }
  return static_cast<int>(next.count());
}

void httpClient::impl::fill(line& l) {
  for (;;) {
    // A connection being made for the first request's origin is nearer than
    // a new one would be.
    const std::shared_ptr<job>* first = l.front();
    if (first != nullptr && early.opening() && early.opening(originOf((*first)->t.request().url)))
      return;
    std::optional<std::shared_ptr<job>> taken = l.next();
    if (!taken) return;
    std::shared_ptr<job> j = std::move(*taken);
    CURL* h = nullptr;
    if (!spare.empty()) {
      h = spare.back();
      spare.pop_back();
    } else {
      h = curl_easy_init();
    }
    if (!j->t.prepare(h, allowPlainHttp, caBundle) || !early.offer(h) ||
        curl_easy_setopt(h, CURLOPT_SHARE, share) != CURLE_OK ||
        curl_multi_add_handle(multi, h) != CURLM_OK) {
      if (h != nullptr) release(h);
      finish(*j, j->t.end(unbuilt()));
      continue;
    }
    active.emplace(h, std::move(j));
    l.sent(std::chrono::steady_clock::now());
  }
}

// Hands each finished transfer its outcome, and its place in line to the next.
void httpClient::impl::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    CURLcode rc = msg->data.result;
    if (early.owns(h)) {
      early.opened(h, rc);
      curl_multi_remove_handle(multi, h);
      curl_easy_cleanup(h);
      for (auto& [service, l] : lines) fill(l);
      continue;
    }
    auto it = active.find(h);
    if (it == active.end()) continue;
    std::shared_ptr<job> j = std::move(it->second);
    active.erase(it);
    httpOutcome o = j->t.outcome(rc);
    line& l = lines.find(j->t.request().service)->second;
    const auto took = answerTime(h);
    curl_multi_remove_handle(multi, h);
    release(h);
    l.answered(std::chrono::steady_clock::now(), took);
    finish(*j, std::move(o));
    fill(l);
  }
}

// A finished handle forgets its transfer (the header list dies with the job)
// and is kept for the next.
void httpClient::impl::release(CURL* h) {
  curl_easy_reset(h);
  if (spare.size() < spareHandles) {
    spare.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
}

void httpClient::impl::finish(job& j, httpOutcome o) {
  {
    std::lock_guard lk(m);
    j.outcome = std::move(o);
  }
  j.wake.notify_one();
}

httpClient::httpClient(bool allowPlainHttp, traceHook trace, std::string caBundle)
    : p_(std::make_unique<impl>(allowPlainHttp, std::move(trace), std::move(caBundle))) {
  curlReady();
}

httpClient::~httpClient() = default;

pendingAnswer httpClient::start(httpRequest req) {
  auto j = std::make_shared<job>(std::move(req), p_->trace);
  impl& c = *p_;
  std::unique_lock lk(c.m);
  if (!c.open()) {
    lk.unlock();
    // Without a multi handle nobody ever drives, so this cannot meet another trace.
    c.finish(*j, j->t.end(unbuilt()));
    return pendingAnswer(c, std::move(j));
  }
  c.incoming.push_back(j);
  c.carry(lk);
  return pendingAnswer(c, std::move(j));
}

void httpClient::connectEarly(std::vector<std::string> origins) {
  impl& c = *p_;
  std::unique_lock lk(c.m);
  if (origins.empty() || !c.open()) return;
  for (auto& o : origins) c.incomingOrigins.push_back(std::move(o));
  c.carry(lk);
}

httpOutcome httpClient::send(const httpRequest& req) {
  return start(req).wait();
}

std::vector<httpOutcome> httpClient::sendAll(std::vector<httpRequest> reqs) {
  std::vector<pendingAnswer> pending;
  pending.reserve(reqs.size());
  for (auto& r : reqs) pending.push_back(start(std::move(r)));
  std::vector<httpOutcome> out;
  out.reserve(pending.size());
  for (auto& p : pending) out.push_back(p.wait());
  return out;
}

httpOutcome pendingAnswer::wait() {
  if (!job_) return std::unexpected(unbuilt());
  httpClient::impl& c = *client_;
  std::unique_lock lk(c.m);
  while (!job_->outcome) {
    if (c.driving) {
      c.sleepers.push_back(job_.get());
      job_->wake.wait(lk);
      std::erase(c.sleepers, job_.get());
    } else {
      c.drive(job_.get(), lk);
    }
  }
  httpOutcome o = std::move(*job_->outcome);
  lk.unlock();
  job_.reset();
  return o;
}

error failureError(const httpFailure& f, const serviceWords& words) {
  return error::plain(std::string(f == httpFailure::build ? words.notMade : words.unreachable))
      .withCause(f.cause);
}

}  // namespace stripePlugin
