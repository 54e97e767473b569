// The Stripe REST client: every request to Stripe goes through do_, which
// encodes the form, sets the four headers, sends once, and hands back success
// (with the answer decoded into the caller's record) or an error: apiError for
// any status outside 2xx, plain errors for everything else.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "http.h"
#include "json.h"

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

class stripeClient {
 public:
  // base: Stripe's API base address, or a stand-in's in the harness.
  stripeClient(httpClient& http, std::string key, std::string base = std::string(stripeBase));

  status do_(std::string_view method, std::string_view path, const formParams* params,
             std::string_view idempotencyKey, const destination& dest = {});

  // The id of the account the key belongs to.
  result<std::string> accountID();

  const std::string& key() const { return key_; }

 private:
  httpClient& http_;
  std::string key_;
  std::string base_;
};

}  // namespace stripePlugin
