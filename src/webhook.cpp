#include "webhook.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "calendar.h"
#include "text.h"
#include "url.h"

namespace stripePlugin {

namespace {

constexpr std::string_view objectType = "webhook_endpoint";
constexpr std::string_view signingSecretType = "Stripe webhook signing secret";
constexpr std::string_view descriptionPrefix =
    "Managed by the stripe plugin; signing secret in Key Vault ";
constexpr std::string_view eventsParam = "enabled_events[]";
constexpr std::string_view markParam = "metadata[signing_secret]";
constexpr std::string_view pendingMark = "pending";
// An unfinished endpoint younger than this may still be in the making.
constexpr std::int64_t repairAfterSeconds = 120;
constexpr std::size_t minHiddenLength = 4;  // hide ignores shorter texts

constexpr std::string_view noSecretRemoved =
    "Stripe did not answer the new endpoint's signing secret, so the endpoint was removed "
    "again; nothing was written to Key Vault";

// --- URLs ---

// The URL's parts for checkURL and endpointLabel, or none when it does not parse.
std::optional<urlParts> webhookURL(std::string_view text) {
  // libcurl forgives one or three slashes after the scheme, reading
  // "https:///a/b" as the host "a"; a URL with a host has exactly two.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//") || rest.substr(2).starts_with("/")) return std::nullopt;
  auto parts = parseURL(text);
  // libcurl reports an absent path as "/"; the label keeps it absent.
  std::size_t afterAuthority = rest.find_first_of("/?#", 2);
  if (parts && (afterAuthority == std::string_view::npos || rest[afterAuthority] != '/'))
    parts->path.clear();
  return parts;
}

// Each segment escaped as a path segment, the slashes between them kept.
std::string escapePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out += pathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// --- vault targets ---

std::string targetShapeRefusal(std::string_view arg) {
  return "Refused: " + quote(arg) +
         " is not <vault>/<secret name>, such as payments-vault/stripe-webhook-secret.";
}

std::string secretNameRefusal(std::string_view name) {
  return "Refused: " + quote(name) +
         " is not a Key Vault secret name (1 to 127 letters, digits and hyphens).";
}

std::string vaultNotListedRefusal(std::string_view vault, const std::vector<std::string>& listed) {
  std::string which =
      listed.empty() ? "keyVaults is empty" : "keyVaults lists " + join(listed, ", ");
  return "Refused: Key Vault " + std::string(vault) + " is not in keyVaults (" + which +
         "); only a person adds a vault there. Nothing was changed.";
}

// --- messages of the commands ---

// secret: which signing secret ensure or rotate could not write.
std::string noMicrosoftForWebhook(std::string_view secret) {
  return noMicrosoftRefusal(std::string(secret) + " could not be written to Key Vault") +
         " Nothing was changed.";
}

std::string urlRefusal(std::string_view url) {
  return "Refused: the webhook URL " + quote(url) + " must be a public https:// address.";
}

std::string eventRefusal(std::string_view event) {
  return "Refused: " + quote(event) +
         " is not a Stripe event type, such as checkout.session.completed or *.";
}

std::string foreignSecretRefusal(const vaultTarget& target) {
  return "Refused: Key Vault " + target.vault + " already holds a secret " + target.name +
         " that the stripe plugin did not write; choose another secret name.";
}

std::string noSecretRemovalFailed(std::string_view id, const error& removal) {
  return "Stripe did not answer the new endpoint's signing secret, and removing the new "
         "endpoint " +
         shownText(id) + " failed (" + removal.text() +
         "); delete it in the Stripe Dashboard. Nothing was written to Key Vault";
}

std::string writeAndRemovalFailed(const error& write, std::string_view id, const error& removal) {
  return write.text() + ". Removing the new endpoint " + shownText(id) + " failed too (" +
         removal.text() + "); delete it in the Stripe Dashboard";
}

std::string createdLines(const createdEndpoint& made, std::string_view url,
                         const std::vector<std::string>& events, const vaultTarget& target) {
  std::string lines = "Created webhook endpoint " + shownText(made.ep.id) + " for " +
                      std::string(url) + " with the events " + shownText(join(events, ", ")) +
                      ".\nSigning secret: Key Vault " + target.vault + ", secret " + target.name +
                      ", version " + shownText(made.version) + ".";
  if (!made.markingFailed.empty())
    lines += "\nMarking endpoint " + shownText(made.ep.id) + " as complete failed (" +
             made.markingFailed +
             "); a later webhook ensure for this URL takes it for unfinished and replaces it.";
  return lines;
}

std::string writeUnsettledError(const error& write, const error& read, std::string_view id) {
  return write.text() +
         ". Key Vault could not be read again to see whether the secret was stored (" +
         read.text() + "); endpoint " + shownText(id) +
         " is kept unfinished, and a later webhook ensure for this URL replaces it.";
}

std::string tooYoungError(const endpoint& newest, std::string_view url, std::int64_t age) {
  return "Webhook endpoint " + shownText(newest.id) + " for " + std::string(url) + " was created " +
         str(age) +
         " seconds ago and its signing secret is not marked as stored yet; another run may "
         "still be making it. Run webhook ensure again in two minutes.";
}

status removeEndpoint(plugin& p, std::string_view id) {
  return p.stripe().del(objectPath(endpointsPath, id));
}

bool isSecretName(const std::string& text) {
  static const RE2 pattern("^[0-9A-Za-z-]{1,127}$");
  return RE2::FullMatch(text, pattern);
}

}  // namespace

std::string vaultTarget::String() const {
  return vault + "/" + name;
}

result<vaultTarget> parseTarget(const plugin& p, std::string_view arg) {
  std::string text = trim(arg);
  std::string_view rest = withoutVaultScheme(text);
  std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size())
    return refused(targetShapeRefusal(arg));
  std::string_view vaultPart = rest.substr(0, slash);
  std::string namePart(rest.substr(slash + 1));

  auto vault = normaliseVault(vaultPart);
  if (!vault) return failWith(vault.error());
  if (!isSecretName(namePart)) return refused(secretNameRefusal(namePart));
  if (!p.settings().vaultAllowed(*vault))
    return refused(vaultNotListedRefusal(*vault, p.settings().keyVaults));
  return vaultTarget{*vault, namePart};
}

bool publicHttps(std::string_view url) {
  auto parts = webhookURL(url);
  return parts && parts->scheme == "https" && !parts->host.empty() && !parts->userInfo;
}

status checkURL(std::string_view url) {
  if (!publicHttps(url)) return refused(urlRefusal(url));
  return {};
}

namespace {

std::string labelOnce(std::string_view url) {
  auto parts = webhookURL(url);
  if (!parts) return "";
  // The host comes back percent-decoded, so a "%" left in it is written as
  // "%25": read again, the label names the same host.
  std::string host;
  for (char c : parts->host) host += c == '%' ? std::string("%25") : std::string(1, c);
  return parts->scheme + "://" + host + escapePath(percentDecode(parts->path));
}

}  // namespace

std::string endpointLabel(std::string_view url) {
  // A decoded host can read as another one: "%3332" is "332", which libcurl
  // takes for the address 0.0.1.76. The label is the form that reading it
  // again keeps; one more reading settles every host.
  std::string label = labelOnce(url);
  for (int i = 0; i < 2 && !label.empty(); ++i) {
    std::string again = labelOnce(label);
    if (again == label || again.empty()) break;
    label = std::move(again);
  }
  return label;
}

result<std::vector<endpoint>> endpointsFor(plugin& p, std::string_view url) {
  auto kept = walkList<endpoint>(p.stripe(), endpointsPath, {},
                                 [url](const endpoint& e) { return e.url == url; });
  if (!kept) return failWith(kept.error());
  // Stripe lists newest first; callers want the newest last.
  std::reverse(kept->begin(), kept->end());
  return kept;
}

bool endpoint::unfinished() const {
  return metadata.signing_secret == pendingMark && description.starts_with(descriptionPrefix);
}

bool sameEvents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

namespace {

// The creation was sent but its answer is lost (no answer, one that cannot be
// read, or a 5xx, which leaves the outcome open): the endpoint may exist with a
// signing secret nobody will ever see, and a later run would take it for a
// complete one. Find it and remove it.
error removeUnanswered(plugin& p, std::string_view url, std::string_view description,
                       const std::vector<std::string>& known, const error& lost) {
  auto found = endpointsFor(p, url);
  if (!found)
    return lost.withText(lost.text() +
                         ". Whether the endpoint was made is not known; check the "
                         "webhook endpoints for " +
                         std::string(url) +
                         " in the Stripe Dashboard and delete one without its signing secret");
  std::vector<std::string> removed;
  for (const auto& e : *found) {
    if (std::find(known.begin(), known.end(), e.id) != known.end()) continue;
    if (e.description != description) continue;
    if (auto r = removeEndpoint(p, e.id); !r) {
      p.changed(objectType, e.id, endpointLabel(url), "created");
      return lost.withText(
          lost.text() + ". The endpoint " + shownText(e.id) +
          " was made all the same, and removing it failed (" + r.error().text() +
          "); delete it in the Stripe Dashboard. Nothing was written to Key Vault");
    }
    removed.push_back(shownText(e.id));
  }
  if (removed.empty()) return lost;
  return lost.withText(lost.text() + ". The endpoint " + join(removed, ", ") +
                       " was made all the same and removed again, so nothing changed");
}

}  // namespace

result<createdEndpoint> createWithSecret(plugin& p, std::string_view url,
                                         const std::vector<std::string>& events,
                                         const vaultTarget& target,
                                         const std::vector<std::string>& known) {
  formParams form{{"url", {std::string(url)}},
                  {"description", {std::string(descriptionPrefix) + target.String()}},
                  {std::string(eventsParam), events},
                  {std::string(markParam), {std::string(pendingMark)}}};

  // A vault that cannot be found, or a secret someone else wrote, stops the
  // command before anything exists.
  auto nothingChanged = [](const error& e) {
    if (e.isRefusal()) return e;
    return e.withText(e.text() + (e.text().ends_with('.') ? "" : ".") + " Nothing was changed");
  };
  if (auto id = p.vault().idOf(target.vault); !id) return failWith(nothingChanged(id.error()));
  // The version seen here tells, after a write whose answer is lost, whether
  // the write went through.
  auto owner = p.vault().owner(target.vault, target.name);
  if (!owner) return failWith(nothingChanged(owner.error()));
  if (!owner->writable) return refused(foreignSecretRefusal(target));

  createdEndpoint made;
  // No idempotency key: a repeated run finds the endpoint through endpointsFor.
  if (auto r = p.stripe().post(endpointsPath, form, {}, into(made.ep)); !r) {
    const error& e = r.error();
    // A status outside 5xx says the endpoint was not made; a 5xx leaves it open.
    if (e.isApiError() && (e.status() < 500 || e.status() > 599)) return failWith(e);
    return failWith(removeUnanswered(p, url, form["description"].front(), known, e));
  }

  // The secret stays in memory until the run ends (the answer's body, the
  // vault request and the run's secrets hold copies too); the process is
  // made non-dumpable at start so that no core dump can show it.
  std::string secret;
  secret.swap(made.ep.secret);
  if (secret.size() >= minHiddenLength) p.hide(secret);
  const std::string label = endpointLabel(url);

  if (secret.empty()) {
    if (auto r = removeEndpoint(p, made.ep.id); !r) {
      p.changed(objectType, made.ep.id, label, "created");
      return failed(noSecretRemovalFailed(made.ep.id, r.error()));
    }
    return failed(std::string(noSecretRemoved));
  }

  // Until the mark lands, the endpoint reads as unfinished and a later ensure
  // replaces it: a run stopped before that loses no secret.
  auto stored = [&p, &made, &target](std::string version) {
    made.version = std::move(version);
    const formParams mark{{std::string(markParam), {target.String() + " version " + made.version}}};
    if (auto r = p.stripe().post(objectPath(endpointsPath, made.ep.id), mark); !r)
      made.markingFailed = r.error().text();
    return made;
  };
  auto written = p.vault().writeSecret(target.vault, target.name, secret, signingSecretType);
  if (written.version) return stored(std::move(*written.version));
  const error& write = written.version.error();
  if (written.unsettled) {
    // Azure may have stored the secret all the same. Removing the endpoint
    // then would leave the vault's newest version naming a deleted endpoint,
    // and a receiver reading that version would reject every event.
    auto now = p.vault().newestVersion(target.vault, target.name);
    if (!now) {
      p.changed(objectType, made.ep.id, label, "created");
      return failWith(write.withText(writeUnsettledError(write, now.error(), made.ep.id)));
    }
    if (*now && *now != owner->version) return stored(std::move(**now));
  }
  if (auto r = removeEndpoint(p, made.ep.id); !r) {
    p.changed(objectType, made.ep.id, label, "created");
    return failed(writeAndRemovalFailed(write, made.ep.id, r.error()));
  }
  if (write.isRefusal()) return failWith(write);
  return failWith(
      write.withText(write.text() + ". The new endpoint was removed again, so nothing changed"));
}

namespace {

// Removes the endpoints an earlier run left unfinished, in the order given,
// and adds a line for each to lines.
void removeLeftovers(plugin& p, const std::vector<std::string>& ids, const std::string& label,
                     std::vector<std::string>& lines) {
  for (const auto& id : ids) {
    if (auto r = removeEndpoint(p, id); !r) {
      lines.push_back("Removing " + shownText(id) +
                      ", left unfinished by an earlier run, failed (" + r.error().text() +
                      "); delete it in the Stripe Dashboard.");
      continue;
    }
    p.changed(objectType, id, label, "deleted");
    lines.push_back("Removed " + shownText(id) + ", left unfinished by an earlier run.");
  }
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

  auto made = createWithSecret(p, url, events, target, known);
  if (!made) return failWith(made.error());
  const std::string label = endpointLabel(url);
  p.changed(objectType, made->ep.id, label, "created");
  std::vector<std::string> lines{createdLines(*made, url, events, target)};
  removeLeftovers(p, unfinished, label, lines);
  return join(lines, "\n");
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
    formParams form{{std::string(eventsParam), events}};
    if (auto r = p.stripe().post(objectPath(endpointsPath, newest.id), form); !r)
      return failWith(r.error());
    p.changed(objectType, newest.id, endpointLabel(url), "updated");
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
  removeLeftovers(p, leftovers, endpointLabel(url), lines);
  return join(lines, "\n");
}

}  // namespace

result<std::string> webhookEnsure(plugin& p, const std::vector<std::string>& args) {
  auto target = parseTarget(p, args.back());
  if (!target) return failWith(target.error());
  const std::string& url = args.front();
  if (auto r = checkURL(url); !r) return failWith(r.error());
  std::vector<std::string> events(args.begin() + 1, args.end() - 1);
  for (const auto& e : events)
    if (!isEventType(e)) return refused(eventRefusal(e));

  auto found = endpointsFor(p, url);
  if (!found) return failWith(found.error());
  const std::string eventList = join(events, ", ");

  if (!found->empty() && found->back().unfinished())
    return repairUnfinished(p, url, events, *target, *found);

  if (!found->empty()) return ensureFinished(p, url, events, *found);

  if (!p.vault().hasToken()) return refused(noMicrosoftForWebhook("the signing secret"));
  if (!p.applying())
    return withDryRunNote("Would create a webhook endpoint for " + url + " with the events " +
                          eventList + " and write its signing secret to Key Vault as " +
                          target->String() + ".");
  auto made = createWithSecret(p, url, events, *target);
  if (!made) return failWith(made.error());
  p.changed(objectType, made->ep.id, endpointLabel(url), "created");
  return createdLines(*made, url, events, *target);
}

result<std::string> webhookRotate(plugin& p, const std::vector<std::string>& args) {
  auto target = parseTarget(p, args[1]);
  if (!target) return failWith(target.error());
  const std::string& url = args[0];
  if (auto r = checkURL(url); !r) return failWith(r.error());

  auto found = endpointsFor(p, url);
  if (!found) return failWith(found.error());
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
  auto made = createWithSecret(p, url, events, *target, oldIDs);
  if (!made) return failWith(made.error());
  const std::string label = endpointLabel(url);
  p.changed(objectType, made->ep.id, label, "created");

  std::vector<std::string> lines{createdLines(*made, url, events, *target)};
  for (const auto& id : oldIDs) {
    if (auto r = removeEndpoint(p, id); !r) {
      lines.push_back("Removing the old endpoint " + shownText(id) + " failed (" +
                      r.error().text() +
                      "); both send events until it is deleted in the Stripe Dashboard.");
      continue;
    }
    p.changed(objectType, id, label, "deleted");
    lines.push_back("Removed the old endpoint " + shownText(id) + ".");
  }
  return join(lines, "\n");
}

}  // namespace stripePlugin
