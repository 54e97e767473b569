#include "endpoints.h"

#include <algorithm>
#include <utility>

#include "client.h"
#include "text.h"
#include "url.h"
#include "vault.h"

namespace stripePlugin {

namespace {

constexpr std::string_view signingSecretType = "Stripe webhook signing secret";
constexpr std::string_view descriptionPrefix =
    "Managed by the stripe plugin; signing secret in Key Vault ";
constexpr std::string_view eventsParam = "enabled_events[]";
constexpr std::string_view markParam = "metadata[signing_secret]";
constexpr std::string_view pendingMark = "pending";
// Between the target and the version in the mark of a stored secret.
constexpr std::string_view versionWord = " version ";
constexpr std::size_t minHiddenLength = 4;  // hide ignores shorter texts

constexpr std::string_view noSecret = "Stripe did not answer the new endpoint's signing secret";

std::string foreignSecretRefusal(const vaultTarget& target) {
  return "Refused: Key Vault " + target.vault + " already holds a secret " + target.name +
         " that the stripe plugin did not write; choose another secret name.";
}

error noSecretRemovalFailed(std::string_view id, const error& removal) {
  return error::plain(std::string(noSecret))
      .withFollowUp({.lead = ", and removing the new endpoint " + shownText(id) + " failed (",
                     .failure = removal,
                     .close = "); delete it in the Stripe Dashboard. Nothing was written to Key "
                              "Vault",
                     .how = followUp::joining::runOn});
}

// A plain error: the endpoint left behind is the member's to delete, whatever
// kind the write's failure was.
error writeAndRemovalFailed(const error& write, std::string_view id, const error& removal) {
  return error::plain(write.text())
      .withFollowUp({.lead = "Removing the new endpoint " + shownText(id) + " failed too (",
                     .failure = removal,
                     .close = "); delete it in the Stripe Dashboard"});
}

error writeUnsettledError(const error& write, const error& read, std::string_view id) {
  return write.withFollowUp(
      {.lead = "Key Vault could not be read again to see whether the secret was stored (",
       .failure = read,
       .close = "); endpoint " + shownText(id) +
                " is kept unfinished, and a later webhook ensure for this URL replaces it."});
}

// The creation was sent but its answer is lost (no answer, one that cannot be
// read, or a 5xx, which leaves the outcome open): the endpoint may exist with a
// signing secret nobody will ever see, and a later run would take it for a
// complete one. Find it and remove it.
error removeUnanswered(plugin& p, std::string_view url, std::string_view description,
                       const std::vector<std::string>& known, const error& lost) {
  auto found = endpointsFor(p, url);
  if (!found)
    return lost.withSentence(
        "Whether the endpoint was made is not known; check the webhook "
        "endpoints for " +
        std::string(url) + " in the Stripe Dashboard and delete one without its signing secret");
  std::vector<std::string> removed;
  for (const auto& e : *found) {
    if (std::find(known.begin(), known.end(), e.id) != known.end()) continue;
    if (e.description != description) continue;
    if (auto r = removeEndpoint(p, e.id); !r) {
      p.changed(endpointObjectType, e.id, endpointLabel(url), "created");
      return lost.withFollowUp(
          {.lead = "The endpoint " + shownText(e.id) +
                   " was made all the same, and removing it failed (",
           .failure = r.error(),
           .close = "); delete it in the Stripe Dashboard. Nothing was written to Key Vault"});
    }
    removed.push_back(shownText(e.id));
  }
  if (removed.empty()) return lost;
  return lost.withSentence("The endpoint " + join(removed, ", ") +
                           " was made all the same and removed again, so nothing changed");
}

// A vault that cannot be found, or a secret someone else wrote, stops the
// command before anything exists. What the read of the secret saw comes
// back: its version tells, after a write whose answer is lost, whether the
// write went through.
result<secretOwner> checkTarget(plugin& p, const vaultTarget& target) {
  auto nothingChanged = [](const error& e) {
    if (e.isRefusal()) return e;
    return e.withSentence("Nothing was changed");
  };
  if (auto id = p.vault().idOf(target.vault); !id) return failWith(nothingChanged(id.error()));
  p.awaitTurn(touch::secret(target));
  auto owner = p.vault().owner(target.vault, target.name);
  if (!owner) return failWith(nothingChanged(owner.error()));
  if (!owner->writable) return refused(foreignSecretRefusal(target));
  return owner;
}

// A new endpoint and the signing secret taken out of it.
struct pendingEndpoint {
  endpoint ep;  // secret empty
  std::string secret;
};

// Stripe answered no signing secret, so the endpoint is of no use: it is
// removed again.
error removeSecretless(plugin& p, std::string_view id, std::string_view label) {
  if (auto r = removeEndpoint(p, id); !r) {
    p.changed(endpointObjectType, id, label, "created");
    return noSecretRemovalFailed(id, r.error());
  }
  return error::plain(std::string(noSecret) +
                      ", so the endpoint was removed again; nothing was written to Key Vault");
}

// Creates the endpoint, marked as pending, and takes its signing secret out
// of it. When the creation's answer is lost, or holds no secret, the endpoint
// that may have been made is removed again, or named when that fails.
result<pendingEndpoint> createPending(plugin& p, std::string_view url,
                                      const std::vector<std::string>& events,
                                      const vaultTarget& target,
                                      const std::vector<std::string>& known) {
  formParams form{{"url", {std::string(url)}},
                  {"description", {std::string(descriptionPrefix) + target.String()}},
                  {std::string(eventsParam), events},
                  {std::string(markParam), {std::string(pendingMark)}}};
  pendingEndpoint made;
  // A new endpoint takes one of the account's slots.
  p.awaitTurn(touch::accountEndpoints());
  // No idempotency key: a repeated run finds the endpoint through endpointsFor.
  if (auto r = p.stripe().postOnce(endpointsPath, form, into(made.ep)); !r) {
    const error& e = r.error();
    // A status outside 5xx says the endpoint was not made; a 5xx leaves it open.
    if (e.isApiError() && (e.status() < 500 || e.status() > 599)) return failWith(e);
    return failWith(removeUnanswered(p, url, form["description"].front(), known, e));
  }

  // The secret stays in memory until the run ends (the answer's body, the
  // vault request and the run's secrets hold copies too); the process is
  // made non-dumpable at start so that no core dump can show it.
  made.secret.swap(made.ep.secret);
  if (made.secret.size() >= minHiddenLength) p.hide(made.secret);
  if (made.secret.empty()) return failWith(removeSecretless(p, made.ep.id, endpointLabel(url)));
  return made;
}

// The secret could not be stored: the endpoint is removed again.
error undoCreation(plugin& p, std::string_view id, std::string_view label, const error& write) {
  if (auto r = removeEndpoint(p, id); !r) {
    p.changed(endpointObjectType, id, label, "created");
    return writeAndRemovalFailed(write, id, r.error());
  }
  if (write.isRefusal()) return write;
  return write.withSentence("The new endpoint was removed again, so nothing changed");
}

// Stores the secret at the target, or removes the endpoint again when the
// secret cannot be stored. seen: the secret's newest version before the
// endpoint was made.
result<createdEndpoint> storeOrUndo(plugin& p, endpoint ep, const std::string& secret,
                                    const vaultTarget& target,
                                    const std::optional<std::string>& seen,
                                    std::string_view label) {
  auto written = p.vault().writeSecret(target.vault, target.name, secret, signingSecretType);
  if (written.version) return createdEndpoint{std::move(ep), std::move(*written.version)};
  const error& write = written.version.error();
  if (written.unsettled) {
    // Azure may have stored the secret all the same. Removing the endpoint
    // then would leave the vault's newest version naming a deleted endpoint,
    // and a receiver reading that version would reject every event.
    auto now = p.vault().newestVersion(target.vault, target.name);
    if (!now) {
      p.changed(endpointObjectType, ep.id, label, "created");
      return failWith(writeUnsettledError(write, now.error(), ep.id));
    }
    if (*now && *now != seen) return createdEndpoint{std::move(ep), std::move(**now)};
  }
  return failWith(undoCreation(p, ep.id, label, write));
}

}  // namespace

bool endpoint::unfinished() const {
  return metadata.signing_secret == pendingMark && description.starts_with(descriptionPrefix);
}

std::optional<std::string> endpoint::storedVersion(const vaultTarget& target) const {
  if (!description.starts_with(descriptionPrefix)) return std::nullopt;
  const std::string& mark = metadata.signing_secret;
  const std::string lead = target.String() + std::string(versionWord);
  if (mark.size() <= lead.size() || lower(mark.substr(0, lead.size())) != lower(lead))
    return std::nullopt;
  return mark.substr(lead.size());
}

result<std::vector<endpoint>> endpointsFor(plugin& p, std::string_view url) {
  auto walk = walkList<endpoint>(p.stripe(), endpointsPath, {}, maxListPages,
                                 [url](const endpoint& e) { return e.url == url; });
  if (!walk) return walk.error();
  // An endpoint past the cut may be the URL's: every caller would then create
  // another or leave one behind.
  if (walk->cut)
    return error::plain("Stripe listed more than " + str(maxListPages * listPageSize) +
                        " webhook endpoints, so the endpoints for " + std::string(url) +
                        " cannot all be found. Nothing was changed.");
  // Stripe lists newest first; callers want the newest last.
  std::reverse(walk->kept.begin(), walk->kept.end());
  return std::move(walk->kept);
}

status updateEvents(plugin& p, std::string_view id, const std::vector<std::string>& events) {
  formParams form{{std::string(eventsParam), events}};
  return p.stripe().post(objectPath(endpointsPath, id), form);
}

status removeEndpoint(plugin& p, std::string_view id) {
  // A removal frees one of the account's slots, which an earlier item's
  // creation must not find free.
  p.awaitTurn(touch::accountEndpoints());
  return p.stripe().del(objectPath(endpointsPath, id));
}

std::vector<endpointRemoval> removeEndpoints(plugin& p, const std::vector<std::string>& ids,
                                             std::string_view label,
                                             std::optional<sideCall> alongside) {
  std::vector<stripeCall> calls;
  for (const auto& id : ids) calls.push_back({"DELETE", objectPath(endpointsPath, id), {}, {}});
  if (alongside) calls.insert(calls.begin(), alongside->call);
  std::vector<status> removed = p.stripe().all(calls, p.overlap());
  if (alongside) {
    *alongside->outcome = std::move(removed.front());
    removed.erase(removed.begin());
  }

  std::vector<endpointRemoval> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!removed[i]) {
      out.push_back({ids[i], removed[i].error()});
      continue;
    }
    p.changed(endpointObjectType, ids[i], label, "deleted");
    out.push_back({ids[i], std::nullopt});
  }
  return out;
}

result<createdEndpoint> createWithSecret(plugin& p, std::string_view url,
                                         const std::vector<std::string>& events,
                                         const vaultTarget& target,
                                         const std::vector<std::string>& known) {
  auto owner = checkTarget(p, target);
  if (!owner) return owner.error();
  auto made = createPending(p, url, events, target, known);
  if (!made) return made.error();
  return storeOrUndo(p, std::move(made->ep), made->secret, target, owner->version,
                     endpointLabel(url));
}

stripeCall markStored(const createdEndpoint& made, const vaultTarget& target) {
  return {"POST",
          objectPath(endpointsPath, made.ep.id),
          {{std::string(markParam), {target.String() + std::string(versionWord) + made.version}}},
          {}};
}

}  // namespace stripePlugin
