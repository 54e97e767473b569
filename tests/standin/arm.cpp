// The Resource Manager stand-in: the subscription list, each subscription's
// Key Vault resources, both paged with nextLink, and vault secrets written
// and read through the management plane.
#include <algorithm>
#include <charconv>

#include "internal.h"

namespace standin {

namespace {

// The subscription list and the secret routes pin different versions, and checkVersion compares
// for equality, so a newer or older date is refused too.
constexpr std::string_view subscriptionsVersion = "2022-12-01";
constexpr std::string_view secretsVersion = "2023-07-01";
// Kept in its escaped form because resources() compares it with the raw query, and listPage puts
// it unchanged into nextLink. A link handed out there therefore passes the same check when the
// client follows it.
constexpr std::string_view vaultFilterQuery =
    "$filter=resourceType%20eq%20%27Microsoft.KeyVault%2Fvaults%27&api-version=2021-04-01";

// Error answers from the management plane are built here so that they share the armError body.
answer armFail(int status, std::string_view code, std::string_view message) {
  return answer{status, armError(code, message), {}};
}

// The page asked for by "$skiptoken" (0 without one); none when it is not a number.
std::optional<int> skipToken(const call& c) {
  // A missing token means page 0, while a token that is present but empty is refused below.
  auto* v = c.param("$skiptoken");
  if (!v) return 0;
  int n = -1;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character that is not part of a number, so the end pointer must
  // be compared as well: "2x" parses as 2 but leaves "x" and is refused. "-1" parses fully and is
  // refused by the sign test.
  if (v->empty() || ec != std::errc{} || p != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

// Returns an answer when the request must be refused and nullopt when it may go on. Unknown
// parameters are looked for first, so a request with a stray parameter and no api-version is told
// about the stray one.
std::optional<answer> checkVersion(const call& c, std::string_view want) {
  for (auto& [k, v] : c.params)
    if (k != "api-version" && k != "$skiptoken")
      return armFail(400, "InvalidQueryParameterValue",
                     "The query parameter '" + k + "' is not supported for this request.");
  auto* v = c.param("api-version");
  if (!v)
    return armFail(400, "MissingApiVersionParameter",
                   "The api-version query parameter (?api-version=) is required for all requests.");
  if (*v != want)
    return armFail(400, "InvalidApiVersionParameter",
                   "The api-version '" + *v + "' is invalid. The supported version is '" +
                       std::string(want) + "'.");
  return std::nullopt;
}

// One page of `items`: its "value", and "nextLink" when a further page is due.
answer listPage(state& s, const call& c, const std::string& listPath,
                const std::string& queryWithoutSkip, std::vector<jv> items) {
  auto pageNo = skipToken(c);
  if (!pageNo) return armFail(400, "InvalidSkipToken", "The skip token is not valid.");
  // A page size of zero or less puts the whole list on one page.
  std::size_t size = s.armPageSize > 0 ? static_cast<std::size_t>(s.armPageSize) : items.size();
  // Both ends are clamped to the list, so a page past the end is an empty page and not an error.
  // With 25 items and a size of 10, page 2 covers 20 to 25 and page 3 covers 25 to 25.
  std::size_t from = std::min(items.size(), static_cast<std::size_t>(*pageNo) * size);
  std::size_t to = std::min(items.size(), from + size);
  jv value = jv::array();
  for (std::size_t i = from; i < to; ++i) value.push(items[i]);
  jv out = jv::object();
  out.set("value", std::move(value));
  // A link set through armNextLink for this list and page wins over the computed one, even on the
  // last page or on an endless list.
  auto override = s.nextLinks.find({listPath, *pageNo});
  if (override != s.nextLinks.end()) {
    out.set("nextLink", jv::str(override->second));
  } else if (s.endless.contains(listPath) || (size > 0 && to < items.size())) {
    // An endless list gets here even when no items are left, so a client that follows the links
    // keeps receiving empty pages with a higher token. The token is escaped as %24skiptoken, one
    // of the two spellings resources() accepts.
    out.set("nextLink", jv::str(s.base() + c.rawPath + "?" + queryWithoutSkip +
                                "&%24skiptoken=" + std::to_string(*pageNo + 1)));
  }
  return json(200, out);
}

// The path given to listPage is the key under which armEndless and armNextLink must register this
// list.
answer subscriptions(state& s, const call& c) {
  if (auto bad = checkVersion(c, subscriptionsVersion)) return *bad;
  std::vector<jv> items;
  for (auto& sub : s.subscriptions)
    items.push_back(jv::object()
                        .set("id", jv::str("/subscriptions/" + sub.id))
                        .set("authorizationSource", jv::str("RoleBased"))
                        .set("displayName", jv::str("Stand-in subscription " + sub.id))
                        .set("state", jv::str(sub.state))
                        .set("subscriptionId", jv::str(sub.id))
                        .set("tenantId", jv::str("00000000-0000-4000-8000-0000000000aa")));
  return listPage(s, c, "/subscriptions", "api-version=" + std::string(subscriptionsVersion),
                  std::move(items));
}

answer resources(state& s, const call& c, const std::string& sub) {
  // The filter must be the Key Vault filter, escaped exactly so.
  std::string_view q = c.rawQuery;
  // The check works on the raw query because the escaping and the order of the parameters are part
  // of what is tested. The api-version is inside the constant, which is why checkVersion is not
  // called here.
  bool ok = q.starts_with(vaultFilterQuery);
  if (ok) {
    auto rest = q.substr(vaultFilterQuery.size());
    // What follows the filter must begin with a skip token in either spelling. Its value is left
    // to skipToken, which listPage calls.
    ok = rest.empty() || rest.starts_with("&%24skiptoken=") || rest.starts_with("&$skiptoken=");
  }
  if (!ok)
    return armFail(400, "InvalidFilterInQueryString",
                   "The query must be exactly " + std::string(vaultFilterQuery) +
                       " (optionally followed by a skip token); it was '" + c.rawQuery + "'.");
  // An unknown subscription is a 404, while a known one without resources gives an empty list.
  // Resources added for a subscription that was never added are therefore not reachable through
  // this list.
  auto known = std::find_if(s.subscriptions.begin(), s.subscriptions.end(),
                            [&](const state::subscriptionRow& r) { return ieq(r.id, sub); });
  if (known == s.subscriptions.end())
    return armFail(404, "SubscriptionNotFound",
                   "The subscription '" + sub + "' could not be found.");
  std::vector<jv> items;
  for (auto& r : s.resources)
    if (ieq(r.subscription, sub))
      items.push_back(jv::object()
                          .set("id", jv::str(r.id))
                          .set("location", jv::str("westeurope"))
                          .set("name", jv::str(r.name))
                          .set("tags", jv::object())
                          .set("type", jv::str(r.type)));
  // The list path uses the id as the request spelled it, not as the row holds it, so paths
  // registered with armEndless or armNextLink should use the client's spelling.
  return listPage(s, c, "/subscriptions/" + sub + "/resources", std::string(vaultFilterQuery),
                  std::move(items));
}

// Accepts 1 to 127 ASCII letters, digits and hyphens, so "db-key1" passes and "db_key" does not.
// The ranges are written out so that the result does not depend on the locale.
bool validSecretName(std::string_view n) {
  return !n.empty() && n.size() <= 127 && std::all_of(n.begin(), n.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           ch == '-';
  });
}

// The pointer refers to an element of s.vaultSecrets and must not be kept across a push_back on
// that vector, which may move the elements.
secret* findSecretIn(state& s, std::string_view vault, std::string_view name) {
  for (auto& sec : s.vaultSecrets)
    if (ieq(sec.vault, vault) && ieq(sec.name, name)) return &sec;
  return nullptr;
}

// Describes the latest version and leaves out the secret's value. The secret must have at least
// one version, since back() on an empty vector is undefined; both writers push a version directly
// after adding a new secret.
jv secretJson(const state::resourceRow& vault, const secret& sec) {
  const auto& last = sec.versions.back();
  std::string uri = "https://" + lower(vault.name) + ".vault.azure.net/secrets/" + sec.name;
  jv props = jv::object();
  props.set("attributes", jv::object().set("enabled", jv::boolean(true)));
  props.set("contentType", jv::strOrNull(last.contentType));
  props.set("secretUri", jv::str(uri));
  props.set("secretUriWithVersion", jv::str(uri + "/" + last.version));
  jv tags = jv::object();
  // Tags are not stored as a field but read again from the body that wrote the version. A body
  // that does not parse, or whose tags are not an object, yields an empty object. Writing a new
  // version without tags thus drops the earlier ones from the answer.
  if (auto body = parseJson(last.body))
    if (auto* t = body->get("tags"); t && t->type == jv::t::object) tags = *t;
  return jv::object()
      .set("id", jv::str(vault.id + "/secrets/" + sec.name))
      .set("location", jv::str("westeurope"))
      .set("name", jv::str(sec.name))
      .set("properties", std::move(props))
      .set("tags", std::move(tags))
      .set("type", jv::str("Microsoft.KeyVault/vaults/secrets"));
}

// Handles reading and writing one secret. The fixed indexes 1, 3, 7 and 9 (subscription, group,
// vault, name) rely on armRoute having checked that there are ten segments.
answer secretRoute(state& s, const call& c) {
  const auto& seg = c.segments;
  if (auto bad = checkVersion(c, secretsVersion)) return *bad;
  std::string vaultPath = "/subscriptions/" + seg[1] + "/resourceGroups/" + seg[3] +
                          "/providers/Microsoft.KeyVault/vaults/" + seg[7];
  // The vault flag keeps out rows from addResource, even one whose id has the form of a vault id.
  auto vault = std::find_if(s.resources.begin(), s.resources.end(),
                            [&](const auto& r) { return r.vault && ieq(r.id, vaultPath); });
  if (vault == s.resources.end())
    return armFail(404, "ResourceNotFound",
                   "The Resource 'Microsoft.KeyVault/vaults/" + seg[7] +
                       "' under resource group '" + seg[3] + "' was not found.");
  const std::string& name = seg[9];
  if (!validSecretName(name))
    return armFail(400, "BadRequest", "The secret name '" + name + "' is not valid.");
  if (c.method == "GET") {
    auto* sec = findSecretIn(s, vault->name, name);
    if (!sec)
      return armFail(404, "ResourceNotFound",
                     "The Resource 'Microsoft.KeyVault/vaults/" + vault->name + "/secrets/" + name +
                         "' under resource group '" + seg[3] + "' was not found.");
    return json(200, secretJson(*vault, *sec));
  }
  // Reached after the vault and name checks, so a DELETE on an unknown vault answers 404 and not
  // 405.
  if (c.method != "PUT") return armFail(405, "MethodNotAllowed", "The method is not allowed.");
  if (!c.contentType.starts_with("application/json"))
    return armFail(415, "UnsupportedMediaType",
                   "The content media type '" + c.contentType + "' is not supported.");
  auto body = parseJson(c.body);
  const jv* props = body ? body->get("properties") : nullptr;
  const jv* value = props ? props->get("value") : nullptr;
  if (!body || body->type != jv::t::object || !props || props->type != jv::t::object || !value ||
      value->type != jv::t::string)
    return armFail(400, "BadRequest",
                   "The request body must be a JSON object with properties.value.");
  const jv* ct = props->get("contentType");
  // The lookup comes after the body checks, so a refused PUT adds neither a secret nor a version.
  auto* sec = findSecretIn(s, vault->name, name);
  int status = 200;
  if (!sec) {
    s.vaultSecrets.push_back({vault->name, name, {}});
    // The pointer is taken after push_back because the insertion may have moved the elements.
    sec = &s.vaultSecrets.back();
    status = 201;
  }
  // A PUT appends a version and keeps the older ones: the first answers 201, later ones 200. A
  // contentType that is not a string is stored as empty, and the raw body is kept because
  // secretJson reads the tags from it.
  sec->versions.push_back(
      {s.hex(32), value->s, ct && ct->type == jv::t::string ? ct->s : "", c.body});
  return json(status, secretJson(*vault, *sec));
}

}  // namespace

// Picks the handler by the number of path segments: one for the subscription list, three for a
// subscription's resources, ten for a secret. The two lists answer GET alone, and other methods on
// them end in the 404 below; the secret path goes on with any method, and secretRoute decides.
// None of the route functions locks s.m, unlike the server methods further down.
answer armRoute(state& s, const call& c) {
  const auto& seg = c.segments;
  if (seg.size() == 1 && c.method == "GET") return subscriptions(s, c);
  if (seg.size() == 3 && seg[2] == "resources" && c.method == "GET") return resources(s, c, seg[1]);
  if (seg.size() == 10 && ieq(seg[2], "resourceGroups") && ieq(seg[4], "providers") &&
      ieq(seg[5], "Microsoft.KeyVault") && ieq(seg[6], "vaults") && ieq(seg[8], "secrets"))
    return secretRoute(s, c);
  return armFail(404, "NotFound", "No route for " + c.method + " " + c.path + ".");
}

void server::addSubscription(std::string id, std::string state) {
  std::lock_guard lock(s_->m);
  s_->subscriptions.push_back({std::move(id), std::move(state)});
}

// Takes no lock of its own because both calls lock for themselves. Another thread may thus see the
// subscription before its vault.
void server::addPaymentsVault() {
  addSubscription("sub-1");
  addVault("sub-1", "payments-vault");
}

std::string server::addVault(std::string subscription, std::string name,
                             std::string resourceGroup) {
  // The id must be built before subscription and name are moved into the row. Its form has to
  // match the path secretRoute assembles, or the vault's secrets cannot be reached.
  std::string id = "/subscriptions/" + subscription + "/resourceGroups/" + resourceGroup +
                   "/providers/Microsoft.KeyVault/vaults/" + name;
  std::lock_guard lock(s_->m);
  s_->resources.push_back(
      {std::move(subscription), id, std::move(name), "Microsoft.KeyVault/vaults", true});
  return id;
}

// The row is marked as not being a vault, so it appears in the resource list but is passed over by
// vaultId and secretRoute.
void server::addResource(std::string subscription, std::string id, std::string name,
                         std::string type) {
  std::lock_guard lock(s_->m);
  s_->resources.push_back(
      {std::move(subscription), std::move(id), std::move(name), std::move(type), false});
}

// Returns the first match in order of insertion, whatever its subscription, and an empty string
// when there is none.
std::string server::vaultId(std::string_view name) const {
  std::lock_guard lock(s_->m);
  for (auto& r : s_->resources)
    if (r.vault && ieq(r.name, name)) return r.id;
  return "";
}

// Puts a secret straight into the state, without checking that the vault exists or that the name
// is valid. An existing secret gets a further version, as with a PUT.
void server::addSecret(std::string_view vault, std::string name, std::string value,
                       std::string contentType, std::string writtenBy) {
  // The tags are read from the version's body, as for a written secret.
  std::string body;
  // For writtenBy "setup" the body becomes an object whose tags hold writtenBy with that value,
  // which is the place secretJson looks in.
  if (!writtenBy.empty())
    body = jv::object().set("tags", jv::object().set("writtenBy", jv::str(writtenBy))).write();
  std::lock_guard lock(s_->m);
  auto* sec = findSecretIn(*s_, vault, name);
  if (!sec) {
    s_->vaultSecrets.push_back({std::string(vault), std::move(name), {}});
    sec = &s_->vaultSecrets.back();
  }
  sec->versions.push_back({s_->hex(32), std::move(value), std::move(contentType), body});
}

// Hands out a copy made under the lock, so the caller's secret stays valid and unchanged while
// requests add versions.
std::optional<secret> server::findSecret(std::string_view vault, std::string_view name) const {
  std::lock_guard lock(s_->m);
  if (auto* sec = findSecretIn(*s_, vault, name)) return *sec;
  return std::nullopt;
}

std::vector<secret> server::secrets() const {
  std::lock_guard lock(s_->m);
  return s_->vaultSecrets;
}

// Zero or a negative number turns paging off. With 25 items, 10 gives pages of 10, 10 and 5.
void server::setArmPageSize(int n) {
  std::lock_guard lock(s_->m);
  s_->armPageSize = n;
}

// The path is the one passed to listPage, such as "/subscriptions" or
// "/subscriptions/sub-1/resources".
void server::armEndless(std::string listPath) {
  std::lock_guard lock(s_->m);
  s_->endless.insert(std::move(listPath));
}

// Pages count from 0, so page 0 replaces the link in the first answer. Setting the same list and
// page again overwrites the earlier link.
void server::armNextLink(std::string listPath, int page, std::string nextLink) {
  std::lock_guard lock(s_->m);
  s_->nextLinks[{std::move(listPath), page}] = std::move(nextLink);
}

}  // namespace standin
