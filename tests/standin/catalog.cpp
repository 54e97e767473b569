// Products and prices of the payments stand-in: creation with client-given
// product ids, updates, archiving, and lookup keys that are unique per
// account and move only when asked to.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal.h"

namespace standin {

// Creating, updating, reading and listing all build their product through here, so a field added
// once shows up in all four answers.
jv productJson(const product& p) {
  jv j = jv::object();
  j.set("id", jv::str(p.id));
  j.set("object", jv::str("product"));
  j.set("active", jv::boolean(p.active));
  j.set("created", jv::num(p.created));
  j.set("description", jv::strOrNull(p.description));
  j.set("livemode", jv::boolean(false));
  j.set("metadata", metadataJson(p.metadata));
  j.set("name", jv::str(p.name));
  j.set("type", jv::str("service"));
  // A product that was never updated has 0 here and reports its creation time instead.
  j.set("updated", jv::num(p.updated ? p.updated : p.created));
  return j;
}

jv priceJson(const price& p) {
  jv j = jv::object();
  j.set("id", jv::str(p.id));
  j.set("object", jv::str("price"));
  j.set("active", jv::boolean(p.active));
  j.set("billing_scheme", jv::str("per_unit"));
  j.set("created", jv::num(p.created));
  j.set("currency", jv::str(p.currency));
  // Exactly one of custom_unit_amount and unit_amount carries content: a fixed amount fills
  // unit_amount, and a price without one gets the object with three blank bounds. createPrice
  // insists on an amount, so the second form comes from prices added through addPrice.
  j.set("custom_unit_amount",
        p.unitAmount ? jv{}
                     : jv::object().set("maximum", jv{}).set("minimum", jv{}).set("preset", jv{}));
  j.set("livemode", jv::boolean(false));
  j.set("lookup_key", jv::strOrNull(p.lookupKey));
  j.set("metadata", metadataJson(p.metadata));
  j.set("product", jv::str(p.product));
  // The recurring key is written for both kinds of price, so that one-off prices show it without
  // content and do not lack it.
  if (p.type == "recurring")
    j.set("recurring", jv::object()
                           .set("interval", jv::str(p.interval))
                           .set("interval_count", jv::num(p.intervalCount))
                           .set("usage_type", jv::str(p.usageType)));
  else
    j.set("recurring", jv{});
  j.set("type", jv::str(p.type));
  j.set("unit_amount", p.unitAmount ? jv::num(*p.unitAmount) : jv{});
  return j;
}

namespace {

// Ids are compared exactly. The pointer refers to an element of s.products, so it must not be used
// after a row is added or erased.
state::productRow* findProductRow(state& s, std::string_view id) {
  for (auto& r : s.products)
    if (r.p.id == id) return &r;
  return nullptr;
}

// As with products, the pointer is valid only until s.prices changes its size.
state::priceRow* findPriceRow(state& s, std::string_view id) {
  for (auto& r : s.prices)
    if (r.p.id == id) return &r;
  return nullptr;
}

// All refusals come before newId, tick and nextSeq, so a rejected request uses up no id, time step
// or sequence number.
answer createProduct(state& s, const call& c) {
  if (auto bad =
          unknownParams(c, {"id", "name", "description", "active", "metadata[*]", "expand[]"}))
    return *bad;
  auto* name = c.param("name");
  if (!name || name->empty())
    return badRequest("Missing required param: name.", "name", "parameter_missing");
  std::optional<bool> active;
  if (auto bad = readBool(c, "active", active)) return *bad;
  product p;
  // An id that is present but empty is an error, while a missing one is generated. A client's own
  // id must be new, because lookups by id stop at the first match.
  if (auto* id = c.param("id")) {
    if (id->empty()) return badRequest("Invalid string: id must not be empty.", "id");
    if (findProductRow(s, *id))
      return stripeFail(400, "invalid_request_error", "Product already exists.",
                        "resource_already_exists", "id");
    p.id = *id;
  } else {
    p.id = s.newId("prod");
  }
  p.name = *name;
  if (auto* d = c.param("description")) p.description = *d;
  p.active = active.value_or(true);
  applyMetadata(c, p.metadata);
  p.created = s.tick();
  s.products.push_back({p, s.nextSeq()});
  return json(200, productJson(p));
}

// Parameters that are absent leave their fields alone. The checks that can refuse the request,
// including the one for an empty name, run before the first write, so a refused update changes
// nothing.
answer updateProduct(state& s, const call& c, const std::string& id) {
  if (auto bad = unknownParams(c, {"name", "description", "active", "metadata[*]", "expand[]"}))
    return *bad;
  auto* row = findProductRow(s, id);
  if (!row) return notFound("product", id);
  std::optional<bool> active;
  if (auto bad = readBool(c, "active", active)) return *bad;
  if (auto* name = c.param("name")) {
    if (name->empty()) return badRequest("You passed an empty string for 'name'.", "name");
    row->p.name = *name;
  }
  // An empty description is accepted, unlike an empty name, and replaces the old text.
  if (auto* d = c.param("description")) row->p.description = *d;
  if (active) row->p.active = *active;
  applyMetadata(c, row->p.metadata);
  row->p.updated = s.tick();
  return json(200, productJson(row->p));
}

// Returns an answer for a bad amount and nullopt otherwise. A missing amount leaves out untouched,
// so the caller can tell it from a real 0, which is allowed.
std::optional<answer> readAmount(const call& c, std::optional<std::int64_t>& out) {
  auto* v = c.param("unit_amount");
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be one integer that fits 64 bits: "12.5" stops at the dot, "-1" fails the
  // sign test, and a number too large sets ec.
  if (v->empty() || ec != std::errc{} || p != v->data() + v->size() || n < 0)
    return badRequest("Invalid non-negative integer: " + *v, "unit_amount",
                      "parameter_invalid_integer");
  out = n;
  return std::nullopt;
}

// recurring[...]: a recurring price, which needs its interval.
std::optional<answer> readRecurring(const call& c, price& p) {
  auto* interval = c.param("recurring[interval]");
  auto* count = c.param("recurring[interval_count]");
  auto* usage = c.param("recurring[usage_type]");
  // Without any of the three parameters p keeps its defaults. A count or usage type on its own is
  // refused below, as it means nothing without an interval.
  if (!interval && !count && !usage) return std::nullopt;
  if (!interval)
    return badRequest("Missing required param: recurring[interval].", "recurring[interval]",
                      "parameter_missing");
  if (*interval != "day" && *interval != "week" && *interval != "month" && *interval != "year")
    return badRequest("Invalid recurring[interval]: must be one of day, month, week, or year",
                      "recurring[interval]");
  // p is changed before the count and usage type are checked. That does no harm because
  // createPrice drops its local price when an error comes back.
  p.type = "recurring";
  p.interval = *interval;
  if (count) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(count->data(), count->data() + count->size(), n);
    // The count must be at least 1, where readAmount accepts 0.
    if (count->empty() || ec != std::errc{} || end != count->data() + count->size() || n < 1)
      return badRequest("Invalid positive integer: " + *count, "recurring[interval_count]");
    p.intervalCount = n;
  }
  if (usage) {
    if (*usage != "licensed" && *usage != "metered")
      return badRequest("Invalid recurring[usage_type]: must be one of licensed or metered",
                        "recurring[usage_type]");
    p.usageType = *usage;
  }
  return std::nullopt;
}

// The order of the checks decides which error a request with several mistakes receives: recurring
// first, then product, currency and amount. Nothing in the state is touched until all of them have
// passed.
answer createPrice(state& s, const call& c) {
  if (auto bad = unknownParams(
          c, {"product", "unit_amount", "currency", "lookup_key", "transfer_lookup_key", "active",
              "nickname", "recurring[interval]", "recurring[interval_count]",
              "recurring[usage_type]", "metadata[*]", "expand[]"}))
    return *bad;
  price p;
  if (auto bad = readRecurring(c, p)) return *bad;
  auto* productId = c.param("product");
  if (!productId || productId->empty())
    return badRequest("Missing required param: product.", "product", "parameter_missing");
  auto* currency = c.param("currency");
  if (!currency || currency->empty())
    return badRequest("Missing required param: currency.", "currency", "parameter_missing");
  std::optional<std::int64_t> amount;
  if (auto bad = readAmount(c, amount)) return *bad;
  if (!amount)
    return badRequest("Missing required param: unit_amount.", "unit_amount", "parameter_missing");
  std::optional<bool> transfer, active;
  if (auto bad = readBool(c, "transfer_lookup_key", transfer)) return *bad;
  if (auto bad = readBool(c, "active", active)) return *bad;
  // The currency is stored in lower case, so "EUR" becomes "eur", and "euro" is refused for its
  // length. The error message quotes the client's own spelling.
  std::string cur = lower(*currency);
  if (cur.size() != 3 ||
      !std::all_of(cur.begin(), cur.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
    return badRequest("Invalid currency: " + *currency, "currency");
  if (!findProductRow(s, *productId))
    return stripeFail(400, "invalid_request_error", "No such product: '" + *productId + "'",
                      "resource_missing", "product");
  // A missing lookup key and an empty one both mean that the price has none.
  std::string lookupKey = c.param("lookup_key") ? *c.param("lookup_key") : "";
  state::priceRow* holder = nullptr;
  // Prices without a key all hold an empty string, so searching for an empty key would report a
  // false clash. Archived prices are searched too: archiving does not free a key.
  if (!lookupKey.empty())
    for (auto& r : s.prices)
      if (r.p.lookupKey == lookupKey) holder = &r;
  if (holder && !transfer.value_or(false))
    return badRequest("A price (`" + holder->p.id + "`) already uses that lookup key.",
                      "lookup_key", "lookup_key_exists");
  // The old holder loses the key before the new price takes it, which keeps the key unique. This
  // must also stay ahead of the push_back below, since that may move the rows and leave holder
  // dangling.
  if (holder) holder->p.lookupKey.clear();
  p.id = s.newId("price");
  p.product = *productId;
  p.unitAmount = *amount;
  p.currency = cur;
  p.lookupKey = lookupKey;
  p.active = active.value_or(true);
  applyMetadata(c, p.metadata);
  p.created = s.tick();
  s.prices.push_back({p, s.nextSeq()});
  return json(200, priceJson(p));
}

// Product, amount, currency and interval are missing from the accepted parameters, so a price
// keeps them for life; a changed amount needs a new price.
answer updatePrice(state& s, const call& c, const std::string& id) {
  if (auto bad = unknownParams(c, {"active", "lookup_key", "transfer_lookup_key", "nickname",
                                   "metadata[*]", "expand[]"}))
    return *bad;
  auto* row = findPriceRow(s, id);
  if (!row) return notFound("price", id);
  std::optional<bool> active, transfer;
  if (auto bad = readBool(c, "active", active)) return *bad;
  if (auto bad = readBool(c, "transfer_lookup_key", transfer)) return *bad;
  // Sending the key the price already has is skipped here. The row can therefore not turn up as
  // its own holder and be refused for clashing with itself.
  if (auto* key = c.param("lookup_key"); key && *key != row->p.lookupKey) {
    state::priceRow* holder = nullptr;
    // An empty key finds no holder, so it simply removes the key from this price.
    for (auto& r : s.prices)
      if (!key->empty() && r.p.lookupKey == *key) holder = &r;
    if (holder && !transfer.value_or(false))
      return badRequest("A price (`" + holder->p.id + "`) already uses that lookup key.",
                        "lookup_key", "lookup_key_exists");
    if (holder) holder->p.lookupKey.clear();
    // The clash check returns before this first write to the row, and active and metadata follow
    // later, so a refused key leaves the whole price as it was.
    row->p.lookupKey = *key;
  }
  if (active) row->p.active = *active;
  applyMetadata(c, row->p.metadata);
  return json(200, priceJson(row->p));
}

// Filters first and pages afterwards, so the limit counts matching products and not the ones
// looked at.
answer listProducts(state& s, const call& c) {
  if (auto bad =
          unknownParams(c, {"limit", "starting_after", "ending_before", "active", "expand[]"}))
    return *bad;
  int limit;
  if (auto bad = readLimit(c, limit)) return *bad;
  std::optional<bool> active;
  if (auto bad = readBool(c, "active", active)) return *bad;
  std::vector<storedObject> all;
  // Without an active parameter both active and archived products are listed. The creation time
  // and sequence number go along with each object for page to work with.
  for (auto& r : s.products)
    if (!active || r.p.active == *active)
      all.push_back({r.p.id, r.p.created, r.seq, productJson(r.p)});
  std::vector<jv> out;
  bool more = false;
  if (auto bad = page(c, std::move(all), limit, out, more, "product")) return *bad;
  return json(200, listJson(std::move(out), more, "/v1/products"));
}

// The filters are combined: a price must satisfy every one that was sent, while for lookup_keys
// matching one of the listed keys is enough.
answer listPrices(state& s, const call& c) {
  if (auto bad = unknownParams(c, {"limit", "starting_after", "ending_before", "active", "product",
                                   "type", "currency", "lookup_keys[]", "expand[]"}))
    return *bad;
  int limit;
  if (auto bad = readLimit(c, limit)) return *bad;
  std::optional<bool> active;
  if (auto bad = readBool(c, "active", active)) return *bad;
  auto keys = c.list("lookup_keys");
  // Ten keys pass and eleven are refused, before the prices are gone through.
  if (keys.size() > 10)
    return badRequest("You may only specify up to 10 lookup keys.", "lookup_keys");
  std::vector<storedObject> all;
  for (auto& r : s.prices) {
    if (active && r.p.active != *active) continue;
    if (auto* prod = c.param("product"); prod && r.p.product != *prod) continue;
    if (auto* type = c.param("type"); type && r.p.type != *type) continue;
    if (auto* cur = c.param("currency"); cur && r.p.currency != *cur) continue;
    // The test for an empty key keeps prices without one out of the result, even if the request
    // lists an empty string among its keys.
    if (!keys.empty() &&
        (r.p.lookupKey.empty() || std::find(keys.begin(), keys.end(), r.p.lookupKey) == keys.end()))
      continue;
    all.push_back({r.p.id, r.p.created, r.seq, priceJson(r.p)});
  }
  std::vector<jv> out;
  bool more = false;
  if (auto bad = page(c, std::move(all), limit, out, more, "price")) return *bad;
  return json(200, listJson(std::move(out), more, "/v1/prices"));
}

}  // namespace

// Returns nullopt for a path or method it does not handle, which is different from an error
// answer: the caller is left to decide what happens. Paths have the form version, collection and
// optional id, so "/v1/prices" goes to the list or creation and "/v1/prices/x" to one price.
std::optional<answer> catalogRoute(state& s, const call& c) {
  const auto& seg = c.segments;
  // The size is tested first because seg[1] does not exist in a shorter path.
  if (seg.size() < 2 || (seg[1] != "products" && seg[1] != "prices") || seg.size() > 3)
    return std::nullopt;
  bool products = seg[1] == "products";
  if (seg.size() == 2) {
    if (c.method == "GET") return products ? listProducts(s, c) : listPrices(s, c);
    if (c.method == "POST") return products ? createProduct(s, c) : createPrice(s, c);
    return std::nullopt;
  }
  const std::string& id = seg[2];
  if (c.method == "GET") {
    // Reading a single object takes no filters, and this check runs before the lookup, so a stray
    // parameter is reported even for an unknown id.
    if (auto bad = unknownParams(c, {"expand[]"})) return *bad;
    if (products) {
      auto* row = findProductRow(s, id);
      return row ? json(200, productJson(row->p)) : notFound("product", id);
    }
    auto* row = findPriceRow(s, id);
    return row ? json(200, priceJson(row->p)) : notFound("price", id);
  }
  if (c.method == "POST") return products ? updateProduct(s, c, id) : updatePrice(s, c, id);
  return std::nullopt;
}

// Adds a product without the checks of createProduct. A creation time of 0 and an empty id are
// filled in and other values are kept. Ids are not compared with existing ones; with a duplicate,
// findProduct returns the one added first.
void server::addProduct(product p) {
  std::lock_guard lock(s_->m);
  if (p.created == 0) p.created = s_->tick();
  if (p.id.empty()) p.id = s_->newId("prod");
  s_->products.push_back({std::move(p), s_->nextSeq()});
}

// Returns a copy, so changing it does not affect the stored product.
std::optional<product> server::findProduct(std::string_view id) const {
  std::lock_guard lock(s_->m);
  for (auto& r : s_->products)
    if (r.p.id == id) return r.p;
  return std::nullopt;
}

std::vector<product> server::products() const {
  std::lock_guard lock(s_->m);
  std::vector<product> out;
  for (auto& r : s_->products) out.push_back(r.p);
  return out;
}

// Returns whether something was removed. Prices of the product stay in place, but createPrice then
// refuses new ones with "No such product".
bool server::removeProduct(std::string_view id) {
  std::lock_guard lock(s_->m);
  return std::erase_if(s_->products, [id](const state::productRow& r) { return r.p.id == id; }) > 0;
}

// Fills in a missing time and id as addProduct does. A lookup key is taken as given and is not
// moved away from another price, so the caller has to keep keys unique.
std::string server::addPrice(price p) {
  std::lock_guard lock(s_->m);
  if (p.created == 0) p.created = s_->tick();
  if (p.id.empty()) p.id = s_->newId("price");
  // p is copied and not moved because its id is still needed for the return value.
  s_->prices.push_back({p, s_->nextSeq()});
  return p.id;
}

std::optional<price> server::findPrice(std::string_view id) const {
  std::lock_guard lock(s_->m);
  for (auto& r : s_->prices)
    if (r.p.id == id) return r.p;
  return std::nullopt;
}

// The copies are made under the lock, in the order in which the prices were added.
std::vector<price> server::prices() const {
  std::lock_guard lock(s_->m);
  std::vector<price> out;
  for (auto& r : s_->prices) out.push_back(r.p);
  return out;
}

}  // namespace standin
