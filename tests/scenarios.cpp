#include "scenarios.h"

#include <cstdint>
#include <map>

#include "objects.h"

namespace endToEnd {

const std::string productInstruction = R"(product ensure pro "Pro plan" "Everything in Basic")";
const std::string priceInstruction = "price ensure pro-monthly pro 1500 usd";
const std::string linkInstruction =
    "link ensure pro-monthly pro-monthly https://shop.example.com/thanks";

void proProduct(standin::server& s) {
  s.addProduct({.id = "pro", .name = "Pro plan", .metadata = {{"lookup_key", "pro"}}});
}

void monthlyPrice(standin::server& s) {
  proProduct(s);
  s.addPrice({.id = "price_monthly",
              .product = "pro",
              .unitAmount = 1500,
              .type = "recurring",
              .lookupKey = "pro-monthly"});
}

namespace {

using kind = standin::fault::kind;

void nothing(standin::server&) {}

void vaults(standin::server& s) {
  s.addPaymentsVault();
}

// The form link ensure sends for linkInstruction's link.
const std::string linkForm =
    "after_completion%5Bredirect%5D%5Burl%5D=https%3A%2F%2Fshop.example.com%2Fthanks&"
    "after_completion%5Btype%5D=redirect&line_items%5B0%5D%5Bprice%5D=price_monthly&"
    "line_items%5B0%5D%5Bquantity%5D=1&metadata%5Bstripe_plugin_link%5D=pro-monthly";

// Key Vault's writes of the signing secret answered with this fault.
void vaultWriteFails(standin::server& s, const standin::fault& f) {
  s.script("PUT", s.vaultId("payments-vault") + "/secrets/stripe-webhook-secret", f);
}

}  // namespace

session scenario::in(const std::string& base, const std::string& dir) const {
  return {.base = base,
          .mode = "apply",
          .vaults = {"payments-vault"},
          .expectedAccount = pinned ? account : "",
          .microsoft = true,
          .dir = dir};
}

std::vector<scenario> changingScenarios() {
  return {
      {.name = "product ensure (create)", .instruction = productInstruction, .seed = nothing},
      {.name = "product ensure (update)",
       .instruction = productInstruction,
       .seed =
           [](standin::server& s) {
             s.addProduct({.id = "pro", .name = "Old plan", .metadata = {{"lookup_key", "pro"}}});
           }},
      // An earlier run made the product, deleted since in the Dashboard:
      // Stripe replays that creation, which is read back and made again
      // under a key of its own.
      {.name = "product ensure (create, the product an earlier run made deleted since)",
       .instruction = productInstruction,
       .seed =
           [](standin::server& s) {
             s.carryOut("POST", "/v1/products",
                        "description=Everything+in+Basic&id=pro&metadata%5Blookup_key%5D=pro&"
                        "name=Pro+plan",
                        stripePlugin::idempotencyKey(
                            {"product", "pro", "Pro plan", "Everything in Basic"}));
             s.removeProduct("pro");
           }},
      {.name = "price ensure (create)",
       .instruction = priceInstruction,
       .seed = proProduct,
       .matrices = scenario::crashOnly},
      {.name = "price ensure (replacing the active price)",
       .instruction = priceInstruction,
       .seed =
           [](standin::server& s) {
             proProduct(s);
             s.addPrice({.id = "price_old",
                         .product = "pro",
                         .unitAmount = 1000,
                         .lookupKey = "pro-monthly"});
           },
       .faultName = "price ensure (create, archiving the active price)"},
      // The price holding the key fits and still names the price it
      // replaced, which is read before it is archived.
      {.name = "price ensure (finishing a replacement a stopped run left)",
       .instruction = priceInstruction,
       .seed =
           [](standin::server& s) {
             proProduct(s);
             s.addPrice({.id = "price_old", .product = "pro", .unitAmount = 1000});
             s.addPrice({.id = "price_new",
                         .product = "pro",
                         .unitAmount = 1500,
                         .lookupKey = "pro-monthly",
                         .metadata = {{"replaces_price", "price_old"}}});
           },
       .matrices = scenario::faultsOnly},
      // The price losing the key still names the price it replaced, which a
      // killed run left active: that one is read and archived before the key
      // moves on.
      {.name = "price ensure (replacing a price that left its own replacement half done)",
       .instruction = priceInstruction,
       .seed =
           [](standin::server& s) {
             proProduct(s);
             s.addPrice({.id = "price_older", .product = "pro", .unitAmount = 800});
             s.addPrice({.id = "price_old",
                         .product = "pro",
                         .unitAmount = 1000,
                         .lookupKey = "pro-monthly",
                         .metadata = {{"replaces_price", "price_older"}}});
           }},
      {.name = "link ensure (create)",
       .instruction = linkInstruction,
       .seed = monthlyPrice,
       .matrices = scenario::crashOnly},
      // The run makes the new link before it deactivates the old one; a run
      // stopped in between leaves both, and the next finds the new one fitting.
      {.name = "link ensure (replacing a link that does not fit)",
       .instruction = linkInstruction,
       .seed =
           [](standin::server& s) {
             monthlyPrice(s);
             s.addPaymentLink({.id = "plink_old",
                               .lineItems = {{"price_monthly", 1}},
                               .afterCompletion = "redirect",
                               .redirectUrl = "https://shop.example.com/welcome",
                               .metadata = {{"stripe_plugin_link", "pro-monthly"}}});
           },
       .matrices = scenario::crashOnly},
      {.name = "link ensure (create, deactivating the older link)",
       .instruction = linkInstruction,
       .seed =
           [](standin::server& s) {
             monthlyPrice(s);
             s.addPaymentLink({.id = "plink_old",
                               .lineItems = {{"price_monthly", 1}},
                               .metadata = {{"stripe_plugin_link", "pro-monthly"}}});
           },
       .matrices = scenario::faultsOnly},
      // The same for a link an earlier run made, deactivated since.
      {.name = "link ensure (create, the link an earlier run made deactivated since)",
       .instruction = linkInstruction,
       .seed =
           [](standin::server& s) {
             monthlyPrice(s);
             s.carryOut(
                 "POST", "/v1/payment_links", linkForm,
                 stripePlugin::idempotencyKey({"payment_link", "pro-monthly", "price_monthly",
                                               "https://shop.example.com/thanks"}));
             s.carryOut("POST", "/v1/payment_links/" + s.paymentLinks().back().id, "active=false");
           }},
      {.name = "webhook ensure (create)", .instruction = ensureHook, .seed = vaults},
      // Key Vault refuses every write, so the new endpoint is removed again:
      // the removal joins the requests, and each cell's fault comes first.
      {.name = "webhook ensure (create, Key Vault refusing the write)",
       .instruction = ensureHook,
       .seed =
           [](standin::server& s) {
             vaults(s);
             vaultWriteFails(s, answer(403, errorBody(403, true)));
           },
       .cleanOk = false,
       .matrices = scenario::faultsOnly},
      // Key Vault stores the secret and then answers 500: the secret is read
      // again, and its new version settles the write.
      {.name = "webhook ensure (create, Key Vault's answer to the stored write lost)",
       .instruction = ensureHook,
       .seed =
           [](standin::server& s) {
             vaults(s);
             standin::fault lost = answer(500, errorBody(500, true));
             lost.k = kind::statusAfter;
             vaultWriteFails(s, lost);
           },
       .matrices = scenario::faultsOnly},
      // Key Vault answers 500 without storing the secret: read again, the
      // secret shows the version seen before the write, and the new endpoint
      // is removed again.
      {.name = "webhook ensure (create, Key Vault failing the write unstored)",
       .instruction = ensureHook,
       .seed =
           [](standin::server& s) {
             vaults(s);
             s.addSecret("payments-vault", "stripe-webhook-secret", "whsec_older", "",
                         "stripe-plugin");
             vaultWriteFails(s, answer(500, errorBody(500, true)));
           },
       .cleanOk = false,
       .matrices = scenario::faultsOnly},
      {.name = "webhook ensure (update)",
       .instruction = ensureHook,
       .seed =
           [](standin::server& s) {
             vaults(s);
             s.addEndpoint({.id = "we_existing",
                            .url = std::string(hookURL),
                            .enabledEvents = {"invoice.paid"},
                            .secret = "whsec_existing0000000000000000000000",
                            .created = 100});
           }},
      // Two runs that started together each made an endpoint for the URL and
      // stored its secret; Key Vault holds the older endpoint's, written
      // last. That endpoint stays and the newer one is removed.
      {.name = "webhook ensure (two finished endpoints, Key Vault holding the older one's secret)",
       .instruction = ensureHook,
       .seed =
           [](standin::server& s) {
             vaults(s);
             const std::string target(hookTarget);
             for (const char* value :
                  {"whsec_newer000000000000000000000000", "whsec_older000000000000000000000000"})
               s.addSecret("payments-vault", "stripe-webhook-secret", value, "", "stripe-plugin");
             const auto versions =
                 s.findSecret("payments-vault", "stripe-webhook-secret")->versions;
             auto add = [&](std::string id, std::int64_t age, const standin::secretVersion& v) {
               s.addEndpoint(
                   {.id = std::move(id),
                    .url = std::string(hookURL),
                    .description =
                        "Managed by the stripe plugin; signing secret in Key Vault " + target,
                    .enabledEvents = {"checkout.session.completed"},
                    .secret = v.value,
                    .created = standin::defaultNow - age,
                    .metadata = {{"signing_secret", target + " version " + v.version}}});
             };
             add("we_older", 600, versions[1]);
             add("we_newer", 590, versions[0]);
           }},
      // An earlier run was killed before it stored the secret of the endpoint
      // it made: this run replaces the endpoint, and a kill while it removes
      // the old one leaves that behind the finished one, for the next run.
      {.name = "webhook ensure (repairing an unfinished endpoint)",
       .instruction = ensureHook,
       .seed =
           [](standin::server& s) {
             vaults(s);
             s.addEndpoint({.url = std::string(hookURL),
                            .description = "Managed by the stripe plugin; signing secret in Key "
                                           "Vault " +
                                           std::string(hookTarget),
                            .enabledEvents = {"checkout.session.completed"},
                            .secret = "whsec_unfinished00000000000000000000",
                            .created = standin::defaultNow - 600,
                            .metadata = {{"signing_secret", "pending"}}});
           },
       .matrices = scenario::crashOnly},
      {.name = "webhook rotate (two old endpoints)",
       .instruction = rotateHook,
       .seed =
           [](standin::server& s) {
             vaults(s);
             addOldEndpoints(s);
           }},
      {.name = "setup", .instruction = "setup", .seed = vaults, .pinned = false},
  };
}

std::string errorBody(int status, bool resourceManager) {
  struct bodyText {
    std::string type, code, message, armCode, armMessage;
  };
  const std::map<int, bodyText> bodies = {
      {400,
       {"invalid_request_error", "parameter_unknown", "Received unknown parameter: x", "BadRequest",
        "The request is not valid."}},
      {401,
       {"invalid_request_error", "", "Invalid API Key provided: " + key,
        "InvalidAuthenticationToken", "The access token is invalid."}},
      {403,
       {"invalid_request_error", "",
        "The provided key '" + key + "' does not have the required permissions for this endpoint.",
        "AuthorizationFailed", "The client does not have authorization to perform this action."}},
      {404,
       {"invalid_request_error", "resource_missing", "No such object", "ResourceNotFound",
        "The resource was not found."}},
      {409,
       {"idempotency_error", "",
        "Keys for idempotent requests can only be used with the same parameters they were first "
        "used with.",
        "Conflict", "The request conflicts with the resource's state."}},
      {429,
       {"rate_limit_error", "rate_limit", "Too many requests hit the API too quickly.",
        "TooManyRequests", "The request is being throttled."}},
      {500,
       {"api_error", "", "An unknown error occurred.", "InternalServerError",
        "The server encountered an internal error."}},
      {502,
       {"api_error", "", "Bad gateway.", "BadGateway",
        "The gateway did not receive a response from the service."}},
      {503,
       {"api_error", "", "The service is temporarily unavailable.", "ServiceUnavailable",
        "The service is temporarily unavailable."}},
      {504,
       {"api_error", "", "Gateway timeout.", "GatewayTimeout",
        "The gateway did not receive a response within the specified time."}},
  };
  const auto& b = bodies.at(status);
  return resourceManager ? standin::armError(b.armCode, b.armMessage)
                         : standin::stripeError(b.type, b.message, b.code);
}

}  // namespace endToEnd
