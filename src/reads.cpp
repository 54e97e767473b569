/*
 * Looks things up in a Stripe account and turns each reply into plain text. A command that has
 * rules for its arguments applies them first, so a refusal comes before anything is sent. It then
 * makes one GET request, decodes the reply into a struct and builds its lines from that. A failed
 * request goes back to the caller as the error, except that a missing Checkout Session or
 * PaymentIntent gets a sentence naming its id. The two list commands share one size limit and
 * finish through listAnswer.
 */
#include "reads.h"

#include <re2/re2.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "text.h"

namespace stripePlugin {

namespace {

using namespace std::chrono;


constexpr std::string_view checkoutPrefix = "cs_";
constexpr std::string_view paymentPrefix = "pi_";

// Every text of these answers comes from Stripe's answer, so each goes in as
// shownText makes it.
std::string orDash(std::string_view s) {
  return s.empty() ? "-" : shownText(s);
}

// The number stays in the currency's smallest unit, as Stripe sends it: 1050 in usd is ten and a
// half dollars and is shown as 1050, with no decimal point put in.
std::string amountText(std::int64_t amount, std::string_view currency) {
  return str(amount) + " " + shownText(currency);
}

// The amounts in the order given, or "none".
std::string amountsText(const std::vector<balanceAmount>& amounts) {
  // Without this, an account with no amounts would show the bare word "available" or "pending"
  // with nothing after it.
  if (amounts.empty()) return "none";
  std::vector<std::string> parts;
  for (const auto& a : amounts) parts.push_back(amountText(a.amount, a.currency));
  return join(parts, ", ");
}

bool emailChar(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '@':
    case '\'':
    case '"':
      return false;
    default:
      return true;
  }
}


std::string neitherTypeNorSince(std::string_view arg) {
  return "Refused: " + quote(arg) +
         " is neither an event type (checkout.session.completed, or checkout.session.* for a "
         "group) nor a since (2026-01-31, 24h, 7d).";
}

}  // namespace

// A run of address characters, an at sign, and a run that holds a full stop
// with at least one character on each side. The excluded characters are all
// ASCII, so testing bytes is testing characters.
bool emailShape(std::string_view s) {
  std::size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  for (char c : local)
    if (!emailChar(c)) return false;
  for (char c : domain)
    if (!emailChar(c)) return false;
  std::size_t dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

status checkID(std::string_view prefix, std::string_view id) {
  // Compiled once, at the first call. PartialMatch would accept a match anywhere in the text, so
  // the anchors are what make the whole id count; they keep slashes and question marks out of the
  // request path built from it.
  static const RE2 pattern("^[A-Za-z0-9_]{3,255}$");
  if (RE2::PartialMatch(id, pattern) && startsWith(id, prefix)) return {};
  return refused("Refused: " + quote(id) + " is not a Stripe id starting " + std::string(prefix) +
                 ".");
}

// Zero is also the value the structs start created with, so it is read as no time given.
std::string when(std::int64_t secs) {
  return secs == 0 ? "-" : rfc3339(secs);
}

std::string listAnswer(std::string_view header, const std::vector<std::string>& lines, bool more) {
  std::string out = std::string(header) + ":\n" + join(lines, "\n");
  // The equality test is enough because both callers stop adding lines at listSize; a longer list
  // with more unset would lose its note.
  if (more || lines.size() == listSize)
    out += "\nAt most " + str(listSize) + " are shown; narrow it to see others.";
  return out;
}

// args[0] is read without a check, here and in paymentShow and customerFind, so the caller must
// make sure there is an argument.
result<std::string> checkoutShow(plugin& p, const std::vector<std::string>& args) {
  const std::string& id = args[0];
  if (auto ok = checkID(checkoutPrefix, id); !ok) return ok.error();

  checkoutSession s;
  status got = p.stripe().get(objectPath(checkoutSessionsPath, id), {}, into(s));
  // Tested before the general error below, which would otherwise return first and hide this
  // clearer message.
  if (!got && got.error().notFound())
    return failed("there is no Checkout Session " + id + " in this account");
  if (!got) return got.error();

  std::vector<std::string> lines{
      "checkout " + shownText(s.id),
      "status " + orDash(s.status) + ", payment " + orDash(s.payment_status) + ", mode " +
          orDash(s.mode),
      "amount " + amountText(s.amount_total, s.currency),
      "customer " + orDash(s.customer),
      "payment intent " + orDash(s.payment_intent),
      "created " + when(s.created),
  };
  return join(lines, "\n");
}

result<std::string> paymentShow(plugin& p, const std::vector<std::string>& args) {
  const std::string& id = args[0];
  if (auto ok = checkID(paymentPrefix, id); !ok) return ok.error();

  paymentIntent pi;
  // Unexpanded, Stripe gives latest_charge as a bare id, with no payment method details to take
  // the card from.
  const formParams query{{"expand[]", {"latest_charge"}}};
  status got = p.stripe().get(objectPath(paymentIntentsPath, id), query, into(pi));
  if (!got && got.error().notFound())
    return failed("there is no PaymentIntent " + id + " in this account");
  if (!got) return got.error();

  const auto& c = pi.latest_charge.payment_method_details.card;
  std::string cardText = c ? shownText(c->brand) + " ending " + shownText(c->last4) : "-";
  std::vector<std::string> lines{
      "payment " + shownText(pi.id),
      "status " + orDash(pi.status),
      "amount " + amountText(pi.amount, pi.currency) + ", received " +
          amountText(pi.amount_received, pi.currency),
      "customer " + orDash(pi.customer),
      "charge " + orDash(pi.latest_charge.id) + ", card " + cardText,
      "created " + when(pi.created),
  };
  return join(lines, "\n");
}

result<std::string> customerFind(plugin& p, const std::vector<std::string>& args) {
  const std::string& email = args[0];

  customerList list;
  const formParams query{{"email", {email}}, {"limit", {str(listSize)}}};
  if (auto got = p.stripe().get(customersPath, query, into(list)); !got)
    return got.error();
  if (list.data.empty()) return "No customer has the email " + email + ".";

  std::vector<std::string> lines;
  for (const auto& c : list.data) {
    // Holds the answer to the limit even if the reply has more entries; the header counts these
    // lines, not the reply's.
    if (lines.size() == listSize) break;
    lines.push_back(shownText(c.id) + "  " + shownText(c.email) + "  " + orDash(c.name) +
                    "  created " + when(c.created));
  }
  std::string header =
      str(static_cast<std::int64_t>(lines.size())) + " customer(s) with the email " + email;
  return listAnswer(header, lines, list.has_more);
}

result<std::string> events(plugin& p, const std::vector<std::string>& args) {

  formParams query{{"limit", {str(listSize)}}};
  std::vector<std::string> labels;
  // Each argument is tried as a time first and as an event type second, so the two may come in
  // either order. Both go into the same query and narrow it together, while the labels keep the
  // order given for use in the answer.
  for (const auto& arg : args) {
    if (auto since = parseSince(p.clock(), arg)) {
      // Whole seconds, toward the earlier one; the label shows that same
      // second, even the epoch's (when would print "-" for it).
      std::int64_t secs = floor<seconds>(*since).time_since_epoch().count();
      query["created[gte]"] = {str(secs)};
      labels.push_back("since " + rfc3339(secs));
    } else if (isEventType(arg)) {
      query["type"] = {arg};
      labels.push_back("of type " + arg);
    } else {
      return refused(neitherTypeNorSince(arg));
    }
  }

  eventList list;
  if (auto got = p.stripe().get(eventsPath, query, into(list)); !got) return got.error();

  // The same words serve both answers: with one type given, an empty reply reads "No events of
  // type ..." and a filled one "3 events of type ..., newest first".
  std::string subject = labels.empty() ? "events" : "events " + join(labels, " ");
  if (list.data.empty()) return "No " + subject + ".";

  std::vector<std::string> lines;
  for (const auto& e : list.data) {
    if (lines.size() == listSize) break;
    const auto& o = e.data.object;
    lines.push_back(when(e.created) + "  " + shownText(e.type) + "  " + shownText(e.id) + "  " +
                    orDash(o.object) + " " + orDash(o.id));
  }
  std::string header =
      str(static_cast<std::int64_t>(lines.size())) + " " + subject + ", newest first";
  return listAnswer(header, lines, list.has_more);
}

result<std::string> balance(plugin& p, const std::vector<std::string>&) {
  accountBalance b;
  if (auto got = p.stripe().get(balancePath, {}, into(b)); !got) return got.error();
  return "available " + amountsText(b.available) + "\npending " + amountsText(b.pending);
}

}  // namespace stripePlugin
