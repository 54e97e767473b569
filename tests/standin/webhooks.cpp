// Webhook endpoints of the payments stand-in: listed newest first with
// paging, created with a signing secret that only the creation answer
// carries (at most 16 for the account), updated and deleted.
#include <algorithm>

#include "internal.h"

namespace standin {

// The public form of an endpoint, shared by the list, read, create and update answers. It leaves
// out the secret, which create() adds to its own answer.
jv endpointJson(const webhookEndpoint& e) {
  jv j = jv::object();
  j.set("id", jv::str(e.id));
  j.set("object", jv::str("webhook_endpoint"));
  j.set("api_version", jv{});
  j.set("application", jv{});
  j.set("created", jv::num(e.created));
  j.set("description", jv::strOrNull(e.description));
  jv events = jv::array();
  for (auto& ev : e.enabledEvents) events.push(jv::str(ev));
  j.set("enabled_events", std::move(events));
  j.set("livemode", jv::boolean(false));
  j.set("metadata", metadataJson(e.metadata));
  j.set("status", jv::str(e.status));
  j.set("url", jv::str(e.url));
  return j;
}

namespace {

// The endpoints an account may have; seeding may go past it, creating may not.
constexpr std::size_t endpointLimit = 16;

// Returns null when the id is unknown. The pointer goes into s.endpoints, so do not hold it across
// an insertion or removal.
state::endpointRow* findRow(state& s, std::string_view id) {
  for (auto& r : s.endpoints)
    if (r.e.id == id) return &r;
  return nullptr;
}

// Fills out from the list parameter. An empty list is refused just when required is set; otherwise
// it tells the caller that no events were sent. An empty name within the list is refused either
// way.
std::optional<answer> readEvents(const call& c, std::vector<std::string>& out, bool required) {
  out = c.list("enabled_events");
  if (out.empty() && required)
    return badRequest("Missing required param: enabled_events.", "enabled_events",
                      "parameter_missing");
  for (auto& e : out)
    if (e.empty()) return badRequest("Invalid empty event type.", "enabled_events");
  return std::nullopt;
}

// All checks come before newId() and tick(), so a refused request uses up no id and no clock step
// and stores nothing.
answer create(state& s, const call& c) {
  if (auto bad = unknownParams(c, {"url", "description", "enabled_events[]", "api_version",
                                   "connect", "metadata[*]", "expand[]"}))
    return *bad;
  auto* url = c.param("url");
  if (!url || url->empty())
    return badRequest("Missing required param: url.", "url", "parameter_missing");
  if (!url->starts_with("https://") && !url->starts_with("http://"))
    return badRequest("Invalid URL: " + *url + ". URLs must begin with http:// or https://.", "url",
                      "url_invalid");
  webhookEndpoint e;
  if (auto bad = readEvents(c, e.enabledEvents, true)) return *bad;
  // Uses >= rather than == because seeding can already have taken the count past the limit.
  if (s.endpoints.size() >= endpointLimit)
    return badRequest("You have reached the maximum of " + std::to_string(endpointLimit) +
                      " test webhook endpoints.");
  e.id = s.newId("we");
  e.url = *url;
  if (auto* d = c.param("description")) e.description = *d;
  applyMetadata(c, e.metadata);
  e.created = s.tick();
  // The JSON is made before the secret is chosen, and the secret is then set on this copy alone.
  // Later reads build their answer afresh without it.
  jv j = endpointJson(e);
  switch (s.secrets) {
    case secretMode::random:
      e.secret = "whsec_" + s.alnum(32);
      break;
    case secretMode::fixed:
      e.secret = s.fixedSecret;
      break;
    // The stored secret stays as it was, and the block below adds no secret member to the answer.
    case secretMode::absent:
      break;
  }
  if (s.secrets != secretMode::absent) {
    j.set("secret", jv::str(e.secret));
    // Records each secret that an answer carried, for secretsHandedOut().
    s.handedOut.push_back(e.secret);
  }
  // Moves e away, so this has to follow the last use of it.
  s.endpoints.push_back({std::move(e), s.nextSeq()});
  return json(200, j);
}

// Changes just the fields that were sent. Everything that can be refused is read into locals
// first, so a refused request leaves the row untouched.
answer update(state& s, const call& c, const std::string& id) {
  if (auto bad = unknownParams(
          c, {"url", "description", "enabled_events[]", "disabled", "metadata[*]", "expand[]"}))
    return *bad;
  auto* row = findRow(s, id);
  if (!row) return notFound("webhook endpoint", id);
  std::vector<std::string> events;
  if (auto bad = readEvents(c, events, false)) return *bad;
  std::optional<bool> disabled;
  if (auto bad = readBool(c, "disabled", disabled)) return *bad;
  // An empty list means no events were sent, and the current ones stay.
  if (!events.empty()) row->e.enabledEvents = events;
  if (auto* url = c.param("url")) row->e.url = *url;
  // A description sent empty does clear it, since param() returns null just for one that was not
  // sent. endpointJson() then shows null.
  if (auto* d = c.param("description")) row->e.description = *d;
  if (disabled) row->e.status = *disabled ? "disabled" : "enabled";
  applyMetadata(c, row->e.metadata);
  return json(200, endpointJson(row->e));
}

}  // namespace

// Answers the collection (two path segments) and a single endpoint (three). nullopt means that the
// path or method is not handled here, which differs from a refusal, returned as an answer. The
// size test must come first, as seg[1] needs two segments.
std::optional<answer> webhooksRoute(state& s, const call& c) {
  const auto& seg = c.segments;
  if (seg.size() < 2 || seg[1] != "webhook_endpoints" || seg.size() > 3) return std::nullopt;
  if (seg.size() == 2) {
    if (c.method == "POST") return create(s, c);
    if (c.method != "GET") return std::nullopt;
    if (auto bad = unknownParams(c, {"limit", "starting_after", "ending_before", "expand[]"}))
      return *bad;
    int limit;
    if (auto bad = readLimit(c, limit)) return *bad;
    std::vector<storedObject> all;
    // Each row goes in with its creation time and sequence number, which page() needs for its
    // newest-first order.
    for (auto& r : s.endpoints) all.push_back({r.e.id, r.e.created, r.seq, endpointJson(r.e)});
    std::vector<jv> out;
    bool more = false;
    if (auto bad = page(c, std::move(all), limit, out, more, "webhook endpoint")) return *bad;
    return json(200, listJson(std::move(out), more, "/v1/webhook_endpoints"));
  }
  const std::string& id = seg[2];
  if (c.method == "GET") {
    if (auto bad = unknownParams(c, {"expand[]"})) return *bad;
    auto* row = findRow(s, id);
    return row ? json(200, endpointJson(row->e)) : notFound("webhook endpoint", id);
  }
  if (c.method == "POST") return update(s, c, id);
  if (c.method == "DELETE") {
    // The empty list of allowed names refuses any parameter.
    if (auto bad = unknownParams(c, {})) return *bad;
    auto it = std::find_if(s.endpoints.begin(), s.endpoints.end(),
                           [&](const state::endpointRow& r) { return r.e.id == id; });
    if (it == s.endpoints.end()) return notFound("webhook endpoint", id);
    s.endpoints.erase(it);
    // The id comes from the request path, not from the row, which no longer exists at this point.
    return json(200, jv::object()
                         .set("id", jv::str(id))
                         .set("object", jv::str("webhook_endpoint"))
                         .set("deleted", jv::boolean(true)));
  }
  return std::nullopt;
}

// Seeds two endpoints with fixed ids and times, so we_old2 is listed before we_old1. It goes
// through addEndpoint(), which takes the lock on each call, so the lock must not be held here.
void server::addOldEndpoints(std::string_view url) {
  for (auto [id, created] : {std::pair{"we_old1", 100}, std::pair{"we_old2", 200}}) {
    addEndpoint({.id = id,
                 .url = std::string(url),
                 .enabledEvents = {"checkout.session.completed"},
                 .secret = "whsec_" + std::string(id) + "00000000000000000000000000",
                 .created = created});
  }
}

// Stores an endpoint without the checks or the limit of create(), and without recording its secret
// as handed out. An empty id and a creation time of 0 count as not set and are filled in. Lookups
// stop at the first match, so given ids should be distinct.
std::string server::addEndpoint(webhookEndpoint e) {
  std::lock_guard lock(s_->m);
  if (e.id.empty()) e.id = s_->newId("we");
  if (e.created == 0) e.created = s_->tick();
  // Copied before e is moved into the row, since the id is returned afterwards.
  std::string id = e.id;
  s_->endpoints.push_back({std::move(e), s_->nextSeq()});
  return id;
}

// Returns a copy, secret included, that stays valid after the lock is released and does not follow
// later changes.
std::optional<webhookEndpoint> server::findEndpoint(std::string_view id) const {
  std::lock_guard lock(s_->m);
  for (auto& r : s_->endpoints)
    if (r.e.id == id) return r.e;
  return std::nullopt;
}

// Sorts a copy in the same order page() uses, so the stored order stays as it is and callers see
// what the list answer would show.
std::vector<webhookEndpoint> server::endpoints() const {
  std::lock_guard lock(s_->m);
  auto rows = s_->endpoints;
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.e.created != b.e.created ? a.e.created > b.e.created : a.seq > b.seq;
  });
  std::vector<webhookEndpoint> out;
  for (auto& r : rows) out.push_back(r.e);
  return out;
}

std::vector<std::string> server::secretsHandedOut() const {
  std::lock_guard lock(s_->m);
  return s_->handedOut;
}

// Applies to endpoints created from now on; stored ones keep their secret. The fixed text is used
// in fixed mode.
void server::setCreationSecret(secretMode m, std::string fixed) {
  std::lock_guard lock(s_->m);
  s_->secrets = m;
  s_->fixedSecret = std::move(fixed);
}

}  // namespace standin
