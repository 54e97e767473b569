// The read-only lookup commands: checkout show, payment show, customer find,
// events and balance. They change nothing and publish no "changed" events; their
// answers are short texts for a person, with "-" for empty values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "calendar.h"
#include "error.h"
#include "json.h"
#include "plugin.h"

namespace stripePlugin {

// The list size: the limit asked of Stripe, the most lines shown, and the
// number in the closing note.
constexpr std::size_t listSize = 50;

// A Checkout Session as read from Stripe's answer.
struct checkoutSession {
  std::string id;
  std::string status;
  std::string payment_status;
  std::string mode;
  std::int64_t amount_total = 0;
  std::string currency;
  std::string customer;
  std::string payment_intent;
  std::int64_t created = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &checkoutSession::id),
                      json::field("status", &checkoutSession::status),
                      json::field("payment_status", &checkoutSession::payment_status),
                      json::field("mode", &checkoutSession::mode),
                      json::field("amount_total", &checkoutSession::amount_total),
                      json::field("currency", &checkoutSession::currency),
                      json::field("customer", &checkoutSession::customer),
                      json::field("payment_intent", &checkoutSession::payment_intent),
                      json::field("created", &checkoutSession::created)};
  }
};

struct card {
  std::string brand;
  std::string last4;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("brand", &card::brand), json::field("last4", &card::last4)};
  }
};

struct paymentMethodDetails {
  // Absent for charges paid by other methods; a present card is shown even
  // when its members are empty.
  std::optional<stripePlugin::card> card;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("card", &paymentMethodDetails::card)};
  }
};

struct charge {
  std::string id;
  paymentMethodDetails payment_method_details;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &charge::id),
                      json::field("payment_method_details", &charge::payment_method_details)};
  }
};

// A PaymentIntent read with its latest charge expanded.
struct paymentIntent {
  std::string id;
  std::string status;
  std::int64_t amount = 0;
  std::int64_t amount_received = 0;
  std::string currency;
  std::string customer;
  std::int64_t created = 0;
  charge latest_charge;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &paymentIntent::id),
                      json::field("status", &paymentIntent::status),
                      json::field("amount", &paymentIntent::amount),
                      json::field("amount_received", &paymentIntent::amount_received),
                      json::field("currency", &paymentIntent::currency),
                      json::field("customer", &paymentIntent::customer),
                      json::field("created", &paymentIntent::created),
                      json::field("latest_charge", &paymentIntent::latest_charge)};
  }
};

struct customerEntry {
  std::string id;
  std::string email;
  std::string name;
  std::int64_t created = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{
        json::field("id", &customerEntry::id), json::field("email", &customerEntry::email),
        json::field("name", &customerEntry::name), json::field("created", &customerEntry::created)};
  }
};

struct customerList {
  std::vector<customerEntry> data;
  bool has_more = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("data", &customerList::data),
                      json::field("has_more", &customerList::has_more)};
  }
};

// The object an event is about.
struct eventObject {
  std::string id;
  std::string object;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &eventObject::id),
                      json::field("object", &eventObject::object)};
  }
};

struct eventData {
  eventObject object;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("object", &eventData::object)};
  }
};

struct eventEntry {
  std::string id;
  std::string type;
  std::int64_t created = 0;
  eventData data;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &eventEntry::id), json::field("type", &eventEntry::type),
                      json::field("created", &eventEntry::created),
                      json::field("data", &eventEntry::data)};
  }
};

struct eventList {
  std::vector<eventEntry> data;
  bool has_more = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("data", &eventList::data),
                      json::field("has_more", &eventList::has_more)};
  }
};

// One amount of the account's balance, in one currency.
struct balanceAmount {
  std::int64_t amount = 0;
  std::string currency;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("amount", &balanceAmount::amount),
                      json::field("currency", &balanceAmount::currency)};
  }
};

struct accountBalance {
  std::vector<balanceAmount> available;
  std::vector<balanceAmount> pending;  // not yet available to pay out
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("available", &accountBalance::available),
                      json::field("pending", &accountBalance::pending)};
  }
};

// Nothing when id is 3 to 255 ASCII letters, digits or underscores beginning
// with prefix (case-sensitive); else the refusal naming the id and prefix.
status checkID(std::string_view prefix, std::string_view id);

// "-" for 0; otherwise the instant as rfc3339 gives it.
std::string when(std::int64_t secs);

// The header, ":", and the lines; with a closing note when more is set or the
// lines fill the list.
std::string listAnswer(std::string_view header, const std::vector<std::string>& lines, bool more);

result<std::string> checkoutShow(plugin& p, const std::vector<std::string>& args);
result<std::string> paymentShow(plugin& p, const std::vector<std::string>& args);
// True when s has the shape of an email address: a run of address
// characters, an at sign, and a domain that holds a full stop.
bool emailShape(std::string_view s);
result<std::string> customerFind(plugin& p, const std::vector<std::string>& args);
result<std::string> events(plugin& p, const std::vector<std::string>& args);
result<std::string> balance(plugin& p, const std::vector<std::string>& args);

}  // namespace stripePlugin
