#include "objects.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <charconv>

#include "text.h"

namespace stripePlugin {

namespace {

constexpr std::string_view keyPrefix = "stripe-plugin-";
constexpr std::size_t keyDigestBytes = 16;
constexpr std::size_t maxNameLength = 250;
constexpr std::int64_t maxAmount = 99999999;
constexpr std::string_view oneTime = "one_time";
constexpr std::string_view recurringType = "recurring";
constexpr std::string_view intervals[] = {"day", "week", "month", "year"};
constexpr std::string_view replacesParam = "metadata[replaces_price]";

constexpr std::string_view nameLengthRefusal =
    "Refused: the product's name must be 1 to 250 characters.";

std::string lookupKeyRefusal(std::string_view role, std::string_view value) {
  return "Refused: " + std::string(role) + " " + quote(value) +
         " must be 1 to 64 letters, digits, - and _.";
}

std::string amountRefusal(std::string_view typed) {
  return "Refused: the amount " + quote(typed) +
         " must be a whole number of the currency's smallest unit (cents), from 0 to " +
         str(maxAmount) + ".";
}

std::string currencyRefusal(std::string_view typed) {
  return "Refused: the currency " + quote(typed) +
         " must be a three-letter ISO code, such as usd or eur.";
}

std::string intervalRefusal(std::string_view typed) {
  return "Refused: the interval " + quote(typed) +
         " must be day, week, month or year; leave it out for a one-time price.";
}

std::string missingProductRefusal(std::string_view productKey) {
  std::string k(productKey);
  return "Refused: there is no product " + k + "; run product ensure " + k + " <name> first.";
}

// --- product ensure ---

std::string productThere(std::string_view key, std::string_view name) {
  return "Product " + std::string(key) + " " + quote(name) +
         " is already there; nothing to change.";
}
std::string productUpdated(std::string_view id, std::string_view name) {
  return "Updated product " + shownText(id) + " " + quote(name) + ".";
}
std::string productWouldUpdate(std::string_view key, std::string_view name, bool description) {
  return withDryRunNote("Would update product " + std::string(key) + " to name " + quote(name) +
                        (description ? " and its description" : "") + ".");
}
std::string productCreated(std::string_view id, std::string_view name) {
  return "Created product " + shownText(id) + " " + quote(name) + ".";
}
std::string productWouldCreate(std::string_view key, std::string_view name) {
  return withDryRunNote("Would create product " + std::string(key) + " " + quote(name) + ".");
}

// --- price ensure ---

// The interval in lower case when the text is one, in any ASCII letter case;
// none otherwise. Only ASCII folds, so no look-alike letter passes.
std::optional<std::string_view> readInterval(std::string_view typed) {
  for (std::string_view known : intervals) {
    if (asciiCaseEqual(typed, known)) return known;
  }
  return std::nullopt;
}

std::string priceSummary(std::string_view terms, std::string_view productID) {
  return std::string(terms) + ", on product " + shownText(productID);
}

// A recurring price fits only as a plain subscription: billed once per
// interval, per seat; a metered price or one every few intervals is another
// kind of price.
bool kindFits(const price& existing, std::string_view interval) {
  if (interval.empty()) return existing.type == oneTime;
  const priceRecurring& r = existing.recurring;
  return existing.type == recurringType && r.interval == interval && r.interval_count == 1 &&
         (r.usage_type == "licensed" || r.usage_type.empty());
}

// Stripe removes a metadata key set to "". A failure is left for the next
// run, which finds the mark again.
status clearReplacesMark(plugin& p, std::string_view id) {
  const formParams clear{{std::string(replacesParam), {""}}};
  return p.stripe().post(objectPath(pricesPath, id), clear);
}

status archivePrice(plugin& p, std::string_view id) {
  const formParams archive{{"active", {"false"}}};
  return p.stripe().post(objectPath(pricesPath, id), archive);
}

// The sentence on a price whose archive failed, which the member archives
// by hand; `which` names it.
std::string archiveFailed(std::string_view which, const error& failure) {
  return followUp{.lead = "Archiving " + std::string(which) + " failed (",
                  .failure = failure,
                  .close = "); archive it in the Dashboard."}
      .text();
}

// The mark a price carries, unless it names the price itself (set by hand):
// following that would take the price that holds the lookup key out of sale.
std::string_view markOf(const price& holder) {
  const std::string& marked = holder.metadata.replaces_price;
  return marked == holder.id ? std::string_view() : std::string_view(marked);
}

// What the price a mark names turned out to be.
enum class markedPrice {
  replacedActive,  // the price the holder replaced, still to be archived
  nothingLeft,     // the price the holder replaced, archived already, or gone
  notReplaced,     // some other price: the mark was not ours to follow
};

// Reads the price the holder's mark names. It is the one the holder replaced
// only when it is of the same product, the lookup key has moved away from it
// and it is not newer than the holder; no other price is archived on a mark's
// word. A failed read other than 404 is the Stripe client's error.
result<markedPrice> checkMark(plugin& p, const price& holder, std::string_view marked) {
  price named;
  if (auto read = p.stripe().get(objectPath(pricesPath, marked), {}, into(named)); !read) {
    if (read.error().notFound()) return markedPrice::nothingLeft;
    return read.error();
  }
  if (named.product != holder.product || !named.lookup_key.empty() ||
      named.created > holder.created)
    return markedPrice::notReplaced;
  return named.active ? markedPrice::replacedActive : markedPrice::nothingLeft;
}

// The price holding the lookup key fits, but carries a mark: an earlier run
// that made it may have been stopped before it archived the price it replaced.
result<std::string> finishReplacement(plugin& p, std::string_view key, const price& found,
                                      std::string_view replaced, const std::string& summary) {
  auto named = checkMark(p, found, replaced);
  if (!named) return named.error();
  const std::string shown = shownText(replaced);
  const std::string there =
      "Price " + std::string(key) + " (" + shownText(found.id) + ") is already there: " + summary;
  switch (*named) {
    case markedPrice::nothingLeft:
      if (p.applying()) (void)clearReplacesMark(p, found.id);
      return there + "; nothing to change.";
    case markedPrice::notReplaced: {
      if (!p.applying())
        return withDryRunNote(there + ". Would remove its mark naming " + shown +
                              ", a price it did not replace.");
      const std::string notOurs =
          there + "; nothing to change. Its mark named " + shown + ", a price it did not replace";
      if (auto cleared = clearReplacesMark(p, found.id); !cleared)
        return notOurs + followUp{.lead = "; removing the mark failed (",
                                  .failure = cleared.error(),
                                  .close = ")."}
                             .text();
      return notOurs + "; the mark was removed.";
    }
    case markedPrice::replacedActive:
      break;
  }
  if (!p.applying())
    return withDryRunNote(there + ". Would archive " + shown + ", which it replaced.");
  auto archived = archivePrice(p, replaced);
  if (!archived && archived.error().notFound()) {
    (void)clearReplacesMark(p, found.id);
    return there + "; nothing to change.";
  }
  if (!archived)
    return there + ". " + archiveFailed(shown + ", which it replaced,", archived.error());
  p.changed("price", replaced, key, "updated");
  (void)clearReplacesMark(p, found.id);
  return there + ". " + shown + ", which it replaced, is archived now.";
}

// The price losing the lookup key may itself still name a price it replaced:
// a run was stopped before archiving that one, which would stay on sale for
// good once the key moved on. Gives that price's id when it plainly is the one
// replaced and still active, else empty; or the read's error.
result<std::string> leftOverOf(plugin& p, const price& losing) {
  const std::string_view marked = markOf(losing);
  if (marked.empty()) return std::string();
  auto named = checkMark(p, losing, marked);
  if (!named) return named.error();
  return *named == markedPrice::replacedActive ? std::string(marked) : std::string();
}

// Archives the left-over price before the key moves on; the sentence that
// ends the answer. A failure does not stop the replacement under way.
std::string archiveLeftOver(plugin& p, std::string_view key, std::string_view leftOver,
                            const std::string& replacedBy) {
  const std::string shown = shownText(leftOver);
  auto archived = archivePrice(p, leftOver);
  if (archived) {
    p.changed("price", leftOver, key, "updated");
    return " " + shown + ", which " + replacedBy + " had replaced, is archived now.";
  }
  // Gone since it was read: nothing is left to archive.
  if (archived.error().notFound()) return {};
  return " " + archiveFailed(shown + ", which " + replacedBy + " had replaced,", archived.error());
}

bool fits(const price& existing, const product& prod, std::int64_t amount,
          std::string_view currency, std::string_view interval) {
  return existing.product == prod.id && existing.unit_amount == amount &&
         existing.currency == currency && kindFits(existing, interval) && existing.active;
}

}  // namespace

std::string priceTerms(std::int64_t amount, std::string_view currency, std::string_view interval) {
  std::string terms = str(amount) + " " + std::string(currency);
  return interval.empty() ? terms + ", one-time" : terms + " per " + std::string(interval);
}

result<std::optional<price>> priceWithLookupKey(plugin& p, std::string_view lookupKey) {
  priceList list;
  const formParams query{{"lookup_keys[]", {std::string(lookupKey)}}, {"limit", {"1"}}};
  if (auto read = p.stripe().get(pricesPath, query, into(list)); !read) return read.error();
  if (list.data.empty()) return std::nullopt;
  return std::move(list.data.front());
}

status checkLookupKey(std::string_view role, std::string_view value) {
  static const RE2 pattern("^[A-Za-z0-9_-]{1,64}$");
  if (RE2::FullMatch(value, pattern)) return {};
  return refused(lookupKeyRefusal(role, value));
}

result<std::optional<product>> getProduct(plugin& p, std::string_view id) {
  product found;
  auto sent = p.stripe().get(objectPath(productsPath, id), {}, into(found));
  if (sent) return found;
  if (sent.error().notFound()) return std::nullopt;
  return sent.error();
}

error replayedToTheEnd(std::string_view what) {
  return error::plain("Stripe answered " + str(maxCreations) + " creations of " +
                      std::string(what) +
                      " in a row with earlier ones that are gone or inactive; nothing was made.");
}

std::string idempotencyKey(const std::vector<std::string>& parts) {
  std::string joined = join(parts, std::string_view("\0", 1));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Only an allocation failure stops SHA-256. Then the request goes without a
  // key: a shared stand-in key would make Stripe replay an unrelated answer.
  if (EVP_Digest(joined.data(), joined.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size < keyDigestBytes)
    return {};
  std::string key(keyPrefix);
  for (std::size_t i = 0; i < keyDigestBytes; ++i) appendHex(key, digest[i], 2);
  return key;
}

std::optional<std::int64_t> parseAmount(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign, so a plus is dropped
  // first and must then be followed by a digit.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

result<std::string> productEnsure(plugin& p, const std::vector<std::string>& args) {
  const std::string& key = args[0];
  const std::string name = trim(args[1]);
  const bool descriptionGiven = args.size() == 3;
  const std::string description = descriptionGiven ? trim(args[2]) : std::string();

  if (auto ok = checkLookupKey("the lookup key", key); !ok) return ok.error();
  const std::size_t length = runeCount(name);
  if (length == 0 || length > maxNameLength) return refused(std::string(nameLengthRefusal));

  auto found = getProduct(p, key);
  if (!found) return found.error();

  if (!*found) {
    if (!p.applying()) return productWouldCreate(key, name);
    formParams form{{"id", {key}}, {"name", {name}}, {"metadata[lookup_key]", {key}}};
    if (!description.empty()) form["description"] = {description};
    // An archived product counts as there: the next run makes it active again.
    auto created = createAnew<product>(p, productsPath, form, {"product", key, name, description},
                                       "product " + key, [](const product&) { return true; });
    if (!created) return created.error();
    p.changed("product", created->id, key, "created");
    return productCreated(created->id, name);
  }

  const product& existing = **found;
  const bool descriptionDiffers = descriptionGiven && description != existing.description;
  if (name == existing.name && !descriptionDiffers && existing.active)
    return productThere(key, name);
  if (!p.applying()) return productWouldUpdate(key, name, descriptionDiffers);

  formParams form{{"name", {name}}, {"active", {"true"}}};
  if (descriptionDiffers) form["description"] = {description};
  // The time of the product's last change is part of the key: a retry after a
  // failure sends the same key, while a change back to an earlier name within
  // the service's replay window is made instead of replaying an earlier answer.
  auto sent = p.stripe().post(
      objectPath(productsPath, existing.id), form,
      idempotencyKey({"product-update", key, name, description, str(existing.updated)}));
  if (!sent) return sent.error();
  p.changed("product", existing.id, key, "updated");
  return productUpdated(existing.id, name);
}

namespace {

// The price a member asks for, its arguments checked.
struct priceWish {
  std::string key;
  std::string productKey;
  std::int64_t amount = 0;
  std::string currency;
  std::string interval;  // empty: one-time
};

result<priceWish> readPriceWish(const std::vector<std::string>& args) {
  priceWish w{.key = args[0], .productKey = args[1]};
  if (auto ok = checkLookupKey("the lookup key", w.key); !ok) return ok.error();
  if (auto ok = checkLookupKey("the product lookup key", w.productKey); !ok) return ok.error();
  const auto amount = parseAmount(args[2]);
  if (!amount || *amount < 0 || *amount > maxAmount) return refused(amountRefusal(args[2]));
  w.amount = *amount;
  w.currency = lower(args[3]);
  static const RE2 currencyPattern("^[a-z]{3}$");
  if (!RE2::FullMatch(w.currency, currencyPattern)) return refused(currencyRefusal(args[3]));
  if (args.size() == 5) {
    auto known = readInterval(args[4]);
    if (!known) return refused(intervalRefusal(args[4]));
    w.interval = *known;
  }
  return w;
}

// Creates the price, taking the lookup key from the existing price if there
// is one, and archives that one when it is active.
result<std::string> createPrice(plugin& p, const priceWish& w, const product& prod,
                                const std::optional<price>& existing, const std::string& summary) {
  const std::string& key = w.key;
  const std::string canonical = str(w.amount);
  formParams form{{"product", {prod.id}},
                  {"unit_amount", {canonical}},
                  {"currency", {w.currency}},
                  {"lookup_key", {key}}};
  if (!w.interval.empty()) form["recurring[interval]"] = {w.interval};
  if (existing) form["transfer_lookup_key"] = {"true"};
  // Kept until the replaced price is archived, so that a run stopped in
  // between leaves the next one something to finish.
  if (existing && existing->active) form[std::string(replacesParam)] = {existing->id};
  // When the key moves from an existing price, that price is part of the
  // idempotency key: moving it back to an amount used earlier must create a new
  // price, not replay the answer that made the earlier one (now archived).
  std::vector<std::string> parts{"price", key, prod.id, canonical, w.currency};
  if (!w.interval.empty()) parts.push_back(w.interval);
  if (existing) parts.push_back(existing->id);
  auto sent = createAnew<price>(p, pricesPath, form, std::move(parts), "price " + key,
                                [](const price& pr) { return pr.active; });
  if (!sent) return sent.error();
  const price& created = *sent;
  p.changed("price", created.id, key, "created");

  const std::string made = "Created price " + key + " (" + shownText(created.id) + "): " + summary;
  if (!existing) return made + ".";
  const std::string old = shownText(existing->id);
  std::string answer = made + ", and moved lookup key " + key + " to it from " + old + ".";
  if (!existing->active) return answer;

  auto archived = archivePrice(p, existing->id);
  if (!archived)
    // The new price already holds the lookup key, so the command has done its
    // work; the member only has to tidy up the old price by hand.
    return answer + " " + archiveFailed(old, archived.error());
  p.changed("price", existing->id, key, "updated");
  (void)clearReplacesMark(p, created.id);
  return answer + " " + old + " is archived.";
}

}  // namespace

result<std::string> priceEnsure(plugin& p, const std::vector<std::string>& args) {
  auto wish = readPriceWish(args);
  if (!wish) return wish.error();
  const priceWish& w = *wish;
  const std::string& key = w.key;
  const std::string terms = priceTerms(w.amount, w.currency, w.interval);

  p.awaitTurn(touch::product(w.productKey));
  auto found = getProduct(p, w.productKey);
  if (!found) return found.error();
  if (!*found) {
    if (p.applying()) return refused(missingProductRefusal(w.productKey));
    return withDryRunNote("Would create price " + key + ": " + priceSummary(terms, w.productKey) +
                          ", once product " + w.productKey + " exists (product ensure makes it).");
  }
  const product& prod = **found;

  p.awaitTurn(touch::price(key));
  auto listed = priceWithLookupKey(p, key);
  if (!listed) return listed.error();
  const std::optional<price>& existing = *listed;

  const std::string summary = priceSummary(terms, prod.id);
  if (existing && fits(*existing, prod, w.amount, w.currency, w.interval)) {
    if (const std::string_view replaced = markOf(*existing); !replaced.empty())
      return finishReplacement(p, key, *existing, replaced, summary);
    return "Price " + key + " (" + shownText(existing->id) + ") is already there: " + summary +
           "; nothing to change.";
  }

  std::string leftOver;
  if (existing) {
    auto marked = leftOverOf(p, *existing);
    if (!marked) return marked.error();
    leftOver = *marked;
  }
  const std::string replacedBy = existing ? shownText(existing->id) : std::string();

  if (!p.applying()) {
    if (existing) {
      std::string text = "Would create a new price " + key + " (" + summary +
                         ") and move lookup key " + key + " to it from " + replacedBy +
                         ", which would be archived.";
      if (!leftOver.empty())
        text += " Would also archive " + shownText(leftOver) + ", which " + replacedBy +
                " had replaced.";
      return withDryRunNote(text);
    }
    return withDryRunNote("Would create price " + key + ": " + summary + ".");
  }

  const std::string finished =
      leftOver.empty() ? std::string() : archiveLeftOver(p, key, leftOver, replacedBy);
  auto made = createPrice(p, w, prod, existing, summary);
  if (!made) return made.error();
  return *made + finished;
}

}  // namespace stripePlugin
