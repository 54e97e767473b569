// The scheduling of a run's work items, as bookkeeping with no threads and
// no clock of its own: what an item touches and which items conflict, the
// plan of which item waits for which (for all of it, or before its first
// request on one object), the first item not yet finished, and when the
// runner starts a thread more. Their owners keep them under their own locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace stripePlugin {

struct vaultTarget;

// How long work waits on what it has before it takes more: a service's line
// of requests (with nothing sent or answered, or at once when its last
// answer took longer) before those open connections of their own, and a
// ready item (while no item starts) before a thread more takes it. Against
// a fast service what is there comes free sooner, and a connection or a
// thread more costs a TLS handshake or hand-offs for nothing; a distant one
// is found out by its first answer, and the wait is a small part of a round
// trip.
constexpr auto growWait = std::chrono::milliseconds(2);

// An object a work item reads or changes, named so that two items that name
// the same object name it alike. Built only through the builders below, each
// of which names an object that changes; reading() turns it into a read.
struct touch {
  std::string object;
  bool changes = false;  // in apply mode; nothing changes in a dry run

  // A product or price by its lookup key, a payment link by its key: Stripe
  // compares them byte for byte.
  static touch product(std::string_view lookupKey);
  static touch price(std::string_view lookupKey);
  static touch link(std::string_view key);
  // A URL's webhook endpoints, by the label its URL lists under.
  static touch endpoints(std::string_view url);
  // A vault secret; vault and name without case, as Key Vault compares them.
  static touch secret(const vaultTarget& target);
  // The account's webhook endpoints as a whole: Stripe allows 16 of them, so
  // an item that may create one takes a slot another such item may need.
  static touch accountEndpoints();

  // The same object, only read.
  touch reading() const;
};

// What a work item touches, worked out from its instruction before anything
// is sent, so that items that do not conflict can go side by side.
struct footprint {
  bool everything = false;   // goes beside no other item (setup)
  bool everyChange = false;  // reads whatever another item changes (events)
  // The command waits for its turn on each object before its first request
  // on it, so the item may start before the earlier items it conflicts with
  // on an object have finished. Otherwise it starts only once they have.
  bool objectTurns = false;
  std::vector<touch> objects;

  bool changes() const;
};

// Whether two items must not go fully side by side: one goes beside no
// other item, or one reads every change and the other changes something, or
// both touch an object that one of them changes.
bool conflict(const footprint& a, const footprint& b);

// Which work item waits for which. An item starts once every earlier item
// it conflicts with has finished; one whose command takes object turns
// starts at once when its only conflicts are on objects, and waits on each
// such object for the earlier items it conflicts with there.
class itemPlan {
 public:
  explicit itemPlan(const std::vector<footprint>& items);

  std::size_t size() const { return items_.size(); }
  // The items ready to start and not started yet, lowest first.
  const std::set<std::size_t>& ready() const { return ready_; }
  // Starts the lowest ready item and gives it; there must be one.
  std::size_t start();
  // The item has finished; gives back the items that became ready, lowest
  // first.
  std::vector<std::size_t> finished(std::size_t item);
  // Whether every item has finished.
  bool done() const { return finishedCount_ == items_.size(); }
  // Whether the item may send its first request on the object: every
  // earlier item it conflicts with there has finished. An object its
  // footprint does not name waits for every earlier item.
  bool turn(std::size_t item, std::string_view object) const;

 private:
  struct entry {
    std::vector<std::size_t> dependents;  // later items that wait to start
    std::size_t blockers = 0;             // earlier items it waits to start for, not finished
    std::map<std::string, std::vector<std::size_t>, std::less<>> onObject;
    bool finished = false;
  };
  bool allFinished(const std::vector<std::size_t>& items) const;

  std::vector<entry> items_;
  std::set<std::size_t> ready_;
  std::size_t finishedCount_ = 0;
};

// The first item that has not finished, while items finish in any order.
class itemTurn {
 public:
  std::size_t first() const { return first_; }
  bool finished(std::size_t item) const { return item < first_ || later_.contains(item); }
  // Marks the item finished (again: no change); gives the first item then.
  std::size_t finish(std::size_t item);

 private:
  std::size_t first_ = 0;
  std::set<std::size_t> later_;  // finished items after first_
};

// What the runner's threads are doing, for the decision to start one more.
struct threadCounts {
  std::size_t ready = 0;                              // items ready and not started
  std::size_t threads = 0;                            // started so far
  std::size_t max = 0;                                // the most there may be
  std::size_t idle = 0;                               // threads waiting for a ready item
  std::chrono::steady_clock::time_point lastStart{};  // of an item
};

// Start a thread now, or look again at `at`, or (neither) once something
// changes.
struct threadStep {
  bool start = false;
  std::optional<std::chrono::steady_clock::time_point> at;
};

// A ready item gets a thread more only when no thread is free for it and no
// item has started for `wait` (the first thread at once): against a fast
// service the items follow each other sooner than that, and a thread and its
// hand-offs cost more than they save.
threadStep nextThreadStep(const threadCounts& c, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration wait);

// How a work item waits for its turn on an object (itemPlan::turn); the run
// driver keeps the plan. Empty: the item runs alone, and every turn is its.
using turnFn = std::function<void(std::size_t item, std::string_view object)>;

}  // namespace stripePlugin
