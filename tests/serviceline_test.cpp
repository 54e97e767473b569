// A service's line on a made-up clock: when it lets more requests be in
// flight, by how many, and that a fast service keeps to one.
#include "serviceline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http.h"

using namespace stripePlugin;

namespace {

using clock = std::chrono::steady_clock;
using line = serviceLine<int>;

const clock::time_point start{};

clock::time_point at(double ms) {
  return start + std::chrono::round<clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

clock::duration ms(double n) {
  return std::chrono::round<clock::duration>(std::chrono::duration<double, std::milli>(n));
}

// What the transport does after each event: sends what the line lets go, in
// the order it came.
struct driver {
  line l{maxInFlight};
  int admitted = 0;
  std::vector<int> sent;

  void send(clock::time_point now) {
    while (auto i = l.next()) {
      sent.push_back(*i);
      l.sent(now);
    }
  }
  void admit(clock::time_point now) {
    l.admit(admitted++, now);
    send(now);
  }
  void answer(clock::time_point now, clock::duration took) {
    l.answered(now, took);
    send(now);
  }
};

TEST(serviceLine, WidensWhenItHasWaitedLongEnough) {
  struct event {
    double atMs;
    int admit = 0;                       // requests put in line then
    std::optional<double> answerTookMs;  // an answer came then, after this long
  };
  struct widenCase {
    std::string name;
    std::vector<event> events;
    double askMs;
    std::optional<double> wantAtMs;  // none: it does not widen
    int wantWidth;                   // once widened, if it is time
  };
  const std::vector<widenCase> cases = {
      {"the last answer took 3 ms: at once, by the requests waiting", {{0, 4}, {5, 0, 3}}, 5, 5, 3},
      {"nothing moved for 2 ms", {{0, 3}}, 2, 2, 3},
      {"an answer 1 ms ago: 1 ms later", {{0, 3}, {3, 0, 0.5}}, 4, 5, 1},
      {"counted from when the first waiting came, when later", {{0, 1}, {5, 1}}, 6, 7, 1},
      {"an answer time curl could not tell counts as fast", {{0, 3}, {3, 0, 0}}, 4, 5, 1},
      {"a slow answer with 18 waiting: no wider than the most in flight",
       {{0, 20}, {30, 0, 25}},
       30,
       30,
       maxInFlight},
      {"nothing waits: never", {{0, 1}}, 100, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver d;
    for (const auto& e : c.events) {
      for (int i = 0; i < e.admit; ++i) d.admit(at(e.atMs));
      if (e.answerTookMs) d.answer(at(e.atMs), ms(*e.answerTookMs));
    }
    const auto now = at(c.askMs);
    const auto due = d.l.widenAt(now);
    if (c.wantAtMs) {
      ASSERT_TRUE(due.has_value());
      EXPECT_EQ(*due, at(*c.wantAtMs));
    } else {
      EXPECT_FALSE(due.has_value());
    }
    EXPECT_EQ(d.l.widen(now), c.wantAtMs && *c.wantAtMs <= c.askMs);
    d.send(now);
    EXPECT_EQ(d.l.width(), c.wantWidth);
    // Whatever waits, waits for room.
    if (d.l.waiting() > 0) {
      EXPECT_EQ(d.l.inFlight(), d.l.width());
    }
    std::vector<int> inOrder(d.sent.size());
    for (std::size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = static_cast<int>(i);
    EXPECT_EQ(d.sent, inOrder);
  }
}

// Requests arrive faster than a service that answers in half a millisecond
// gets through them one at a time, so a queue builds; each answer is news
// sooner than growWait, so the line never opens a second connection.
// Once answers take longer than that, it does.
TEST(serviceLine, AFastServiceKeepsToOneInFlight) {
  driver d;
  std::optional<clock::time_point> sentAt;
  // One tenth of a millisecond: a request arrives every fourth, and the one
  // in flight is answered once answerMs have passed since it was sent.
  auto tick = [&](int tenth, double answerMs) {
    const auto now = at(tenth / 10.0);
    const std::size_t before = d.sent.size();
    if (sentAt && now - *sentAt >= ms(answerMs)) {
      d.answer(now, ms(answerMs));
      sentAt.reset();
    }
    if (tenth % 4 == 0) d.admit(now);
    if (d.sent.size() > before) sentAt = now;
    return d.l.widen(now);
  };
  int tenth = 0;
  for (; tenth < 500; ++tenth) {
    ASSERT_FALSE(tick(tenth, 0.5)) << "widened at " << tenth / 10.0 << " ms";
  }
  ASSERT_GT(d.l.waiting(), 10u);
  EXPECT_EQ(d.l.width(), 1);
  bool widened = false;
  for (const int end = tenth + 100; tenth < end && !widened; ++tenth) widened = tick(tenth, 3);
  EXPECT_TRUE(widened);
  EXPECT_EQ(d.l.width(), maxInFlight);
}

}  // namespace
