// The small fixed data set of the try-it command and the benchmarks: a few
// lookups' worth of sessions, payments, customers and events, and one
// subscription with one vault. No products, prices or endpoints.
#include "internal.h"

namespace standin {

// Fills the server through its own add and set calls with records that refer to each other by id,
// so a change to one id has to be repeated wherever it is used. Payment pi_demo1, for example, is
// named by its charge ch_demo1, by session cs_test_demo1 and by event evt_demo5.
void server::seedDemo() {
  addCustomer(
      {"cus_demo1", "ada@example.com", "Ada Lovelace", 1767623400});  // 2026-01-05T14:30:00Z
  addCustomer(
      {"cus_demo2", "grace@example.com", "Grace Hopper", 1768212000});  // 2026-01-12T10:00:00Z
  // Shares its email with cus_demo1 and has an empty name, so a lookup by email has two customers
  // to find. No event below mentions it.
  addCustomer({"cus_demo3", "ada@example.com", "", 1768927500});        // 2026-01-20T16:45:00Z

  paymentIntent paid;
  paid.id = "pi_demo1";
  paid.status = "succeeded";
  paid.amount = 1500;
  paid.amountReceived = 1500;
  paid.customer = "cus_demo1";
  paid.created = 1769764500;  // 2026-01-30T09:15:00Z
  // The charge repeats the payment's amount and id and is dated one second later, the same second
  // as evt_demo4.
  paid.latestCharge = charge{"ch_demo1", 1500, "usd", "pi_demo1", card{"visa", "4242"}, 1769764501};
  addPaymentIntent(paid);

  paymentIntent second;
  second.id = "pi_demo2";
  second.status = "succeeded";
  second.amount = 4900;
  second.amountReceived = 4900;
  second.currency = "eur";
  second.customer = "cus_demo2";
  second.created = 1769846400;  // 2026-01-31T08:00:00Z
  second.latestCharge =
      charge{"ch_demo2", 4900, "eur", "pi_demo2", card{"mastercard", "4444"}, 1769846405};
  addPaymentIntent(second);

  addCheckoutSession({"cs_test_demo1", "complete", "paid", "payment", 1500, "usd", "cus_demo1",
                      "pi_demo1", 1769764500});
  addCheckoutSession({"cs_test_demo2", "complete", "paid", "payment", 4900, "eur", "cus_demo2",
                      "pi_demo2", 1769846400});

  addEvent({"evt_demo1", "customer.created", 1767623400, "customer", "cus_demo1"});
  addEvent({"evt_demo2", "customer.created", 1768212000, "customer", "cus_demo2"});
  addEvent(
      {"evt_demo3", "checkout.session.completed", 1769764500, "checkout.session", "cs_test_demo1"});
  addEvent({"evt_demo4", "charge.succeeded", 1769764501, "charge", "ch_demo1"});
  addEvent({"evt_demo5", "payment_intent.succeeded", 1769764502, "payment_intent", "pi_demo1"});
  addEvent(
      {"evt_demo6", "checkout.session.completed", 1769846400, "checkout.session", "cs_test_demo2"});
  addEvent({"evt_demo7", "payment_intent.succeeded", 1769846405, "payment_intent", "pi_demo2"});

  // The adjacent raw literals join into one JSON text. Its amounts are set by hand and are not the
  // sum of the payments above.
  setBalanceJson(R"({"object":"balance","available":[{"amount":152300,"currency":"usd"},)"
                 R"({"amount":4100,"currency":"eur"}],"livemode":false,)"
                 R"("pending":[{"amount":0,"currency":"usd"}]})");

  addSubscription("00000000-0000-4000-8000-000000000001", "Enabled");
  // The vault belongs to the subscription through the repeated id, so both lines must carry the
  // same one.
  addVault("00000000-0000-4000-8000-000000000001", "payments-vault", "rg-payments");
}

}  // namespace standin
