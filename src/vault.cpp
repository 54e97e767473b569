/*
 * Finds Azure Key Vaults by listing the signed-in account's subscriptions and their resources, and
 * reads and writes secrets in those vaults, all through one management service. An operation on a
 * secret first turns the vault's name into a resource ID with idOf, which runs the scan once and
 * keeps its result or its error, then sends its request through exchange. The methods that ask
 * about a secret all build on readSecret and differ in what they make of its answer. The scan's
 * state is shared under lock_: the methods ending in Held expect the caller to hold it, and the
 * others take it themselves.
 */
#include "vault.h"

#include <re2/re2.h>

#include <tuple>
#include <utility>
#include <vector>

#include "json.h"
#include "text.h"
#include "url.h"

namespace stripePlugin {

namespace {

constexpr std::string_view subscriptionsVersion = "2022-12-01";
constexpr std::string_view resourcesVersion = "2021-04-01";
constexpr std::string_view secretsVersion = "2023-07-01";
constexpr std::string_view vaultFilter = "resourceType eq 'Microsoft.KeyVault/vaults'";
// Bounds one list, while maxListRequests counts over all lists of a client: at 50 pages each, 20
// full lists use up the 1,000 requests.
constexpr int maxPages = 50;
// A hostile or huge directory must not make one lookup send thousands.
constexpr int maxListRequests = 1000;

constexpr serviceWords azureWords{"the request to Azure management could not be made",
                                  "Azure management could not be reached; try again later"};

// One page of any list. The entries stay raw JSON, so one loop can read every list and each caller
// decodes its own entry type.
struct listPage {
  json::raw value;
  std::string nextLink;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("value", &listPage::value),
                      json::field("nextLink", &listPage::nextLink)};
  }
};

struct subscription {
  std::string subscriptionId;
  std::string state;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("subscriptionId", &subscription::subscriptionId),
                      json::field("state", &subscription::state)};
  }
};

struct resource {
  std::string id;
  std::string name;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &resource::id), json::field("name", &resource::name)};
  }
};

struct secretProperties {
  std::string secretUriWithVersion;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("secretUriWithVersion", &secretProperties::secretUriWithVersion)};
  }
};

struct secretAnswer {
  secretProperties properties;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("properties", &secretAnswer::properties)};
  }
};

// The tag every secret this plugin writes carries, and the only proof that
// a secret already there may be overwritten.
constexpr std::string_view writtenByValue = "stripe-plugin";

struct secretTags {
  std::string writtenBy;
  static constexpr auto jsonMembers() {
    return std::tuple{json::exactField("writtenBy", &secretTags::writtenBy)};
  }
};

struct taggedSecret {
  secretTags tags;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("tags", &taggedSecret::tags)};
  }
};

// The version at the end of a secretUriWithVersion; none when it names none.
std::optional<std::string> versionIn(const std::string& secretUriWithVersion) {
  // Only a last segment after the secret's name counts: "/secrets/n/abc" gives "abc", while
  // "/secrets/n" and "/secrets/n/abc?x=1" give none.
  static const RE2 versionPattern("/secrets/[^/]+/([^/?]+)$");
  std::string version;
  if (!RE2::PartialMatch(secretUriWithVersion, versionPattern, &version)) return std::nullopt;
  return version;
}

std::string unreadableAnswer(std::string_view vault) {
  return "Key Vault " + std::string(vault) + "'s answer could not be read";
}

std::string noVersionNamed(std::string_view vault) {
  return "Key Vault " + std::string(vault) + " did not name the new version";
}

std::string resourcesQuery() {
  std::string filter = queryEscape(vaultFilter);
  std::string spaced;
  // Turns each plus sign of the escaped filter into "%20", so "resourceType eq" goes out as
  // "resourceType%20eq". vaultFilter has no plus sign of its own that this could change.
  for (char c : filter) {
    if (c == '+') {
      spaced += "%20";
    } else {
      spaced += c;
    }
  }
  return "$filter=" + spaced + "&api-version=" + std::string(resourcesVersion);
}

std::string giveVaultRole() {
  return "give that account " + contributorRoleOn("the vault");
}

}  // namespace

// The consequence is put between ", so " and a full stop, so it must be a bare clause, such as
// "nothing can be written to Key Vault".
std::string noMicrosoftRefusal(std::string_view consequence) {
  return "Refused: " + std::string(noMicrosoftBound) + ", so " + std::string(consequence) +
         ". A person binds one in this member's settings.";
}

std::string contributorRoleOn(std::string_view what) {
  return "the Contributor or Key Vault Contributor role on " + std::string(what);
}

// Decides whether the token may go to address: scheme and host must match those of base, and user
// information is turned down. The host includes a port when one is written, so "h:443" does not
// match "h". Paths are not compared.
bool onARM(std::string_view address, std::string_view base) {
  auto a = parseURL(address);
  auto b = parseURL(base);
  if (!a || !b || a->userInfo) return false;
  return asciiCaseEqual(a->scheme, b->scheme) && asciiCaseEqual(a->host, b->host);
}

// Paths that begin with a slash are appended to base as it stands, so it must not end in one. An
// empty token is allowed: discover then does nothing and idOf refuses.
vaultClient::vaultClient(httpClient& http, retries& retry, std::string token, std::string base)
    : http_(http), retry_(retry), token_(std::move(token)), base_(std::move(base)) {}

// For requests that change nothing, the lists and readSecret, where it does not matter whether a
// failed attempt was carried out.
result<armAnswer> vaultClient::send(std::string_view method, std::string_view address,
                                    const std::optional<std::string>& body) {
  bool unsettled = false;
  return exchange(method, address, body, unsettled);
}

// Sends the request, and again for as long as azureRetryReason gives a reason and the plan allows
// it. Any status but 401 is returned as an answer, so callers must check it. unsettled comes back
// true when some attempt may have taken effect, even if a later one failed plainly.
result<armAnswer> vaultClient::exchange(std::string_view method, std::string_view address,
                                        const std::optional<std::string>& body, bool& unsettled) {
  unsettled = false;
  httpRequest req;
  req.method = std::string(method);
  req.url = std::string(address);
  req.body = body;
  req.service = "azure";
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  // A PUT sent again may store its value twice, as two versions; the version
  // read back after a write decides which one counts.
  auto answer = http_.send(req);
  // next is the number of the attempt to come; the first was sent above, so it starts at 2.
  for (int next = 2;; ++next) {
    auto why = azureRetryReason(answer);
    if (!why) break;
    auto w = retry_.plan("azure", next, answer, *why);
    if (!w) break;
    // Must be noted before answer is overwritten below, or a first PUT that may have been stored
    // would be forgotten once the second is turned down.
    unsettled = unsettled || mayHaveBeenDone(answer);
    retry_.wait(*w, false);
    // Set anew from the latest answer each round, so one refused attempt does not force fresh
    // connections on all that follow.
    req.freshConnection = wasRefused(answer);
    answer = http_.send(req);
  }
  if (!answer) {
    unsettled = unsettled || answer.error() == httpFailure::noAnswer;
    return failWith(failureError(answer.error(), azureWords));
  }
  unsettled = unsettled || mayHaveBeenDone(answer);
  // Becomes an error of its own kind, which scanHeld recognises to stop instead of trying the next
  // subscription.
  if (answer->status == 401) return failWith(error::signInRefused());
  return armAnswer{answer->status, std::move(answer->body)};
}

status vaultClient::list(std::string_view first, std::string_view description,
                         const std::function<void(std::string_view value)>& page) {
  std::lock_guard held(lock_);
  return listHeld(first, description, page);
}

// Follows nextLink from page to page and hands each page's raw entries to the callback, which runs
// while lock_ is held. Pages delivered before a failure stay delivered, so a caller may hold part
// of a list along with the error. Reaching maxPages ends the list without an error.
status vaultClient::listHeld(std::string_view first, std::string_view description,
                             const std::function<void(std::string_view value)>& page) {
  std::string address(first);
  for (int pages = 0; pages < maxPages && !address.empty(); ++pages) {
    // A page that leads back to one already read ends the list.
    if (!listed_.insert(address).second) break;
    // Checked before counting, so exactly 1,000 pages are asked for and the next one fails. A page
    // that exchange sends again counts once. overrun_ stays set, which lets scanHeld and idOf tell
    // this failure from others.
    if (listRequests_ == maxListRequests) {
      overrun_ = true;
      return failed("Azure management listed more than 1,000 pages");
    }
    ++listRequests_;
    auto answer = send("GET", address, std::nullopt);
    if (!answer) return answer.error();
    if (answer->status / 100 != 2) {
      return failed("Azure management answered " + str(answer->status) + " to a list of " +
                    std::string(description));
    }
    listPage p;
    if (!json::decode(answer->body, p)) {
      return failed("Azure management's list of " + std::string(description) +
                    " could not be read");
    }
    page(p.value.text);
    // A next page is fetched only from the same service, so the token goes nowhere else.
    address = !p.nextLink.empty() && onARM(p.nextLink, base_) ? p.nextLink : std::string();
  }
  return {};
}

result<std::map<std::string, std::string>> vaultClient::scan() {
  std::lock_guard held(lock_);
  return scanHeld();
}

// Works in two stages: collects every subscription, then lists the vaults of each into one map
// from lower-case vault name to resource ID. Without the subscriptions there is nothing to go on,
// so a failure of that list ends the scan.
result<std::map<std::string, std::string>> vaultClient::scanHeld() {
  std::vector<subscription> subs;
  status listed =
      listHeld(base_ + "/subscriptions?api-version=" + std::string(subscriptionsVersion),
               "subscriptions", [&subs](std::string_view value) {
                 std::vector<subscription> page;
                 // Whatever entries decoded before a failure still count.
                 (void)json::decode(value, page);
                 for (auto& s : page) subs.push_back(std::move(s));
               });
  if (!listed) return listed.error();

  // Anchored at both ends because the ID is later pasted into a request address. An ID ending in
  // "/vaults/v" passes; one that goes on with "/secrets/x", or holds a "?" or "#", does not.
  static const RE2 vaultID(
      "(?i)^/subscriptions/[^/?#]+/resourceGroups/[^/?#]+/providers/Microsoft\\.KeyVault/"
      "vaults/[^/?#]+$");
  std::map<std::string, std::string> found;
  auto onPage = [&found](std::string_view value) {
    std::vector<resource> page;
    (void)json::decode(value, page);  // as for subscriptions: a failure keeps what it read
    for (const auto& r : page) {
      // Keyed in lower case, as idOf looks it up. When two vaults share a name, the one listed
      // last is kept.
      if (!r.name.empty() && RE2::PartialMatch(r.id, vaultID)) found[lower(r.name)] = r.id;
    }
  };
  const std::string query = resourcesQuery();
  std::set<std::string> seen;
  for (const auto& s : subs) {
    // The insert comes last, so an entry skipped for its state does not mark its ID as seen. IDs
    // that differ only in case count as one subscription.
    if (s.subscriptionId.empty() || foldEqual(s.state, "Disabled") ||
        foldEqual(s.state, "Deleted") || !seen.insert(lower(s.subscriptionId)).second) {
      continue;
    }
    status st =
        listHeld(base_ + "/subscriptions/" + pathEscape(s.subscriptionId) + "/resources?" + query,
                 "a subscription's Key Vaults", onPage);
    // A subscription we may not list is passed over; a refused sign-in, or
    // the bound on requests, ends it all.
    if (!st && (st.error().isSignInRefused() || overrun_)) return st.error();
  }
  return found;
}

void vaultClient::discover() {
  if (token_.empty()) return;
  std::lock_guard held(lock_);
  discoverHeld();
}

// Runs the scan at most once. scanned_ is set before the outcome is known, so a failed scan is not
// repeated: idOf gives the kept error each time.
void vaultClient::discoverHeld() {
  if (scanned_) return;
  scanned_ = true;
  auto r = scanHeld();
  if (r) {
    ids_ = std::move(*r);
  } else {
    scanErr_ = r.error();
  }
}

// Gives the vault's resource ID, scanning first if that has not happened yet. Without a token it
// refuses before any request is made.
result<std::string> vaultClient::idOf(std::string_view vault) {
  if (token_.empty()) return refused(noMicrosoftRefusal("nothing can be written to Key Vault"));
  std::lock_guard held(lock_);
  discoverHeld();
  // Comes before scanErr_, which may hold the same overrun in general words; this message names
  // the vault. It also comes before the lookup, so after an overrun even a vault that was found is
  // not returned.
  if (overrun_) {
    return failed("Azure management listed more than 1,000 pages while looking for Key Vault " +
                  std::string(vault) +
                  "; name a vault that the Microsoft account can reach more directly.");
  }
  if (scanErr_) return failWith(*scanErr_);
  auto it = ids_.find(lower(vault));
  if (it != ids_.end()) return it->second;
  return failed("the signed-in Microsoft account cannot see a Key Vault named " +
                std::string(vault) + " in any subscription it can read; " + giveVaultRole() +
                ", or a person corrects the vault's name in keyVaults");
}

namespace {

// vaultID brings its own leading slash, which the scan's pattern guarantees; only the secret's
// name needs escaping here.
std::string secretAddress(std::string_view base, std::string_view vaultID, std::string_view name) {
  return std::string(base) + std::string(vaultID) + "/secrets/" + pathEscape(name) +
         "?api-version=" + std::string(secretsVersion);
}

}  // namespace

// Keeps only the version or the error. A caller that must know whether a failed write may still
// have happened needs writeSecret.
result<std::string> vaultClient::setSecret(std::string_view vault, std::string_view name,
                                           std::string_view value, std::string_view contentType) {
  return writeSecret(vault, name, value, contentType).version;
}

// Stores the value and gives the new version. It does not look at a secret already there; owner
// and writable answer whether that one may be overwritten. The second field of the result marks a
// failure after which the value may be stored all the same.
secretWrite vaultClient::writeSecret(std::string_view vault, std::string_view name,
                                     std::string_view value, std::string_view contentType) {
  auto id = idOf(vault);
  if (!id) return {failWith(id.error())};
  // The tag goes along with every write, so that owner later recognises the secret as one that may
  // be overwritten.
  json::object body{{"properties", json::object{{"contentType", std::string(contentType)},
                                                {"value", std::string(value)}}},
                    {"tags", json::object{{"writtenBy", std::string(writtenByValue)}}}};
  bool unsettled = false;
  auto answer = exchange("PUT", secretAddress(base_, *id, name), json::encode(body), unsettled);
  if (!answer) return {failWith(answer.error()), unsettled};

  const std::string v(vault);
  if (answer->status == 403) {
    return {failed("Key Vault " + v +
                   " does not let the signed-in account write secrets through Azure management "
                   "(403); " +
                   giveVaultRole() +
                   " (writing through Azure management needs no Key Vault data role)")};
  }
  if (answer->status == 404) {
    return {failed("Key Vault " + v + " was not found (404); check its name in keyVaults")};
  }
  if (answer->status / 100 == 2) {
    // Azure took the write; only its answer is of no use.
    secretAnswer a;
    if (!json::decode(answer->body, a)) return {failed(unreadableAnswer(v)), true};
    if (auto version = versionIn(a.properties.secretUriWithVersion)) return {std::move(*version)};
    return {failed(noVersionNamed(v)), true};
  }
  return {failed("Key Vault " + v + " answered " + str(answer->status)), unsettled};
}

// A 404 comes back as an answer, not an error, so callers that read the body must check the status
// first.
result<armAnswer> vaultClient::readSecret(std::string_view vault, std::string_view name) {
  auto id = idOf(vault);
  if (!id) return id.error();
  auto answer = send("GET", secretAddress(base_, *id, name), std::nullopt);
  if (!answer) return answer.error();
  const std::string v(vault);
  if (answer->status == 403) {
    return failed("Key Vault " + v +
                  " does not let the signed-in account read its secrets through Azure management "
                  "(403); " +
                  giveVaultRole());
  }
  // A missing secret still shows that the vault's secrets can be read.
  if (answer->status == 404 || answer->status / 100 == 2) return std::move(*answer);
  return failed("Key Vault " + v + " answered " + str(answer->status));
}

// Succeeds even when no secret has that name, since a 404 already shows the vault can be read.
status vaultClient::reach(std::string_view vault, std::string_view name) {
  if (auto read = readSecret(vault, name); !read) return read.error();
  return {};
}

// False means a secret is there without the plugin's tag; an error means the question could not be
// answered.
result<bool> vaultClient::writable(std::string_view vault, std::string_view name) {
  auto seen = owner(vault, name);
  if (!seen) return seen.error();
  return seen->writable;
}

result<secretOwner> vaultClient::owner(std::string_view vault, std::string_view name) {
  auto read = readSecret(vault, name);
  if (!read) return read.error();
  if (read->status == 404) return secretOwner{true, std::nullopt};
  taggedSecret s;
  // A body that cannot be decoded is treated like a missing or different tag: without proof, the
  // secret is not reported as the plugin's own.
  if (!json::decode(read->body, s) || s.tags.writtenBy != writtenByValue) return secretOwner{};
  // Read apart from the tag, so that a version that cannot be read only
  // leaves none seen.
  secretAnswer a;
  if (!json::decode(read->body, a)) return secretOwner{true, std::nullopt};
  return secretOwner{true, versionIn(a.properties.secretUriWithVersion)};
}

// An empty optional means that no secret exists. If one exists but its version cannot be read,
// that is an error, whereas owner merely leaves the version out.
result<std::optional<std::string>> vaultClient::newestVersion(std::string_view vault,
                                                              std::string_view name) {
  auto read = readSecret(vault, name);
  if (!read) return read.error();
  if (read->status == 404) return std::optional<std::string>();
  secretAnswer a;
  if (!json::decode(read->body, a)) return failed(unreadableAnswer(vault));
  auto version = versionIn(a.properties.secretUriWithVersion);
  if (!version) return failed(noVersionNamed(vault));
  return version;
}

}  // namespace stripePlugin
