// The scheduling bookkeeping: which items start when, which turns on objects
// are theirs, the first item not yet finished, and when the runner starts a
// thread more, each as a table of steps on plain values and a fake clock.
#include "plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace stripePlugin;

namespace {

using items = std::vector<std::size_t>;

touch changing(std::string object) {
  return {std::move(object), true};
}
touch reading(std::string object) {
  return {std::move(object), false};
}
// An item whose command waits for its turn on each object itself.
footprint withTurns(std::vector<touch> objects) {
  return {.objectTurns = true, .objects = std::move(objects)};
}
footprint wholeItems(std::vector<touch> objects) {
  return {.objects = std::move(objects)};
}
const footprint setupItem{.everything = true};
const footprint eventsItem{.everyChange = true};

// The plan as one thread runs it: the ready items, then for each item
// finished in the given order, what became ready.
TEST(Plan, ItemsStartOnceWhatTheyWaitForHasFinished) {
  struct step {
    std::size_t finish;
    items becameReady;
  };
  struct {
    std::string name;
    std::vector<footprint> plan;
    items readyFirst;
    std::vector<step> steps;
  } cases[] = {
      {"nothing in common goes together",
       {wholeItems({changing("price a")}), wholeItems({changing("price b")})},
       {0, 1},
       {{1, {}}, {0, {}}}},
      {"a shared read is no conflict",
       {withTurns({changing("price a"), reading("product p")}),
        wholeItems({changing("price b"), reading("product p")})},
       {0, 1},
       {}},
      {"a shared change waits for the whole item",
       {wholeItems({changing("product p")}),
        wholeItems({changing("price a"), reading("product p")})},
       {0},
       {{0, {1}}}},
      {"with object turns it starts at once",
       {wholeItems({changing("product p")}),
        withTurns({changing("price a"), reading("product p")})},
       {0, 1},
       {}},
      {"setup goes beside nothing, object turns or not",
       {setupItem, withTurns({changing("price a")}), wholeItems({changing("price b")})},
       {0},
       {{0, {1, 2}}}},
      {"events read every change, before or after it",
       {eventsItem, withTurns({changing("price a")}), withTurns({reading("price b")}), eventsItem},
       {0, 2},
       {{2, {}}, {0, {1}}, {1, {3}}}},
      {"a dry run changes nothing, so nothing waits but for setup",
       {wholeItems({reading("product p")}), wholeItems({reading("product p")}), eventsItem},
       {0, 1, 2},
       {}},
      {"an item waits for every earlier one it conflicts with",
       {wholeItems({changing("price a")}), wholeItems({changing("price b")}),
        wholeItems({changing("link l"), reading("price a"), reading("price b")})},
       {0, 1},
       {{1, {}}, {0, {2}}}},
      {"a second finish of an item changes nothing",
       {wholeItems({changing("price a")}), wholeItems({changing("price a")})},
       {0},
       {{0, {1}}, {0, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    itemPlan plan(c.plan);
    EXPECT_EQ(items(plan.ready().begin(), plan.ready().end()), c.readyFirst);
    for (const auto& s : c.steps) {
      SCOPED_TRACE("finish " + std::to_string(s.finish));
      EXPECT_EQ(plan.finished(s.finish), s.becameReady);
    }
  }
}

// Whether an item's turn on an object has come, once some items finished.
TEST(Plan, TurnsOnObjects) {
  const std::vector<footprint> twoWebhooks = {
      withTurns({changing("endpoint a"), changing("secret v/s"), changing("account endpoints")}),
      withTurns({changing("endpoint b"), changing("secret v/s"), changing("account endpoints")}),
  };
  const std::vector<footprint> threeOnOnePrice = {
      wholeItems({changing("price a"), reading("product p")}),
      wholeItems({changing("price a"), reading("product p")}),
      withTurns({changing("price a"), reading("product q")}),
  };
  const std::vector<footprint> twoObjects = {
      wholeItems({changing("price a")}),
      wholeItems({changing("link l")}),
      withTurns({changing("link l"), reading("price a")}),
  };
  struct {
    std::string name;
    const std::vector<footprint>& plan;
    items finished;
    std::size_t item;
    std::string object;
    bool want;
  } cases[] = {
      {"an object only this item touches", twoWebhooks, {}, 1, "endpoint b", true},
      {"a shared object, the earlier item running", twoWebhooks, {}, 1, "secret v/s", false},
      {"a shared object, the earlier item finished", twoWebhooks, {0}, 1, "secret v/s", true},
      {"the first item's own objects", twoWebhooks, {}, 0, "secret v/s", true},
      {"an object the footprint does not name waits for all", twoWebhooks, {}, 1, "price x", false},
      {"an object the footprint does not name, all finished", twoWebhooks, {0}, 1, "price x", true},
      {"every earlier item that changes it", threeOnOnePrice, {1}, 2, "price a", false},
      {"every earlier item that changes it, finished", threeOnOnePrice, {0, 1}, 2, "price a", true},
      {"a read beside reads", threeOnOnePrice, {}, 2, "product q", true},
      {"each object waits for its own items", twoObjects, {1}, 2, "link l", true},
      {"each object waits for its own items, the other not finished",
       twoObjects,
       {1},
       2,
       "price a",
       false},
      {"an item that waited for the whole item has its turns",
       threeOnOnePrice,
       {0},
       1,
       "price a",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    itemPlan plan(c.plan);
    for (std::size_t n : c.finished) plan.finished(n);
    EXPECT_EQ(plan.turn(c.item, c.object), c.want);
  }
}

// One thread takes the lowest ready item each time: it runs the items in
// item order, and every turn an item asks for is there, so a run one at a
// time never waits on one.
TEST(Plan, OneThreadRunsItemsInOrderWithoutWaitingForATurn) {
  const std::vector<std::vector<footprint>> plans = {
      {setupItem, withTurns({changing("price a")}), eventsItem, withTurns({changing("price a")})},
      {wholeItems({changing("product p")}), withTurns({changing("price a"), reading("product p")}),
       withTurns({changing("price a"), reading("product p")}),
       wholeItems({changing("link l"), reading("price a")})},
      {withTurns({changing("secret v/s")}), withTurns({changing("secret v/s")}),
       wholeItems({changing("product p")}), withTurns({changing("secret v/s")})},
  };
  for (std::size_t i = 0; i < plans.size(); ++i) {
    SCOPED_TRACE("plan " + std::to_string(i));
    itemPlan plan(plans[i]);
    items order;
    while (!plan.done()) {
      ASSERT_FALSE(plan.ready().empty()) << "no item ready while some have not run";
      const std::size_t n = plan.start();
      for (const touch& t : plans[i][n].objects) EXPECT_TRUE(plan.turn(n, t.object)) << t.object;
      order.push_back(n);
      plan.finished(n);
    }
    items want(plans[i].size());
    for (std::size_t n = 0; n < want.size(); ++n) want[n] = n;
    EXPECT_EQ(order, want);
  }
}

// The first item not yet finished, as items finish in any order.
TEST(Plan, FirstItemNotFinished) {
  struct {
    std::size_t finish;
    std::size_t first;
  } steps[] = {{2, 0}, {0, 1}, {0, 1}, {1, 3}, {5, 3}, {3, 4}, {4, 6}};
  itemTurn turn;
  EXPECT_EQ(turn.first(), 0u);
  for (const auto& s : steps) {
    SCOPED_TRACE("finish " + std::to_string(s.finish));
    EXPECT_EQ(turn.finish(s.finish), s.first);
    EXPECT_EQ(turn.first(), s.first);
    EXPECT_TRUE(turn.finished(s.finish));
    EXPECT_FALSE(turn.finished(s.first));
  }
}

// Whether the runner starts a thread more, on a fake clock.
TEST(Plan, ThreadsStartOnlyWhenNoneIsFreeAndNothingStarted) {
  using clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const clock::time_point now = clock::time_point() + std::chrono::seconds(10);
  const auto wait = milliseconds(2);
  struct {
    std::string name;
    threadCounts counts;
    threadStep want;
  } cases[] = {
      {"nothing ready", {.ready = 0, .threads = 1, .max = 16}, {}},
      {"at the bound", {.ready = 3, .threads = 16, .max = 16}, {}},
      {"the first thread at once", {.ready = 1, .threads = 0, .max = 16}, {.start = true}},
      {"a thread is free to take it",
       {.ready = 1, .threads = 2, .max = 16, .idle = 1, .lastStart = now - milliseconds(50)},
       {.at = now + wait}},
      {"an item started lately",
       {.ready = 1, .threads = 1, .max = 16, .lastStart = now - milliseconds(1)},
       {.at = now + milliseconds(1)}},
      {"no item started for the wait",
       {.ready = 1, .threads = 1, .max = 16, .lastStart = now - wait},
       {.start = true}},
      {"long since an item started",
       {.ready = 2, .threads = 3, .max = 16, .lastStart = now - milliseconds(40)},
       {.start = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const threadStep got = nextThreadStep(c.counts, now, wait);
    EXPECT_EQ(got.start, c.want.start);
    EXPECT_EQ(got.at, c.want.at);
  }
}

}  // namespace
