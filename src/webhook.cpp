#include "webhook.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// markingFailed: the error of marking the endpoint as complete; empty when
// it was marked.
std::string createdLines(const createdEndpoint& made, std::string_view url,
                         const std::vector<std::string>& events, const vaultTarget& target,
                         const std::string& markingFailed) {
  std::string lines = "Created webhook endpoint " + shownText(made.ep.id) + " for " +
                      std::string(url) + " with the events " + shownText(join(events, ", ")) +
                      ".\nSigning secret: Key Vault " + target.vault + ", secret " + target.name +
                      ", version " + shownText(made.version) + ".";
  if (!markingFailed.empty())
    lines += "\nMarking endpoint " + shownText(made.ep.id) + " as complete failed (" +
             markingFailed +
             "); a later webhook ensure for this URL takes it for unfinished and replaces it.";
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
  std::string (*failed)(const std::string& id, const error& e);
};

// The endpoints an earlier run left unfinished.
constexpr removalWords leftoverWords{
    [](const std::string& id) {
      return "Removed " + shownText(id) + ", left unfinished by an earlier run.";
    },
    [](const std::string& id, const error& e) {
      return "Removing " + shownText(id) + ", left unfinished by an earlier run, failed (" +
             e.text() + "); delete it in the Stripe Dashboard.";
    }};

// The endpoints a rotation replaces.
constexpr removalWords oldEndpointWords{
    [](const std::string& id) { return "Removed the old endpoint " + shownText(id) + "."; },
    [](const std::string& id, const error& e) {
      return "Removing the old endpoint " + shownText(id) + " failed (" + e.text() +
             "); both send events until it is deleted in the Stripe Dashboard.";
    }};

// Removes the endpoints together, with `alongside` beside them, and adds a
// line for each to lines, in the order given.
void removeAll(plugin& p, const std::vector<std::string>& ids, const std::string& label,
               const removalWords& say, std::vector<std::string>& lines, task alongside = {}) {
  for (const auto& r : removeEndpoints(p, ids, label, std::move(alongside)))
    lines.push_back(r.failure ? say.failed(r.id, *r.failure) : say.removed(r.id));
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
  removeAll(p, replaced, label, say, removals, [&] { marked = markStored(p, *made, target); });
  std::vector<std::string> lines{
      createdLines(*made, url, events, target, marked ? "" : marked.error().text())};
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

// The newest endpoint is finished: it is kept as it is, or its events are
// updated; then older leftovers are removed.
result<std::string> ensureFinished(plugin& p, const std::string& url,
                                   const std::vector<std::string>& events,
                                   const std::vector<endpoint>& found) {
  const endpoint& newest = found.back();
  const std::string newestID = shownText(newest.id);
  std::string answer;
  if (sameEvents(newest.enabled_events, events)) {
    answer = "Webhook endpoint " + newestID + " for " + url +
             " is already there with those events; nothing to change. Its signing secret was "
             "written to Key Vault when it was made; webhook rotate makes a new one.";
  } else if (!p.applying()) {
    answer = withDryRunNote("Would update webhook endpoint " + newestID + " for " + url +
                            " to the events " + join(events, ", ") + ".");
  } else {
    if (auto r = updateEvents(p, newest.id, events); !r) return r.error();
    p.changed(endpointObjectType, newest.id, endpointLabel(url), "updated");
    answer = "Updated webhook endpoint " + newestID + " for " + url + " to the events " +
             join(events, ", ") + ". Its signing secret is unchanged.";
  }

  const std::vector<std::string> leftovers = olderLeftovers(p, found);
  if (leftovers.empty()) return answer;
  if (!p.applying())
    return answer + "\n" +
           withDryRunNote("Would remove " + shownText(join(leftovers, ", ")) +
                          ", left unfinished by an earlier run.");
  std::vector<std::string> lines{answer};
  removeAll(p, leftovers, endpointLabel(url), leftoverWords, lines);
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

  auto found = endpointsFor(p, url);
  if (!found) return found.error();
  const std::string eventList = join(events, ", ");

  if (!found->empty() && found->back().unfinished())
    return repairUnfinished(p, url, events, *target, *found);

  if (!found->empty()) return ensureFinished(p, url, events, *found);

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
