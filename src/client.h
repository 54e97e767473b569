// The Stripe REST client: every request to Stripe goes through do_, which
// encodes the form, sets the four headers, sends once, and hands back success
// (with the answer decoded into the caller's record) or an error: apiError for
// any status outside 2xx, plain errors for everything else.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "http.h"
#include "json.h"
#include "retry.h"

namespace stripePlugin {

constexpr std::string_view stripeBase = "https://api.stripe.com";
constexpr std::string_view stripeVersion = "2024-06-20";

// Stripe's key prefixes.
constexpr std::string_view restrictedPrefix = "rk_";
constexpr std::string_view restrictedTestPrefix = "rk_test_";
constexpr std::string_view restrictedLivePrefix = "rk_live_";
constexpr std::string_view secretKeyPrefix = "sk_";

// True when text is a Stripe event type (checkout.session.completed), a
// group of them (checkout.session.*) or "*".
bool isEventType(std::string_view text);

// Names in byte order (std::map's order); each name keeps its values in order.
using formParams = std::map<std::string, std::vector<std::string>>;

// Where a successful answer is decoded; false when the body does not decode.
using destination = std::function<bool(std::string_view body)>;
template <class T>
destination into(T& rec) {
  return [&rec](std::string_view body) {
    rec = T{};
    return json::decode(body, rec);
  };
}

// Query-component encoding of the parameters, names in byte order.
std::string encodeForm(const formParams& params);

// The collections the commands read and change.
constexpr std::string_view productsPath = "/v1/products";
constexpr std::string_view pricesPath = "/v1/prices";
constexpr std::string_view endpointsPath = "/v1/webhook_endpoints";
constexpr std::string_view paymentLinksPath = "/v1/payment_links";
constexpr std::string_view checkoutSessionsPath = "/v1/checkout/sessions";
constexpr std::string_view paymentIntentsPath = "/v1/payment_intents";
constexpr std::string_view customersPath = "/v1/customers";
constexpr std::string_view eventsPath = "/v1/events";
constexpr std::string_view balancePath = "/v1/balance";
constexpr std::string_view accountPath = "/v1/account";

// One object of a collection: the id is always escaped as a path segment, so
// no id can lead to another route.
std::string objectPath(std::string_view collection, std::string_view id);

class stripeClient;

// One call of several sent together: what do_ takes, owned.
struct stripeCall {
  std::string method;
  std::string path;
  formParams params;
  std::string idempotencyKey;
};

// Whether an answer was made for the request, or was Stripe's replay of its
// answer to an earlier request with the same idempotency key.
enum class answerOrigin { fresh, replayed };

// A Stripe call on its way: wait() gives what do_ would have, and decodes a
// successful answer into the destination then. A transient fault is met
// there too: the request goes out again, the same bytes, after its wait.
class pendingCall {
 public:
  status wait();
  // After wait(): the answer that counted was Stripe's replay of an earlier
  // request with the same idempotency key (Idempotent-Replayed), as when a
  // creation's key was used before.
  bool replayed() const { return replayed_; }

 private:
  friend class stripeClient;
  pendingCall(stripeClient& client, httpRequest req, pendingAnswer answer, std::string_view path,
              destination dest, bool repeatable)
      : client_(&client),
        req_(std::move(req)),
        answer_(std::move(answer)),
        path_(path),
        dest_(std::move(dest)),
        repeatable_(repeatable) {}

  stripeClient* client_;
  httpRequest req_;  // kept to be sent again
  pendingAnswer answer_;
  std::string path_;
  destination dest_;
  bool repeatable_;
  bool replayed_ = false;
};

class stripeClient {
 public:
  // base: Stripe's API base address, or a stand-in's in the harness. Every
  // request is paced, and transient faults retried, by the run's retries.
  stripeClient(httpClient& http, retries& retry, std::string key,
               std::string base = std::string(stripeBase));

  status do_(std::string_view method, std::string_view path, const formParams* params,
             std::string_view idempotencyKey, const destination& dest = {});
  // do_ without the wait, so that calls that do not depend on each other can
  // be in flight together.
  pendingCall start(std::string_view method, std::string_view path, const formParams* params,
                    std::string_view idempotencyKey, destination dest = {});
  // Sends the calls together and waits for every one; their statuses in
  // call order. No call has a thread of its own: they go to the transport at
  // once and wait in its line, which keeps at most maxInFlight in flight.
  // together false (a run without overlap): one after another, in order.
  std::vector<status> all(const std::vector<stripeCall>& calls, bool together = true);
  // do_ for each method: the query of a GET, the form of a POST (with its
  // idempotency key when one is given), a DELETE without parameters.
  status get(std::string_view path, const formParams& query = {}, const destination& dest = {});
  status post(std::string_view path, const formParams& form, std::string_view idempotencyKey = {},
              const destination& dest = {});
  status del(std::string_view path);
  // post, telling whether the answer was replayed: for a creation, the object
  // it names was made by an earlier request and may be gone since.
  result<answerOrigin> create(std::string_view path, const formParams& form,
                              std::string_view idempotencyKey, const destination& dest = {});
  // A creation that has no idempotency key, so that a second sending could
  // make a second object: sent again only after 409 and 429, which Stripe
  // answers before it does anything.
  status postOnce(std::string_view path, const formParams& form, const destination& dest = {});

  // The id of the account the key belongs to.
  result<std::string> accountID();

  const std::string& key() const { return key_; }

 private:
  friend class pendingCall;
  pendingCall begin(std::string_view method, std::string_view path, const formParams* params,
                    std::string_view idempotencyKey, destination dest, bool repeatable);
  // Paced, then to the transport.
  pendingAnswer send(httpRequest req);

  httpClient& http_;
  retries& retry_;
  std::string key_;
  std::string base_;
};

// One page of a Stripe list.
template <class T>
struct listPage {
  std::vector<T> data;
  bool has_more = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("data", &listPage::data),
                      json::field("has_more", &listPage::has_more)};
  }
};

// How many pages of 100 a walk through a list reads unless its caller needs
// more.
constexpr int maxListPages = 10;
constexpr int listPageSize = 100;

// What a walk through a list kept, and whether it stopped at its page limit
// while more pages followed. A cut walk may have missed any object, so a
// caller that decides from what it did not find must not take it as complete.
template <class T>
struct listWalk {
  std::vector<T> kept;
  bool cut = false;
};

// The objects of a Stripe list (T has an id) that keep accepts, in the order
// Stripe lists them, newest first. The query is sent with limit 100, each
// page after the last id of the one before; the walk stops at a page that is
// empty or says no more follow, and after maxPages pages, cut when that last
// page says more follow. The first error ends it and is given back unchanged.
template <class T, class Keep>
result<listWalk<T>> walkList(stripeClient& stripe, std::string_view path, formParams query,
                             int maxPages, Keep keep) {
  query["limit"] = {std::to_string(listPageSize)};
  listWalk<T> walk;
  for (int page = 0; page < maxPages; ++page) {
    listPage<T> answer;
    if (auto r = stripe.get(path, query, into(answer)); !r) return failWith(r.error());
    // Read before the kept objects are moved out of the page.
    std::string last = answer.data.empty() ? "" : answer.data.back().id;
    for (auto& item : answer.data)
      if (keep(item)) walk.kept.push_back(std::move(item));
    if (!answer.has_more || answer.data.empty()) return walk;
    query["starting_after"] = {std::move(last)};
  }
  walk.cut = true;
  return walk;
}

}  // namespace stripePlugin
