// The read-only objects of the payments stand-in: checkout sessions, payment
// intents with their charges, customers, events and the balance.
#include <algorithm>
#include <charconv>
#include <climits>
#include <functional>

#include "internal.h"

namespace standin {

// Builds the JSON of payment objects, keeps it in the shared state and answers GET requests from
// it. The add functions turn plain structs or raw JSON text into values and hand them to store
// under the state's lock; readsRoute then picks the list by path segment and answers through
// listOf or byId. A route result of nullopt means the path is not handled here, and the caller
// tries its next route. readsRoute takes no lock itself, so its caller must hold the state's mutex
// while it runs.
jv chargeJson(const charge& c) {
  jv j = jv::object();
  j.set("id", jv::str(c.id));
  j.set("object", jv::str("charge"));
  j.set("amount", jv::num(c.amount));
  j.set("created", jv::num(c.created));
  j.set("currency", jv::str(c.currency));
  j.set("paid", jv::boolean(true));
  j.set("payment_intent", jv::strOrNull(c.paymentIntent));
  jv details = jv::object();
  if (c.card) {
    details.set("card", jv::object()
                            .set("brand", jv::str(c.card->brand))
                            .set("exp_month", jv::num(12))
                            .set("exp_year", jv::num(2030))
                            .set("last4", jv::str(c.card->last4)));
    details.set("type", jv::str("card"));
  } else {
    details.set("sepa_debit", jv::object().set("last4", jv::str("3000")));
    details.set("type", jv::str("sepa_debit"));
  }
  j.set("payment_method_details", std::move(details));
  j.set("status", jv::str("succeeded"));
  return j;
}

namespace {

// The pointer leads into the vector, so it is good only until the next store into that vector.
const storedObject* findIn(const std::vector<storedObject>& v, std::string_view id) {
  for (auto& o : v)
    if (o.id == id) return &o;
  return nullptr;
}

// Adds a value or, when its id is already there, replaces the old one in its place, so no id is
// added twice. A replaced object still takes a fresh sequence number. The caller must hold the
// state's lock.
void store(state& s, std::vector<storedObject>& v, jv value) {
  storedObject o;
  o.id = value.text("id");
  o.created = value.integer("created");
  o.seq = s.nextSeq();
  o.value = std::move(value);
  for (auto& existing : v)
    if (existing.id == o.id) {
      existing = std::move(o);
      return;
    }
  v.push_back(std::move(o));
}

// Text that does not parse, or parses to something other than an object, becomes an empty object.
jv parseObject(const std::string& text) {
  auto v = parseJson(text);
  return v && v->type == jv::t::object ? *v : jv::object();
}

// created[gte], created[gt], created[lte], created[lt] and created=N.
std::optional<answer> createdFilter(const call& c, std::int64_t& lo, std::int64_t& hi) {
  // Both bounds are inclusive and start as wide as they go, so a request without created
  // parameters keeps every time. They are set before any return, as listOf passes them in
  // uninitialised.
  lo = INT64_MIN;
  hi = INT64_MAX;
  for (auto& [k, v] : c.params) {
    if (!k.starts_with("created")) continue;
    std::int64_t n = 0;
    // from_chars stops at the first character that does not fit, so p must have reached the end:
    // "12x" parses as 12 and is still refused.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || p != v.data() + v.size())
      return badRequest("Invalid integer: " + v, k, "parameter_invalid_integer");
    // Strict limits become inclusive ones: created[gt]=100 with created[lt]=200 gives lo 101 and
    // hi 199. The range forms can only narrow what is there, while a plain created=N overwrites
    // both bounds.
    if (k == "created")
      lo = hi = n;
    else if (k == "created[gte]")
      lo = std::max(lo, n);
    else if (k == "created[gt]")
      lo = std::max(lo, n + 1);
    else if (k == "created[lte]")
      hi = std::min(hi, n);
    else if (k == "created[lt]")
      hi = std::min(hi, n - 1);
    else
      return badRequest("Received unknown parameter: " + k, k, "parameter_unknown");
  }
  return std::nullopt;
}

// Answers in stages: refuse unknown parameters, read the limit and time range, copy the objects
// that pass both the range and keep, then let page cut out the wanted stretch. The first stage
// that fails gives the answer. keep runs before this returns, so callers may pass lambdas that
// capture their locals by reference.
answer listOf(const call& c, const std::vector<storedObject>& all, std::string_view what,
              std::string_view url, const std::function<bool(const jv&)>& keep,
              std::initializer_list<std::string_view> extra) {
  std::vector<std::string_view> allowed = {"limit",    "starting_after", "ending_before",
                                           "expand[]", "created",        "created[*]"};
  allowed.insert(allowed.end(), extra.begin(), extra.end());
  for (auto& [k, v] : c.params) {
    // Each parameter is tested alone against one pattern at a time, and a single match is enough.
    // That way the refusal can name the very key that matched none.
    call one = c;
    one.params = {{k, v}};
    bool ok = false;
    for (auto a : allowed)
      if (!unknownParams(one, {a})) ok = true;
    if (!ok) return badRequest("Received unknown parameter: " + k, k, "parameter_unknown");
  }
  int limit;
  if (auto bad = readLimit(c, limit)) return *bad;
  std::int64_t lo, hi;
  if (auto bad = createdFilter(c, lo, hi)) return *bad;
  std::vector<storedObject> chosen;
  for (auto& o : all)
    if (o.created >= lo && o.created <= hi && keep(o.value)) chosen.push_back(o);
  std::vector<jv> out;
  bool more = false;
  if (auto bad = page(c, std::move(chosen), limit, out, more, what)) return *bad;
  return json(200, listJson(std::move(out), more, url));
}

// "*" matches any type. For "charge.*" the star alone is dropped, leaving the prefix "charge.", so
// "charge.refunded" matches and "chargeable" does not. Any other filter must equal the type.
bool typeMatches(std::string_view filter, std::string_view type) {
  if (filter == "*") return true;
  if (filter.ends_with(".*")) return type.starts_with(filter.substr(0, filter.size() - 1));
  return type == filter;
}

// Works on its own copy of the intent, so the stored one keeps the bare charge id. A latest_charge
// that is missing or not a string is left unchanged; an id with no stored charge is replaced by a
// default jv.
jv expandIntent(const state& s, jv pi) {
  auto* lc = pi.get("latest_charge");
  if (!lc || lc->type != jv::t::string) return pi;
  auto* ch = findIn(s.charges, lc->s);
  pi.set("latest_charge", ch ? ch->value : jv{});
  return pi;
}

answer byId(const call& c, const std::vector<storedObject>& v, std::string_view what,
            const std::string& id) {
  if (auto bad = unknownParams(c, {"expand[]"})) return *bad;
  std::set<std::string> expand;
  if (auto bad = readExpand(c, {}, expand)) return *bad;
  auto* o = findIn(v, id);
  return o ? json(200, o->value) : notFound(what, id);
}

}  // namespace

std::optional<answer> readsRoute(state& s, const call& c) {
  // The first segment is the version, so size 2 means a list such as /v1/charges and size 3 a
  // single object; checkout sessions sit one level deeper, at 3 and 4.
  const auto& seg = c.segments;
  if (c.method != "GET" || seg.size() < 2) return std::nullopt;
  auto all = [](const jv&) { return true; };

  if (seg[1] == "checkout" && seg.size() >= 3 && seg[2] == "sessions") {
    if (seg.size() == 3)
      return listOf(c, s.sessions, "checkout session", "/v1/checkout/sessions", all,
                    {"customer", "payment_intent", "status"});
    if (seg.size() == 4) return byId(c, s.sessions, "checkout.session", seg[3]);
    return std::nullopt;
  }
  if (seg[1] == "payment_intents") {
    if (seg.size() == 2)
      return listOf(c, s.intents, "payment_intent", "/v1/payment_intents", all, {"customer"});
    if (seg.size() != 3) return std::nullopt;
    if (auto bad = unknownParams(c, {"expand[]", "client_secret"})) return *bad;
    std::set<std::string> expand;
    if (auto bad = readExpand(c, {"latest_charge", "customer", "payment_method"}, expand))
      return *bad;
    auto* o = findIn(s.intents, seg[2]);
    if (!o) return notFound("payment_intent", seg[2]);
    return json(200, expand.contains("latest_charge") ? expandIntent(s, o->value) : o->value);
  }
  if (seg[1] == "charges") {
    if (seg.size() == 2)
      return listOf(c, s.charges, "charge", "/v1/charges", all, {"customer", "payment_intent"});
    if (seg.size() == 3) return byId(c, s.charges, "charge", seg[2]);
    return std::nullopt;
  }
  if (seg[1] == "customers") {
    if (seg.size() == 2) {
      // The pointer tells a missing email from an empty one: without the parameter every customer
      // is kept, with it the match is exact.
      const std::string* email = c.param("email");
      std::string want = email ? *email : "";
      return listOf(c, s.customers, "customer", "/v1/customers",
                    [&](const jv& v) { return !email || v.text("email") == want; }, {"email"});
    }
    if (seg.size() == 3) return byId(c, s.customers, "customer", seg[2]);
    return std::nullopt;
  }
  if (seg[1] == "events") {
    if (seg.size() == 2) {
      // type and types both narrow the list when both are given. type may hold a wildcard, as
      // typeMatches reads it, while an entry of types must equal the event's type.
      const std::string* type = c.param("type");
      auto types = c.list("types");
      std::string want = type ? *type : "";
      return listOf(c, s.events, "event", "/v1/events",
                    [&](const jv& v) {
                      auto t = v.text("type");
                      if (type && !typeMatches(want, t)) return false;
                      if (!types.empty() && std::find(types.begin(), types.end(), t) == types.end())
                        return false;
                      return true;
                    },
                    {"type", "types[]", "delivery_success"});
    }
    if (seg.size() == 3) return byId(c, s.events, "event", seg[2]);
    return std::nullopt;
  }
  if (seg[1] == "balance" && seg.size() == 2) {
    // Not a list: no limit or paging.
    if (auto bad = unknownParams(c, {"expand[]"})) return *bad;
    // A balance set through setBalanceJson goes out whole; without one the answer is zero usd in
    // both available and pending.
    if (s.balance) return json(200, *s.balance);
    auto amounts = [] {
      return jv::array().push(
          jv::object().set("amount", jv::num(0)).set("currency", jv::str("usd")));
    };
    jv b = jv::object();
    b.set("object", jv::str("balance"));
    b.set("available", amounts());
    b.set("livemode", jv::boolean(false));
    b.set("pending", amounts());
    return json(200, b);
  }
  return std::nullopt;
}

void server::addCheckoutSession(const checkoutSession& cs) {
  jv j = jv::object();
  j.set("id", jv::str(cs.id));
  j.set("object", jv::str("checkout.session"));
  j.set("amount_total", jv::num(cs.amountTotal));
  j.set("created", jv::num(cs.created));
  j.set("currency", jv::strOrNull(cs.currency));
  j.set("customer", jv::strOrNull(cs.customer));
  j.set("livemode", jv::boolean(false));
  j.set("mode", jv::strOrNull(cs.mode));
  j.set("payment_intent", jv::strOrNull(cs.paymentIntent));
  j.set("payment_status", jv::strOrNull(cs.paymentStatus));
  j.set("status", jv::strOrNull(cs.status));
  std::lock_guard lock(s_->m);
  store(*s_, s_->sessions, std::move(j));
}

void server::addCharge(const charge& c) {
  std::lock_guard lock(s_->m);
  store(*s_, s_->charges, chargeJson(c));
}

// Stores the intent and, when given, its latest charge. Both go in under one lock, so no request
// sees the intent without its charge.
void server::addPaymentIntent(const paymentIntent& p) {
  jv j = jv::object();
  j.set("id", jv::str(p.id));
  j.set("object", jv::str("payment_intent"));
  j.set("amount", jv::num(p.amount));
  j.set("amount_received", jv::num(p.amountReceived));
  j.set("created", jv::num(p.created));
  j.set("currency", jv::strOrNull(p.currency));
  j.set("customer", jv::strOrNull(p.customer));
  j.set("latest_charge", p.latestCharge ? jv::str(p.latestCharge->id) : jv{});
  j.set("livemode", jv::boolean(false));
  j.set("status", jv::strOrNull(p.status));
  std::lock_guard lock(s_->m);
  store(*s_, s_->intents, std::move(j));
  if (p.latestCharge) {
    charge c = *p.latestCharge;
    // A charge that names no intent is linked back to this one: intent "pi_1" gives payment_intent
    // "pi_1". Working on a copy leaves the caller's charge as it was.
    if (c.paymentIntent.empty()) c.paymentIntent = p.id;
    store(*s_, s_->charges, chargeJson(c));
  }
}

void server::addCustomer(const customer& c) {
  jv j = jv::object();
  j.set("id", jv::str(c.id));
  j.set("object", jv::str("customer"));
  j.set("created", jv::num(c.created));
  j.set("email", jv::strOrNull(c.email));
  j.set("livemode", jv::boolean(false));
  j.set("name", jv::strOrNull(c.name));
  std::lock_guard lock(s_->m);
  store(*s_, s_->customers, std::move(j));
}

void server::addEvent(const event& e) {
  jv j = jv::object();
  j.set("id", jv::str(e.id));
  j.set("object", jv::str("event"));
  j.set("api_version", jv::str("2024-06-20"));
  j.set("created", jv::num(e.created));
  jv inner = jv::object();
  inner.set("id", jv::strOrNull(e.objectId));
  inner.set("object", jv::strOrNull(e.objectKind));
  j.set("data", jv::object().set("object", std::move(inner)));
  j.set("livemode", jv::boolean(false));
  j.set("type", jv::str(e.type));
  std::lock_guard lock(s_->m);
  store(*s_, s_->events, std::move(j));
}

// The text is stored as parsed, with no defaults added, so a field left out here is missing from
// the answers too. Its id decides whether it replaces an earlier session.
void server::addCheckoutSessionJson(std::string text) {
  std::lock_guard lock(s_->m);
  store(*s_, s_->sessions, parseObject(text));
}
void server::addPaymentIntentJson(std::string text) {
  std::lock_guard lock(s_->m);
  store(*s_, s_->intents, parseObject(text));
}
void server::addChargeJson(std::string text) {
  std::lock_guard lock(s_->m);
  store(*s_, s_->charges, parseObject(text));
}
void server::addCustomerJson(std::string text) {
  std::lock_guard lock(s_->m);
  store(*s_, s_->customers, parseObject(text));
}
void server::addEventJson(std::string text) {
  std::lock_guard lock(s_->m);
  store(*s_, s_->events, parseObject(text));
}
void server::setBalanceJson(std::string text) {
  std::lock_guard lock(s_->m);
  s_->balance = parseObject(text);
}

}  // namespace standin
