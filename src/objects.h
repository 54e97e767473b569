// The catalogue commands: product ensure and price ensure, which keep products
// and prices (one-time or recurring) addressed by lookup keys in line with the
// member's wishes, idempotently, and only describe the change in a dry run.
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

namespace stripePlugin {

// A Stripe product as read from Stripe's answers.
struct product {
  std::string id;  // equal to the lookup key for products this plugin made
  std::string name;
  std::string description;
  bool active = false;
  std::int64_t updated = 0;  // Unix seconds of the last change
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &product::id), json::field("name", &product::name),
                      json::field("description", &product::description),
                      json::field("active", &product::active),
                      json::field("updated", &product::updated)};
  }
};

// How often a recurring price bills; all empty for a one-time price.
struct priceRecurring {
  std::string interval;  // "day", "week", "month" or "year"
  std::int64_t interval_count = 0;
  std::string usage_type;  // "licensed" (per seat) or "metered" (by reported usage)
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("interval", &priceRecurring::interval),
                      json::field("interval_count", &priceRecurring::interval_count),
                      json::field("usage_type", &priceRecurring::usage_type)};
  }
};

// The metadata this plugin keeps on a price: replaces_price names the price a
// new one took the lookup key from, until that one is archived. Anyone who can
// write metadata can set it too, so it is only a hint: the named price is read
// and archived only when it plainly is the one replaced.
struct priceMetadata {
  std::string replaces_price;  // absent or null: empty
  static constexpr auto jsonMembers() {
    return std::tuple{json::exactField("replaces_price", &priceMetadata::replaces_price)};
  }
};

// A Stripe price as read from Stripe's answers.
struct price {
  std::string id;
  std::string product;
  std::optional<std::int64_t> unit_amount;  // none (null) when the customer chooses the amount
  std::string currency;
  std::string type;
  bool active = false;
  std::string lookup_key;
  std::int64_t created = 0;  // Unix seconds
  priceRecurring recurring;
  priceMetadata metadata;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &price::id),
                      json::field("product", &price::product),
                      json::field("unit_amount", &price::unit_amount),
                      json::field("currency", &price::currency),
                      json::field("type", &price::type),
                      json::field("active", &price::active),
                      json::field("lookup_key", &price::lookup_key),
                      json::field("created", &price::created),
                      json::field("recurring", &price::recurring),
                      json::field("metadata", &price::metadata)};
  }
};

struct priceList {
  std::vector<price> data;
  static constexpr auto jsonMembers() { return std::tuple{json::field("data", &priceList::data)}; }
};

// Nothing when value is a valid lookup key; else a refusal naming it by role
// ("the lookup key", "the product lookup key").
status checkLookupKey(std::string_view role, std::string_view value);

// The product with that Stripe id, none when Stripe answers 404, or the Stripe
// client's error unchanged.
result<std::optional<product>> getProduct(plugin& p, std::string_view id);

// "stripe-plugin-" and the first 16 bytes of the SHA-256 of the parts joined
// with one zero byte, in lower-case hex: the same content always gives the
// same key, so a repeated request is not applied twice.
std::string idempotencyKey(const std::vector<std::string>& parts);

// How often one run sends a creation whose answers keep replaying earlier
// objects that are gone: each removal within Stripe's replay window takes one
// more.
constexpr int maxCreations = 10;

// The failure when maxCreations creations of what ("product pro") were all
// answered with replays of objects that are gone.
error replayedToTheEnd(std::string_view what);

// Creates an object of the collection from the form under the idempotency key
// of parts, Stripe's answer decoded into a T (which has an id). For 24 hours
// Stripe answers a creation under a key used before with the first answer,
// even when that object has been deleted or deactivated since: a replayed
// answer's object is read back by its id, and when it is gone (404) or usable
// says no, the creation is sent again with that id added to the parts, so
// that the key is new. Gives the object as the creation's answer gave it, or
// the first error (a failed read other than 404 among them).
template <class T, class Usable>
result<T> createAnew(plugin& p, std::string_view collection, const formParams& form,
                     std::vector<std::string> parts, std::string_view what, Usable usable) {
  for (int sent = 0; sent < maxCreations; ++sent) {
    T made;
    auto answer = p.stripe().create(collection, form, idempotencyKey(parts), into(made));
    if (!answer) return answer.error();
    if (*answer == answerOrigin::fresh) return made;
    T now;
    auto read = p.stripe().get(objectPath(collection, made.id), {}, into(now));
    if (read && usable(now)) return made;
    if (!read && !read.error().notFound()) return read.error();
    parts.push_back(made.id);
  }
  return replayedToTheEnd(what);
}

// What a price charges: "1500 usd, one-time", or "1500 usd per month" when
// interval (day, week, month or year) is not empty.
std::string priceTerms(std::int64_t amount, std::string_view currency, std::string_view interval);

// The price that holds the lookup key (Stripe lists at most one), none when
// no price does, or the Stripe client's error unchanged.
result<std::optional<price>> priceWithLookupKey(plugin& p, std::string_view lookupKey);

// A base-10 signed 64-bit integer: an optional sign and one or more digits,
// nothing else. None when the text is not one or does not fit.
std::optional<std::int64_t> parseAmount(std::string_view text);

result<std::string> productEnsure(plugin& p, const std::vector<std::string>& args);
result<std::string> priceEnsure(plugin& p, const std::vector<std::string>& args);

}  // namespace stripePlugin
