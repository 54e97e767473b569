// Stand-ins on loopback for the two services the plugin talks to: the
// payments REST API (routes under /v1/) and Azure Resource Manager (routes
// under /subscriptions). One `server` serves both on one port, keeps its
// objects in memory, records every request it receives, and can be told to
// misbehave (scripted faults) so tests can drive the plugin's error paths
// over real HTTP.
//
// Everything here is thread-safe: requests are handled on the server's own
// threads while the test thread seeds and inspects.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

// The key every fresh server accepts, with every permission.
constexpr std::string_view testKey = "rk_test_standin0000000000000000";
// The account the keys belong to unless addKey names another.
constexpr std::string_view defaultAccount = "acct_1StandIn00000000";
// The bearer token the Resource Manager routes accept; any other gets 401.
constexpr std::string_view armToken = "standin-arm-token";
// The clock of a fresh server (2026-01-31T12:00:00Z): objects made through
// the API get `created` from it, one second apart.
constexpr std::int64_t defaultNow = 1769860800;

// One request as it arrived.
struct recorded {
  std::string method{};
  std::string path{};   // as on the wire (still percent-escaped), without the query
  std::string query{};  // raw, without the '?'
  std::string body{};
  bool hasQuery = false;  // a '?' was present (even with nothing after it)
  // Header names as sent, ordered by name without regard to case.
  std::vector<std::pair<std::string, std::string>> headers{};
  int connection = 0;  // 1-based id of the TCP connection it came on
  // The Request-Id header of the answer: "req_" and 14 letters and digits on
  // every payments answer, as the service sends; "" for Resource Manager and
  // when no answer was sent.
  std::string requestId{};
  // When it arrived, and when its answer was handed over to be sent (after
  // the delay) or the connection was dropped; the default time point while
  // neither has happened. One steady clock for every server of the process.
  std::chrono::steady_clock::time_point arrived{};
  std::chrono::steady_clock::time_point answered{};
  std::uint64_t sequence = 0;  // 1-based, in the order requests arrived at this server

  // The first value of a header, name compared without regard to case; "" if absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  // Decoded form pairs of the body (for POST) or of the query, in order.
  std::vector<std::pair<std::string, std::string>> form() const;
  std::vector<std::pair<std::string, std::string>> queryPairs() const;
};

// Decodes an application/x-www-form-urlencoded text into its pairs, in order
// ('+' is a space, %XX a byte). Names keep their brackets ("enabled_events[]").
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text);

// A scripted misbehaviour, given instead of the normal answer.
struct fault {
  enum class kind {
    status,    // `status` with `body` verbatim (Content-Type application/json);
               // also the way to give any exact answer, e.g. 200 with a hand-made body
    nonJson,   // 200 with a body that is not JSON (`body` when given)
    empty,     // 200 with an empty body
    huge,      // 200 with 5 MiB of valid JSON
    cut,       // headers declaring a longer Content-Length than is sent, then the connection closes
    close,     // the connection closes without any answer
    stall,     // waits `delayMs` (cut short when the server stops), then answers normally
    redirect,  // `status` when it is a 3xx (302 otherwise) with Location `location`
    lost,      // the request is carried out as usual, then the connection closes without the answer
    statusAfter,  // the request is carried out as usual, then `status` with `body` is answered
    hold,         // no answer until the server stops; the request is never carried out
    holdAfter,    // the request is carried out as usual, then no answer until the server stops
  };
  kind k = kind::status;
  int status = 500;
  std::string body{};
  int delayMs = 0;
  std::string location{};
  // Extra headers of a `status` answer; a Request-Id here replaces the stand-in's own.
  std::vector<std::pair<std::string, std::string>> headers{};
};

// Products, prices and webhook endpoints: seeded and inspected as records.
struct product {
  std::string id{};
  std::string name{};
  std::string description{};  // "" is answered as null
  bool active = true;
  std::map<std::string, std::string> metadata{};  // e.g. {"lookup_key", "pro"}
  std::int64_t created = 0;                       // 0 when seeding: the server's clock
  std::int64_t updated = 0;                       // 0: the same as created
};

struct price {
  std::string id{};  // "" when seeding: the server makes one
  std::string product{};
  std::optional<std::int64_t> unitAmount = 0;  // none: the customer chooses (answered as null)
  std::string currency = "usd";
  std::string type = "one_time";  // or "recurring"
  // How a recurring price bills; answered only when type is "recurring".
  std::string interval = "month";  // day, week, month or year
  std::int64_t intervalCount = 1;
  std::string usageType = "licensed";  // or "metered"
  std::string lookupKey{};             // "" is answered as null
  bool active = true;
  std::int64_t created = 0;
  std::map<std::string, std::string> metadata{};
};

struct webhookEndpoint {
  std::string id{};  // "" when seeding: the server makes one
  std::string url{};
  std::string description{};
  std::vector<std::string> enabledEvents{};
  std::string status = "enabled";
  std::string secret{};  // the signing secret handed out at creation (kept, never listed)
  std::int64_t created = 0;
  std::map<std::string, std::string> metadata{};
};

// A payment link: the prices it sells and where a buyer goes after paying.
struct linkItem {
  std::string price{};  // the price's id
  std::int64_t quantity = 1;
};

struct paymentLink {
  std::string id{};   // "" when seeding: the server makes one
  std::string url{};  // "" when seeding: made from the id
  bool active = true;
  std::vector<linkItem> lineItems{};
  std::string afterCompletion = "hosted_confirmation";  // or "redirect"
  std::string redirectUrl{};                            // where "redirect" sends the buyer
  std::map<std::string, std::string> metadata{};
  std::int64_t created = 0;  // 0 when seeding: the server's clock
};

// Read-only objects: typed helpers that build the JSON the service answers.
// Empty texts are answered as null.
struct checkoutSession {
  std::string id{};
  std::string status = "complete";
  std::string paymentStatus = "paid";
  std::string mode = "payment";
  std::int64_t amountTotal = 0;
  std::string currency = "usd";
  std::string customer{};
  std::string paymentIntent{};
  std::int64_t created = 0;
};

struct card {
  std::string brand{};
  std::string last4{};
};

struct charge {
  std::string id{};
  std::int64_t amount = 0;
  std::string currency = "usd";
  std::string paymentIntent{};
  std::optional<standin::card> card{};  // none: paid by a method other than a card
  std::int64_t created = 0;
};

struct paymentIntent {
  std::string id{};
  std::string status = "succeeded";
  std::int64_t amount = 0;
  std::int64_t amountReceived = 0;
  std::string currency = "usd";
  std::string customer{};
  std::optional<charge>
      latestCharge{};  // stored as a charge too; answered as its id unless expanded
  std::int64_t created = 0;
};

struct customer {
  std::string id{};
  std::string email{};
  std::string name{};
  std::int64_t created = 0;
};

struct event {
  std::string id{};
  std::string type{};
  std::int64_t created = 0;
  std::string objectKind{};  // data.object.object, e.g. "checkout.session"
  std::string objectId{};    // data.object.id
};

// Key Vault secrets written through the management routes.
struct secretVersion {
  std::string version{};  // 32 lower-case hex digits
  std::string value{};
  std::string contentType{};
  std::string body{};  // the PUT body exactly as received ("" for seeded secrets)
};
struct secret {
  std::string vault{};  // vault name as registered with addVault
  std::string name{};
  std::vector<secretVersion> versions{};  // oldest first
};

// How GET /v1/account answers.
enum class accountAnswer {
  normal,           // 200 with the key's account id
  forbiddenNaming,  // 403 whose message names the key's account
  forbiddenPlain,   // 403 whose message names no account
};

// What the creation of a webhook endpoint answers as its "secret".
enum class secretMode {
  random,  // a fresh "whsec_" + 32 letters and digits (default)
  fixed,   // the text given to setCreationSecret ("" and short texts allowed)
  absent,  // no "secret" member at all
};

// A server certificate and its private key, both in PEM.
struct certificate {
  std::string pem{};
  std::string keyPem{};
};

// A CA made with a fresh key the first time a process asks, and server
// certificates it signed. Only caFile (the CA's certificate in PEM, for
// clients to trust) is on disk, until the process ends. Every field is empty
// when the certificates could not be made.
struct testCA {
  std::string caFile{};
  certificate loopback{};   // for 127.0.0.1 and localhost, valid now
  certificate otherHost{};  // for other.invalid only, valid now
  certificate expired{};    // for 127.0.0.1 and localhost, expired a day ago
};
const testCA& testCertificates();

struct options {
  bool tls = false;  // https: with `cert`, or else a throwaway self-signed certificate
  int port = 0;      // 0: an ephemeral port
  std::optional<certificate> cert{};
  int delayMs = 0;  // see setDelay
};

class server {
 public:
  // Listens on 127.0.0.1 (ephemeral port), seeded with testKey (every
  // permission, defaultAccount) and nothing else: no objects, no ARM
  // subscriptions. armToken is accepted.
  server();
  explicit server(bool httpsWithSelfSignedCert);
  explicit server(options o);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // "http://127.0.0.1:PORT" ("https://..." in TLS mode): the base address of
  // both services.
  std::string base() const;
  int port() const;

  // ---- request log and connections
  std::vector<recorded> log() const;
  // The log entries whose path starts with prefix (e.g. "/v1/", "/subscriptions").
  std::vector<recorded> log(std::string_view pathPrefix) const;
  void clearLog();
  int connections() const;  // TCP connections accepted so far
  int handshakes() const;   // TLS handshakes completed so far (0 over http)

  // ---- latency
  // Every answer is held until this long after its request arrived, as a
  // distant service's would be (0: none). Faults that send no answer are not
  // held; a stopping server cuts the wait short.
  void setDelay(int milliseconds);
  // Every answer is held a further pseudo-random 0..maxMilliseconds (0: no
  // more), the same for the same seed and the same place in the order of
  // arrival, so a failing seed can be run again.
  void setJitter(int maxMilliseconds, std::uint64_t seed);
  // The most requests in the log, of those whose path starts with
  // pathPrefix, that were in flight at one moment: arrived and not yet
  // answered.
  int mostInFlight(std::string_view pathPrefix = "") const;

  // ---- scripted faults
  // The next `times` requests (-1: every one) whose method equals `method`
  // ("*" matches any) and whose path equals `path` (or starts with it when
  // `path` ends in '*') get the fault instead of the normal answer; this
  // script lets the first `after` of them pass (to the next script, or the
  // normal answer). Checked before authentication; scripts are tried in the
  // order they were added.
  void script(std::string method, std::string path, fault f, int times = -1, int after = 0);
  void clearScripts();
  // Requests a hold or holdAfter fault keeps unanswered now (holdAfter ones
  // once they are carried out).
  int holding() const;
  // Waits (at most atMost) until every connection has ended but those of
  // held requests, and none waits to be accepted: after its client is
  // killed, nothing the client had sent is still to be carried out. False
  // when that did not happen in time.
  bool settle(std::chrono::milliseconds atMost = std::chrono::seconds(10));

  // ---- values the server makes up
  // From now on, the ids of objects made through the API, the signing
  // secrets handed out, Key Vault's secret versions and the Request-Id of
  // payments answers are drawn from the request that makes them (its
  // method, path, query and body, and how many equal requests came before),
  // instead of numbered in order of arrival or random: two runs that send
  // the same requests get the same values, whatever order requests in flight
  // together arrive in. Call it before seeding, so seeded versions are alike too.
  void deriveValues();

  // ---- clock for objects made through the API
  void setNow(std::int64_t unixSeconds);

  // ---- payments API: account and keys
  void setAccount(std::string id);  // the account of keys added without one (and of testKey)
  // permissions such as "products:write", "customers:read", or "*" for all;
  // write implies read. The names: products, prices, webhook_endpoints,
  // checkout_sessions, payment_intents, charges, customers, events, balance,
  // payment_links.
  // An empty account: the server's account (setAccount).
  void addKey(std::string key, std::vector<std::string> permissions, std::string account = {});
  void removeKey(std::string_view key);
  void setAccountAnswer(accountAnswer a);
  // Carries out a payments request (path without a query) as if a client had
  // sent it with testKey and that idempotency key ("": none), so that a seed
  // can stand for what an earlier run did: what it makes is made, and its
  // answer kept for replays. Neither logged nor struck by a script; gives the
  // answer's body.
  std::string carryOut(std::string method, std::string path, std::string body,
                       std::string idempotencyKey = {});

  // ---- products
  void addProduct(product p);
  std::optional<product> findProduct(std::string_view id) const;
  std::vector<product> products() const;  // in creation order
  // Deletes the product, as in the Dashboard; false when there is none.
  bool removeProduct(std::string_view id);

  // ---- prices
  std::string addPrice(price p);  // gives the id
  std::optional<price> findPrice(std::string_view id) const;
  std::vector<price> prices() const;  // in creation order

  // ---- webhook endpoints: a creation through the API is refused (400,
  // "maximum of 16") while the account has 16; seeding has no limit.
  std::string addEndpoint(webhookEndpoint e);  // gives the id
  // Two endpoints for url, we_old1 and we_old2 (created 100 and 200),
  // listening for checkout.session.completed: what webhook rotate replaces.
  void addOldEndpoints(std::string_view url);
  std::optional<webhookEndpoint> findEndpoint(std::string_view id) const;
  std::vector<webhookEndpoint> endpoints() const;  // newest first, as listed
  // Every secret handed out in a creation answer, oldest first (the "secret"
  // member as sent; nothing for secretMode::absent).
  std::vector<std::string> secretsHandedOut() const;
  void setCreationSecret(secretMode m, std::string fixed = {});

  // ---- payment links: listed newest first, with their line items (each
  // price as an object) only when expanded
  std::string addPaymentLink(paymentLink l);  // gives the id
  std::optional<paymentLink> findPaymentLink(std::string_view id) const;
  std::vector<paymentLink> paymentLinks() const;  // in creation order

  // ---- read-only objects
  void addCheckoutSession(const checkoutSession& s);
  void addPaymentIntent(const paymentIntent& p);
  void addCharge(const charge& c);
  void addCustomer(const customer& c);
  void addEvent(const event& e);
  // The same from a JSON object text, served as given (it must hold "id";
  // "created", "email", "type" are read for ordering and filtering). A payment
  // intent's "latest_charge" should be a charge id; expansion replaces it with
  // the stored charge of that id (or null when there is none).
  void addCheckoutSessionJson(std::string json);
  void addPaymentIntentJson(std::string json);
  void addChargeJson(std::string json);
  void addCustomerJson(std::string json);
  void addEventJson(std::string json);
  // The balance object, served as given from then on (it need not hold the
  // two lists). A fresh server answers 0 usd available and 0 usd pending.
  void setBalanceJson(std::string json);

  // ---- Azure Resource Manager
  void addSubscription(std::string id, std::string state = "Enabled");
  // The subscription sub-1 holding the vault payments-vault: the Azure side
  // most scenarios start from.
  void addPaymentsVault();
  // Registers a vault in a subscription's resource list and gives its
  // resource id
  // "/subscriptions/{sub}/resourceGroups/{rg}/providers/Microsoft.KeyVault/vaults/{name}".
  std::string addVault(std::string subscription, std::string name,
                       std::string resourceGroup = "rg-payments");
  // Adds an arbitrary entry to a subscription's resource list (listed as given
  // whatever the filter; not a vault that secrets can be written to).
  void addResource(std::string subscription, std::string id, std::string name,
                   std::string type = "Microsoft.KeyVault/vaults");
  // The resource id of a vault added with addVault (name compared without
  // regard to case); "" when there is none.
  std::string vaultId(std::string_view name) const;
  // Seeds an existing secret (one version) so GET answers 200; writtenBy,
  // when given, is its "writtenBy" tag (none otherwise).
  void addSecret(std::string_view vault, std::string name, std::string value,
                 std::string contentType = {}, std::string writtenBy = {});
  std::optional<secret> findSecret(std::string_view vault, std::string_view name) const;
  std::vector<secret> secrets() const;
  // Items per list page; 0 (default): every item on one page. Further pages
  // are named by an absolute nextLink on base() carrying "$skiptoken=N".
  void setArmPageSize(int n);
  // listPath: "/subscriptions" or "/subscriptions/{id}/resources".
  // Every page of that list names a next page, even past the last item.
  void armEndless(std::string listPath);
  // Page `page` (0-based) of that list carries exactly `nextLink` as its
  // "nextLink" member instead of the computed one.
  void armNextLink(std::string listPath, int page, std::string nextLink);

  // ---- demo data, the standin-server executable's: customers cus_demo1..3
  // (two share ada@example.com), payment intents pi_demo1/pi_demo2 with card
  // charges ch_demo1 (visa 4242) and ch_demo2 (mastercard 4444), sessions
  // cs_test_demo1/cs_test_demo2, events evt_demo1..7 in January 2026, a
  // balance of 152300 usd and 4100 eur available and 0 usd pending, and the
  // subscription 00000000-0000-4000-8000-000000000001 with the vault
  // "payments-vault". No products, prices or endpoints.
  void seedDemo();

  struct state;  // the implementation's

 private:
  std::unique_ptr<state> s_;
};

// A payments-API error body: {"error":{"code":..,"message":..,"type":..}}
// (code left out when empty).
std::string stripeError(std::string_view type, std::string_view message,
                        std::string_view code = {});
// A Resource Manager error body: {"error":{"code":..,"message":..}}.
std::string armError(std::string_view code, std::string_view message);

}  // namespace standin
