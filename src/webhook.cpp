#include "webhook.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "calendar.h"
#include "endpoints.h"
#include "target.h"
#include "text.h"
#include "url.h"

namespace stripePlugin {

namespace {

// An unfinished endpoint younger than this may still be in the making.
constexpr std::int64_t repairAfterSeconds = 120;

// --- messages of the commands ---

// secret: which signing secret ensure or rotate could not write.
std::string noMicrosoftForWebhook(std::string_view secret) {
  return noMicrosoftRefusal(std::string(secret) + " could not be written to Key Vault") +
         " Nothing was changed.";
}

std::string eventRefusal(std::string_view event) {
  return "Refused: " + quote(event) +
         " is not a Stripe event type, such as checkout.session.completed or *.";
}

// marked: the outcome of marking the endpoint as complete.
std::string createdLines(const createdEndpoint& made, std::string_view url,
                         const std::vector<std::string>& events, const vaultTarget& target,
                         const status& marked) {
  std::string lines = "Created webhook endpoint " + shownText(made.ep.id) + " for " +
                      std::string(url) + " with the events " + shownText(join(events, ", ")) +
                      ".\nSigning secret: Key Vault " + target.vault + ", secret " + target.name +
                      ", version " + shownText(made.version) + ".";
  if (!marked)
    lines += "\n" +
             followUp{.lead = "Marking endpoint " + shownText(made.ep.id) + " as complete failed (",
                      .failure = marked.error(),
                      .close =
                          "); a later webhook ensure for this URL takes it for "
                          "unfinished and replaces it."}
                 .text();
  return lines;
}

std::string tooYoungError(const endpoint& newest, std::string_view url, std::int64_t age) {
  return "Webhook endpoint " + shownText(newest.id) + " for " + std::string(url) + " was created " +
         str(age) +
         " seconds ago and its signing secret is not marked as stored yet; another run may "
         "still be making it. Run webhook ensure again in two minutes.";
}

// How the line on each removed endpoint reads.
struct removalWords {
  std::string (*removed)(const std::string& id);
  followUp (*failed)(const std::string& id, const error& e);

  std::string line(const endpointRemoval& r) const {
    return r.failure ? failed(r.id, *r.failure).text() : removed(r.id);
  }
};

// The endpoints an earlier run left unfinished.
constexpr removalWords leftoverWords{
    [](const std::string& id) {
      return "Removed " + shownText(id) + ", left unfinished by an earlier run.";
    },
    [](const std::string& id, const error& e) {
      return followUp{
          .lead = "Removing " + shownText(id) + ", left unfinished by an earlier run, failed (",
          .failure = e,
          .close = "); delete it in the Stripe Dashboard."};
    }};

// The endpoints a rotation replaces.
constexpr removalWords oldEndpointWords{
    [](const std::string& id) { return "Removed the old endpoint " + shownText(id) + "."; },
    [](const std::string& id, const error& e) {
      return followUp{.lead = "Removing the old endpoint " + shownText(id) + " failed (",
                      .failure = e,
                      .close = "); both send events until it is deleted in the Stripe Dashboard."};
    }};

// The endpoints another run finished for the URL, whose signing secret Key
// Vault no longer holds.
constexpr removalWords staleWords{
    [](const std::string& id) {
      return "Removed " + shownText(id) +
             ", another endpoint for this URL whose signing secret is no longer the one in Key "
             "Vault.";
    },
    [](const std::string& id, const error& e) {
      return followUp{.lead = "Removing " + shownText(id) +
                              ", another endpoint for this URL whose signing secret is no longer "
                              "the one in Key Vault, failed (",
                      .failure = e,
                      .close = "); delete it in the Stripe Dashboard."};
    }};

std::string wouldRemoveStale(const std::string& id) {
  return "Would remove " + shownText(id) +
         ", another endpoint for this URL whose signing secret is no longer the one in Key Vault "
         "(dry run: nothing was changed).";
}

// Removes the endpoints together, with `alongside` beside them, and adds a
// line for each to lines, in the order given.
void removeAll(plugin& p, const std::vector<std::string>& ids, const std::string& label,
               const removalWords& say, std::vector<std::string>& lines,
               std::optional<sideCall> alongside = std::nullopt) {
  for (const auto& r : removeEndpoints(p, ids, label, std::move(alongside)))
    lines.push_back(say.line(r));
}

// Creates an endpoint with its secret and publishes it, then removes the
// endpoints it replaces: only once the new secret is stored, so that a failed
// creation leaves them all. The mark and the removals wait for nothing but
// the stored secret, so they are sent together; a failed one stops none of
// the others. known: the ids of every endpoint the URL had before. The
// answer lists what was done, a line each, and the events come in the same
// order: the creation, then each removal in the order given.
result<std::string> createReplacing(plugin& p, const std::string& url,
                                    const std::vector<std::string>& events,
                                    const vaultTarget& target,
                                    const std::vector<std::string>& known,
                                    const std::vector<std::string>& replaced,
                                    const removalWords& say) {
  auto made = createWithSecret(p, url, events, target, known);
  if (!made) return made.error();

  const std::string label = endpointLabel(url);
  p.changed(endpointObjectType, made->ep.id, label, "created");
  // The mark goes beside the removals; its outcome is told in the creation's
  // line, which comes before theirs.
  status marked;
  std::vector<std::string> removals;
  removeAll(p, replaced, label, say, removals, sideCall{markStored(*made, target), &marked});
  std::vector<std::string> lines{createdLines(*made, url, events, target, marked)};
  lines.insert(lines.end(), removals.begin(), removals.end());
  return join(lines, "\n");
}

// The newest endpoint for the URL was left unfinished by an earlier run: its
// signing secret may never have reached Key Vault. A new endpoint takes its
// place, and every unfinished one is removed once the new secret is stored.
result<std::string> repairUnfinished(plugin& p, const std::string& url,
                                     const std::vector<std::string>& events,
                                     const vaultTarget& target,
                                     const std::vector<endpoint>& found) {
  const endpoint& newest = found.back();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(p.now().time_since_epoch()).count();
  const std::int64_t age = ageSeconds(newest.created, now);
  if (age < repairAfterSeconds) return failed(tooYoungError(newest, url, age));
  if (!p.vault().hasToken()) return refused(noMicrosoftForWebhook("the signing secret"));

  std::vector<std::string> known, unfinished;
  for (const auto& e : found) {
    known.push_back(e.id);
    if (e.unfinished()) unfinished.push_back(e.id);
  }
  if (!p.applying())
    return withDryRunNote("Would create a webhook endpoint for " + url + " with the events " +
                          shownText(join(events, ", ")) +
                          ", write its signing secret to Key Vault as " + target.String() +
                          ", then remove " + shownText(join(unfinished, ", ")) +
                          ", left unfinished by an earlier run (its signing secret may never "
                          "have reached Key Vault).");
  return createReplacing(p, url, events, target, known, unfinished, leftoverWords);
}

// The endpoints before the newest that an earlier run left unfinished at
// least repairAfterSeconds before the run's clock (a younger one may still be
// in the making), oldest first. Such a run was stopped while it replaced
// them, after its own endpoint was finished.
std::vector<std::string> olderLeftovers(const plugin& p, const std::vector<endpoint>& found) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(p.now().time_since_epoch()).count();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i + 1 < found.size(); ++i) {
    // Compared so that no created, however far off, can overflow.
    if (found[i].unfinished() && found[i].created <= now - repairAfterSeconds)
      ids.push_back(found[i].id);
  }
  return ids;
}

// Among the finished endpoints this plugin made for the URL, the one whose
// signing secret Key Vault holds now, and the others, oldest first.
struct secretHolder {
  std::size_t index = 0;  // into the endpoints found
  std::vector<std::string> others;
};

// Two runs that start together for one URL each find nothing, make an
// endpoint and store its secret; Key Vault keeps only the later secret, so
// every event of the other endpoint fails its signature check. With more
// than one finished endpoint marked with a version of the target's secret,
// that secret is read (in a dry run too): the endpoint whose mark names the
// version held now stays, the newest if several do. None when there are not
// two, no mark names that version, or the read fails (also for want of a
// Microsoft connection): then nothing is removed.
std::optional<secretHolder> findSecretHolder(plugin& p, const vaultTarget& target,
                                             const std::vector<endpoint>& found) {
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (found[i].storedVersion(target)) marked.push_back(i);
  if (marked.size() < 2 || !p.vault().hasToken()) return std::nullopt;
  p.awaitTurn(touch::secret(target));
  auto owner = p.vault().owner(target.vault, target.name);
  if (!owner || !owner->version) return std::nullopt;
  std::optional<std::size_t> kept;
  for (std::size_t i : marked)
    if (found[i].storedVersion(target) == owner->version) kept = i;
  if (!kept) return std::nullopt;
  secretHolder holder{.index = *kept};
  for (std::size_t i : marked)
    if (i != *kept) holder.others.push_back(found[i].id);
  return holder;
}

// Removes the endpoints whose secret Key Vault no longer holds and the older
// leftovers, all together, and adds their lines to lines, in that order; a
// dry run only says it would.
void removeStaleAndLeftovers(plugin& p, const std::string& url,
                             const std::vector<std::string>& stale,
                             const std::vector<std::string>& leftovers,
                             std::vector<std::string>& lines) {
  if (stale.empty() && leftovers.empty()) return;
  if (!p.applying()) {
    for (const auto& id : stale) lines.push_back(wouldRemoveStale(id));
    if (!leftovers.empty())
      lines.push_back(withDryRunNote("Would remove " + shownText(join(leftovers, ", ")) +
                                     ", left unfinished by an earlier run."));
    return;
  }
  std::vector<std::string> ids = stale;
  ids.insert(ids.end(), leftovers.begin(), leftovers.end());
  const auto removals = removeEndpoints(p, ids, endpointLabel(url));
  for (std::size_t i = 0; i < removals.size(); ++i) {
    const removalWords& say = i < stale.size() ? staleWords : leftoverWords;
    lines.push_back(say.line(removals[i]));
  }
}

// The newest endpoint is finished: the one whose signing secret Key Vault
// holds (the newest, unless another run's endpoint took its place there) is
// kept as it is, or its events are updated; then the other finished
// endpoints of this plugin whose secret Key Vault no longer holds, and older
// leftovers, are removed.
result<std::string> ensureFinished(plugin& p, const std::string& url,
                                   const std::vector<std::string>& events,
                                   const vaultTarget& target, const std::vector<endpoint>& found) {
  const std::optional<secretHolder> holder = findSecretHolder(p, target, found);
  const endpoint& kept = holder ? found[holder->index] : found.back();
  const std::string keptID = shownText(kept.id);
  std::string answer;
  if (sameEvents(kept.enabled_events, events)) {
    answer = "Webhook endpoint " + keptID + " for " + url +
             " is already there with those events; nothing to change. Its signing secret was "
             "written to Key Vault when it was made; webhook rotate makes a new one.";
  } else if (!p.applying()) {
    answer = withDryRunNote("Would update webhook endpoint " + keptID + " for " + url +
                            " to the events " + join(events, ", ") + ".");
  } else {
    if (auto r = updateEvents(p, kept.id, events); !r) return r.error();
    p.changed(endpointObjectType, kept.id, endpointLabel(url), "updated");
    answer = "Updated webhook endpoint " + keptID + " for " + url + " to the events " +
             join(events, ", ") + ". Its signing secret is unchanged.";
  }

  std::vector<std::string> lines{answer};
  removeStaleAndLeftovers(p, url, holder ? holder->others : std::vector<std::string>{},
                          olderLeftovers(p, found), lines);
  return join(lines, "\n");
}

}  // namespace

bool sameEvents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

result<std::string> webhookEnsure(plugin& p, const std::vector<std::string>& args) {
  auto target = parseTarget(p.settings(), args.back());
  if (!target) return target.error();
  const std::string& url = args.front();
  if (auto r = checkURL(url); !r) return r.error();
  std::vector<std::string> events(args.begin() + 1, args.end() - 1);
  for (const auto& e : events)
    if (!isEventType(e)) return refused(eventRefusal(e));

  p.awaitTurn(touch::endpoints(url));
  auto found = endpointsFor(p, url);
  if (!found) return found.error();
  const std::string eventList = join(events, ", ");

  if (!found->empty() && found->back().unfinished())
    return repairUnfinished(p, url, events, *target, *found);

  if (!found->empty()) return ensureFinished(p, url, events, *target, *found);

  if (!p.vault().hasToken()) return refused(noMicrosoftForWebhook("the signing secret"));
  if (!p.applying())
    return withDryRunNote("Would create a webhook endpoint for " + url + " with the events " +
                          eventList + " and write its signing secret to Key Vault as " +
                          target->String() + ".");
  // The URL has no endpoint to replace.
  return createReplacing(p, url, events, *target, {}, {}, leftoverWords);
}

result<std::string> webhookRotate(plugin& p, const std::vector<std::string>& args) {
  auto target = parseTarget(p.settings(), args[1]);
  if (!target) return target.error();
  const std::string& url = args[0];
  if (auto r = checkURL(url); !r) return r.error();

  p.awaitTurn(touch::endpoints(url));
  auto found = endpointsFor(p, url);
  if (!found) return found.error();
  if (found->empty())
    return refused("Refused: there is no webhook endpoint for " + url +
                   " to rotate; webhook ensure makes one.");
  if (!p.vault().hasToken()) return refused(noMicrosoftForWebhook("a new signing secret"));

  const std::vector<std::string> events = found->back().enabled_events;
  std::vector<std::string> oldIDs;
  for (const auto& e : *found) oldIDs.push_back(e.id);

  if (!p.applying())
    return withDryRunNote("Would create a new webhook endpoint for " + url + " with the events " +
                          shownText(join(events, ", ")) +
                          ", write its signing secret to Key Vault as " + target->String() +
                          ", then remove " + shownText(join(oldIDs, ", ")) + ".");

  // The old endpoints stay until the new secret is safely stored.
  return createReplacing(p, url, events, *target, oldIDs, oldIDs, oldEndpointWords);
}

}  // namespace stripePlugin
