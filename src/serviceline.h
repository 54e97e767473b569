// The line a service's requests wait in for their turn, as bookkeeping only:
// what it queues, how many it lets be in flight at once, and when it lets
// more. It has no clock of its own (the time is handed in) and knows nothing
// of how a request is sent, so a table of cases on a made-up clock tests it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "plan.h"

namespace stripePlugin {

// A service's line. Its width starts at one request in flight, and grows by
// the requests waiting, up to the most it may ever have in flight, when the
// line has gone growWait without a request sent or answered, or its
// last answer took that long: a burst against a fast service goes over the
// connections it has, and one against a slow service opens a connection for
// each request. It never narrows again.
template <class item>
class serviceLine {
 public:
  using clock = std::chrono::steady_clock;

  explicit serviceLine(int mostInFlight) : most_(mostInFlight) {}

  // Puts a request at the end of the line.
  void admit(item i, clock::time_point now) { waiting_.push_back({std::move(i), now}); }

  // The first request waiting, taken out of the line, when the line has room
  // for one more in flight; none otherwise. A request taken counts as in
  // flight only once sent() says it went.
  std::optional<item> next() {
    if (inFlight_ >= width_ || waiting_.empty()) return std::nullopt;
    item i = std::move(waiting_.front().i);
    waiting_.pop_front();
    return i;
  }
  // The first request waiting, left in the line; null when none waits.
  const item* front() const { return waiting_.empty() ? nullptr : &waiting_.front().i; }
  // The request next() gave went out.
  void sent(clock::time_point now) {
    ++inFlight_;
    moved_ = now;
  }
  // A request in flight came back; took is how long the service took to
  // answer it (zero when that is unknown).
  void answered(clock::time_point now, clock::duration took) {
    --inFlight_;
    moved_ = now;
    lastTook_ = took;
  }

  // When the line widens: now or later; none while nothing waits or it is
  // already as wide as it may be.
  std::optional<clock::time_point> widenAt(clock::time_point now) const {
    if (waiting_.empty() || width_ >= most_) return std::nullopt;
    if (lastTook_ >= growWait) return now;
    return std::max(moved_, waiting_.front().queued) + growWait;
  }
  // Widens the line by the requests waiting when it is time; whether it did.
  bool widen(clock::time_point now) {
    auto at = widenAt(now);
    if (!at || *at > now) return false;
    width_ = std::min(most_, inFlight_ + static_cast<int>(waiting_.size()));
    return true;
  }

  // Every request still waiting, taken out of the line.
  std::vector<item> drain() {
    std::vector<item> out;
    for (auto& w : waiting_) out.push_back(std::move(w.i));
    waiting_.clear();
    return out;
  }

  int width() const { return width_; }
  int inFlight() const { return inFlight_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct waitingItem {
    item i;
    clock::time_point queued;  // when it went into the line
  };

  const int most_;
  int width_ = 1;
  int inFlight_ = 0;
  std::deque<waitingItem> waiting_;
  clock::time_point moved_;     // a request last sent or answered
  clock::duration lastTook_{};  // how long the last answer took
};

}  // namespace stripePlugin
