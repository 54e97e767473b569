// Webhook endpoints at Stripe: the record, the lookup of a URL's endpoints,
// their update and removal, and the creation of an endpoint whose signing
// secret goes straight into Key Vault (undone at Stripe when it cannot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.h"
#include "json.h"
#include "plugin.h"
#include "target.h"

namespace stripePlugin {

// The object type of the "changed" events about endpoints.
constexpr std::string_view endpointObjectType = "webhook_endpoint";

// The metadata this plugin keeps on an endpoint: signing_secret is "pending"
// from the creation until the secret is stored, then names where it is.
struct endpointMetadata {
  std::string signing_secret;  // absent or null: empty
  static constexpr auto jsonMembers() {
    return std::tuple{json::exactField("signing_secret", &endpointMetadata::signing_secret)};
  }
};

// A Stripe webhook endpoint. secret is only ever filled in the answer to a
// creation, and createWithSecret empties it at once.
struct endpoint {
  std::string id;
  std::string url;
  std::vector<std::string> enabled_events;
  std::string description;
  std::string secret;
  std::int64_t created = 0;  // Unix seconds
  endpointMetadata metadata;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &endpoint::id),
                      json::field("url", &endpoint::url),
                      json::field("enabled_events", &endpoint::enabled_events),
                      json::field("description", &endpoint::description),
                      json::field("secret", &endpoint::secret),
                      json::field("created", &endpoint::created),
                      json::field("metadata", &endpoint::metadata)};
  }

  // Made by a run of this plugin that was stopped before its signing secret
  // was stored, or before it could say so: marked "pending" and described as
  // the plugin describes its endpoints. Anyone can write an endpoint's
  // metadata, so the mark alone (on another integration's endpoint) does not
  // count; every other endpoint counts as finished.
  bool unfinished() const;
  // The Key Vault version of the signing secret a run of this plugin stored
  // at target for it, as its mark names it; none when the plugin did not
  // make it (its description) or the mark names no version of that secret.
  // Vault and name are compared without case, as Key Vault compares them.
  std::optional<std::string> storedVersion(const vaultTarget& target) const;
};

// The endpoints registered for exactly this URL (byte for byte), oldest
// first, read from at most 10 pages of 100; a plain error when more pages
// follow, or Stripe's error unchanged.
result<std::vector<endpoint>> endpointsFor(plugin& p, std::string_view url);

// Sets the endpoint's event types; Stripe's error unchanged.
status updateEvents(plugin& p, std::string_view id, const std::vector<std::string>& events);

// Deletes the endpoint; Stripe's error unchanged.
status removeEndpoint(plugin& p, std::string_view id);

// The outcome of one removal of removeEndpoints.
struct endpointRemoval {
  std::string id;
  std::optional<error> failure;  // none: removed
};

// Deletes the endpoints, which depend on nothing but what came before, all
// together, with `alongside` (when given: a call and where its status goes)
// beside them; then publishes "deleted" (with the lookupKey label) for each
// one removed, in the order given. A removal that fails stops none of the
// others.
struct sideCall {
  stripeCall call;
  status* outcome;
};
std::vector<endpointRemoval> removeEndpoints(plugin& p, const std::vector<std::string>& ids,
                                             std::string_view label,
                                             std::optional<sideCall> alongside = std::nullopt);

struct createdEndpoint {
  endpoint ep;          // secret empty
  std::string version;  // the Key Vault version of the stored secret
};

// Creates an endpoint for the URL, marked as pending, and stores its signing
// secret at the target; markStored then says where the secret is. When the
// secret cannot be stored the endpoint is deleted again; when even that fails, a "created" event
// names the endpoint left behind and the error says so. A write whose answer is lost is settled by
// reading the secret again: a new version means it was stored; when that read fails, the endpoint
// is kept unfinished, named by a "created" event. known: the ids of the URL's endpoints that
// existed before; when the answer to the creation is lost or a 5xx, an endpoint that appeared
// since is removed again.
result<createdEndpoint> createWithSecret(plugin& p, std::string_view url,
                                         const std::vector<std::string>& events,
                                         const vaultTarget& target,
                                         const std::vector<std::string>& known = {});

// The call that marks the endpoint made by createWithSecret with where its
// secret is stored. Until the mark lands, the endpoint reads as unfinished
// and a later ensure replaces it: a run stopped before that loses no secret.
stripeCall markStored(const createdEndpoint& made, const vaultTarget& target);

}  // namespace stripePlugin
