// Payment links of the payments stand-in: created with line items that sell
// existing active prices, listed newest first with paging and an `active`
// filter, each line item's price an object when the line items are
// expanded, and updated (`active`, metadata).
#include <algorithm>
#include <charconv>
#include <set>

#include "internal.h"

namespace standin {

namespace {

// The address a link's buyers go to, made from its id.
std::string linkURL(std::string_view id) {
  // Only a leading "plink_" is cut, so "plink_SI000001" ends the address as "test_SI000001"; an id
  // without that prefix is used whole.
  constexpr std::string_view idPrefix = "plink_";
  if (id.starts_with(idPrefix)) id.remove_prefix(idPrefix.size());
  return "https://buy.stripe.com/test_" + std::string(id);
}

// The pointer leads into s.links, so it holds only until a link is added and while the mutex stays
// locked. Null when no link has the id.
state::linkRow* findLinkRow(state& s, std::string_view id) {
  for (auto& r : s.links)
    if (r.l.id == id) return &r;
  return nullptr;
}

// Finds inactive prices too, because links made earlier still have to show them; readLineItems
// checks `active` itself.
const price* findStoredPrice(const state& s, std::string_view id) {
  for (auto& r : s.prices)
    if (r.p.id == id) return &r.p;
  return nullptr;
}

// Looks prices up at the time of writing, so a link shows the price as it is stored now. An
// unknown price still gives a line, with amount 0, currency "usd" and a price object holding only
// the id.
jv lineItemsJson(const state& s, const paymentLink& l) {
  jv data = jv::array();
  for (std::size_t i = 0; i < l.lineItems.size(); ++i) {
    const linkItem& item = l.lineItems[i];
    const price* p = findStoredPrice(s, item.price);
    // A price of 1500 with quantity 3 gives 4500. A price without a unit amount counts as 0.
    const std::int64_t amount = p && p->unitAmount ? *p->unitAmount * item.quantity : 0;
    jv j = jv::object();
    j.set("id", jv::str("li_" + l.id + "_" + std::to_string(i)));
    j.set("object", jv::str("item"));
    j.set("amount_subtotal", jv::num(amount));
    j.set("amount_total", jv::num(amount));
    j.set("currency", jv::str(p ? p->currency : "usd"));
    j.set("price", p ? priceJson(*p) : jv::object().set("id", jv::str(item.price)));
    j.set("quantity", jv::num(item.quantity));
    data.push(std::move(j));
  }
  jv list = jv::object();
  list.set("object", jv::str("list"));
  list.set("data", std::move(data));
  list.set("has_more", jv::boolean(false));
  list.set("url", jv::str("/v1/payment_links/" + l.id + "/line_items"));
  return list;
}

jv linkJson(const state& s, const paymentLink& l, bool withLineItems) {
  jv after = jv::object();
  // A default jv is null, so of the two members only the one named by the type is an object, and
  // the other is written as null.
  after.set("hosted_confirmation", l.afterCompletion == "hosted_confirmation"
                                       ? jv::object().set("custom_message", jv{})
                                       : jv{});
  after.set("redirect", l.afterCompletion == "redirect"
                            ? jv::object().set("url", jv::str(l.redirectUrl))
                            : jv{});
  after.set("type", jv::str(l.afterCompletion));
  // The link's currency is that of its first line item, or "usd" when there is no item or its
  // price is not found.
  const price* first = l.lineItems.empty() ? nullptr : findStoredPrice(s, l.lineItems[0].price);
  jv j = jv::object();
  j.set("id", jv::str(l.id));
  j.set("object", jv::str("payment_link"));
  j.set("active", jv::boolean(l.active));
  j.set("after_completion", std::move(after));
  j.set("allow_promotion_codes", jv::boolean(false));
  j.set("billing_address_collection", jv::str("auto"));
  j.set("currency", jv::str(first ? first->currency : "usd"));
  // Without expansion the member is left out altogether, not written as null.
  if (withLineItems) j.set("line_items", lineItemsJson(s, l));
  j.set("livemode", jv::boolean(false));
  j.set("metadata", metadataJson(l.metadata));
  j.set("url", jv::str(l.url));
  return j;
}

// line_items[N][price] and line_items[N][quantity], by N.
std::optional<answer> readLineItems(const state& s, const call& c, std::vector<linkItem>& out) {
  // Sorted by N, so the items come out in index order whatever order the parameters arrive in.
  // Gaps close up: N of 0 and 5 become the first and second item.
  std::map<int, linkItem> items;
  // Records which fields were sent, since a linkItem alone cannot tell a missing quantity from its
  // initial value.
  std::map<int, std::set<std::string>> given;
  constexpr std::string_view prefix = "line_items[";
  for (auto& [k, v] : c.params) {
    if (!k.starts_with(prefix)) continue;
    const std::size_t close = k.find(']', prefix.size());
    if (close == std::string::npos)
      return badRequest("Received unknown parameter: " + k, k, "parameter_unknown");
    int n = -1;
    // The number must fill the brackets exactly: "[1x]" stops before the bracket, "[]" has no
    // digits and "[-1]" is negative, so each is refused as an unknown parameter.
    auto [end, ec] = std::from_chars(k.data() + prefix.size(), k.data() + close, n);
    const std::string field = k.substr(close + 1);
    if (ec != std::errc{} || end != k.data() + close || n < 0 ||
        (field != "[price]" && field != "[quantity]"))
      return badRequest("Received unknown parameter: " + k, k, "parameter_unknown");
    linkItem& item = items[n];
    given[n].insert(field);
    if (field == "[price]") {
      // A repeated field overwrites the earlier one, so the last value counts.
      item.price = v;
      continue;
    }
    std::int64_t q = 0;
    auto [qe, qc] = std::from_chars(v.data(), v.data() + v.size(), q);
    // The whole value must be a number of at least 1: "2.5" stops at the point, "0" is too small,
    // and "+3" fails because from_chars takes no plus sign.
    if (v.empty() || qc != std::errc{} || qe != v.data() + v.size() || q < 1)
      return badRequest("Invalid positive integer: " + v, k, "parameter_invalid_integer");
    item.quantity = q;
  }
  if (items.empty())
    return badRequest("Missing required param: line_items.", "line_items", "parameter_missing");
  // Runs after all parameters are read, as the price and quantity of one item may be far apart.
  // The lowest faulty N is reported first. On failure `out` may already hold earlier items, so the
  // caller must drop it.
  for (auto& [n, item] : items) {
    const std::string name = "line_items[" + std::to_string(n) + "]";
    if (!given[n].contains("[price]") || item.price.empty())
      return badRequest("Missing required param: " + name + "[price].", name + "[price]",
                        "parameter_missing");
    if (!given[n].contains("[quantity]"))
      return badRequest("Missing required param: " + name + "[quantity].", name + "[quantity]",
                        "parameter_missing");
    const price* p = findStoredPrice(s, item.price);
    if (!p)
      return stripeFail(400, "invalid_request_error", "No such price: '" + item.price + "'",
                        "resource_missing", name + "[price]");
    if (!p->active)
      return badRequest("The price specified is inactive. This field only accepts active prices.",
                        name + "[price]");
    out.push_back(item);
  }
  return std::nullopt;
}

// after_completion[type], with after_completion[redirect][url] for a redirect.
std::optional<answer> readAfterCompletion(const call& c, paymentLink& l) {
  auto* type = c.param("after_completion[type]");
  auto* url = c.param("after_completion[redirect][url]");
  // unknownParams lets through any suffix after "after_completion", so the exact names are checked
  // here.
  for (auto& [k, v] : c.params)
    if (k.starts_with("after_completion[") && k != "after_completion[type]" &&
        k != "after_completion[redirect][url]" &&
        k != "after_completion[hosted_confirmation][custom_message]")
      return badRequest("Received unknown parameter: " + k, k, "parameter_unknown");
  // With neither type nor url the link keeps the initial afterCompletion of paymentLink; a url
  // alone is refused.
  if (!type) {
    if (url)
      return badRequest("Missing required param: after_completion[type].", "after_completion[type]",
                        "parameter_missing");
    return std::nullopt;
  }
  if (*type != "redirect" && *type != "hosted_confirmation")
    return badRequest(
        "Invalid after_completion[type]: must be one of hosted_confirmation or "
        "redirect",
        "after_completion[type]");
  l.afterCompletion = *type;
  if (*type == "hosted_confirmation") {
    if (url)
      return badRequest("after_completion[redirect] can only be set when the type is redirect.",
                        "after_completion[redirect][url]");
    return std::nullopt;
  }
  if (!url || url->empty())
    return badRequest("Missing required param: after_completion[redirect][url].",
                      "after_completion[redirect][url]", "parameter_missing");
  if (!url->starts_with("https://") && !url->starts_with("http://"))
    return badRequest("Invalid URL: " + *url + ". URLs must begin with http:// or https://.",
                      "after_completion[redirect][url]", "url_invalid");
  l.redirectUrl = *url;
  return std::nullopt;
}

// Every check comes before newId, tick and nextSeq, so a refused request uses up no id, clock
// second or sequence number, and the half-filled link is simply dropped.
answer create(state& s, const call& c) {
  if (auto bad = unknownParams(c, {"line_items[*]", "after_completion[*]", "metadata[*]",
                                   "allow_promotion_codes", "expand[]"}))
    return *bad;
  std::set<std::string> expand;
  if (auto bad = readExpand(c, {"line_items"}, expand)) return *bad;
  std::optional<bool> promotions;
  if (auto bad = readBool(c, "allow_promotion_codes", promotions)) return *bad;
  paymentLink l;
  if (auto bad = readLineItems(s, c, l.lineItems)) return *bad;
  if (auto bad = readAfterCompletion(c, l)) return *bad;
  applyMetadata(c, l.metadata);
  l.id = s.newId("plink");
  l.url = linkURL(l.id);
  l.created = s.tick();
  // The row gets a copy, because `l` is still needed for the answer below.
  s.links.push_back({l, s.nextSeq()});
  return json(200, linkJson(s, l, expand.contains("line_items")));
}

// Changes the stored row in place, so all checks that can refuse the request stand before the
// first assignment. Line items and after_completion are not accepted here.
answer update(state& s, const call& c, const std::string& id) {
  if (auto bad = unknownParams(c, {"active", "metadata[*]", "expand[]"})) return *bad;
  std::set<std::string> expand;
  if (auto bad = readExpand(c, {"line_items"}, expand)) return *bad;
  auto* row = findLinkRow(s, id);
  if (!row) return notFound("payment link", id);
  std::optional<bool> active;
  if (auto bad = readBool(c, "active", active)) return *bad;
  // A request without `active` leaves the stored value as it is.
  if (active) row->l.active = *active;
  applyMetadata(c, row->l.metadata);
  return json(200, linkJson(s, row->l, expand.contains("line_items")));
}

answer list(state& s, const call& c) {
  if (auto bad =
          unknownParams(c, {"active", "limit", "starting_after", "ending_before", "expand[]"}))
    return *bad;
  std::set<std::string> expand;
  // The name starts with "data." because the links sit inside the list's data member.
  if (auto bad = readExpand(c, {"data.line_items"}, expand)) return *bad;
  int limit;
  if (auto bad = readLimit(c, limit)) return *bad;
  std::optional<bool> active;
  if (auto bad = readBool(c, "active", active)) return *bad;
  // Each object stands for its row's index until paged: only the links
  // answered are written out, so a walk through thousands stays quick.
  std::vector<storedObject> all;
  for (std::size_t i = 0; i < s.links.size(); ++i) {
    const auto& r = s.links[i];
    // Filtering comes before paging, so the limit counts only matching links, and page sees only
    // those when it looks for a cursor id.
    if (!active || r.l.active == *active)
      all.push_back({r.l.id, r.l.created, r.seq, jv::num(static_cast<std::int64_t>(i))});
  }
  std::vector<jv> out;
  bool more = false;
  if (auto bad = page(c, std::move(all), limit, out, more, "payment link")) return *bad;
  // Turns the index text back into a number and replaces it with the full link. The indexes still
  // fit because the mutex is held and nothing is added to s.links in between.
  for (auto& v : out)
    v = linkJson(s, s.links[std::stoul(v.s)].l, expand.contains("data.line_items"));
  return json(200, listJson(std::move(out), more, "/v1/payment_links"));
}

}  // namespace

// Two segments address the collection and three a single link. Any other length, and any method
// not handled here, gives none, which tells the caller that the path was not taken.
std::optional<answer> linksRoute(state& s, const call& c) {
  const auto& seg = c.segments;
  if (seg.size() < 2 || seg[1] != "payment_links" || seg.size() > 3) return std::nullopt;
  if (seg.size() == 2) {
    if (c.method == "GET") return list(s, c);
    if (c.method == "POST") return create(s, c);
    return std::nullopt;
  }
  const std::string& id = seg[2];
  if (c.method == "GET") {
    if (auto bad = unknownParams(c, {"expand[]"})) return *bad;
    std::set<std::string> expand;
    if (auto bad = readExpand(c, {"line_items"}, expand)) return *bad;
    auto* row = findLinkRow(s, id);
    return row ? json(200, linkJson(s, row->l, expand.contains("line_items")))
               : notFound("payment link", id);
  }
  if (c.method == "POST") return update(s, c, id);
  return std::nullopt;
}

// Locks the mutex itself, so it must not be called from a route, which already holds it. Stores
// the link without checking its prices or whether the id is taken; with a duplicate id, lookups
// find the earlier link.
std::string server::addPaymentLink(paymentLink l) {
  std::lock_guard lock(s_->m);
  // The id has to be settled first, since the address is made from it. Values the caller has set
  // are kept, and a `created` of 0 stands for the next clock second.
  if (l.id.empty()) l.id = s_->newId("plink");
  if (l.url.empty()) l.url = linkURL(l.id);
  if (l.created == 0) l.created = s_->tick();
  // Copied before the link is moved into the row.
  std::string id = l.id;
  s_->links.push_back({std::move(l), s_->nextSeq()});
  return id;
}

// Returns a copy made under the lock, so later updates to the stored link do not show in it.
std::optional<paymentLink> server::findPaymentLink(std::string_view id) const {
  std::lock_guard lock(s_->m);
  for (auto& r : s_->links)
    if (r.l.id == id) return r.l;
  return std::nullopt;
}

// Copies in the order the links were added, unlike the list route, which answers newest first.
std::vector<paymentLink> server::paymentLinks() const {
  std::lock_guard lock(s_->m);
  std::vector<paymentLink> out;
  for (auto& r : s_->links) out.push_back(r.l);
  return out;
}

}  // namespace standin
