// The lookup commands: the shared time and id helpers directly, and
// checkout show, payment show, customer find, events and balance end to end
// through the harness against the stand-in.
#include "reads.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "standin.h"
#include "support.h"

// Designated initializers below leave the other members at their defaults on
// purpose; g++ 12 warns about that all the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace stripePlugin;

namespace {

// ---- helpers

std::string joined(const std::vector<std::string>& lines) {
  std::string o;
  for (const auto& l : lines) o += (o.empty() ? "" : "\n") + l;
  return o;
}

// What one command run writes.
struct outcome {
  std::string want;      // the answer, or the error text
  bool ok = true;        // false: want is the error
  bool refusal = false;  // the error is a refusal, published as a "refused" event
};

std::vector<std::string> expectedLines(std::string_view command, const outcome& o) {
  std::vector<std::string> lines{progressLine(command)};
  if (o.refusal) lines.push_back(refusedLine(command, o.want));
  lines.push_back(o.ok ? okLine(o.want) : errorLine(o.want));
  return lines;
}

// The payments requests after the account check.
std::vector<standin::recorded> sent(const standin::server& s) {
  std::vector<standin::recorded> out;
  for (auto& r : s.log("/v1/"))
    if (r.path != "/v1/account") out.push_back(r);
  return out;
}

// One GET with exactly this path and raw query text; "" for path: nothing sent.
void expectSent(const standin::server& s, const std::string& path, const std::string& query) {
  auto reqs = sent(s);
  if (path.empty()) {
    EXPECT_TRUE(reqs.empty()) << "sent " << reqs.size() << " requests, first " << reqs[0].path;
    return;
  }
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, path);
  EXPECT_EQ(reqs[0].query, query);
  EXPECT_EQ(reqs[0].hasQuery, !query.empty());
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].has("Idempotency-Key"));
}

// The command of an instruction: its first word for events and balance, else
// its first two.
std::string commandOf(const std::string& instruction) {
  std::string first = instruction.substr(0, instruction.find(' '));
  for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (first == "events" || first == "balance") return first;
  auto second = instruction.find(' ', instruction.find(' ') + 1);
  return instruction.substr(0, second);
}

// An end-to-end case: one instruction, its outcome, and the request it sends.
struct e2eCase {
  std::string instruction;
  outcome want;
  std::string path;  // "" when nothing may be sent
  std::string query;
  std::string now = std::string(endToEnd::fixedNow);
};

void check(standin::server& s, const e2eCase& c) {
  SCOPED_TRACE(c.instruction);
  s.clearLog();
  processRun r = endToEnd::session{.base = s.base(), .now = c.now}.run(c.instruction);
  EXPECT_EQ(r.lines, expectedLines(commandOf(c.instruction), c.want));
  EXPECT_EQ(r.status, c.want.ok ? 0 : 1);
  expectSent(s, c.path, c.query);
}

outcome refusal(std::string text) {
  return {std::move(text), false, true};
}
outcome error(std::string text) {
  return {std::move(text), false, false};
}
outcome shown(std::vector<std::string> lines) {
  return {joined(lines), true, false};
}

// ---- when, checkID

TEST(ReadsWhen, WritesUtcSecondsOrDashForZero) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  struct {
    std::int64_t seconds;
    std::string want;
  } cases[] = {
      {0, "-"},
      {60, "1970-01-01T00:01:00Z"},
      {1769860800, "2026-01-31T12:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      // Beyond four-digit years the calendar still holds, with more digits.
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {max, "292277026596-12-04T15:30:07Z"},
      {min, "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(when(c.seconds), c.want);
  }
}

TEST(ReadsCheckID, AcceptsOnlyTheWholeIdWithItsPrefix) {
  std::string longest = "pi_" + std::string(252, 'a');
  struct {
    std::string prefix, id;
    std::string quoted;  // the id as the refusal quotes it; empty: accepted
  } cases[] = {
      {"cs_", "cs_test_a1"},
      {"cs_", "cs_"},
      {"pi_", longest},
      {"pi_", longest + "a", "\"" + longest + "a\""},
      {"cs_", "pi_123", R"("pi_123")"},
      {"cs_", "CS_abc", R"("CS_abc")"},
      {"pi_", "pi_a-b", R"("pi_a-b")"},
      {"pi_", "pi_abc\n", R"("pi_abc\n")"},
      {"pi_", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    status got = checkID(c.prefix, c.id);
    EXPECT_EQ(got.has_value(), c.quoted.empty());
    if (!got) {
      EXPECT_TRUE(got.error().isRefusal());
      EXPECT_EQ(got.error().text(),
                "Refused: " + c.quoted + " is not a Stripe id starting " + c.prefix + ".");
    }
  }
}

// ---- checkout show and payment show

class ReadsShow : public ::testing::Test {
 protected:
  void SetUp() override {
    s.addCheckoutSession({.id = "cs_test_a1",
                          .amountTotal = 1500,
                          .customer = "cus_1",
                          .paymentIntent = "pi_1",
                          .created = 60});
    // Nulls and absent members read as empty.
    s.addCheckoutSessionJson(
        R"({"id":"cs_bare","object":"checkout.session","status":null,"payment_status":"",)"
        R"("customer":null,"payment_intent":null,"created":0})");
    s.addPaymentIntent({.id = "pi_card",
                        .amount = 2000,
                        .amountReceived = 1500,
                        .currency = "eur",
                        .customer = "cus_1",
                        .latestCharge = standin::charge{.id = "ch_card",
                                                        .amount = 2000,
                                                        .card = standin::card{"visa", "4242"}},
                        .created = 1769860800});
    s.addPaymentIntent({.id = "pi_bank",
                        .status = "processing",
                        .amount = 700,
                        .latestCharge = standin::charge{.id = "ch_bank", .amount = 700},
                        .created = 1769860800});
    // A card object with nothing in it is still a card.
    s.addPaymentIntent({.id = "pi_blankcard",
                        .amount = 1,
                        .amountReceived = 1,
                        .latestCharge = standin::charge{.id = "ch_blank", .card = standin::card{}},
                        .created = 1769860800});
    s.addPaymentIntentJson(
        R"({"id":"pi_new","object":"payment_intent","status":"requires_payment_method",)"
        R"("amount":500,"amount_received":0,"currency":"usd","customer":null,)"
        R"("latest_charge":null,"created":0})");
  }
  standin::server s;
};

TEST_F(ReadsShow, ShowsSixLines) {
  const std::string piQuery = "expand%5B%5D=latest_charge";
  e2eCase cases[] = {
      {"checkout show cs_test_a1",
       shown({"checkout cs_test_a1", "status complete, payment paid, mode payment",
              "amount 1500 usd", "customer cus_1", "payment intent pi_1",
              "created 1970-01-01T00:01:00Z"}),
       "/v1/checkout/sessions/cs_test_a1", ""},
      {"checkout show cs_bare",
       shown({"checkout cs_bare", "status -, payment -, mode -", "amount 0 ", "customer -",
              "payment intent -", "created -"}),
       "/v1/checkout/sessions/cs_bare", ""},
      {"payment show pi_card",
       shown({"payment pi_card", "status succeeded", "amount 2000 eur, received 1500 eur",
              "customer cus_1", "charge ch_card, card visa ending 4242",
              "created 2026-01-31T12:00:00Z"}),
       "/v1/payment_intents/pi_card", piQuery},
      {"payment show pi_bank",
       shown({"payment pi_bank", "status processing", "amount 700 usd, received 0 usd",
              "customer -", "charge ch_bank, card -", "created 2026-01-31T12:00:00Z"}),
       "/v1/payment_intents/pi_bank", piQuery},
      {"payment show pi_blankcard",
       shown({"payment pi_blankcard", "status succeeded", "amount 1 usd, received 1 usd",
              "customer -", "charge ch_blank, card  ending ", "created 2026-01-31T12:00:00Z"}),
       "/v1/payment_intents/pi_blankcard", piQuery},
      {"payment show pi_new",
       shown({"payment pi_new", "status requires_payment_method", "amount 500 usd, received 0 usd",
              "customer -", "charge -, card -", "created -"}),
       "/v1/payment_intents/pi_new", piQuery},
  };
  for (const auto& c : cases) check(s, c);
}

TEST_F(ReadsShow, RefusesBadArgumentsAndReportsUnknownIds) {
  const std::string checkoutUsage =
      "Refused: checkout show takes one Checkout Session id (cs_...).";
  const std::string paymentUsage = "Refused: payment show takes one PaymentIntent id (pi_...).";
  s.script("GET", "/v1/checkout/sessions/cs_broken",
           {.status = 400, .body = standin::stripeError("invalid_request_error", "Bad session")});
  e2eCase cases[] = {
      {"checkout show", refusal(checkoutUsage), "", ""},
      {"checkout show cs_a cs_b", refusal(checkoutUsage), "", ""},
      {"payment show", refusal(paymentUsage), "", ""},
      {"checkout show pi_1", refusal("Refused: \"pi_1\" is not a Stripe id starting cs_."), "", ""},
      {"payment show cs_test_a1",
       refusal("Refused: \"cs_test_a1\" is not a Stripe id starting pi_."), "", ""},
      {"checkout show CS_abc", refusal("Refused: \"CS_abc\" is not a Stripe id starting cs_."), "",
       ""},
      // Not found is a plain error, not a refusal; the bare prefix is a valid id.
      {"checkout show cs_", error("there is no Checkout Session cs_ in this account"),
       "/v1/checkout/sessions/cs_", ""},
      {"payment show pi_gone", error("there is no PaymentIntent pi_gone in this account"),
       "/v1/payment_intents/pi_gone", "expand%5B%5D=latest_charge"},
      // Other failures pass through unchanged.
      {"checkout show cs_broken", error("Stripe answered 400: Bad session"),
       "/v1/checkout/sessions/cs_broken", ""},
  };
  for (const auto& c : cases) check(s, c);
}

// ---- text from a hostile answer

// A customer's name is chosen by whoever pays. Each control character, line
// or paragraph separator and bidirectional control in a text from Stripe
// becomes U+FFFD, so a name can neither forge a line of the answer nor
// colour, hide or link text in a terminal.
const std::string hostile =
    "Ada\ncus_9  x@b.co  Ghost\x1b[31m red\x1b]8;;https://evil.example/\x07link\x1b]8;;\x07 "
    "\u202erevo\u2066\x7f\xc2\x85\t\r\u2028cus_0\u2029";
const std::string defused =
    "Ada\uFFFDcus_9  x@b.co  Ghost\uFFFD[31m red\uFFFD]8;;https://evil.example/\uFFFDlink"
    "\uFFFD]8;;\uFFFD \uFFFDrevo\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDcus_0\uFFFD";

TEST(ReadsHostileText, ControlsInServiceTextsAreReplaced) {
  standin::server s;
  s.addCustomer({.id = "cus_h", .email = "h@b.co", .name = hostile, .created = 1769860800});
  s.addCheckoutSession({.id = "cs_test_h", .amountTotal = 1, .customer = hostile, .created = 60});
  s.addEvent({.id = "evt_h",
              .type = "customer.created",
              .created = 1769764500,
              .objectKind = "customer",
              .objectId = hostile});
  e2eCase cases[] = {
      {"customer find h@b.co",
       shown({"1 customer(s) with the email h@b.co:",
              "cus_h  h@b.co  " + defused + "  created 2026-01-31T12:00:00Z"}),
       "/v1/customers", "email=h%40b.co&limit=50"},
      {"checkout show cs_test_h",
       shown({"checkout cs_test_h", "status complete, payment paid, mode payment", "amount 1 usd",
              "customer " + defused, "payment intent -", "created 1970-01-01T00:01:00Z"}),
       "/v1/checkout/sessions/cs_test_h", ""},
      {"events", shown({"1 events, newest first:",
                        "2026-01-30T09:15:00Z  customer.created  evt_h  customer " + defused}),
       "/v1/events", "limit=50"},
  };
  for (const auto& c : cases) check(s, c);
  // Stripe's error messages too.
  s.script("GET", "/v1/checkout/sessions/cs_test_x",
           answer(400, standin::stripeError("invalid_request_error", hostile)));
  check(s, {"checkout show cs_test_x", error("Stripe answered 400: " + defused),
            "/v1/checkout/sessions/cs_test_x", ""});
}

// ---- customer find

std::string customerLine(const std::string& id, const std::string& email,
                         std::int64_t created = 1769860800) {
  return id + "  " + email + "  Pat  created " + when(created);
}

TEST(ReadsCustomerFind, ListsCustomersWithTheEmail) {
  standin::server s;
  s.addCustomer({.id = "cus_1", .email = "a@b.co", .name = "Ann", .created = 1769860800});
  s.addCustomer({.id = "cus_2", .email = "a@b.co", .name = "", .created = 0});
  s.addCustomer({.id = "cus_3", .email = "other@b.co", .name = "Otto", .created = 1769860800});
  e2eCase cases[] = {
      {"customer find a@b.co",
       shown({"2 customer(s) with the email a@b.co:",
              "cus_1  a@b.co  Ann  created 2026-01-31T12:00:00Z", "cus_2  a@b.co  -  created -"}),
       "/v1/customers", "email=a%40b.co&limit=50"},
      {"customer find nobody@b.co", shown({"No customer has the email nobody@b.co."}),
       "/v1/customers", "email=nobody%40b.co&limit=50"},
  };
  for (const auto& c : cases) check(s, c);
}

TEST(ReadsCustomerFind, RefusesWhatIsNotOneEmailAddress) {
  standin::server s;
  const outcome refused = refusal("Refused: customer find takes one email address.");
  for (std::string args : {"", "a@b.co c@d.co", "ab.co", "a@bco", "a@b.", "a@.co", "@b.co",
                           "a@b@c.co", "\"a b@c.co\"", "\"a'b@c.co\"", "'a\"b@c.co'"}) {
    check(s, {"customer find " + args, refused, "", ""});
  }
}

TEST(ReadsCustomerFind, NotesWhenTheListMayBeIncomplete) {
  // Seeded lists, one second apart so they come newest first in seeding
  // order; the stand-in answers them with has_more false.
  standin::server s;
  std::vector<std::string> fifty, fortyNine;
  for (int i = 0; i < 50; ++i) {
    std::int64_t created = 1769860800 - i;
    std::string id = "cus_f" + std::to_string(100 + i);
    s.addCustomer({.id = id, .email = "fifty@b.co", .name = "Pat", .created = created});
    fifty.push_back(customerLine(id, "fifty@b.co", created));
    if (i == 49) break;
    id = "cus_n" + std::to_string(100 + i);
    s.addCustomer({.id = id, .email = "nine@b.co", .name = "Pat", .created = created});
    fortyNine.push_back(customerLine(id, "nine@b.co", created));
  }
  const std::string note = "At most 50 are shown; narrow it to see others.";
  auto listed = [&](std::string header, std::vector<std::string> lines, bool noted) {
    lines.insert(lines.begin(), header + ":");
    if (noted) lines.push_back(note);
    return shown(lines);
  };
  // Hand-made answers: has_more with three entries, and more entries than
  // asked for, of which only the first 50 are shown.
  std::string three, fiftyOne;
  std::vector<std::string> threeLines, fiftyOneLines;
  for (int i = 0; i < 51; ++i) {
    std::string id = "cus_m" + std::to_string(100 + i);
    std::string entry =
        R"({"id":")" + id +
        R"(","object":"customer","email":"many@b.co","name":"Pat","created":1769860800})";
    fiftyOne += (i ? "," : "") + entry;
    if (i < 50) fiftyOneLines.push_back(customerLine(id, "many@b.co"));
    if (i < 3) {
      three += (i ? "," : "") + entry;
      threeLines.push_back(customerLine(id, "many@b.co"));
    }
  }
  standin::server more;
  more.script(
      "GET", "/v1/customers",
      {.status = 200, .body = R"({"object":"list","data":[)" + three + R"(],"has_more":true})"}, 1);
  more.script(
      "GET", "/v1/customers",
      {.status = 200, .body = R"({"object":"list","data":[)" + fiftyOne + R"(],"has_more":false})"},
      1);

  const std::string q = "&limit=50";
  check(s, {"customer find fifty@b.co",
            listed("50 customer(s) with the email fifty@b.co", fifty, true), "/v1/customers",
            "email=fifty%40b.co" + q});
  check(s, {"customer find nine@b.co",
            listed("49 customer(s) with the email nine@b.co", fortyNine, false), "/v1/customers",
            "email=nine%40b.co" + q});
  check(more, {"customer find many@b.co",
               listed("3 customer(s) with the email many@b.co", threeLines, true), "/v1/customers",
               "email=many%40b.co" + q});
  check(more, {"customer find many@b.co",
               listed("50 customer(s) with the email many@b.co", fiftyOneLines, true),
               "/v1/customers", "email=many%40b.co" + q});
}

// ---- events

class ReadsEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    s.addEvent({.id = "evt_1",
                .type = "checkout.session.completed",
                .created = 1769764500,  // 2026-01-30T09:15:00Z
                .objectKind = "checkout.session",
                .objectId = "cs_test_a1"});
    s.addEvent({.id = "evt_2",
                .type = "checkout.session.completed",
                .created = 1769673600,  // 2026-01-29T08:00:00Z
                .objectKind = "checkout.session",
                .objectId = "cs_test_b2"});
    s.addEvent({.id = "evt_3",
                .type = "payment_intent.succeeded",
                .created = 1768867200,  // 2026-01-20T00:00:00Z
                .objectKind = "payment_intent",
                .objectId = "pi_card"});
    // An inner object without its kind or id.
    s.addEventJson(
        R"({"id":"evt_4","object":"event","type":"customer.created","created":1768003200,)"
        R"("data":{"object":{}}})");
  }
  standin::server s;
};

const std::string evt1 =
    "2026-01-30T09:15:00Z  checkout.session.completed  evt_1  checkout.session cs_test_a1";
const std::string evt2 =
    "2026-01-29T08:00:00Z  checkout.session.completed  evt_2  checkout.session cs_test_b2";
const std::string evt3 =
    "2026-01-20T00:00:00Z  payment_intent.succeeded  evt_3  payment_intent pi_card";
const std::string evt4 = "2026-01-10T00:00:00Z  customer.created  evt_4  - -";

TEST_F(ReadsEvents, ListsNewestFirstWithTypeAndSince) {
  // 7 days before the clock: 2026-01-24T12:00:00Z.
  const std::string weekQuery =
      "created%5Bgte%5D=1769256000&limit=50&type=checkout.session.completed";
  e2eCase cases[] = {
      {"events", shown({"4 events, newest first:", evt1, evt2, evt3, evt4}), "/v1/events",
       "limit=50"},
      {"events checkout.session.completed 7d",
       shown({"2 events of type checkout.session.completed since 2026-01-24T12:00:00Z, newest "
              "first:",
              evt1, evt2}),
       "/v1/events", weekQuery},
      {"events 7d checkout.session.completed",
       shown({"2 events since 2026-01-24T12:00:00Z of type checkout.session.completed, newest "
              "first:",
              evt1, evt2}),
       "/v1/events", weekQuery},
      // The clock's fraction of a second is dropped, not rounded.
      {"events 0h", shown({"No events since 2026-01-31T12:00:00Z."}), "/v1/events",
       "created%5Bgte%5D=1769860800&limit=50", "2026-01-31T12:00:00.750Z"},
      {"events 2026-01-31", shown({"No events since 2026-01-31T00:00:00Z."}), "/v1/events",
       "created%5Bgte%5D=1769817600&limit=50"},
      {"events 2026-01-31T10:00:00+02:00", shown({"No events since 2026-01-31T08:00:00Z."}),
       "/v1/events", "created%5Bgte%5D=1769846400&limit=50"},
      // The second since is sent; both are named, in argument order.
      {"events 7d 24h", shown({"No events since 2026-01-24T12:00:00Z since 2026-01-30T12:00:00Z."}),
       "/v1/events", "created%5Bgte%5D=1769774400&limit=50"},
      {"events checkout.session.* 0h",
       shown({"No events of type checkout.session.* since 2026-01-31T12:00:00Z."}), "/v1/events",
       "created%5Bgte%5D=1769860800&limit=50&type=checkout.session.%2A"},
      {"events * 0h", shown({"No events of type * since 2026-01-31T12:00:00Z."}), "/v1/events",
       "created%5Bgte%5D=1769860800&limit=50&type=%2A"},
  };
  for (const auto& c : cases) check(s, c);
}

TEST_F(ReadsEvents, RefusesBeforeSending) {
  auto neither = [](std::string arg) {
    return refusal("Refused: \"" + arg +
                   "\" is neither an event type (checkout.session.completed, or "
                   "checkout.session.* for a group) nor a since (2026-01-31, 24h, 7d).");
  };
  e2eCase cases[] = {
      {"events a.b 7d 24h",
       refusal("Refused: events takes [type] [since], such as: events checkout.session.completed "
               "7d."),
       "", ""},
      {"events 10000h", neither("10000h"), "", ""},
      {"events 2026-02-30", neither("2026-02-30"), "", ""},
      {"events Checkout.session.completed", neither("Checkout.session.completed"), "", ""},
      {"events 7d checkout..completed", neither("checkout..completed"), "", ""},
  };
  for (const auto& c : cases) check(s, c);
}

TEST_F(ReadsEvents, NotesWhenStripeHoldsMore) {
  s.script("GET", "/v1/events",
           {.status = 200,
            .body = R"({"object":"list","has_more":true,"data":[{"id":"evt_9","type":"a.b",)"
                    R"("created":60,"data":{"object":{"id":"x_1","object":"thing"}}}]})"},
           1);
  check(
      s,
      {"events a.b",
       shown({"1 events of type a.b, newest first:", "1970-01-01T00:01:00Z  a.b  evt_9  thing x_1",
              "At most 50 are shown; narrow it to see others."}),
       "/v1/events", "limit=50&type=a.b"});
}

// ---- balance

TEST(ReadsBalance, ShowsBothListsInTheOrderGiven) {
  // A status that is not retried, so the one request is the whole story.
  const std::string refusedBody = standin::stripeError("invalid_request_error", "Not for this key.");
  struct row {
    std::string name;
    std::string balance;  // "" for the fresh stand-in's
    std::string instruction;
    outcome want;
    bool fails = false;  // the balance request answers 500
  } rows[] = {
      {"the fresh stand-in's", "", "balance", shown({"available 0 usd", "pending 0 usd"})},
      {"several currencies, in any letter case",
       R"({"object":"balance","available":[{"amount":152300,"currency":"usd"},)"
       R"({"amount":4100,"currency":"eur"}],"pending":[{"amount":0,"currency":"usd"}]})",
       "BaLaNcE", shown({"available 152300 usd, 4100 eur", "pending 0 usd"})},
      {"currencies as given, a negative amount",
       R"({"available":[{"amount":5,"currency":"USD"},{"amount":7,"currency":""}],)"
       R"("pending":[{"amount":-250,"currency":"eur"}]})",
       "balance", shown({"available 5 USD, 7 ", "pending -250 eur"})},
      {"empty lists", R"({"object":"balance","available":[],"pending":[]})", "balance",
       shown({"available none", "pending none"})},
      {"absent and null lists", R"({"object":"balance","pending":null})", "balance",
       shown({"available none", "pending none"})},
      {"an error, unchanged", "", "balance", error("Stripe answered 400: Not for this key."), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standin::server s;
    if (!r.balance.empty()) s.setBalanceJson(r.balance);
    if (r.fails) s.script("GET", "/v1/balance", {.status = 400, .body = refusedBody});
    check(s, {r.instruction, r.want, "/v1/balance", ""});
  }
}

TEST(ReadsBalance, RefusesArgumentsBeforeSending) {
  standin::server s;
  const outcome refused = refusal("Refused: balance takes no arguments.");
  for (std::string args : {"usd", "available pending", "\"\""}) {
    check(s, {"balance " + args, refused, "", ""});
  }
}

}  // namespace
