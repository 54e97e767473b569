// link ensure end to end through the harness against the stand-in: the exact
// lines written and the exact requests sent in both modes, each apply run
// followed by a second one that finds its link in place and sends no write.
#include "links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "objects.h"
#include "standin.h"
#include "support.h"

using namespace stripePlugin;

namespace {

using namespace endToEnd;

constexpr std::string_view note =
    "Dry run: nothing was changed; a person sets mode to apply to make it.";
const std::string thanks = "https://shop.example.com/thanks";
const std::string thanksForm = "https%3A%2F%2Fshop.example.com%2Fthanks";
const std::string ensureThanks = "link ensure pro pro-monthly " + thanks;
const std::string ensureHosted = "link ensure pro pro-monthly";
const std::string usage =
    "Refused: link ensure takes <key> <price lookup key> [<after-payment URL>], such as: link "
    "ensure pro-monthly pro-monthly https://shop.example.com/thanks";

// The link the stand-in makes first, and its address.
const std::string newID = "plink_SI000001";
const std::string newURL = "https://buy.stripe.com/test_SI000001";

std::string priceList(const std::string& lookupKey) {
  return "GET /v1/prices?limit=1&lookup_keys%5B%5D=" + lookupKey;
}
const std::string listPrice = priceList("pro-monthly");
const std::string listLinks =
    "GET /v1/payment_links?active=true&expand%5B%5D=data.line_items&limit=100";

// The creation of the link for key pro selling price_monthly; url empty: the
// hosted confirmation page. found: the newest link with the key, if any;
// replayed: the links earlier sendings were answered with, gone since.
std::string createCall(const std::string& url, const std::string& found = {},
                       const std::vector<std::string>& replayed = {}) {
  const std::string after = url.empty() ? "after_completion%5Btype%5D=hosted_confirmation"
                                        : "after_completion%5Bredirect%5D%5Burl%5D=" + thanksForm +
                                              "&after_completion%5Btype%5D=redirect";
  std::vector<std::string> parts{"payment_link", "pro", "price_monthly", url};
  if (!found.empty()) parts.push_back(found);
  parts.insert(parts.end(), replayed.begin(), replayed.end());
  return "POST /v1/payment_links " + after +
         "&line_items%5B0%5D%5Bprice%5D=price_monthly&line_items%5B0%5D%5Bquantity%5D=1&"
         "metadata%5Bstripe_plugin_link%5D=pro key=" +
         idempotencyKey(parts);
}
std::string deactivateCall(const std::string& id) {
  return "POST /v1/payment_links/" + id + " active=false";
}

// The requests with the deactivations at their end sorted: those are in
// flight together and reach the stand-in in any order.
std::vector<std::string> deactivationsInAnyOrder(std::vector<std::string> calls) {
  auto from = calls.end();
  while (from != calls.begin() && (from - 1)->starts_with("POST /v1/payment_links/")) --from;
  std::sort(from, calls.end());
  return calls;
}

const std::string createdEvent = changedLine("payment_link", "created", newID, "pro");
std::string updatedEvent(const std::string& id) {
  return changedLine("payment_link", "updated", id, "pro");
}
std::string createdText(const std::string& terms = "1500 usd per month",
                        const std::string& id = newID) {
  return "Created payment link pro (" + id + "): https://buy.stripe.com/test_" + id.substr(6) +
         ", selling price pro-monthly (" + terms + ").";
}
std::string thereText(const std::string& id) {
  return "Payment link pro (" + id + ") is already there: https://buy.stripe.com/test_" +
         id.substr(6) + ", selling price pro-monthly";
}
std::string deactivated(const std::string& id) {
  return "Deactivated " + id + ", an older payment link for pro.";
}
std::string wouldCreate(const std::string& tail) {
  return "Would create payment link pro selling price pro-monthly (1500 usd per month)" + tail +
         ". " + std::string(note);
}

// A link with the key pro (or keyName = keyValue) selling one of price, with
// the after-payment URL (empty: the hosted page).
standin::paymentLink linkOf(std::string id, std::int64_t created, std::string url = thanks,
                            std::string price = "price_monthly") {
  return {.id = std::move(id),
          .lineItems = {{std::move(price), 1}},
          .afterCompletion = url.empty() ? "hosted_confirmation" : "redirect",
          .redirectUrl = std::move(url),
          .metadata = {{"stripe_plugin_link", "pro"}},
          .created = created};
}

// Another integration's link that carries the key pro: two of another
// product's price, on the hosted page.
standin::paymentLink foreignLinkOf(std::string id, std::int64_t created) {
  return {.id = std::move(id),
          .lineItems = {{"price_other", 2}, {"price_other", 2}},
          .metadata = {{"stripe_plugin_link", "pro"}},
          .created = created};
}

// The catalogue every case starts from: a monthly price under pro-monthly, a
// yearly one, an archived one, a one-time one, one whose amount the customer
// chooses, one billed every 3 months, a recurring one whose answer names no
// interval, and another product's price without a lookup key.
void seedPrices(standin::server& s) {
  s.addProduct({.id = "pro", .name = "Pro plan"});
  s.addProduct({.id = "other", .name = "Another integration's"});
  s.addPrice({.id = "price_other", .product = "other", .unitAmount = 700});
  s.addPrice({.id = "price_quarterly",
              .product = "pro",
              .unitAmount = 1500,
              .type = "recurring",
              .intervalCount = 3,
              .lookupKey = "pro-quarterly"});
  s.addPrice({.id = "price_odd",
              .product = "pro",
              .unitAmount = 1500,
              .type = "recurring",
              .interval = "",
              .lookupKey = "pro-odd"});
  s.addPrice({.id = "price_monthly",
              .product = "pro",
              .unitAmount = 1500,
              .type = "recurring",
              .lookupKey = "pro-monthly"});
  s.addPrice({.id = "price_yearly",
              .product = "pro",
              .unitAmount = 15000,
              .type = "recurring",
              .interval = "year",
              .lookupKey = "pro-yearly"});
  s.addPrice({.id = "price_gone",
              .product = "pro",
              .unitAmount = 1500,
              .lookupKey = "pro-gone",
              .active = false});
  s.addPrice({.id = "price_once", .product = "pro", .unitAmount = 1500, .lookupKey = "pro-once"});
  s.addPrice({.id = "price_chosen",
              .product = "pro",
              .unitAmount = std::nullopt,
              .lookupKey = "pro-free"});
}

struct scripted {
  std::string method, path;
  int status = 500;
  std::string message = "The server broke.";
};

TEST(LinkEnsure, RefusalsSendNothing) {
  const std::string linkKeyRefusal =
      R"(Refused: the link key "pro.plan" must be 1 to 64 letters, digits, - and _.)";
  auto urlRefusal = [](const std::string& quoted) {
    return "Refused: the after-payment URL " + quoted + " must be a public https:// address.";
  };
  struct row {
    std::string instruction, reason;
  } rows[] = {
      {"link ensure pro", usage},
      {"link ensure pro pro-monthly " + thanks + " extra", usage},
      {"link ensure pro.plan pro-monthly", linkKeyRefusal},
      // The link key before the price lookup key, and both before the URL.
      {"link ensure pro.plan pro/monthly http://shop.example.com", linkKeyRefusal},
      {"link ensure pro pro/monthly http://shop.example.com",
       R"(Refused: the price lookup key "pro/monthly" must be 1 to 64 letters, digits, - and _.)"},
      {R"(link ensure "" pro-monthly)",
       R"(Refused: the link key "" must be 1 to 64 letters, digits, - and _.)"},
      {"link ensure pro pro-monthly http://shop.example.com/thanks",
       urlRefusal(R"("http://shop.example.com/thanks")")},
      {"link ensure pro pro-monthly https:///thanks", urlRefusal(R"("https:///thanks")")},
      {"link ensure pro pro-monthly https://me@shop.example.com/thanks",
       urlRefusal(R"("https://me@shop.example.com/thanks")")},
      {"link ensure pro pro-monthly /thanks", urlRefusal(R"("/thanks")")},
      {R"(link ensure pro pro-monthly "")", urlRefusal(R"("")")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.instruction);
    standin::server s;
    seedPrices(s);
    auto got = session{.base = s.base(), .mode = "apply"}.run(r.instruction);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.lines, (std::vector<std::string>{progressLine("link ensure", true),
                                                   refusedLine("link ensure", r.reason),
                                                   errorLine(r.reason)}));
    EXPECT_EQ(stripeCalls(s), std::vector<std::string>{});
  }
}

// One run against the seeded catalogue and links; a successful apply run is
// followed by a second run, which must find exactly one active link with the
// key, fitting, and send no write.
struct linkCase {
  std::string name;
  std::vector<standin::paymentLink> links;
  std::string instruction;
  bool apply;
  std::optional<scripted> fault;
  std::vector<std::string> calls;
  std::vector<std::string> lines;  // after the progress line
};

void checkLinkCase(const linkCase& r) {
  SCOPED_TRACE(r.name);
  standin::server s;
  seedPrices(s);
  for (const auto& l : r.links) s.addPaymentLink(l);
  if (r.fault)
    s.script(r.fault->method, r.fault->path,
             answer(r.fault->status, standin::stripeError("api_error", r.fault->message)));
  auto got = session{.base = s.base(), .mode = modeOf(r.apply)}.run(r.instruction);
  std::vector<std::string> want{progressLine("link ensure", r.apply)};
  want.insert(want.end(), r.lines.begin(), r.lines.end());
  EXPECT_EQ(got.lines, want);
  const bool ok = r.lines.back().starts_with("{\"ok\":true");
  EXPECT_EQ(got.status, ok ? 0 : 1);
  EXPECT_EQ(deactivationsInAnyOrder(stripeCalls(s)), deactivationsInAnyOrder(r.calls));
  if (!r.apply || !ok || r.fault) return;

  // Another integration's links with the key stay as they were.
  std::vector<standin::paymentLink> active;
  for (const auto& l : s.paymentLinks())
    if (l.active && l.metadata.contains("stripe_plugin_link") &&
        l.metadata.at("stripe_plugin_link") == "pro" && l.lineItems.size() == 1 &&
        l.lineItems[0].quantity == 1)
      active.push_back(l);
  ASSERT_EQ(active.size(), 1u);
  s.clearLog();
  auto second = session{.base = s.base(), .mode = "apply"}.run(r.instruction);
  EXPECT_EQ(second.lines,
            (std::vector<std::string>{progressLine("link ensure", true),
                                      okLine(thereText(active[0].id) + "; nothing to change.")}));
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listPrice, listLinks}));
}

TEST(LinkEnsure, CreateFitAndReplaceInBothModes) {
  const linkCase rows[] = {
      {"nothing found, apply, no URL: the hosted page",
       {},
       ensureHosted,
       true,
       {},
       {listPrice, listLinks, createCall("")},
       {createdEvent, okLine(createdText())}},
      {"nothing found, apply, with the URL",
       {},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks, createCall(thanks)},
       {createdEvent, okLine(createdText())}},
      {"nothing found, dry run, with the URL",
       {},
       ensureThanks,
       false,
       {},
       {listPrice, listLinks},
       {okLine(wouldCreate(", sending buyers to " + thanks + " after paying"))}},
      {"nothing found, dry run, no URL",
       {},
       ensureHosted,
       false,
       {},
       {listPrice, listLinks},
       {okLine(wouldCreate(""))}},
      {"fits, apply",
       {linkOf("plink_fit", 100)},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks},
       {okLine(thereText("plink_fit") + "; nothing to change.")}},
      {"fits, dry run, the hosted page",
       {linkOf("plink_fit", 100, "")},
       ensureHosted,
       false,
       {},
       {listPrice, listLinks},
       {okLine(thereText("plink_fit") + "; nothing to change.")}},
      {"fits, with older links, apply: the older ones deactivated, oldest first",
       {linkOf("plink_old2", 200), linkOf("plink_fit", 300),
        linkOf("plink_old1", 100, thanks, "price_yearly")},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks, deactivateCall("plink_old1"), deactivateCall("plink_old2")},
       {updatedEvent("plink_old1"), updatedEvent("plink_old2"),
        okLine(thereText("plink_fit") + ".\n" + deactivated("plink_old1") + "\n" +
               deactivated("plink_old2"))}},
      {"fits, with older links, dry run",
       {linkOf("plink_old1", 100), linkOf("plink_old2", 200), linkOf("plink_fit", 300)},
       ensureThanks,
       false,
       {},
       {listPrice, listLinks},
       {okLine(thereText("plink_fit") +
               ".\nWould deactivate plink_old1, plink_old2, older payment links for pro. " +
               std::string(note))}},
      {"another price, apply: a new link, the old one deactivated",
       {linkOf("plink_other", 100, thanks, "price_yearly")},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks, createCall(thanks, "plink_other"), deactivateCall("plink_other")},
       {createdEvent, updatedEvent("plink_other"),
        okLine(createdText() + "\n" + deactivated("plink_other"))}},
      {"another price, dry run",
       {linkOf("plink_other", 100, thanks, "price_yearly")},
       ensureThanks,
       false,
       {},
       {listPrice, listLinks},
       {okLine(wouldCreate(", sending buyers to " + thanks +
                           " after paying and deactivate plink_other"))}},
      {"another URL, apply",
       {linkOf("plink_other", 100, "https://shop.example.com/Thanks")},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks, createCall(thanks, "plink_other"), deactivateCall("plink_other")},
       {createdEvent, updatedEvent("plink_other"),
        okLine(createdText() + "\n" + deactivated("plink_other"))}},
      {"no URL given while the link redirects, apply",
       {linkOf("plink_other", 100)},
       ensureHosted,
       true,
       {},
       {listPrice, listLinks, createCall("", "plink_other"), deactivateCall("plink_other")},
       {createdEvent, updatedEvent("plink_other"),
        okLine(createdText() + "\n" + deactivated("plink_other"))}},
      {"a URL given while the link shows the hosted page, dry run",
       {linkOf("plink_other", 100, "")},
       ensureThanks,
       false,
       {},
       {listPrice, listLinks},
       {okLine(wouldCreate(", sending buyers to " + thanks +
                           " after paying and deactivate plink_other"))}},
      {"the newest does not fit while an older one does: both replaced",
       {linkOf("plink_a", 100), linkOf("plink_b", 200, thanks, "price_yearly")},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks, createCall(thanks, "plink_b"), deactivateCall("plink_a"),
        deactivateCall("plink_b")},
       {createdEvent, updatedEvent("plink_a"), updatedEvent("plink_b"),
        okLine(createdText() + "\n" + deactivated("plink_a") + "\n" + deactivated("plink_b"))}},
      {"the newest does not fit while an older one does, dry run",
       {linkOf("plink_a", 100), linkOf("plink_b", 200, thanks, "price_yearly")},
       ensureThanks,
       false,
       {},
       {listPrice, listLinks},
       {okLine(wouldCreate(", sending buyers to " + thanks +
                           " after paying and deactivate plink_a, plink_b"))}},
      {"a link with the key selling two of the price is not the plugin's: left alone",
       {[] {
         auto l = linkOf("plink_two", 100);
         l.lineItems[0].quantity = 2;
         return l;
       }()},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks, createCall(thanks)},
       {createdEvent, okLine(createdText())}},
      {"a link with the key selling the price and another one is not the plugin's",
       {[] {
         auto l = linkOf("plink_two", 100);
         l.lineItems.push_back({"price_yearly", 1});
         return l;
       }()},
       ensureThanks,
       false,
       {},
       {listPrice, listLinks},
       {okLine(wouldCreate(", sending buyers to " + thanks + " after paying"))}},
      {"a newer foreign link with the key neither hides nor replaces the plugin's fitting one",
       {linkOf("plink_fit", 100), foreignLinkOf("plink_foreign", 200)},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks},
       {okLine(thereText("plink_fit") + "; nothing to change.")}},
      {"a newer foreign link is left alone while the plugin's own is replaced",
       {linkOf("plink_own", 100, thanks, "price_yearly"), foreignLinkOf("plink_foreign", 200)},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks, createCall(thanks, "plink_own"), deactivateCall("plink_own")},
       {createdEvent, updatedEvent("plink_own"),
        okLine(createdText() + "\n" + deactivated("plink_own"))}},
      {"other keys, inactive links and a key name in other letter case are left alone",
       {[] {
          auto l = linkOf("plink_basic", 100);
          l.metadata = {{"stripe_plugin_link", "basic"}};
          return l;
        }(),
        [] {
          auto l = linkOf("plink_inactive", 200);
          l.active = false;
          return l;
        }(),
        [] {
          auto l = linkOf("plink_case", 300);
          l.metadata = {{"Stripe_Plugin_Link", "pro"}};
          return l;
        }()},
       ensureThanks,
       true,
       {},
       {listPrice, listLinks, createCall(thanks)},
       {createdEvent, okLine(createdText())}},
  };
  for (const auto& r : rows) checkLinkCase(r);
}

TEST(LinkEnsure, PricesAndFailures) {
  const std::string noPrice =
      "Refused: there is no active price with the lookup key nope; run price ensure nope "
      "<product lookup key> <amount in cents> <currency> first.";
  const std::string gonePrice =
      "Refused: there is no active price with the lookup key pro-gone; run price ensure pro-gone "
      "<product lookup key> <amount in cents> <currency> first.";
  const linkCase rows[] = {
      {"no price, apply: refused, no links listed",
       {},
       "link ensure pro nope",
       true,
       {},
       {priceList("nope")},
       {refusedLine("link ensure", noPrice), errorLine(noPrice)}},
      {"no price, dry run",
       {},
       "link ensure pro nope " + thanks,
       false,
       {},
       {priceList("nope")},
       {okLine("Would create payment link pro selling price nope, once price nope exists (price "
               "ensure makes it). " +
               std::string(note))}},
      {"an archived price, apply",
       {},
       "link ensure pro pro-gone",
       true,
       {},
       {priceList("pro-gone")},
       {refusedLine("link ensure", gonePrice), errorLine(gonePrice)}},
      {"an archived price, dry run",
       {},
       "link ensure pro pro-gone",
       false,
       {},
       {priceList("pro-gone")},
       {okLine("Would create payment link pro selling price pro-gone, once price pro-gone exists "
               "(price ensure makes it). " +
               std::string(note))}},
      {"a one-time price",
       {},
       "link ensure pro pro-once",
       false,
       {},
       {priceList("pro-once"), listLinks},
       {okLine("Would create payment link pro selling price pro-once (1500 usd, one-time). " +
               std::string(note))}},
      {"a price billed every 3 months",
       {},
       "link ensure pro pro-quarterly",
       false,
       {},
       {priceList("pro-quarterly"), listLinks},
       {okLine("Would create payment link pro selling price pro-quarterly (1500 usd every 3 "
               "months). " +
               std::string(note))}},
      {"a recurring price whose answer names no interval",
       {},
       "link ensure pro pro-odd",
       false,
       {},
       {priceList("pro-odd"), listLinks},
       {okLine("Would create payment link pro selling price pro-odd (1500 usd, recurring). " +
               std::string(note))}},
      {"a price whose amount the customer chooses",
       {},
       "link ensure pro pro-free",
       false,
       {},
       {priceList("pro-free"), listLinks},
       {okLine("Would create payment link pro selling price pro-free (no fixed amount). " +
               std::string(note))}},
      {"the price list fails",
       {},
       ensureThanks,
       true,
       scripted{"GET", "/v1/prices"},
       // A 500 to a read is tried three times in all.
       {listPrice, listPrice, listPrice},
       {errorLine("Stripe answered 500: The server broke.")}},
      {"the link list fails",
       {},
       ensureThanks,
       true,
       scripted{"GET", "/v1/payment_links"},
       {listPrice, listLinks, listLinks, listLinks},
       {errorLine("Stripe answered 500: The server broke.")}},
      {"the creation fails: no event, nothing deactivated",
       {linkOf("plink_other", 100, thanks, "price_yearly")},
       ensureThanks,
       true,
       scripted{"POST", "/v1/payment_links", 400, "Not today."},
       {listPrice, listLinks, createCall(thanks, "plink_other")},
       {errorLine("Stripe answered 400: Not today.")}},
      {"a deactivation fails: told, and still a success",
       {linkOf("plink_old1", 100, thanks, "price_yearly"), linkOf("plink_old2", 200, "")},
       ensureThanks,
       true,
       scripted{"POST", "/v1/payment_links/plink_old1"},
       {listPrice, listLinks, createCall(thanks, "plink_old2"), deactivateCall("plink_old1"),
        deactivateCall("plink_old2")},
       {createdEvent, updatedEvent("plink_old2"),
        okLine(createdText() +
               "\nDeactivating plink_old1, an older payment link for pro, failed (Stripe "
               "answered 500: The server broke.); deactivate it in the Dashboard.\n" +
               deactivated("plink_old2"))}},
  };
  for (const auto& r : rows) checkLinkCase(r);
}

// The run after a failed deactivation finds the new link in place and
// deactivates what is left; the one after that has nothing to do.
TEST(LinkEnsure, AFailedDeactivationIsFinishedByTheNextRun) {
  standin::server s;
  seedPrices(s);
  s.addPaymentLink(linkOf("plink_old", 100, thanks, "price_yearly"));
  s.script("POST", "/v1/payment_links/plink_old",
           answer(500, standin::stripeError("api_error", "The server broke.")));
  auto first = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(s.findPaymentLink("plink_old")->active);

  s.clearScripts();
  s.clearLog();
  auto second = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
  EXPECT_EQ(second.lines, (std::vector<std::string>{
                              progressLine("link ensure", true), updatedEvent("plink_old"),
                              okLine(thereText(newID) + ".\n" + deactivated("plink_old"))}));
  EXPECT_EQ(stripeCalls(s),
            (std::vector<std::string>{listPrice, listLinks, deactivateCall("plink_old")}));
  EXPECT_FALSE(s.findPaymentLink("plink_old")->active);

  s.clearLog();
  auto third = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
  EXPECT_EQ(third.lines.back(), okLine(thereText(newID) + "; nothing to change."));
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listPrice, listLinks}));
}

// The link with the key lies behind a full page of others: the walk reads the
// next page, starting after the last link of the first.
TEST(LinkEnsure, FindsTheLinkOnALaterPage) {
  standin::server s;
  seedPrices(s);
  s.addPaymentLink(linkOf("plink_fit", 50));
  std::vector<std::string> others;
  for (int i = 0; i < 150; ++i) {
    auto l = linkOf("plink_other" + std::to_string(i), 100 + i);
    l.metadata = {{"stripe_plugin_link", "basic"}};
    others.push_back(s.addPaymentLink(l));
  }
  auto got = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
  EXPECT_EQ(got.lines.back(), okLine(thereText("plink_fit") + "; nothing to change."));
  // Newest first: the hundredth listed is the 51st made.
  EXPECT_EQ(stripeCalls(s),
            (std::vector<std::string>{listPrice, listLinks,
                                      listLinks + "&starting_after=" + others[50]}));
}

// A listing that names the same link twice (pages that shifted between two
// reads, or a hostile answer) still finds one link: it is not an older link of
// itself, to be deactivated.
TEST(LinkEnsure, ALinkListedTwiceIsOneLink) {
  standin::server s;
  seedPrices(s);
  const std::string link =
      R"({"id":"plink_fit","url":"https://buy.stripe.com/test_fit","active":true,)"
      R"("metadata":{"stripe_plugin_link":"pro"},)"
      R"("after_completion":{"type":"redirect","redirect":{"url":")" +
      thanks +
      R"("}},)"
      R"("line_items":{"has_more":false,"data":[{"price":{"id":"price_monthly"},"quantity":1}]}})";
  s.script("GET", "/v1/payment_links",
           answer(200, R"({"object":"list","has_more":false,"data":[)" + link + "," + link + "]}"));
  auto got = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
  EXPECT_EQ(got.lines.back(), okLine("Payment link pro (plink_fit) is already there: "
                                     "https://buy.stripe.com/test_fit, selling price "
                                     "pro-monthly; nothing to change."));
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listPrice, listLinks}));
}

// A link whose line items go on past the list in its answer may sell more
// than it shows: it is not the plugin's, so it is neither found nor replaced.
TEST(LinkEnsure, ALinkWithLineItemsCutOffIsNotThePlugins) {
  standin::server s;
  seedPrices(s);
  const std::string link =
      R"({"id":"plink_long","url":"https://buy.stripe.com/test_long","active":true,)"
      R"("metadata":{"stripe_plugin_link":"pro"},)"
      R"("after_completion":{"type":"redirect","redirect":{"url":")" +
      thanks +
      R"("}},)"
      R"("line_items":{"has_more":true,"data":[{"price":{"id":"price_monthly"},"quantity":1}]}})";
  s.script("GET", "/v1/payment_links",
           answer(200, R"({"object":"list","has_more":false,"data":[)" + link + "]}"));
  auto got = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
  EXPECT_EQ(got.lines, (std::vector<std::string>{progressLine("link ensure", true), createdEvent,
                                                 okLine(createdText())}));
  EXPECT_EQ(stripeCalls(s), (std::vector<std::string>{listPrice, listLinks, createCall(thanks)}));
}

// Newest first, as the stand-in lists them; no two were made at one time.
std::vector<std::string> listedNewestFirst(const standin::server& s) {
  auto links = s.paymentLinks();
  std::sort(links.begin(), links.end(),
            [](const auto& a, const auto& b) { return a.created > b.created; });
  std::vector<std::string> ids;
  for (const auto& l : links) ids.push_back(l.id);
  return ids;
}

// Stripe cannot filter links by the key, so link ensure reads up to 100 pages
// of them. When more follow, a link past the last page may carry the key:
// nothing is created or deactivated, in either mode, even when a link with
// the key was found before the cut.
TEST(LinkEnsure, AListingLongerThanItReadsChangesNothing) {
  const std::string cut =
      "Stripe listed more than 10000 active payment links, so link ensure cannot tell whether "
      "one already carries key pro. Nothing was changed.";
  struct row {
    std::string name;
    standin::paymentLink withKey;
    int others;  // another integration's links, all newer than 100
    bool apply;
    std::string line;
  } rows[] = {
      {"the fitting link lies behind 10,000 newer ones", linkOf("plink_fit", 100), 10000, true,
       errorLine(cut)},
      {"the same, dry run", linkOf("plink_fit", 100), 10000, false, errorLine(cut)},
      {"a link with the key is found before the cut, and does not fit",
       linkOf("plink_own", 100000, thanks, "price_yearly"), 10000, true, errorLine(cut)},
      {"10,000 in all: read whole, the fitting link on the last page", linkOf("plink_fit", 100),
       9999, true, okLine(thereText("plink_fit") + "; nothing to change.")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standin::server s;
    seedPrices(s);
    s.addPaymentLink(r.withKey);
    for (int i = 0; i < r.others; ++i)
      s.addPaymentLink({.id = "plink_n" + std::to_string(i),
                        .lineItems = {{"price_other", 1}},
                        .created = 1000 + i});
    auto got = session{.base = s.base(), .mode = modeOf(r.apply)}.run(ensureThanks);
    EXPECT_EQ(got.lines, (std::vector<std::string>{progressLine("link ensure", r.apply), r.line}));
    EXPECT_EQ(got.status, r.line == errorLine(cut) ? 1 : 0);
    const auto listed = listedNewestFirst(s);
    std::vector<std::string> calls{listPrice, listLinks};
    for (std::size_t page = 1; page < 100; ++page)
      calls.push_back(listLinks + "&starting_after=" + listed[page * 100 - 1]);
    EXPECT_EQ(stripeCalls(s), calls);
  }
}

// A change of URL and back again within the service's replay window makes a
// new link each time instead of replaying the answer that made the first.
TEST(LinkEnsure, ChangingBackMakesANewLink) {
  standin::server s;
  seedPrices(s);
  std::vector<std::string> made;
  for (const std::string& instruction : {ensureThanks, ensureHosted, ensureThanks}) {
    auto r = session{.base = s.base(), .mode = "apply"}.run(instruction);
    ASSERT_EQ(r.status, 0) << r.out;
    made.push_back(s.paymentLinks().back().id);
  }
  EXPECT_EQ(made, (std::vector<std::string>{"plink_SI000001", "plink_SI000002", "plink_SI000003"}));
  std::vector<std::string> active;
  for (const auto& l : s.paymentLinks())
    if (l.active) active.push_back(l.id);
  EXPECT_EQ(active, std::vector<std::string>{"plink_SI000003"});
}

// For 24 hours Stripe answers a creation sent again under the same
// idempotency key with the first answer, though the link it made may have
// been deactivated since. The run reads a replay back: an inactive link is
// made again under a key that adds its id, an active one is taken as made,
// and a read that fails otherwise ends the command.
TEST(LinkEnsure, AReplayedCreationIsReadBack) {
  const std::vector<std::string> ids{"plink_SI000001", "plink_SI000002", "plink_SI000003"};
  auto read = [](const std::string& id) { return "GET /v1/payment_links/" + id; };
  // Runs of ensureThanks, each followed by the new link's deactivation in
  // the Dashboard.
  auto madeAndDeactivated = [](int runs) {
    return [runs](standin::server& s) {
      for (int i = 0; i < runs; ++i) {
        auto r = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
        ASSERT_EQ(r.status, 0) << r.out;
        s.carryOut("POST", "/v1/payment_links/" + s.paymentLinks().back().id, "active=false");
      }
    };
  };
  struct row {
    std::string name;
    std::function<void(standin::server&)> before;  // earlier runs and the Dashboard
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // after the progress line
    std::vector<std::string> activeAfter;
  } rows[] = {
      {"made, then deactivated: made again",
       madeAndDeactivated(1),
       {listPrice, listLinks, createCall(thanks), read(ids[0]), createCall(thanks, "", {ids[0]})},
       {changedLine("payment_link", "created", ids[1], "pro"),
        okLine(createdText("1500 usd per month", ids[1]))},
       {ids[1]}},
      {"made again, and deactivated again: a third key",
       madeAndDeactivated(2),
       {listPrice, listLinks, createCall(thanks), read(ids[0]), createCall(thanks, "", {ids[0]}),
        read(ids[1]), createCall(thanks, "", {ids[0], ids[1]})},
       {changedLine("payment_link", "created", ids[2], "pro"),
        okLine(createdText("1500 usd per month", ids[2]))},
       {ids[2]}},
      // The listing missed the link, which is still active when the replay
      // is read back.
      {"still active: taken as made",
       [](standin::server& s) {
         auto earlier = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
         ASSERT_EQ(earlier.status, 0) << earlier.out;
         s.script("GET", "/v1/payment_links",
                  answer(200, R"({"object":"list","has_more":false,"data":[]})"), 1);
       },
       {listPrice, listLinks, createCall(thanks), read(ids[0])},
       {changedLine("payment_link", "created", ids[0], "pro"), okLine(createdText())},
       {ids[0]}},
      {"the read back fails: the command fails, nothing made",
       [&](standin::server& s) {
         madeAndDeactivated(1)(s);
         s.script("GET", "/v1/payment_links/" + ids[0],
                  answer(403, standin::stripeError("invalid_request_error", "Not allowed.")));
       },
       {listPrice, listLinks, createCall(thanks), read(ids[0])},
       {errorLine("Stripe answered 403: Not allowed.")},
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standin::server s;
    seedPrices(s);
    r.before(s);
    s.clearLog();
    auto got = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
    std::vector<std::string> want{progressLine("link ensure", true)};
    want.insert(want.end(), r.lines.begin(), r.lines.end());
    EXPECT_EQ(got.lines, want);
    EXPECT_EQ(stripeCalls(s), r.calls);
    std::vector<std::string> active;
    for (const auto& l : s.paymentLinks())
      if (l.active) active.push_back(l.id);
    EXPECT_EQ(active, r.activeAfter);
  }
}

// An answer held this long keeps the deactivations in flight together; the
// tests compare when requests arrived and were answered, never how long that
// took.
standin::fault held(int ms = 1000) {
  standin::fault f;
  f.k = standin::fault::kind::stall;
  f.delayMs = ms;
  return f;
}

// The deactivations of older links are in flight together, sent once the
// request they wait for has been answered: the creation of the new link, or,
// when the newest link fits, the listing of the links. One failing among
// them is told as before, the lines and events in the same order.
TEST(LinkEnsure, DeactivationsGoTogetherAfterWhatTheyWaitFor) {
  struct row {
    std::string name;
    std::vector<standin::paymentLink> links;
    std::string waitsFor;  // the method of the request on /v1/payment_links they follow
    std::optional<std::string> failing;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // after the progress line
  } rows[] = {
      {"a new link replacing two",
       {linkOf("plink_a", 100), linkOf("plink_b", 200, thanks, "price_yearly")},
       "POST",
       {},
       {listPrice, listLinks, createCall(thanks, "plink_b"), deactivateCall("plink_a"),
        deactivateCall("plink_b")},
       {createdEvent, updatedEvent("plink_a"), updatedEvent("plink_b"),
        okLine(createdText() + "\n" + deactivated("plink_a") + "\n" + deactivated("plink_b"))}},
      {"the newest fits, two older ones",
       {linkOf("plink_old2", 200), linkOf("plink_fit", 300),
        linkOf("plink_old1", 100, thanks, "price_yearly")},
       "GET",
       {},
       {listPrice, listLinks, deactivateCall("plink_old1"), deactivateCall("plink_old2")},
       {updatedEvent("plink_old1"), updatedEvent("plink_old2"),
        okLine(thereText("plink_fit") + ".\n" + deactivated("plink_old1") + "\n" +
               deactivated("plink_old2"))}},
      {"a new link replacing two, the older's deactivation failing",
       {linkOf("plink_a", 100), linkOf("plink_b", 200, thanks, "price_yearly")},
       "POST",
       "plink_a",
       {listPrice, listLinks, createCall(thanks, "plink_b"), deactivateCall("plink_a"),
        deactivateCall("plink_b")},
       {createdEvent, updatedEvent("plink_b"),
        okLine(createdText() +
               "\nDeactivating plink_a, an older payment link for pro, failed (Stripe answered "
               "500: The server broke.); deactivate it in the Dashboard.\n" +
               deactivated("plink_b"))}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standin::server s;
    seedPrices(s);
    for (const auto& l : r.links) s.addPaymentLink(l);
    if (r.failing)
      s.script("POST", "/v1/payment_links/" + *r.failing,
               answer(500, standin::stripeError("api_error", "The server broke.")));
    s.script("POST", "/v1/payment_links/*", held());
    auto got = session{.base = s.base(), .mode = "apply"}.run(ensureThanks);
    std::vector<std::string> want{progressLine("link ensure", true)};
    want.insert(want.end(), r.lines.begin(), r.lines.end());
    EXPECT_EQ(got.lines, want);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(deactivationsInAnyOrder(stripeCalls(s)), deactivationsInAnyOrder(r.calls));

    std::optional<standin::recorded> before;
    std::vector<standin::recorded> together;
    for (const auto& e : s.log("/v1/payment_links")) {
      if (e.path == "/v1/payment_links" && e.method == r.waitsFor) before = e;
      if (e.path.starts_with("/v1/payment_links/")) together.push_back(e);
    }
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(together.size(), 2u);
    for (const auto& e : together) {
      SCOPED_TRACE(e.path);
      EXPECT_GT(e.sequence, before->sequence);
      EXPECT_TRUE(before->answered < e.arrived);
    }
    // A failure is answered at once, so only held answers show the overlap.
    if (!r.failing) {
      EXPECT_EQ(s.mostInFlight("/v1/payment_links/"), 2);
    }
  }
}

// A run that asks for no overlap deactivates one link after another, oldest
// first, as a run has always done.
TEST(LinkEnsure, WithoutOverlapDeactivationsGoOneAfterAnother) {
  standin::server s;
  seedPrices(s);
  s.addPaymentLink(linkOf("plink_a", 100));
  s.addPaymentLink(linkOf("plink_b", 200, thanks, "price_yearly"));
  s.script("POST", "/v1/payment_links/*", held(200));
  localRun run([](std::string_view) {},
               options{.stripeBase = s.base(), .allowPlainHttp = true, .oneAtATime = true},
               settings{.mode = "apply"}, std::string(standin::testKey));
  auto got = linkEnsure(run.p, {"pro", "pro-monthly", thanks});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, createdText() + "\n" + deactivated("plink_a") + "\n" + deactivated("plink_b"));
  EXPECT_EQ(stripeCalls(s),
            (std::vector<std::string>{listPrice, listLinks, createCall(thanks, "plink_b"),
                                      deactivateCall("plink_a"), deactivateCall("plink_b")}));
  EXPECT_EQ(s.mostInFlight("/v1/payment_links/"), 1);
}

}  // namespace
