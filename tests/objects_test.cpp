// The catalogue unit: idempotency keys and the amount parser on their own,
// then product ensure and price ensure end to end through the harness against
// the stand-in, asserting the exact lines written and the exact requests sent.
#include "objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin.h"
#include "support.h"

using namespace stripePlugin;

namespace {

using endToEnd::modeOf;
using endToEnd::session;

// The key is the fixed prefix followed by the first 32 hex digits of a SHA-256: the digest of abc
// begins ba7816bf 8f01cfea 414140de 5dae2223, which is the first row. The second row has the same
// letters in three parts and must hash differently, because the zero bytes between the parts are
// hashed too. Without a separator, two different lists of inputs that read alike when run together
// would share a key, and the second creation would be answered with the first one's result.
TEST(IdempotencyKey, HashesThePartsJoinedByZeroBytes) {
  struct row {
    std::vector<std::string> parts;
    std::string want;
  } rows[] = {
      {{"abc"}, "stripe-plugin-ba7816bf8f01cfea414140de5dae2223"},
      {{"a", "b", "c"}, "stripe-plugin-8badde10c760e9b702defb4b5e225de7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(idempotencyKey(r.parts), r.want);
  }
}

// The parser decides only whether the text is a decimal integer that fits 64 bits; the range a
// price allows is a later check, so -1 parses here and is refused by price ensure. At both ends of
// the range the last value that fits stands next to one that does not: 9223372036854775807 parses
// and 9223372036854775808 gives none instead of wrapping. One sign is accepted, leading zeros are
// dropped, and spaces are not trimmed, so a quoted argument with a space in it is not an amount.
TEST(ParseAmount, SignedDecimalOnly) {
  // Rows hold an optional, so none has to be distinct from 0: "-0" gives the value 0, while "-"
  // gives no value.
  constexpr auto none = std::nullopt;
  struct row {
    std::string text;
    std::optional<std::int64_t> want;
  } rows[] = {
      {"1500", 1500},
      {"+1500", 1500},
      {"01500", 1500},
      {"-0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", none},
      {"99999999999999999999", none},
      {"", none},
      {"+", none},
      {"-", none},
      {"+-1", none},
      {"-+1", none},
      {"++1", none},
      {"1.5", none},
      {"1e3", none},
      {"1_000", none},
      {"0x10", none},
      {" 15", none},
      {"15 ", none},
      {"1 5", none},
  };
  for (const auto& r : rows) {
    // The quotes make the empty text and the rows with a leading or trailing space readable in a
    // failure message.
    SCOPED_TRACE("\"" + r.text + "\"");
    EXPECT_EQ(parseAmount(r.text), r.want);
  }
}

// ---- end to end

constexpr std::string_view note =
    "Dry run: nothing was changed; a person sets mode to apply to make it.";
// The rows also spell {new} out inside longer strings, so the text here and there must stay the
// same, or checkPriceCase leaves those strings unreplaced.
constexpr std::string_view newID = "{new}";  // stands for the id the stand-in gives a new price

// The search resumes behind the text just put in, so a replacement that contains the placeholder
// is not expanded again. The text searched for must not be empty. An empty replacement is fine and
// simply removes the placeholder, which is what happens when a run made no price.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A scripted fault on the stand-in for one row.
struct scripted {
  // The path is given without a query: a fault on GET /v1/prices also meets the list request that
  // carries limit and lookup_keys.
  std::string method, path;
  // The status decides how many calls a row must expect. A GET answered with 500 is sent three
  // times in all, one answered with 403 once, and the POSTs scripted in these tables are sent once
  // even when they get a 500.
  int status = 500;
  std::string message;
};

// It must run after the seeding and before the command. The message comes back in the result line
// as "Stripe answered 500: The server broke.", so rows can tell the scripted failure from any
// other. No number of times is passed, and the fault lasts through all three attempts of a read.
void applyScript(standin::server& s, const std::optional<scripted>& f) {
  if (!f) return;
  s.script(f->method, f->path, answer(f->status, standin::stripeError("api_error", f->message)));
}

// The product's id is the lookup key itself, which is why product ensure can read it with GET
// /v1/products/pro and needs no search. The defaults give an active product without a description.
standin::product productOf(std::string id, std::string name, std::string description = {},
                           bool active = true) {
  standin::product p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.description = std::move(description);
  p.active = active;
  return p;
}

// Refusals: the progress line, the refused event and the failure result, and
// nothing sent to the payments routes but the account check.
void expectRefused(const std::string& command, const std::string& instruction,
                   const std::string& reason) {
  standin::server s;
  // Apply mode is the harder case: a command that slipped past its argument checks could send
  // changes as well as reads, and both would show up in the list of calls.
  auto got = session{.base = s.base(), .mode = "apply"}.run(instruction);
  EXPECT_EQ(got.status, 1) << instruction;
  EXPECT_EQ(got.lines, (std::vector<std::string>{progressLine(command, true),
                                                 refusedLine(command, reason), errorLine(reason)}))
      << instruction;
  EXPECT_EQ(stripeCalls(s), std::vector<std::string>{}) << instruction;
}

// ---- product ensure

const std::string productUsage =
    "Refused: product ensure takes <lookup key> <name> [description]; quote a name or "
    "description with spaces (\"Pro plan\").";
// The length is taken after trimming: the row with a space, a tab and a space has three characters
// and is still refused, as a name that is empty once trimmed. At the other end 251 characters are
// one too many; the longest name allowed is covered in the decision table.
const std::string nameRefusal = "Refused: the product's name must be 1 to 250 characters.";

// The first two rows miss the argument count from both sides, with one argument and with four,
// where two or three are allowed. Unlike the name, the lookup key is not trimmed: " pro" is
// refused because of its space. The key of 65 letters is one over the limit, and the key of 64 in
// the decision table is accepted.
TEST(ProductEnsure, RefusalsSendNothing) {
  struct row {
    std::string instruction, reason;
  } rows[] = {
      {"product ensure pro", productUsage},
      {"product ensure pro a b c", productUsage},
      {R"(product ensure " pro" "Pro plan")",
       R"(Refused: the lookup key " pro" must be 1 to 64 letters, digits, - and _.)"},
      {"product ensure pro.plan Pro",
       R"(Refused: the lookup key "pro.plan" must be 1 to 64 letters, digits, - and _.)"},
      {"product ensure " + std::string(65, 'k') + " Pro",
       "Refused: the lookup key \"" + std::string(65, 'k') +
           "\" must be 1 to 64 letters, digits, - and _."},
      // The lookup key is checked before the name.
      {R"(product ensure pro! "  ")",
       R"(Refused: the lookup key "pro!" must be 1 to 64 letters, digits, - and _.)"},
      {"product ensure pro \" \t \"", nameRefusal},
      {"product ensure pro " + std::string(251, 'x'), nameRefusal},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.instruction);
    expectRefused("product ensure", r.instruction, r.reason);
  }
}

// The product is read first, and what is stored then picks the outcome. Missing means create.
// Active with the same name, and with a description that is either left out or equal, means
// nothing to change. Anything else is an update, which sends active=true and the name each time,
// but the description only when one was given and it differs. So Old on the stored product sends
// nothing, "" sends description= to empty it, and an archived product is made active by the same
// update. A dry run stops after the read and words the plan.
TEST(ProductEnsure, DecisionTableInBothModes) {
  const standin::product stored = productOf("pro", "Pro plan", "Old");
  const standin::product archived = productOf("pro", "Pro plan", "Old", false);
  // Form fields are listed in sorted order and percent-encoded, so metadata[lookup_key] appears as
  // metadata%5Blookup_key%5D and the space in the name as a plus. The key at the end covers the
  // kind, the lookup key, the name and the description; AReplayedCreationIsReadBack builds the
  // same request from those parts, with an empty text for the description left out.
  const std::string createPlain =
      "POST /v1/products id=pro&metadata%5Blookup_key%5D=pro&name=Pro+plan "
      "key=stripe-plugin-c92582293da19736894ec2ef0bd50246";
  // Exactly the longest lookup key allowed; one letter more is refused in RefusalsSendNothing.
  const std::string longKey(64, 'k');
  // The limit on names counts characters. Counted in bytes, this name would be twice over 250 and
  // refused, whereas the row using it expects an ordinary plan.
  std::string longName;
  for (int i = 0; i < 250; ++i) longName += "\xc3\xa9";  // é: 250 characters, 500 bytes

  struct row {
    std::string name;
    std::optional<standin::product> seed;
    std::string instruction;
    bool apply;
    std::optional<scripted> fault;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // after the progress line
  } rows[] = {
      {"missing, apply",
       std::nullopt,
       R"(product ensure pro "Pro plan")",
       true,
       {},
       {"GET /v1/products/pro", createPlain},
       {changedLine("product", "created", "pro", "pro"),
        okLine("Created product pro \"Pro plan\".")}},
      {"missing, apply, trimmed name and description",
       std::nullopt,
       R"(product ensure pro "  Pro plan " " Everything in Pro ")",
       true,
       {},
       {"GET /v1/products/pro",
        "POST /v1/products "
        "description=Everything+in+Pro&id=pro&metadata%5Blookup_key%5D=pro&name=Pro+plan "
        "key=stripe-plugin-896b2d733a97b9921304e01e7de0ce47"},
       {changedLine("product", "created", "pro", "pro"),
        okLine("Created product pro \"Pro plan\".")}},
      {"missing, dry run",
       std::nullopt,
       R"(product ensure pro "Pro plan")",
       false,
       {},
       {"GET /v1/products/pro"},
       {okLine("Would create product pro \"Pro plan\". " + std::string(note))}},
      {"missing, dry run, longest key and name",
       std::nullopt,
       "product ensure " + longKey + " " + longName,
       false,
       {},
       {"GET /v1/products/" + longKey},
       {okLine("Would create product " + longKey + " \"" + longName + "\". " + std::string(note))}},
      {"there, apply, stored description not consulted",
       stored,
       R"(product ensure pro "Pro plan")",
       true,
       {},
       {"GET /v1/products/pro"},
       {okLine("Product pro \"Pro plan\" is already there; nothing to change.")}},
      {"there, dry run, same description",
       stored,
       R"(product ensure pro "Pro plan" Old)",
       false,
       {},
       {"GET /v1/products/pro"},
       {okLine("Product pro \"Pro plan\" is already there; nothing to change.")}},
      {"name differs, apply",
       stored,
       R"(product ensure pro "Pro plan 2")",
       true,
       {},
       {"GET /v1/products/pro",
        "POST /v1/products/pro active=true&name=Pro+plan+2 "
        "key=stripe-plugin-3624070f7e9a6dd283df638d6a2dd652"},
       {changedLine("product", "updated", "pro", "pro"),
        okLine("Updated product pro \"Pro plan 2\".")}},
      {"name differs in case only, dry run",
       stored,
       R"(product ensure pro "pro plan")",
       false,
       {},
       {"GET /v1/products/pro"},
       {okLine("Would update product pro to name \"pro plan\". " + std::string(note))}},
      {"empty description given, apply",
       stored,
       R"(product ensure pro "Pro plan" "")",
       true,
       {},
       {"GET /v1/products/pro",
        "POST /v1/products/pro active=true&description=&name=Pro+plan "
        "key=stripe-plugin-b00fba348181c87a2d36ea189907f3a6"},
       {changedLine("product", "updated", "pro", "pro"),
        okLine("Updated product pro \"Pro plan\".")}},
      {"empty description given, dry run",
       stored,
       R"(product ensure pro "Pro plan" "")",
       false,
       {},
       {"GET /v1/products/pro"},
       {okLine("Would update product pro to name \"Pro plan\" and its description. " +
               std::string(note))}},
      {"archived, apply: made active again, description not sent",
       archived,
       R"(product ensure pro "Pro plan" Old)",
       true,
       {},
       {"GET /v1/products/pro",
        "POST /v1/products/pro active=true&name=Pro+plan "
        "key=stripe-plugin-a648dffebe539db553aeaf4e0007932a"},
       {changedLine("product", "updated", "pro", "pro"),
        okLine("Updated product pro \"Pro plan\".")}},
      {"archived, dry run",
       archived,
       R"(product ensure pro "Pro plan" Old)",
       false,
       {},
       {"GET /v1/products/pro"},
       {okLine("Would update product pro to name \"Pro plan\". " + std::string(note))}},
      {"read fails",
       stored,
       R"(product ensure pro "Pro plan")",
       true,
       scripted{"GET", "/v1/products/pro", 500, "The server broke."},
       // A 500 to a read is tried three times in all.
       {"GET /v1/products/pro", "GET /v1/products/pro", "GET /v1/products/pro"},
       {errorLine("Stripe answered 500: The server broke.")}},
      {"create fails: no event",
       std::nullopt,
       R"(product ensure pro "Pro plan")",
       true,
       scripted{"POST", "/v1/products", 400, "Not today."},
       {"GET /v1/products/pro", createPlain},
       {errorLine("Stripe answered 400: Not today.")}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row, so neither products nor remembered idempotency keys pass from one
    // row to the next; several rows create the same product under the same key.
    standin::server s;
    if (r.seed) s.addProduct(*r.seed);
    applyScript(s, r.fault);
    auto got = session{.base = s.base(), .mode = modeOf(r.apply)}.run(r.instruction);
    // The progress line differs between apply and dry run, so it is built from the row's mode and
    // not written into each row.
    std::vector<std::string> want{progressLine("product ensure", r.apply)};
    want.insert(want.end(), r.lines.begin(), r.lines.end());
    EXPECT_EQ(got.lines, want);
    // The expected exit status follows from the last expected line: a result that starts with
    // "ok":true belongs to status 0 and any other to 1. A row therefore cannot ask for a success
    // line together with a failing status.
    EXPECT_EQ(got.status, r.lines.back().starts_with("{\"ok\":true") ? 0 : 1);
    EXPECT_EQ(stripeCalls(s), r.calls);
  }
}

// For 24 hours Stripe answers a creation sent again under the same
// idempotency key with the first answer, though the product it made may have
// been deleted since. The run reads a replay back: a product that is gone is
// made again under a key that adds its id, one that is there (archived
// too) is taken as made, and a read that fails otherwise ends the command.
TEST(ProductEnsure, AReplayedCreationIsReadBack) {
  const std::string instruction = R"(product ensure pro "Pro plan")";
  const std::string read = "GET /v1/products/pro";
  // The creation under the key of the instruction's inputs and the ids of
  // the replays before it.
  auto create = [](std::vector<std::string> replayed) {
    // The last part is the description, empty here because the instruction has none; it still
    // takes its place among the parts. Each replay that turned out to be gone adds the id it
    // named. The first creation hashes product, pro, Pro plan and the empty text, the second the
    // same followed by pro, the third with pro twice. Adding the id each time is what makes a new
    // key even though the product's id never changes.
    std::vector<std::string> parts{"product", "pro", "Pro plan", ""};
    parts.insert(parts.end(), replayed.begin(), replayed.end());
    // Only the key differs from one attempt to the next; the form stays the same, since the
    // product asked for is the same.
    return "POST /v1/products id=pro&metadata%5Blookup_key%5D=pro&name=Pro+plan key=" +
           idempotencyKey(parts);
  };
  const std::string created = changedLine("product", "created", "pro", "pro");
  const std::string createdText = okLine("Created product pro \"Pro plan\".");
  // Runs of the instruction, each followed by the product's deletion in the
  // Dashboard.
  auto madeAndDeleted = [&](int runs) {
    // The count is captured by copy because the returned function is called after madeAndDeleted
    // has ended, when its parameter is gone. The instruction can be captured by reference, as it
    // lives as long as the test.
    return [&, runs](standin::server& s) {
      // With two runs, the first creates under the plain key and the product is deleted. The
      // second finds nothing, gets the first answer replayed, reads it back as gone and creates
      // under the key with one pro added; that product is deleted too. The run under test then
      // meets two replays before its third key makes something, which gives the six calls of the
      // second row.
      for (int i = 0; i < runs; ++i) {
        auto r = session{.base = s.base(), .mode = "apply"}.run(instruction);
        // An ASSERT that fails here returns from this function only. The row goes on afterwards,
        // and its comparisons of lines and calls may then fail as a consequence.
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(s.removeProduct("pro"));
      }
    };
  };
  // A service that replays the deleted product however the key changes.
  standin::fault replaying = answer(200, R"({"id":"pro","object":"product","active":true})");
  // The body alone looks like that of a fresh creation; the header is what marks the answer as a
  // replay. Nothing is stored by a scripted answer, so each read back finds no product and the
  // command has to try again.
  replaying.headers = {{"Idempotent-Replayed", "true"}};
  std::vector<std::string> endless{read};
  std::vector<std::string> ids;
  // The calls come to 21: the first read, then ten pairs of a creation and its read back. The ids
  // are appended after the creation is listed, so the first creation has none and the tenth has
  // nine. The limit of ten keeps the command from going on without end.
  for (int i = 0; i < 10; ++i) {
    endless.push_back(create(ids));
    endless.push_back(read);
    ids.push_back("pro");
  }

  struct row {
    std::string name;
    std::function<void(standin::server&)> before;  // earlier runs and the Dashboard
    std::vector<std::string> calls;
    std::vector<std::string> lines;   // after the progress line
    // Three outcomes are told apart: true for an active product, false for one that is archived,
    // and none for no product at all.
    std::optional<bool> activeAfter;  // none: no product pro afterwards
  } rows[] = {
      {"made, then deleted: made again",
       madeAndDeleted(1),
       {read, create({}), read, create({"pro"})},
       {created, createdText},
       true},
      {"made again, and deleted again: a third key",
       madeAndDeleted(2),
       {read, create({}), read, create({"pro"}), read, create({"pro", "pro"})},
       {created, createdText},
       true},
      // The read before the creation found nothing, and the product is
      // there by the time the replay is read back.
      {"there, archived, after all: taken as made",
       [&](standin::server& s) {
         auto earlier = session{.base = s.base(), .mode = "apply"}.run(instruction);
         ASSERT_EQ(earlier.status, 0) << earlier.out;
         s.carryOut("POST", "/v1/products/pro", "active=false");
         // The 404 is given once. The read before the creation therefore misses a product that is
         // in fact stored, the creation is answered with the earlier run's result, and the read
         // back sees the archived product. The command reports it as created and leaves it
         // archived, hence false in the last field.
         s.script("GET", "/v1/products/pro",
                  answer(404, standin::stripeError("invalid_request_error", "No such product")), 1);
       },
       {read, create({}), read},
       {created, createdText},
       false},
      {"the read back fails: the command fails",
       [&](standin::server& s) {
         madeAndDeleted(1)(s);
         // The first read is let through and finds nothing, because the product was deleted; the
         // 403 meets the read back. The creation has been sent by then, but its replay cannot be
         // confirmed, so the command must fail and write no created event. A 403 is not retried,
         // which is why the read is listed once more and not three times.
         s.script("GET", "/v1/products/pro",
                  answer(403, standin::stripeError("invalid_request_error", "Not allowed.")), -1,
                  1);
       },
       {read, create({}), read},
       {errorLine("Stripe answered 403: Not allowed.")},
       std::nullopt},
      {"replayed without end: given up after ten creations",
       [&](standin::server& s) { s.script("POST", "/v1/products", replaying); },
       endless,
       {errorLine("Stripe answered 10 creations of product pro in a row with earlier ones that "
                  "are gone or inactive; nothing was made.")},
       std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standin::server s;
    r.before(s);
    // The preparation has sent requests of its own, and only those of the run under test are
    // compared. Clearing the log leaves the products and the remembered keys in place; the replays
    // depend on that.
    s.clearLog();
    auto got = session{.base = s.base(), .mode = "apply"}.run(instruction);
    std::vector<std::string> want{progressLine("product ensure", true)};
    want.insert(want.end(), r.lines.begin(), r.lines.end());
    EXPECT_EQ(got.lines, want);
    EXPECT_EQ(stripeCalls(s), r.calls);
    const auto after = s.findProduct("pro");
    EXPECT_EQ(after ? std::optional<bool>(after->active) : std::nullopt, r.activeAfter);
  }
}

// ---- price ensure

const std::string priceUsage =
    "Refused: price ensure takes <lookup key> <product lookup key> <amount in cents> <currency> "
    "[day|week|month|year], such as: price ensure pro-monthly pro 1500 usd month. Without an "
    "interval the price is one-time.";

// The text passed in brings its own quotes. The same sentence answers text that is not a number,
// such as 1.5, a number outside the range, such as -1 or 100000000, and one too large for 64 bits,
// so the person sees one rule whichever way it was broken.
std::string amountRefusal(std::string_view quoted) {
  return "Refused: the amount " + std::string(quoted) +
         " must be a whole number of the currency's smallest unit (cents), from 0 to 99999999.";
}
// The currency is quoted as it was typed, not in the lower case that is sent for a valid one: USDX
// stays USDX in the message.
std::string currencyRefusal(std::string_view quoted) {
  return "Refused: the currency " + std::string(quoted) +
         " must be a three-letter ISO code, such as usd or eur.";
}
// An interval given as "" gets this refusal too. Only leaving the argument out makes a one-time
// price, so a caller that fills in an empty value does not get one by accident.
std::string intervalRefusal(std::string_view quoted) {
  return "Refused: the interval " + std::string(quoted) +
         " must be day, week, month or year; leave it out for a one-time price.";
}

// Three to five arguments are what the count allows before any value is looked at; the first two
// rows of values have three and six. After that each value is checked without contacting Stripe,
// and the first one that fails is the one reported. The amount 100000000 is one above the largest
// allowed. Quoted values with a space inside, such as "15 00", arrive as one argument and are
// refused for their content and not for the count. The interval is matched whole, so monthly and "
// month" both fail.
TEST(PriceEnsure, RefusalsSendNothing) {
  struct row {
    std::string instruction, reason;
  } rows[] = {
      {"price ensure pro-monthly pro 1500", priceUsage},
      {"price ensure pro-monthly pro 1500 usd month extra", priceUsage},
      {"price ensure pro/monthly pro 1500 usd",
       R"(Refused: the lookup key "pro/monthly" must be 1 to 64 letters, digits, - and _.)"},
      {R"(price ensure pro-monthly "" 1500 usd)",
       R"(Refused: the product lookup key "" must be 1 to 64 letters, digits, - and _.)"},
      // Checks run in order: the lookup key before the amount.
      {"price ensure pro.monthly pro 1.5 usd",
       R"(Refused: the lookup key "pro.monthly" must be 1 to 64 letters, digits, - and _.)"},
      {"price ensure pro-monthly pro -1 usd", amountRefusal(R"("-1")")},
      {"price ensure pro-monthly pro 100000000 usd", amountRefusal(R"("100000000")")},
      {"price ensure pro-monthly pro 99999999999999999999 usd",
       amountRefusal(R"("99999999999999999999")")},
      {"price ensure pro-monthly pro 1.5 usd", amountRefusal(R"("1.5")")},
      {"price ensure pro-monthly pro 1e3 usd", amountRefusal(R"("1e3")")},
      {"price ensure pro-monthly pro 1_000 usd", amountRefusal(R"("1_000")")},
      {R"(price ensure pro-monthly pro "15 00" usd)", amountRefusal(R"("15 00")")},
      {R"(price ensure pro-monthly pro "" usd)", amountRefusal(R"("")")},
      // The amount before the currency.
      {"price ensure pro-monthly pro x us", amountRefusal(R"("x")")},
      {"price ensure pro-monthly pro 1500 us", currencyRefusal(R"("us")")},
      {"price ensure pro-monthly pro 1500 USDX", currencyRefusal(R"("USDX")")},
      {"price ensure pro-monthly pro 1500 u$d", currencyRefusal(R"("u$d")")},
      // The currency before the interval.
      {"price ensure pro-monthly pro 1500 us month", currencyRefusal(R"("us")")},
      {"price ensure pro-monthly pro 1500 usd extra", intervalRefusal(R"("extra")")},
      {"price ensure pro-monthly pro 1500 usd monthly", intervalRefusal(R"("monthly")")},
      {"price ensure pro-monthly pro 1500 usd one-time", intervalRefusal(R"("one-time")")},
      {R"(price ensure pro-monthly pro 1500 usd "")", intervalRefusal(R"("")")},
      {R"(price ensure pro-monthly pro 1500 usd " month")", intervalRefusal(R"(" month")")},
      // Only ASCII letters fold: the Kelvin sign is not a k.
      {"price ensure pro-monthly pro 1500 usd wee\u212a", intervalRefusal("\"wee\u212a\"")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.instruction);
    expectRefused("price ensure", r.instruction, r.reason);
  }
}

// One price ensure run against a stand-in holding the products pro and basic
// and, when given, the seeded prices.
struct priceCase {
  std::string name;
  // The price that holds the lookup key when the run starts, in the rows that have one. Without it
  // the list request comes back empty and the command goes on to create.
  std::optional<standin::price> seed;
  std::string instruction;
  bool apply;
  std::optional<scripted> fault;
  std::vector<std::string> calls;
  std::vector<std::string> lines;         // after the progress line; {new} is the new price's id
  // These are the prices that the one under the key refers to through its mark. The empty default
  // here and on the check below lets rows that need neither end after their lines.
  std::vector<standin::price> more = {};  // seeded after seed
  // What the stand-in must hold afterwards, beyond the lines and requests.
  std::function<void(const standin::server&)> then = {};
};

void checkPriceCase(const priceCase& r) {
  SCOPED_TRACE(r.name);
  standin::server s;
  s.addProduct(productOf("pro", "Pro plan"));
  // The second product is there for prices that sit on another product than the one asked for. The
  // product nope, which some rows name, is left out on purpose.
  s.addProduct(productOf("basic", "Basic plan"));
  std::set<std::string> seeded;
  if (r.seed) seeded.insert(s.addPrice(*r.seed));
  for (const auto& p : r.more) seeded.insert(s.addPrice(p));
  // The fault comes after the seeding and covers only the requests of the run.
  applyScript(s, r.fault);
  auto got = session{.base = s.base(), .mode = modeOf(r.apply)}.run(r.instruction);

  // Stays empty when the run made no price, as in a dry run or after a failed creation. A row that
  // expects {new} then compares against a text with a gap and fails. If more than one new price
  // were there, the last one listed would be taken.
  std::string made;
  for (const auto& p : s.prices())
    if (!seeded.contains(p.id)) made = p.id;
  std::vector<std::string> want{progressLine("price ensure", r.apply)};
  want.insert(want.end(), r.lines.begin(), r.lines.end());
  for (auto& line : want) replaceAll(line, newID, made);
  std::vector<std::string> calls = r.calls;
  // The calls need the id as well, because the request that clears the mark has the new price in
  // its path.
  for (auto& call : calls) replaceAll(call, newID, made);
  EXPECT_EQ(got.lines, want);
  EXPECT_EQ(got.status, r.lines.back().starts_with("{\"ok\":true") ? 0 : 1);
  EXPECT_EQ(stripeCalls(s), calls);
  if (r.then) r.then(s);
}

// A price under the lookup key fits only when it is active, one-time, on the product asked for and
// of the same amount and currency. If it fits, nothing is sent. If it does not, its terms are not
// edited: a new price is created that takes the lookup key over, the old one is archived, and the
// mark naming the old one is removed from the new one. For 1500 changed to 2000 that is two reads
// followed by three POSTs.
TEST(PriceEnsure, DecisionTableInBothModes) {
  standin::price fitting;
  fitting.id = "price_old";
  fitting.product = "pro";
  fitting.unitAmount = 1500;
  fitting.lookupKey = "pro-monthly";
  standin::price archived = fitting;
  archived.active = false;
  standin::price otherProduct = fitting;
  otherProduct.product = "basic";
  standin::price recurring = fitting;
  recurring.type = "recurring";
  // The customer chooses the amount: unit_amount is null, which no amount fits.
  standin::price chosen = fitting;
  // The row that uses this asks for 0 usd, the one amount that a missing value could be mistaken
  // for. It still expects a new price, so a null amount must not be read as zero.
  chosen.unitAmount = std::nullopt;

  const std::string getProduct = "GET /v1/products/pro";
  // The request does not filter on active, so an archived price that still holds the key is found
  // too; otherwise the command would try a plain creation while the key is taken. One result is
  // enough, as a lookup key belongs to one price at a time.
  const std::string listPrices = "GET /v1/prices?limit=1&lookup_keys%5B%5D=pro-monthly";
  // The row that expects this types +01500 and USD. Both the form and the idempotency key are
  // built from the canonical 1500 and usd, so another spelling of the same instruction gives the
  // same request.
  const std::string create1500 =
      "POST /v1/prices currency=usd&lookup_key=pro-monthly&product=pro&unit_amount=1500 "
      "key=stripe-plugin-a33d7275e5199af6ae40c4f2bdb44986";
  // Used when the price holding the key is archived already. There is nothing left to archive, so
  // the new price carries no mark. The idempotency key is the one in replace1500 below, which
  // means the mark is not among its inputs; it differs from that of create1500, although product,
  // amount and currency are the same.
  const std::string move1500 =
      "POST /v1/prices "
      "currency=usd&lookup_key=pro-monthly&product=pro&transfer_lookup_key=true&unit_amount=1500 "
      "key=stripe-plugin-5e1b6cc0967bd22536615c5e377ca31e";
  // A move from an active price names it until it is archived.
  const std::string replace1500 =
      "POST /v1/prices "
      "currency=usd&lookup_key=pro-monthly&metadata%5Breplaces_price%5D=price_old&product=pro&"
      "transfer_lookup_key=true&unit_amount=1500 "
      "key=stripe-plugin-5e1b6cc0967bd22536615c5e377ca31e";
  const std::string move2000 =
      "POST /v1/prices "
      "currency=usd&lookup_key=pro-monthly&metadata%5Breplaces_price%5D=price_old&product=pro&"
      "transfer_lookup_key=true&unit_amount=2000 "
      "key=stripe-plugin-8746a9e5dddac18f27ec9afd933c3262";
  const std::string move0 =
      "POST /v1/prices "
      "currency=usd&lookup_key=pro-monthly&metadata%5Breplaces_price%5D=price_old&product=pro&"
      "transfer_lookup_key=true&unit_amount=0 "
      "key=stripe-plugin-c0fe7d7b6cdf6947f65d1099f30ad021";
  // No idempotency key is expected on this request, nor on the one that clears the mark. Both set
  // a value outright, so sending either again leaves the same state.
  const std::string archiveOld = "POST /v1/prices/price_old active=false";
  // An empty value removes a metadata entry in Stripe. The order matters: the mark goes only after
  // the old price has been archived. A run that stops in between leaves the mark behind, and the
  // next run can read from it which price is still waiting to be archived.
  const std::string clearMark = "POST /v1/prices/{new} metadata%5Breplaces_price%5D=";
  const std::string there =
      "Price pro-monthly (price_old) is already there: 1500 usd, one-time, on product pro; "
      "nothing to change.";
  const std::string moved1500 =
      "Created price pro-monthly ({new}): 1500 usd, one-time, on product pro, and moved lookup "
      "key pro-monthly to it from price_old.";
  const std::string moved2000 =
      "Created price pro-monthly ({new}): 2000 usd, one-time, on product pro, and moved lookup "
      "key pro-monthly to it from price_old.";
  const std::string created = changedLine("price", "created", newID, "pro-monthly");
  // The event names the archived price by its id but carries the lookup key of the instruction,
  // even though that key has moved to the new price by then.
  const std::string archivedEvent = changedLine("price", "updated", "price_old", "pro-monthly");
  const std::string wouldMove1500 =
      "Would create a new price pro-monthly (1500 usd, one-time, on product pro) and move lookup "
      "key pro-monthly to it from price_old, which would be archived. " +
      std::string(note);

  // The failure rows show where a run may stop. A failed creation ends the command with no event,
  // since nothing was changed. A failed archive comes after the new price is in use, so the
  // command still succeeds, tells the person what to archive and leaves the mark in place:
  // clearMark is missing from that row's calls. With the product missing, a dry run describes what
  // would happen once it exists, while apply refuses; neither goes on to read prices.
  const priceCase rows[] = {
      {"no price, apply, amount and currency made canonical",
       std::nullopt,
       "price ensure pro-monthly pro +01500 USD",
       true,
       {},
       {getProduct, listPrices, create1500},
       {created, okLine("Created price pro-monthly ({new}): 1500 usd, one-time, on product pro.")}},
      {"no price, apply, minus zero",
       std::nullopt,
       "price ensure pro-free pro -0 usd",
       true,
       {},
       {getProduct, "GET /v1/prices?limit=1&lookup_keys%5B%5D=pro-free",
        "POST /v1/prices currency=usd&lookup_key=pro-free&product=pro&unit_amount=0 "
        "key=stripe-plugin-90330f7bc0a1498ecbd2477acd196c4c"},
       {changedLine("price", "created", newID, "pro-free"),
        okLine("Created price pro-free ({new}): 0 usd, one-time, on product pro.")}},
      {"no price, dry run",
       std::nullopt,
       "price ensure pro-monthly pro 1500 usd",
       false,
       {},
       {getProduct, listPrices},
       {okLine("Would create price pro-monthly: 1500 usd, one-time, on product pro. " +
               std::string(note))}},
      {"fits, apply",
       fitting,
       "price ensure pro-monthly pro 1500 usd",
       true,
       {},
       {getProduct, listPrices},
       {okLine(there)}},
      {"fits, dry run",
       fitting,
       "price ensure pro-monthly pro 1500 usd",
       false,
       {},
       {getProduct, listPrices},
       {okLine(there)}},
      {"fits but archived, apply: moved, no archive request",
       archived,
       "price ensure pro-monthly pro 1500 usd",
       true,
       {},
       {getProduct, listPrices, move1500},
       {created, okLine(moved1500)}},
      {"fits but archived, dry run",
       archived,
       "price ensure pro-monthly pro 1500 usd",
       false,
       {},
       {getProduct, listPrices},
       {okLine(wouldMove1500)}},
      {"other amount, apply: moved and old one archived",
       fitting,
       "price ensure pro-monthly pro 2000 usd",
       true,
       {},
       {getProduct, listPrices, move2000, archiveOld, clearMark},
       {created, archivedEvent, okLine(moved2000 + " price_old is archived.")}},
      {"other amount, dry run",
       fitting,
       "price ensure pro-monthly pro 2000 usd",
       false,
       {},
       {getProduct, listPrices},
       {okLine("Would create a new price pro-monthly (2000 usd, one-time, on product pro) and "
               "move lookup key pro-monthly to it from price_old, which would be archived. " +
               std::string(note))}},
      {"on another product, apply",
       otherProduct,
       "price ensure pro-monthly pro 1500 usd",
       true,
       {},
       {getProduct, listPrices, replace1500, archiveOld, clearMark},
       {created, archivedEvent, okLine(moved1500 + " price_old is archived.")}},
      {"recurring, apply",
       recurring,
       "price ensure pro-monthly pro 1500 usd",
       true,
       {},
       {getProduct, listPrices, replace1500, archiveOld, clearMark},
       {created, archivedEvent, okLine(moved1500 + " price_old is archived.")}},
      {"recurring, dry run",
       recurring,
       "price ensure pro-monthly pro 1500 usd",
       false,
       {},
       {getProduct, listPrices},
       {okLine(wouldMove1500)}},
      {"amount chosen by the customer, apply: moved and old one archived",
       chosen,
       "price ensure pro-monthly pro 0 usd",
       true,
       {},
       {getProduct, listPrices, move0, archiveOld, clearMark},
       {created, archivedEvent,
        okLine("Created price pro-monthly ({new}): 0 usd, one-time, on product pro, and moved "
               "lookup key pro-monthly to it from price_old. price_old is archived.")}},
      {"amount chosen by the customer, dry run",
       chosen,
       "price ensure pro-monthly pro 0 usd",
       false,
       {},
       {getProduct, listPrices},
       {okLine("Would create a new price pro-monthly (0 usd, one-time, on product pro) and move "
               "lookup key pro-monthly to it from price_old, which would be archived. " +
               std::string(note))}},
      {"archive fails: still a success, one event",
       fitting,
       "price ensure pro-monthly pro 2000 usd",
       true,
       scripted{"POST", "/v1/prices/price_old", 500, "The server broke."},
       {getProduct, listPrices, move2000, archiveOld},
       {created,
        okLine(moved2000 + " Archiving price_old failed (Stripe answered 500: The server broke.); "
                           "archive it in the Dashboard.")}},
      {"create fails: no event",
       fitting,
       "price ensure pro-monthly pro 2000 usd",
       true,
       scripted{"POST", "/v1/prices", 400, "Not today."},
       {getProduct, listPrices, move2000},
       {errorLine("Stripe answered 400: Not today.")}},
      {"list read fails",
       std::nullopt,
       "price ensure pro-monthly pro 1500 usd",
       false,
       scripted{"GET", "/v1/prices", 500, "The server broke."},
       {getProduct, listPrices, listPrices, listPrices},
       {errorLine("Stripe answered 500: The server broke.")}},
      {"product missing, dry run: no price read",
       std::nullopt,
       "price ensure pro-monthly nope 1500 usd",
       false,
       {},
       {"GET /v1/products/nope"},
       {okLine("Would create price pro-monthly: 1500 usd, one-time, on product nope, once "
               "product nope exists (product ensure makes it). " +
               std::string(note))}},
      {"product missing, apply: refused",
       std::nullopt,
       "price ensure pro-monthly nope 1500 usd",
       true,
       {},
       {"GET /v1/products/nope"},
       {refusedLine("price ensure",
                    "Refused: there is no product nope; run product ensure nope <name> first."),
        errorLine("Refused: there is no product nope; run product ensure nope <name> first.")}},
  };
  for (const auto& r : rows) checkPriceCase(r);
}

// The same decisions as for one-time prices, with more that has to agree: the type, the interval,
// the interval count and the usage type. The seeds each differ from the monthly price in one
// field, so a comparison that forgot this field would show up as a row that reports the price as
// already there.
TEST(PriceEnsure, RecurringDecisionTable) {
  standin::price monthly;
  monthly.id = "price_old";
  monthly.product = "pro";
  monthly.unitAmount = 1500;
  monthly.lookupKey = "pro-monthly";
  monthly.type = "recurring";
  standin::price noUsageType = monthly;
  // A price that names no usage type still counts as the ordinary kind and fits, whereas metered
  // below does not. Treating the gap as a difference would replace a price that is already right.
  noUsageType.usageType = "";
  standin::price oneTime = monthly;
  oneTime.type = "one_time";
  standin::price metered = monthly;
  metered.usageType = "metered";
  standin::price everyThree = monthly;
  // The interval is still month, so a comparison of the interval alone would accept this price,
  // though it bills every three months and not monthly.
  everyThree.intervalCount = 3;

  const std::string getProduct = "GET /v1/products/pro";
  const std::string listPrices = "GET /v1/prices?limit=1&lookup_keys%5B%5D=pro-monthly";
  // It stops in the middle of a field so that the interval can be added. In sorted order
  // recurring[interval] comes before transfer_lookup_key and unit_amount, which is why the
  // interval cannot simply go at the end.
  const std::string form1500 =
      "currency=usd&lookup_key=pro-monthly&product=pro&recurring%5Binterval%5D=";
  // The idempotency key differs from that of the one-time creation with the same amount, so the
  // interval is one of its inputs. If it were not, making a monthly price soon after a one-time
  // one could be answered with the one-time price.
  const std::string createMonth = "POST /v1/prices " + form1500 +
                                  "month&unit_amount=1500 "
                                  "key=stripe-plugin-ebfa775c1d969900518a1458015fed88";
  // Every move here leaves an active price, which the new one names until it
  // is archived.
  const std::string replacing =
      "currency=usd&lookup_key=pro-monthly&metadata%5Breplaces_price%5D=price_old&product=pro&"
      "recurring%5Binterval%5D=";
  // Three rows expect this very request: from a one-time price, a metered one and one billed every
  // three months. What was wrong with the old price does not enter the form or the key; only the
  // price it moves from and the new terms matter.
  const std::string moveMonth = "POST /v1/prices " + replacing +
                                "month&transfer_lookup_key=true&unit_amount=1500 "
                                "key=stripe-plugin-08ea0e5a4ce35ba20148e707e4bc9b06";
  const std::string moveYear = "POST /v1/prices " + replacing +
                               "year&transfer_lookup_key=true&unit_amount=1500 "
                               "key=stripe-plugin-904a951032ef1fcc52e701f0147ec724";
  const std::string archiveOld = "POST /v1/prices/price_old active=false";
  const std::string clearMark = "POST /v1/prices/{new} metadata%5Breplaces_price%5D=";
  const std::string there =
      "Price pro-monthly (price_old) is already there: 1500 usd per month, on product pro; "
      "nothing to change.";
  const std::string movedMonth =
      "Created price pro-monthly ({new}): 1500 usd per month, on product pro, and moved lookup "
      "key pro-monthly to it from price_old. price_old is archived.";
  const std::string created = changedLine("price", "created", newID, "pro-monthly");
  const std::string archivedEvent = changedLine("price", "updated", "price_old", "pro-monthly");

  const priceCase rows[] = {
      {"no price, apply, interval in any letter case",
       std::nullopt,
       "price ensure pro-monthly pro 1500 usd MonTH",
       true,
       {},
       {getProduct, listPrices, createMonth},
       {created, okLine("Created price pro-monthly ({new}): 1500 usd per month, on product pro.")}},
      {"no price, dry run",
       std::nullopt,
       "price ensure pro-monthly pro 1500 usd month",
       false,
       {},
       {getProduct, listPrices},
       {okLine("Would create price pro-monthly: 1500 usd per month, on product pro. " +
               std::string(note))}},
      {"product missing, dry run",
       std::nullopt,
       "price ensure pro-monthly nope 1500 usd week",
       false,
       {},
       {"GET /v1/products/nope"},
       {okLine("Would create price pro-monthly: 1500 usd per week, on product nope, once product "
               "nope exists (product ensure makes it). " +
               std::string(note))}},
      {"already there, apply",
       monthly,
       "price ensure pro-monthly pro 1500 usd month",
       true,
       {},
       {getProduct, listPrices},
       {okLine(there)}},
      {"already there, dry run",
       monthly,
       "price ensure pro-monthly pro 1500 usd month",
       false,
       {},
       {getProduct, listPrices},
       {okLine(there)}},
      {"already there without a usage type",
       noUsageType,
       "price ensure pro-monthly pro 1500 usd month",
       true,
       {},
       {getProduct, listPrices},
       {okLine(there)}},
      {"month to year, apply",
       monthly,
       "price ensure pro-monthly pro 1500 usd year",
       true,
       {},
       {getProduct, listPrices, moveYear, archiveOld, clearMark},
       {created, archivedEvent,
        okLine("Created price pro-monthly ({new}): 1500 usd per year, on product pro, and moved "
               "lookup key pro-monthly to it from price_old. price_old is archived.")}},
      {"month to year, dry run",
       monthly,
       "price ensure pro-monthly pro 1500 usd year",
       false,
       {},
       {getProduct, listPrices},
       {okLine("Would create a new price pro-monthly (1500 usd per year, on product pro) and move "
               "lookup key pro-monthly to it from price_old, which would be archived. " +
               std::string(note))}},
      {"one-time to recurring, apply",
       oneTime,
       "price ensure pro-monthly pro 1500 usd month",
       true,
       {},
       {getProduct, listPrices, moveMonth, archiveOld, clearMark},
       {created, archivedEvent, okLine(movedMonth)}},
      {"metered under the key, apply",
       metered,
       "price ensure pro-monthly pro 1500 usd month",
       true,
       {},
       {getProduct, listPrices, moveMonth, archiveOld, clearMark},
       {created, archivedEvent, okLine(movedMonth)}},
      {"every three months under the key, apply",
       everyThree,
       "price ensure pro-monthly pro 1500 usd month",
       true,
       {},
       {getProduct, listPrices, moveMonth, archiveOld, clearMark},
       {created, archivedEvent, okLine(movedMonth)}},
      {"every three months under the key, dry run",
       everyThree,
       "price ensure pro-monthly pro 1500 usd month",
       false,
       {},
       {getProduct, listPrices},
       {okLine("Would create a new price pro-monthly (1500 usd per month, on product pro) and "
               "move lookup key pro-monthly to it from price_old, which would be archived. " +
               std::string(note))}},
  };
  for (const auto& r : rows) checkPriceCase(r);
}

// The whole point of the commands: a second run with the same arguments finds
// everything in place, sends no change and says so.
TEST(CatalogueEnsure, SecondApplyRunChangesNothing) {
  standin::server s;
  // The order matters in apply mode: price ensure refuses when its product does not exist, so the
  // product has to be made by the item before it.
  const std::vector<std::string> instructions{
      R"(product ensure pro "Pro plan" "Everything in Pro")",
      "price ensure pro-monthly pro 1500 usd"};
  auto first = session{.base = s.base(), .mode = "apply"}.run(instructions);
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(s.prices().size(), 1u);
  const std::string priceID = s.prices().front().id;

  // From here on the log holds the second run alone; the product and the price from the first run
  // stay.
  s.clearLog();
  auto second = session{.base = s.base(), .mode = "apply"}.run(instructions);
  EXPECT_EQ(second.status, 0);
  // With two items the answers are numbered and joined by a blank line in a single result. No
  // changed event stands between the progress lines and the result, which is how the host can tell
  // that nothing was done.
  EXPECT_EQ(second.lines,
            (std::vector<std::string>{
                progressLine("product ensure", true), progressLine("price ensure", true),
                okLine("1. Product pro \"Pro plan\" is already there; nothing to change.\n\n"
                       "2. Price pro-monthly (" +
                       priceID +
                       ") is already there: 1500 usd, one-time, on product pro; nothing to "
                       "change.")}));
  // The product is read twice, once by each command: price ensure checks for itself that the
  // product exists and does not rely on what the item before it found.
  EXPECT_EQ(stripeCalls(s),
            (std::vector<std::string>{"GET /v1/products/pro", "GET /v1/products/pro",
                                      "GET /v1/prices?limit=1&lookup_keys%5B%5D=pro-monthly"}));
}

// A price made, then archived in the Dashboard with its lookup key removed:
// the next run within the replay window sends the same creation, gets the
// archived price replayed, reads it back and makes a new one under a key that
// adds its id.
TEST(PriceEnsure, AReplayedCreationOfAnArchivedPriceIsMadeAgain) {
  const std::string instruction = "price ensure pro-monthly pro 1500 usd";
  standin::server s;
  s.addProduct(productOf("pro", "Pro plan"));
  auto earlier = session{.base = s.base(), .mode = "apply"}.run(instruction);
  ASSERT_EQ(earlier.status, 0) << earlier.out;
  const std::string first = s.prices().back().id;
  // Removing the lookup key matters as much as archiving. If the price still held the key, the
  // list request would find it and the command would move the key away from it, never reaching the
  // replayed creation this test is about.
  s.carryOut("POST", "/v1/prices/" + first, "active=false&lookup_key=");
  s.clearLog();

  auto got = session{.base = s.base(), .mode = "apply"}.run(instruction);
  const std::string made = s.prices().back().id;
  ASSERT_NE(made, first);
  // The answer is that of a plain creation, without a word about a moved key, because no price
  // held the key when the run began.
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{progressLine("price ensure", true),
                                      changedLine("price", "created", made, "pro-monthly"),
                                      okLine("Created price pro-monthly (" + made +
                                             "): 1500 usd, one-time, on product pro.")}));
  const std::string form =
      "POST /v1/prices currency=usd&lookup_key=pro-monthly&product=pro&"
      "unit_amount=1500 key=";
  // The parts behind a plain one-time creation: the kind, the lookup key, the product, the amount
  // as text and the currency. With no interval there is no further part.
  const std::vector<std::string> parts{"price", "pro-monthly", "pro", "1500", "usd"};
  std::vector<std::string> anew = parts;
  anew.push_back(first);
  // The creation is sent twice with the same form. The first is answered with the archived price,
  // the read of that price shows it inactive, and the second goes out under the key with its id
  // added. Here an archived object is not good enough, unlike with a product, where an archived
  // one that is read back is taken as made.
  EXPECT_EQ(
      stripeCalls(s),
      (std::vector<std::string>{
          "GET /v1/products/pro", "GET /v1/prices?limit=1&lookup_keys%5B%5D=pro-monthly",
          form + idempotencyKey(parts), "GET /v1/prices/" + first, form + idempotencyKey(anew)}));
  const auto now = s.findPrice(made);
  EXPECT_TRUE(now->active);
  EXPECT_EQ(now->lookupKey, "pro-monthly");
  // One archived and one new price: the replayed answer did not add a third.
  EXPECT_EQ(s.prices().size(), 2u);
}

// The stand-in keeps what each run made, so every step reads the price the one
// before it created: recurring and back to one-time, each move archiving the
// price it leaves, and each second run finding its price in place.
TEST(CatalogueEnsure, RecurringAndBackAgainstTheStandIn) {
  standin::server s;
  s.addProduct(productOf("pro", "Pro plan"));
  struct step {
    std::string interval;  // "" for one-time
    // How the answers word the interval. It has to match what the command writes for the interval
    // beside it: "per month" without a comma, but ", one-time" with one.
    std::string terms;
  } steps[] = {{"month", "1500 usd per month"},
               {"year", "1500 usd per year"},
               {"", "1500 usd, one-time"},
               {"month", "1500 usd per month"}};
  // The id of the price the step before made. It is empty in the first step, where no key is moved
  // and nothing is archived.
  std::string before;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.terms);
    const std::string instruction =
        "price ensure pro-plan pro 1500 usd" + (st.interval.empty() ? "" : " " + st.interval);
    auto first = session{.base = s.base(), .mode = "apply"}.run(instruction);
    ASSERT_EQ(first.status, 0) << first.out;
    const standin::price made = s.prices().back();
    EXPECT_EQ(made.type, st.interval.empty() ? "one_time" : "recurring");
    if (!st.interval.empty()) {
      EXPECT_EQ(made.interval, st.interval);
    }
    std::string answer =
        "Created price pro-plan (" + made.id + "): " + st.terms + ", on product pro";
    // The first step expects "Created price pro-plan (id): 1500 usd per month, on product pro."
    // and nothing more. Each later step must add both halves, the key moved from the price before
    // and that price archived.
    answer += before.empty() ? "."
                             : ", and moved lookup key pro-plan to it from " + before + ". " +
                                   before + " is archived.";
    EXPECT_EQ(first.lines.back(), okLine(answer));
    if (!before.empty()) {
      EXPECT_FALSE(s.findPrice(before)->active);
    }

    // Repeating the instruction right away must find the price just made. This shows that what the
    // command sends and what it compares with agree for each kind of terms, not only that the
    // creation went through.
    auto second = session{.base = s.base(), .mode = "apply"}.run(instruction);
    EXPECT_EQ(second.lines.back(), okLine("Price pro-plan (" + made.id + ") is already there: " +
                                          st.terms + ", on product pro; nothing to change."));
    before = made.id;
  }
  // One price for each step. The fourth step asks for the terms of the first again, yet it must
  // make a new price: the first one is archived, and a replay of its creation would leave the
  // count at three.
  EXPECT_EQ(s.prices().size(), 4u);
}

// Changing back to an earlier name or amount within the service's idempotency
// replay window must make the change, not replay the earlier answer.
TEST(CatalogueEnsure, ChangingBackIsMadeAgain) {
  standin::server s;
  // The fourth round asks for the same name and the same amount as the second. If the idempotency
  // keys were made from the wanted values alone, it would be answered with the second round's
  // results: the product would keep the name Pro plan 1500, and the lookup key would stay on the
  // third price.
  for (const char* amount : {"1500", "2000", "1500", "2000"}) {
    auto r = session{.base = s.base(), .mode = "apply"}.run(
        std::string("product ensure pro \"Pro plan ") + amount + "\"",
        std::string("price ensure pro-monthly pro ") + amount + " usd");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  EXPECT_EQ(s.findProduct("pro")->name, "Pro plan 2000");
  std::vector<standin::price> holding;
  // All prices are searched, archived ones included, so a key left behind on an old price would be
  // counted too.
  for (const auto& p : s.prices())
    if (p.lookupKey == "pro-monthly") holding.push_back(p);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_TRUE(holding[0].active);
  EXPECT_EQ(holding[0].unitAmount, 2000);
  // Each round made its own price, the two that returned to an earlier amount included.
  EXPECT_EQ(s.prices().size(), 4u);
}

// A mark on a price is only a hint: anyone who can write metadata can set
// one. The price it names is read, in both modes, and archived only when it
// plainly is the one replaced: of the same product, without a lookup key and
// not newer than the price that carries the mark.
standin::price holding(std::string markName = "replaces_price", std::string mark = "price_old") {
  return {.id = "price_new",
          .product = "pro",
          .unitAmount = 1500,
          .lookupKey = "pro-monthly",
          .created = standin::defaultNow - 500,
          .metadata = {{std::move(markName), std::move(mark)}}};
}

// The price price_new replaced: same product, its lookup key gone, older.
standin::price replacedPrice() {
  // It meets all the conditions for being archived: the same product, no lookup key, and made 500
  // seconds before price_new. The variants in the test below change one of these at a time.
  return {.id = "price_old",
          .product = "pro",
          .unitAmount = 1000,
          .created = standin::defaultNow - 1000};
}

// Checks afterwards: whether price_new still carries its mark (under the
// name given), and whether the price it names is still active.
std::function<void(const standin::server&)> leaves(bool markKept, std::optional<bool> namedActive,
                                                   std::string named = "price_old",
                                                   std::string markName = "replaces_price") {
  // Everything is captured by copy, since the function is kept in a row and called long after
  // these parameters are gone.
  return [=](const standin::server& s) {
    EXPECT_EQ(s.findPrice("price_new")->metadata.contains(markName), markKept);
    // No value means that the named price is not looked up at all. Rows where it does not exist
    // have to use this, because the lookup would give nothing to read active from.
    if (namedActive) {
      EXPECT_EQ(s.findPrice(named)->active, *namedActive);
    }
  };
}

// A mark is handled in three steps: read the price it names, decide whether that is the one
// replaced, then archive it or not, and remove the mark in either case. A dry run does the read
// and reports the rest. If the read fails, nothing can be decided, so the command fails and the
// mark stays for another run. A price that is gone or archived already needs no further word, and
// the answer is the usual one that nothing had to change.
TEST(PriceEnsure, FollowsAMarkOnlyToThePriceItReplaced) {
  const std::string instruction = "price ensure pro-monthly pro 1500 usd";
  const std::string getProduct = "GET /v1/products/pro";
  const std::string listPrices = "GET /v1/prices?limit=1&lookup_keys%5B%5D=pro-monthly";
  const std::string readOld = "GET /v1/prices/price_old";
  const std::string archiveOld = "POST /v1/prices/price_old active=false";
  const std::string clearMark = "POST /v1/prices/price_new metadata%5Breplaces_price%5D=";
  // Left without its ending, as each outcome continues the sentence in its own way.
  const std::string there =
      "Price pro-monthly (price_new) is already there: 1500 usd, one-time, on product pro";
  const std::string nothing = there + "; nothing to change.";
  const std::string notReplaced = there +
                                  "; nothing to change. Its mark named price_old, a price it did "
                                  "not replace; the mark was removed.";
  // A dry run that would remove a mark does not say "nothing to change", since applying it would
  // send a request. It ends with the usual dry-run note instead.
  const std::string wouldRemove = there +
                                  ". Would remove its mark naming price_old, a price it did not "
                                  "replace. " +
                                  std::string(note);

  standin::price archived = replacedPrice();
  archived.active = false;
  standin::price otherProduct = replacedPrice();
  otherProduct.product = "basic";
  standin::price keyed = replacedPrice();
  // A price with a lookup key of its own may be in use under that key. Archiving it on the word of
  // a mark would take it off sale, so it counts as not replaced.
  keyed.lookupKey = "pro-yearly";
  standin::price newer = replacedPrice();
  newer.created = standin::defaultNow - 499;
  standin::price sameSecond = replacedPrice();
  sameSecond.created = standin::defaultNow - 500;

  // Some rows hold the mark itself to account. A value with slashes and a question mark is sent as
  // %2F and %3F, so the request stays a read of one price and cannot reach another route; that
  // price is not found, and the mark is cleared. A mark naming the price that carries it causes no
  // read at all and is kept, which prevents the command from archiving the price it has just found
  // to fit. If the archive fails the mark is kept too, so the next run tries again.
  const priceCase rows[] = {
      {"the price it replaced, active, apply: archived, then the mark cleared",
       holding(),
       instruction,
       true,
       {},
       {getProduct, listPrices, readOld, archiveOld, clearMark},
       {changedLine("price", "updated", "price_old", "pro-monthly"),
        okLine(there + ". price_old, which it replaced, is archived now.")},
       {replacedPrice()},
       leaves(false, false)},
      {"made in the same second counts as not later",
       holding(),
       instruction,
       true,
       {},
       {getProduct, listPrices, readOld, archiveOld, clearMark},
       {changedLine("price", "updated", "price_old", "pro-monthly"),
        okLine(there + ". price_old, which it replaced, is archived now.")},
       {sameSecond},
       leaves(false, false)},
      {"the price it replaced, active, dry run",
       holding(),
       instruction,
       false,
       {},
       {getProduct, listPrices, readOld},
       {okLine(there + ". Would archive price_old, which it replaced. " + std::string(note))},
       {replacedPrice()},
       leaves(true, true)},
      {"the archive fails: a success, the mark kept",
       holding(),
       instruction,
       true,
       scripted{"POST", "/v1/prices/price_old", 500, "The server broke."},
       {getProduct, listPrices, readOld, archiveOld},
       {okLine(there +
               ". Archiving price_old, which it replaced, failed (Stripe answered 500: The server "
               "broke.); archive it in the Dashboard.")},
       {replacedPrice()},
       leaves(true, true)},
      {"already archived, apply: the mark cleared, no event",
       holding(),
       instruction,
       true,
       {},
       {getProduct, listPrices, readOld, clearMark},
       {okLine(nothing)},
       {archived},
       leaves(false, false)},
      {"already archived, dry run",
       holding(),
       instruction,
       false,
       {},
       {getProduct, listPrices, readOld},
       {okLine(nothing)},
       {archived},
       leaves(true, false)},
      {"gone, apply: the mark cleared, no event",
       holding(),
       instruction,
       true,
       {},
       {getProduct, listPrices, readOld, clearMark},
       {okLine(nothing)},
       {},
       leaves(false, std::nullopt)},
      {"gone, dry run",
       holding(),
       instruction,
       false,
       {},
       {getProduct, listPrices, readOld},
       {okLine(nothing)},
       {},
       leaves(true, std::nullopt)},
      {"of another product, apply: nothing archived, the mark removed",
       holding(),
       instruction,
       true,
       {},
       {getProduct, listPrices, readOld, clearMark},
       {okLine(notReplaced)},
       {otherProduct},
       leaves(false, true)},
      {"of another product, dry run",
       holding(),
       instruction,
       false,
       {},
       {getProduct, listPrices, readOld},
       {okLine(wouldRemove)},
       {otherProduct},
       leaves(true, true)},
      {"still holding a lookup key, apply",
       holding(),
       instruction,
       true,
       {},
       {getProduct, listPrices, readOld, clearMark},
       {okLine(notReplaced)},
       {keyed},
       leaves(false, true)},
      {"newer than the price carrying the mark, apply",
       holding(),
       instruction,
       true,
       {},
       {getProduct, listPrices, readOld, clearMark},
       {okLine(notReplaced)},
       {newer},
       leaves(false, true)},
      {"not replaced, and the mark cannot be removed: said so",
       holding(),
       instruction,
       true,
       scripted{"POST", "/v1/prices/price_new", 500, "The server broke."},
       {getProduct, listPrices, readOld, clearMark},
       {okLine(there + "; nothing to change. Its mark named price_old, a price it did not replace; "
                       "removing the mark failed (Stripe answered 500: The server broke.).")},
       {otherProduct},
       leaves(true, true)},
      {"the read fails: the command fails, the mark stays",
       holding(),
       instruction,
       true,
       scripted{"GET", "/v1/prices/price_old", 500, "The server broke."},
       {getProduct, listPrices, readOld, readOld, readOld},
       {errorLine("Stripe answered 500: The server broke.")},
       {replacedPrice()},
       leaves(true, true)},
      {"the read fails in a dry run too",
       holding(),
       instruction,
       false,
       scripted{"GET", "/v1/prices/price_old", 403, "Not allowed."},
       {getProduct, listPrices, readOld},
       {errorLine("Stripe answered 403: Not allowed.")},
       {replacedPrice()},
       leaves(true, true)},
      {"the mark is escaped as one path segment",
       holding("replaces_price", "price_old/../../customers?x=1"),
       instruction,
       true,
       {},
       {getProduct, listPrices, "GET /v1/prices/price_old%2F..%2F..%2Fcustomers%3Fx=1", clearMark},
       {okLine(nothing)},
       {replacedPrice()},
       leaves(false, true)},
      {"a mark naming the price itself is not followed",
       holding("replaces_price", "price_new"),
       instruction,
       true,
       {},
       {getProduct, listPrices},
       {okLine(nothing)},
       {replacedPrice()},
       leaves(true, true)},
      // Only the exact member name is the mark: look-alikes are someone
      // else's metadata, neither followed nor removed.
      {"a mark named in another letter case is not ours",
       holding("Replaces_Price"),
       instruction,
       true,
       {},
       {getProduct, listPrices},
       {okLine(nothing)},
       {replacedPrice()},
       leaves(true, true, "price_old", "Replaces_Price")},
      {"a mark named with a long s is not ours",
       holding("replace\u017f_price"),
       instruction,
       true,
       {},
       {getProduct, listPrices},
       {okLine(nothing)},
       {replacedPrice()},
       leaves(true, true, "price_old", "replace\u017f_price")},
  };
  for (const auto& r : rows) checkPriceCase(r);
}

// The price the lookup key moves away from may still name a price it
// replaced itself (a run was stopped before archiving that one). That one is
// archived first, when it plainly is the one replaced, or it would stay on
// sale for good once the key has moved on.
TEST(PriceEnsure, FinishesAHalfDoneReplacementBeforeTheKeyMovesOn) {
  // The price holding the key stands at 1000, so the instruction forces a move and the command has
  // two old prices to deal with: price_old, which loses the key now, and price_older, which
  // price_old was made to replace.
  const std::string instruction = "price ensure pro-monthly pro 1500 usd";
  const std::string getProduct = "GET /v1/products/pro";
  const std::string listPrices = "GET /v1/prices?limit=1&lookup_keys%5B%5D=pro-monthly";
  const std::string readOlder = "GET /v1/prices/price_older";
  const std::string archiveOlder = "POST /v1/prices/price_older active=false";
  // Both this request and the one below carry the same idempotency keys as in
  // DecisionTableInBothModes. A left-over older price therefore changes neither the form nor the
  // key of the creation.
  const std::string replace1500 =
      "POST /v1/prices "
      "currency=usd&lookup_key=pro-monthly&metadata%5Breplaces_price%5D=price_old&product=pro&"
      "transfer_lookup_key=true&unit_amount=1500 "
      "key=stripe-plugin-5e1b6cc0967bd22536615c5e377ca31e";
  const std::string move1500 =
      "POST /v1/prices "
      "currency=usd&lookup_key=pro-monthly&product=pro&transfer_lookup_key=true&unit_amount=1500 "
      "key=stripe-plugin-5e1b6cc0967bd22536615c5e377ca31e";
  const std::string archiveOld = "POST /v1/prices/price_old active=false";
  const std::string clearMark = "POST /v1/prices/{new} metadata%5Breplaces_price%5D=";
  const std::string moved =
      "Created price pro-monthly ({new}): 1500 usd, one-time, on product pro, and moved lookup "
      "key pro-monthly to it from price_old.";
  const std::string created = changedLine("price", "created", newID, "pro-monthly");
  const std::string oldArchived = changedLine("price", "updated", "price_old", "pro-monthly");
  // This event comes before the created one, in the order of the requests: the older price is
  // dealt with before the new price exists. Once the key has moved, a later run finds the new
  // price, whose mark names price_old, and nothing would lead it to price_older any more.
  const std::string olderEvent = changedLine("price", "updated", "price_older", "pro-monthly");
  const std::string wouldMove =
      "Would create a new price pro-monthly (1500 usd, one-time, on product pro) and move lookup "
      "key pro-monthly to it from price_old, which would be archived.";

  // price_old holds the key at 1000 and still names price_older.
  standin::price losing{.id = "price_old",
                        .product = "pro",
                        .unitAmount = 1000,
                        .lookupKey = "pro-monthly",
                        .created = standin::defaultNow - 500,
                        .metadata = {{"replaces_price", "price_older"}}};
  standin::price losingArchived = losing;
  // With the price losing the key archived already, the new price gets no mark and there is no
  // second archive. The mark on the old price is still followed, because archiving price_old says
  // nothing about price_older.
  losingArchived.active = false;
  standin::price older{.id = "price_older",
                       .product = "pro",
                       .unitAmount = 800,
                       .created = standin::defaultNow - 900};
  standin::price olderArchived = older;
  // Nothing is left to do for this one, so it is read and then not mentioned in the answer.
  olderArchived.active = false;
  standin::price olderElsewhere = older;
  // On another product it cannot be the price that price_old replaced. It is left active without
  // comment; the other test expects a message in such a case, because there the mark is removed
  // from a price that stays in use.
  olderElsewhere.product = "basic";
  // The wanted value is captured by copy, as the row outlives the call. It may be used only where
  // price_older is seeded; the row in which that price is gone has no such check.
  auto olderActive = [](bool want) {
    return
        [want](const standin::server& s) { EXPECT_EQ(s.findPrice("price_older")->active, want); };
  };

  // A failed read and a failed archive of the older price are treated differently. After a failed
  // read the command stops, and since this happens before the creation, nothing has been made and
  // the key has not moved. After a failed archive the price is known to be the replaced one, so
  // the move goes ahead and the answer asks the person to archive it by hand. The 500 on the read
  // is again tried three times.
  const priceCase rows[] = {
      {"apply: the left-over price archived first",
       losing,
       instruction,
       true,
       {},
       {getProduct, listPrices, readOlder, archiveOlder, replace1500, archiveOld, clearMark},
       {olderEvent, created, oldArchived,
        okLine(moved + " price_old is archived. price_older, which price_old had replaced, is "
                       "archived now.")},
       {older},
       olderActive(false)},
      {"apply: the price losing the key is archived already",
       losingArchived,
       instruction,
       true,
       {},
       {getProduct, listPrices, readOlder, archiveOlder, move1500},
       {olderEvent, created,
        okLine(moved + " price_older, which price_old had replaced, is archived now.")},
       {older},
       olderActive(false)},
      {"apply: that archive fails, the replacement goes on",
       losing,
       instruction,
       true,
       scripted{"POST", "/v1/prices/price_older", 500, "The server broke."},
       {getProduct, listPrices, readOlder, archiveOlder, replace1500, archiveOld, clearMark},
       {created, oldArchived,
        okLine(moved +
               " price_old is archived. Archiving price_older, which price_old had replaced, "
               "failed (Stripe answered 500: The server broke.); archive it in the Dashboard.")},
       {older},
       olderActive(true)},
      {"dry run",
       losing,
       instruction,
       false,
       {},
       {getProduct, listPrices, readOlder},
       {okLine(wouldMove + " Would also archive price_older, which price_old had replaced. " +
               std::string(note))},
       {older},
       olderActive(true)},
      {"apply: archived already, nothing more",
       losing,
       instruction,
       true,
       {},
       {getProduct, listPrices, readOlder, replace1500, archiveOld, clearMark},
       {created, oldArchived, okLine(moved + " price_old is archived.")},
       {olderArchived}},
      {"apply: gone, nothing more",
       losing,
       instruction,
       true,
       {},
       {getProduct, listPrices, readOlder, replace1500, archiveOld, clearMark},
       {created, oldArchived, okLine(moved + " price_old is archived.")}},
      {"apply: not the price it replaced, left alone",
       losing,
       instruction,
       true,
       {},
       {getProduct, listPrices, readOlder, replace1500, archiveOld, clearMark},
       {created, oldArchived, okLine(moved + " price_old is archived.")},
       {olderElsewhere},
       olderActive(true)},
      {"dry run: not the price it replaced",
       losing,
       instruction,
       false,
       {},
       {getProduct, listPrices, readOlder},
       {okLine(wouldMove + " " + std::string(note))},
       {olderElsewhere},
       olderActive(true)},
      {"the read fails: nothing is made",
       losing,
       instruction,
       true,
       scripted{"GET", "/v1/prices/price_older", 500, "The server broke."},
       {getProduct, listPrices, readOlder, readOlder, readOlder},
       {errorLine("Stripe answered 500: The server broke.")},
       {older},
       olderActive(true)},
  };
  for (const auto& r : rows) checkPriceCase(r);
}

}  // namespace
