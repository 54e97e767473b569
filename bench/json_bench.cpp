// The JSON reader on Stripe list answers as Stripe sends them (indented, with
// many members the program does not declare), up to the 4 MiB an answer may
// have; and the writer on result lines with growing output texts.
#include <benchmark/benchmark.h>

#include <string>

#include "json.h"
#include "objects.h"
#include "reads.h"

using namespace stripePlugin;

namespace {

// With a multiplier of 4 the two bounds give seven sizes: 1 KiB, 4 KiB and so on up to 4 MiB
// exactly.
constexpr std::int64_t smallest = 1 << 10;
constexpr std::int64_t largest = 4 << 20;

std::string price(int i) {
  std::string n = std::to_string(i);
  std::string cents = std::to_string(100 * (i + 1));
  return R"(    {
      "id": "price_1PqRstUvWxYz)" +
         n + R"(",
      "object": "price",
      "active": true,
      "billing_scheme": "per_unit",
      "created": 1769851200,
      "currency": "eur",
      "custom_unit_amount": null,
      "livemode": false,
      "lookup_key": "pro-monthly-)" +
         n + R"(",
      "metadata": {
        "team": "payments",
        "note": "Tarif \u00e9t\u00e9 \"pro\" <b>"
      },
      "nickname": null,
      "product": "prod_Qx)" +
         n + R"(",
      "recurring": null,
      "tax_behavior": "unspecified",
      "tiers_mode": null,
      "transform_quantity": null,
      "type": "one_time",
      "unit_amount": )" +
         cents + R"(,
      "unit_amount_decimal": ")" +
         cents + R"("
    })";
}

// Deeper than a price: an object three levels down, an empty object, and an array mixing integers,
// a fraction, an exponent, literals and a string. The creation time falls by a second with each
// index, which keeps the list newest first.
std::string event(int i) {
  std::string n = std::to_string(i);
  return R"(    {
      "id": "evt_1Nv0FGQ9RKHgCVdK)" +
         n + R"(",
      "object": "event",
      "api_version": "2024-06-20",
      "created": )" +
         std::to_string(1769851200 - i) + R"(,
      "data": {
        "object": {
          "id": "cs_test_a1B2c3D4e5F6g7H8)" +
         n + R"(",
          "object": "checkout.session",
          "amount_subtotal": 1500,
          "amount_total": 1500,
          "currency": "eur",
          "customer": "cus_Qx)" +
         n + R"(",
          "customer_details": {
            "address": {"city": "K\u00f8benhavn", "country": "DK", "line1": "Vesterbrogade 1", "postal_code": "1620"},
            "email": "zoe.)" +
         n + R"(@example.com",
            "name": "Zo\u00eb \u0141ukasz",
            "phone": null
          },
          "line_items": [1, 2.5, -3e2, true, false, null, "x"],
          "metadata": {},
          "mode": "payment",
          "payment_intent": "pi_3Nv0FGQ9RKHgCVdK)" +
         n + R"(",
          "payment_status": "paid",
          "status": "complete",
          "url": null
        }
      },
      "livemode": false,
      "pending_webhooks": 0,
      "request": {"id": null, "idempotency_key": "stripe-plugin-)" +
         n + R"("},
      "type": "checkout.session.completed"
    })";
}

// A list answer of at least `size` bytes made of entries from `entry`.
template <class Entry>
std::string listAnswer(std::int64_t size, Entry entry, std::string_view url) {
  std::string out = "{\n  \"object\": \"list\",\n  \"data\": [\n";
  // The size is checked before an entry is added, so the last one runs past it. At 1024 bytes a
  // single event is enough, while prices, at about 650 bytes each, take two.
  for (int i = 0; static_cast<std::int64_t>(out.size()) < size; ++i) {
    // The comma goes before each entry but the first, as JSON allows none after the last.
    if (i) out += ",\n";
    out += entry(i);
  }
  out += "\n  ],\n  \"has_more\": false,\n  \"url\": \"" + std::string(url) + "\"\n}\n";
  return out;
}

// The caller builds the answer before the timed loop, so only decoding is measured, along with
// making and destroying the list.
template <class List>
void readList(benchmark::State& state, const std::string& answer) {
  for (auto _ : state) {
    // A fresh list for each iteration, so that nothing decoded earlier is left in it and its
    // memory is allocated anew.
    List list;
    bool ok = json::decode(answer, list);
    if (!ok) state.SkipWithError("the answer did not decode");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
  // The fit against oN uses the real length; at small sizes the overshoot of one entry would
  // otherwise bend it.
  state.SetComplexityN(static_cast<std::int64_t>(answer.size()));
}

// Flat entries with short strings; compare with the nested events below.
void BM_ReadPriceList(benchmark::State& state) {
  readList<priceList>(state, listAnswer(state.range(0), price, "/v1/prices"));
}
BENCHMARK(BM_ReadPriceList)
    ->RangeMultiplier(4)
    ->Range(smallest, largest)
    ->Complexity(benchmark::oN);

void BM_ReadEventList(benchmark::State& state) {
  readList<eventList>(state, listAnswer(state.range(0), event, "/v1/events"));
}
BENCHMARK(BM_ReadEventList)
    ->RangeMultiplier(4)
    ->Range(smallest, largest)
    ->Complexity(benchmark::oN);

// Validation alone, the pass every raw member takes.
void BM_ValidEventList(benchmark::State& state) {
  // The same text that BM_ReadEventList decodes at this size, so the two times can be set side by
  // side: here no list is filled.
  std::string answer = listAnswer(state.range(0), event, "/v1/events");
  for (auto _ : state) benchmark::DoNotOptimize(json::valid(answer));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
  state.SetComplexityN(static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ValidEventList)
    ->RangeMultiplier(4)
    ->Range(smallest, largest)
    ->Complexity(benchmark::oN);

// An events answer as a person reads it, with some characters the writer
// escapes and some it keeps as they are.
std::string outputText(std::int64_t size) {
  std::string out = "3 events of type checkout.session.* since 2026-01-24T12:00:00Z, newest first:";
  for (int i = 0; static_cast<std::int64_t>(out.size()) < size; ++i) {
    out += "\n2026-01-30T09:15:00Z  checkout.session.completed  evt_1Nv0FGQ9RKHgCVdK" +
           std::to_string(i) +
           "  checkout.session cs_test_a1B2 \"Zo\u00eb\" <zoe@example.com> & co";
  }
  return out;
}

void BM_WriteResultLine(benchmark::State& state) {
  std::string text = outputText(state.range(0));
  // Built once outside the loop, so the time is that of encoding alone.
  const json::object message{{"t", "result"}, {"ok", true}, {"output", text}};
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(message));
  // Counts the bytes of the text going in, not the encoded line, which is longer by its escapes
  // and the other members.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteResultLine)
    ->RangeMultiplier(4)
    ->Range(smallest, largest)
    ->Complexity(benchmark::oN);

}  // namespace
