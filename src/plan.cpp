#include "plan.h"

#include <algorithm>

#include "target.h"
#include "text.h"
#include "url.h"

namespace stripePlugin {

namespace {

// A conflict that is not on one object: it holds whatever either item sends.
bool wholeConflict(const footprint& a, const footprint& b) {
  if (a.everything || b.everything) return true;
  return (a.everyChange && b.changes()) || (b.everyChange && a.changes());
}

// The objects both items touch and one of them changes.
std::set<std::string> sharedObjects(const footprint& a, const footprint& b) {
  std::set<std::string> shared;
  for (const touch& x : a.objects) {
    for (const touch& y : b.objects)
      if (x.object == y.object && (x.changes || y.changes)) shared.insert(x.object);
  }
  return shared;
}

}  // namespace

touch touch::product(std::string_view lookupKey) {
  return {"product " + std::string(lookupKey), true};
}
touch touch::price(std::string_view lookupKey) {
  return {"price " + std::string(lookupKey), true};
}
touch touch::link(std::string_view key) {
  return {"link " + std::string(key), true};
}
touch touch::endpoints(std::string_view url) {
  return {"endpoint " + endpointLabel(url), true};
}
touch touch::secret(const vaultTarget& target) {
  return {"secret " + lower(target.vault) + "/" + lower(target.name), true};
}
touch touch::accountEndpoints() {
  return {"account endpoints", true};
}
touch touch::reading() const {
  return {object, false};
}

bool footprint::changes() const {
  return std::any_of(objects.begin(), objects.end(), [](const touch& t) { return t.changes; });
}

bool conflict(const footprint& a, const footprint& b) {
  return wholeConflict(a, b) || !sharedObjects(a, b).empty();
}

itemPlan::itemPlan(const std::vector<footprint>& items) : items_(items.size()) {
  for (std::size_t later = 0; later < items.size(); ++later) {
    entry& e = items_[later];
    // Every object the item names has a turn, an empty one when nothing
    // earlier conflicts there: only an object it does not name waits for all.
    for (const touch& t : items[later].objects) e.onObject.try_emplace(t.object);
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const std::set<std::string> shared = sharedObjects(items[earlier], items[later]);
      if (wholeConflict(items[earlier], items[later]) ||
          (!items[later].objectTurns && !shared.empty())) {
        items_[earlier].dependents.push_back(later);
        ++e.blockers;
        continue;
      }
      for (const std::string& object : shared) e.onObject[object].push_back(earlier);
    }
    if (e.blockers == 0) ready_.insert(later);
  }
}

std::size_t itemPlan::start() {
  const std::size_t item = *ready_.begin();
  ready_.erase(ready_.begin());
  return item;
}

std::vector<std::size_t> itemPlan::finished(std::size_t item) {
  entry& e = items_[item];
  if (e.finished) return {};
  e.finished = true;
  ++finishedCount_;
  // Dependents are listed in item order, so what becomes ready is too.
  std::vector<std::size_t> became;
  for (std::size_t later : e.dependents) {
    if (--items_[later].blockers == 0) {
      ready_.insert(later);
      became.push_back(later);
    }
  }
  return became;
}

bool itemPlan::allFinished(const std::vector<std::size_t>& items) const {
  return std::all_of(items.begin(), items.end(), [&](std::size_t i) { return items_[i].finished; });
}

bool itemPlan::turn(std::size_t item, std::string_view object) const {
  const entry& e = items_[item];
  if (auto it = e.onObject.find(object); it != e.onObject.end()) return allFinished(it->second);
  for (std::size_t earlier = 0; earlier < item; ++earlier)
    if (!items_[earlier].finished) return false;
  return true;
}

std::size_t itemTurn::finish(std::size_t item) {
  if (item < first_) return first_;
  later_.insert(item);
  while (later_.erase(first_) == 1) ++first_;
  return first_;
}

threadStep nextThreadStep(const threadCounts& c, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration wait) {
  if (c.ready == 0 || c.threads >= c.max) return {};
  // A ready item that an idle thread is about to take is looked at again a
  // little later.
  if (c.idle > 0) return {.at = now + wait};
  const auto due = c.threads == 0 ? now : std::max(c.lastStart + wait, now);
  if (now < due) return {.at = due};
  return {.start = true};
}

}  // namespace stripePlugin
