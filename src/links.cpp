#include "links.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "json.h"
#include "objects.h"
#include "text.h"
#include "url.h"

namespace stripePlugin {

namespace {

constexpr std::string_view objectType = "payment_link";
constexpr std::string_view keyMember = "stripe_plugin_link";
constexpr std::string_view keyParam = "metadata[stripe_plugin_link]";
constexpr std::string_view redirectType = "redirect";
constexpr std::string_view hostedType = "hosted_confirmation";
// Stripe cannot filter links by metadata, so finding the key means reading
// every active link, up to this many pages of 100.
constexpr int linkListPages = 100;

// One line of a payment link, its price expanded.
struct linkLineItem {
  stripePlugin::price price;
  std::int64_t quantity = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("price", &linkLineItem::price),
                      json::field("quantity", &linkLineItem::quantity)};
  }
};

struct linkLineItems {
  std::vector<linkLineItem> data;
  bool has_more = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("data", &linkLineItems::data),
                      json::field("has_more", &linkLineItems::has_more)};
  }
};

struct linkRedirect {
  std::string url;
  static constexpr auto jsonMembers() { return std::tuple{json::field("url", &linkRedirect::url)}; }
};

// Where a buyer goes after paying: "redirect" to redirect.url, or Stripe's
// own "hosted_confirmation" page.
struct linkAfterCompletion {
  std::string type;
  linkRedirect redirect;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("type", &linkAfterCompletion::type),
                      json::field("redirect", &linkAfterCompletion::redirect)};
  }
};

// A Stripe payment link. Its metadata is a table, whose names are compared
// exactly: a member that only folds to the key's name is not the key.
struct paymentLink {
  std::string id;
  std::string url;  // the address buyers are sent to
  bool active = false;
  json::table<std::string> metadata;
  linkAfterCompletion after_completion;
  linkLineItems line_items;  // only when expanded
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &paymentLink::id),
                      json::field("url", &paymentLink::url),
                      json::field("active", &paymentLink::active),
                      json::field("metadata", &paymentLink::metadata),
                      json::field("after_completion", &paymentLink::after_completion),
                      json::field("line_items", &paymentLink::line_items)};
  }
};

// The link a member asks for, its arguments checked.
struct linkWish {
  std::string key;
  std::string priceKey;
  std::string url;  // empty: Stripe's own confirmation page
};

std::string urlRefusal(std::string_view url) {
  return "Refused: the after-payment URL " + quote(url) + " must be a public https:// address.";
}

std::string noPriceRefusal(const std::string& priceKey) {
  return "Refused: there is no active price with the lookup key " + priceKey +
         "; run price ensure " + priceKey +
         " <product lookup key> <amount in cents> <currency> first.";
}

result<linkWish> readLinkWish(const std::vector<std::string>& args) {
  linkWish w{.key = args[0], .priceKey = args[1], .url = {}};
  if (auto ok = checkLookupKey("the link key", w.key); !ok) return ok.error();
  if (auto ok = checkLookupKey("the price lookup key", w.priceKey); !ok) return ok.error();
  if (args.size() == 3) {
    if (!publicHttps(args[2])) return refused(urlRefusal(args[2]));
    w.url = args[2];
  }
  return w;
}

// The price may have been made elsewhere, so it can bill every few intervals,
// or be recurring in an answer that names no interval.
std::string termsOf(const price& pr) {
  if (!pr.unit_amount) return "no fixed amount";
  const std::string currency = shownText(pr.currency);
  if (pr.type != "recurring") return priceTerms(*pr.unit_amount, currency, "");
  const priceRecurring& r = pr.recurring;
  const std::string amount = str(*pr.unit_amount) + " " + currency;
  if (r.interval.empty()) return amount + ", recurring";
  if (r.interval_count > 1)
    return amount + " every " + str(r.interval_count) + " " + shownText(r.interval) + "s";
  return priceTerms(*pr.unit_amount, currency, shownText(r.interval));
}

// Stripe lists newest first; what is shown and done runs oldest first.
std::vector<std::string> idsOldestFirst(const std::vector<paymentLink>& newestFirst,
                                        std::size_t skip) {
  std::vector<std::string> ids;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend() - skip; ++it)
    ids.push_back(shownText(it->id));
  return ids;
}

std::string cutListError(const std::string& key) {
  return "Stripe listed more than " + str(linkListPages * listPageSize) +
         " active payment links, so link ensure cannot tell whether one already carries key " +
         key + ". Nothing was changed.";
}

// Shaped as this plugin makes links: one line item, at quantity 1. Anyone
// can write the key into a link's metadata; a link of another shape is
// another integration's, and replacing it would take down what it sells.
bool madeHere(const paymentLink& l) {
  const linkLineItems& items = l.line_items;
  return !items.has_more && items.data.size() == 1 && items.data.front().quantity == 1;
}

// The plugin's active links whose metadata names the key, newest first, each
// once: a link listed twice (pages that shifted between two reads) must not
// count as an older link of itself, which would deactivate the one found.
result<std::vector<paymentLink>> linksFor(plugin& p, const std::string& key) {
  const formParams query{{"active", {"true"}}, {"expand[]", {"data.line_items"}}};
  std::set<std::string> seen;
  auto walk = walkList<paymentLink>(p.stripe(), paymentLinksPath, query, linkListPages,
                                    [&key, &seen](const paymentLink& l) {
                                      auto named = l.metadata.find(std::string(keyMember));
                                      return named != l.metadata.end() && named->second == key &&
                                             madeHere(l) && seen.insert(l.id).second;
                                    });
  if (!walk) return walk.error();
  // A link past the cut may carry the key: creating one then would leave two
  // selling for good, and the newest found need not be the newest there is.
  if (walk->cut) return error::plain(cutListError(key));
  return std::move(walk->kept);
}

// A link of the plugin's shape that sells the price and sends buyers where
// the member asks.
bool fits(const paymentLink& l, const price& pr, const std::string& url) {
  if (l.line_items.data.front().price.id != pr.id) return false;
  if (url.empty()) return l.after_completion.type == hostedType;
  return l.after_completion.type == redirectType && l.after_completion.redirect.url == url;
}

// Deactivates the links, oldest first: one line each, and an event for each
// one deactivated. The deactivations depend on nothing but what came before
// this, so they are sent together; the lines and events are told in order
// once all have been answered. A failure is told, not returned: the link
// that sells is in place by then.
std::vector<std::string> deactivate(plugin& p, const std::string& key,
                                    const std::vector<paymentLink>& newestFirst, std::size_t skip) {
  const formParams form{{"active", {"false"}}};
  std::vector<std::string> ids;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend() - skip; ++it) ids.push_back(it->id);
  std::vector<stripeCall> calls;
  for (const auto& id : ids) calls.push_back({"POST", objectPath(paymentLinksPath, id), form, {}});
  const std::vector<status> done = p.stripe().all(calls, p.overlap());

  std::vector<std::string> lines;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string shown = shownText(ids[i]);
    if (!done[i]) {
      lines.push_back(followUp{
          .lead = "Deactivating " + shown + ", an older payment link for " + key + ", failed (",
          .failure = done[i].error(),
          .close = "); deactivate it in the Dashboard."}
                          .text());
      continue;
    }
    p.changed(objectType, ids[i], key, "updated");
    lines.push_back("Deactivated " + shown + ", an older payment link for " + key + ".");
  }
  return lines;
}

// The newest link with the key fits: only older ones are left to deactivate.
std::string alreadyThere(plugin& p, const linkWish& w, const std::vector<paymentLink>& links) {
  const paymentLink& found = links.front();
  const std::string there = "Payment link " + w.key + " (" + shownText(found.id) +
                            ") is already there: " + shownText(found.url) + ", selling price " +
                            w.priceKey;
  if (links.size() == 1) return there + "; nothing to change.";
  if (!p.applying())
    return there + ".\n" +
           withDryRunNote("Would deactivate " + join(idsOldestFirst(links, 1), ", ") +
                          ", older payment links for " + w.key + ".");
  std::vector<std::string> lines{there + "."};
  for (auto& line : deactivate(p, w.key, links, 1)) lines.push_back(std::move(line));
  return join(lines, "\n");
}

result<std::string> createLink(plugin& p, const linkWish& w, const price& pr,
                               const std::string& terms, const std::vector<paymentLink>& links) {
  formParams form{{"line_items[0][price]", {pr.id}},
                  {"line_items[0][quantity]", {"1"}},
                  {std::string(keyParam), {w.key}}};
  if (w.url.empty()) {
    form["after_completion[type]"] = {std::string(hostedType)};
  } else {
    form["after_completion[type]"] = {std::string(redirectType)};
    form["after_completion[redirect][url]"] = {w.url};
  }
  // The link it replaces is part of the key: a later change back to these
  // terms makes a new link instead of replaying the answer that made one now
  // deactivated.
  std::vector<std::string> parts{"payment_link", w.key, pr.id, w.url};
  if (!links.empty()) parts.push_back(links.front().id);
  auto made =
      createAnew<paymentLink>(p, paymentLinksPath, form, std::move(parts), "payment link " + w.key,
                              [](const paymentLink& l) { return l.active; });
  if (!made) return made.error();
  const paymentLink& created = *made;
  p.changed(objectType, created.id, w.key, "created");
  std::vector<std::string> lines{"Created payment link " + w.key + " (" + shownText(created.id) +
                                 "): " + shownText(created.url) + ", selling price " + w.priceKey +
                                 " (" + terms + ")."};
  // Until these are done, the older links sell too; a run stopped here is
  // finished by the next, which finds the new link fitting.
  for (auto& line : deactivate(p, w.key, links, 0)) lines.push_back(std::move(line));
  return join(lines, "\n");
}

}  // namespace

result<std::string> linkEnsure(plugin& p, const std::vector<std::string>& args) {
  auto wish = readLinkWish(args);
  if (!wish) return wish.error();
  const linkWish& w = *wish;

  p.awaitTurn(touch::price(w.priceKey));
  auto listed = priceWithLookupKey(p, w.priceKey);
  if (!listed) return listed.error();
  if (!*listed || !(*listed)->active) {
    if (p.applying()) return refused(noPriceRefusal(w.priceKey));
    return withDryRunNote("Would create payment link " + w.key + " selling price " + w.priceKey +
                          ", once price " + w.priceKey + " exists (price ensure makes it).");
  }
  const price& pr = **listed;
  const std::string terms = termsOf(pr);

  p.awaitTurn(touch::link(w.key));
  auto links = linksFor(p, w.key);
  if (!links) return links.error();
  if (!links->empty() && fits(links->front(), pr, w.url)) return alreadyThere(p, w, *links);

  if (!p.applying()) {
    std::string change =
        "Would create payment link " + w.key + " selling price " + w.priceKey + " (" + terms + ")";
    if (!w.url.empty()) change += ", sending buyers to " + w.url + " after paying";
    if (!links->empty()) change += " and deactivate " + join(idsOldestFirst(*links, 0), ", ");
    return withDryRunNote(change + ".");
  }
  return createLink(p, w, pr, terms, *links);
}

}  // namespace stripePlugin
