// Shared inside the stand-in: a small JSON value, the parsed request, the
// answer, the server's state and the route entry points of each domain.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "standin.h"

namespace httplib {
class Server;
}

namespace standin {

// A JSON value. Objects keep their members in insertion order; numbers keep
// their text so that nothing is lost between reading and writing.
struct jv {
  enum class t { null, boolean, number, string, array, object };
  t type = t::null;
  bool b = false;
  std::string s;  // string value, or the text of a number
  std::vector<jv> arr;
  std::vector<std::pair<std::string, jv>> obj;

  static jv str(std::string v);
  static jv strOrNull(std::string v);  // "" becomes null
  static jv num(std::int64_t v);
  static jv boolean(bool v);
  static jv object();
  static jv array();

  jv& set(std::string_view name, jv v);  // replaces or appends
  const jv* get(std::string_view name) const;
  jv& push(jv v);
  std::string text(std::string_view name) const;      // "" unless a string member
  std::int64_t integer(std::string_view name) const;  // 0 unless an integral number member
  bool isNull() const { return type == t::null; }
  std::string write() const;
};
std::optional<jv> parseJson(std::string_view text);

using pairs = std::vector<std::pair<std::string, std::string>>;

// One request, decoded for the routes.
struct call {
  std::string method;
  std::string rawPath;                // as on the wire
  std::string path;                   // percent-decoded
  std::vector<std::string> segments;  // of the decoded path, empty ones dropped
  std::string rawQuery;
  std::string body;
  std::string contentType;
  std::string authorization;
  std::string idempotencyKey;
  pairs params;  // the query for GET and DELETE; the body (then the query) otherwise
  // Filled by the payments API's authentication.
  std::string key;
  std::string account;

  const std::string* param(std::string_view name) const;       // the last value
  std::vector<std::string> list(std::string_view name) const;  // "name[]" and "name[N]" values
};

struct answer {
  int status = 200;
  std::string body;
  pairs headers;
};

answer json(int status, const jv& v);
answer stripeFail(int status, std::string_view type, std::string_view message,
                  std::string_view code = {}, std::string_view param = {});
answer notFound(std::string_view what, std::string_view id);  // 404 resource_missing
answer badRequest(std::string_view message, std::string_view param = {},
                  std::string_view code = "parameter_invalid");

// Rejects parameters a route does not know. Allowed names are exact, or end
// in "[*]" to allow any bracketed suffix ("metadata[*]"), or end in "[]" to
// allow "[]" and "[N]".
std::optional<answer> unknownParams(const call& c, std::initializer_list<std::string_view> allowed);
// Parses a "limit" (1 to 100, default 10); an answer when it is invalid.
std::optional<answer> readLimit(const call& c, int& limit);
std::optional<answer> readBool(const call& c, std::string_view name, std::optional<bool>& out);
// expand[] values, each must be in `allowed`.
// Sets each "metadata[name]" parameter; an empty value removes the key.
void applyMetadata(const call& c, std::map<std::string, std::string>& meta);
jv metadataJson(const std::map<std::string, std::string>& meta);
std::optional<answer> readExpand(const call& c, std::initializer_list<std::string_view> allowed,
                                 std::set<std::string>& out);

struct storedObject {
  std::string id;
  std::int64_t created = 0;
  std::int64_t seq = 0;
  jv value;
};

struct server::state {
  mutable std::mutex m;
  std::condition_variable wake;  // stalls wait on it; notified when stopping
  bool stopping = false;

  std::unique_ptr<httplib::Server> http;
  std::thread listener;
  std::atomic<bool> listenerDone{false};
  int port = 0;
  bool tls = false;
  std::atomic<int> connections{0};
  std::atomic<int> live{0};  // connections whose thread has not ended

  std::vector<recorded> log;
  std::uint64_t arrivals = 0;
  int delayMs = 0;
  int jitterMs = 0;  // see setJitter
  std::uint64_t jitterSeed = 0;
  struct scriptEntry {
    std::string method, path;
    fault f;
    int times;
    int after;  // matching requests still to pass over unharmed
  };
  std::vector<scriptEntry> scripts;
  int holding = 0;

  std::int64_t now = defaultNow;
  std::int64_t seq = 0;
  std::map<std::string, int> counters;  // per id prefix

  // payments API
  std::string account = std::string(defaultAccount);
  struct keyInfo {
    std::set<std::string> permissions;
    std::string account;  // "" means the server's account
  };
  std::map<std::string, keyInfo, std::less<>> keys;
  accountAnswer accountMode = accountAnswer::normal;
  struct idem {
    std::string method, path, body;
    answer a;
  };
  std::map<std::string, idem> idempotency;

  struct productRow {
    product p;
    std::int64_t seq;
  };
  std::vector<productRow> products;
  struct priceRow {
    price p;
    std::int64_t seq;
  };
  std::vector<priceRow> prices;
  struct endpointRow {
    webhookEndpoint e;
    std::int64_t seq;
  };
  std::vector<endpointRow> endpoints;
  std::vector<std::string> handedOut;
  struct linkRow {
    paymentLink l;
    std::int64_t seq;
  };
  std::vector<linkRow> links;
  secretMode secrets = secretMode::random;
  std::string fixedSecret;

  std::vector<storedObject> sessions, intents, charges, customers, events;
  std::optional<jv> balance;  // none: the fresh server's zero balance

  // Resource Manager
  struct subscriptionRow {
    std::string id, state;
  };
  std::vector<subscriptionRow> subscriptions;
  struct resourceRow {
    std::string subscription, id, name, type;
    bool vault = false;
  };
  std::vector<resourceRow> resources;
  std::vector<secret> vaultSecrets;
  int armPageSize = 0;
  std::set<std::string> endless;
  std::map<std::pair<std::string, int>, std::string> nextLinks;

  // What the routes make up (ids, signing secrets, secret versions, request
  // ids): random, or, with deriveValues, drawn from `drawn`, which each
  // request seeds from its own method, target, body and the number of equal
  // requests before it, so that requests in flight together get the same
  // values whatever order they arrive in.
  bool derived = false;
  std::mt19937_64 drawn{0};
  std::set<std::string> derivedIds;

  std::string base() const;
  std::int64_t tick();  // the clock, one second further each call
  // "prod_SI000001": numbered in order of creation, or drawn (see derived).
  std::string newId(std::string_view prefix);
  // n letters and digits, or n lower-case hex digits (see derived).
  std::string alnum(std::size_t n);
  std::string hex(std::size_t n);
  std::int64_t nextSeq() { return ++seq; }
};

using state = server::state;

// Route entry points, called with the state's mutex held. Each gives an
// answer, or none when the path is not theirs.
std::optional<answer> catalogRoute(state& s, const call& c);
std::optional<answer> readsRoute(state& s, const call& c);
std::optional<answer> webhooksRoute(state& s, const call& c);
std::optional<answer> linksRoute(state& s, const call& c);
answer armRoute(state& s, const call& c);

// Shared JSON shapes.
jv productJson(const product& p);
jv priceJson(const price& p);
jv endpointJson(const webhookEndpoint& e);
jv chargeJson(const charge& c);
// {"object":"list","data":[...],"has_more":..,"url":..}
jv listJson(std::vector<jv> data, bool hasMore, std::string_view url);

// Sorts newest first (created, then insertion order) and applies
// starting_after / ending_before and limit; an answer when an id is unknown.
std::optional<answer> page(const call& c, std::vector<storedObject> all, int limit,
                           std::vector<jv>& out, bool& hasMore, std::string_view what);

std::string randomAlnum(std::size_t n);
std::string randomHex(std::size_t n);
bool ieq(std::string_view a, std::string_view b);
std::string lower(std::string_view s);
std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace standin
