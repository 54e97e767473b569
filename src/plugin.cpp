/*
 * Builds the clients a run shares and gives each work item its own view of them. services makes
 * one transport and one pacer for requests and retries, and both the Stripe and the vault client
 * work through them. A plugin holds only references to services and to the output, so both must
 * outlive it.
 */
#include "plugin.h"

#include "url.h"

namespace stripePlugin {

namespace {

// Stripe's documented limits, per account: 25 requests a second in test
// mode, 100 in live mode.
int stripeRate(std::string_view key) {
  return key.starts_with(restrictedLivePrefix) ? 100 : 25;
}

}  // namespace

// Members are built in the order the class declares them, so stripeRate reads the key for retries_
// before stripe_ takes it by move. With stripe_ declared first, the rate would be chosen from a
// moved-from string.
services::services(const options& opts, const output& out, std::string key,
                   std::string managementToken, std::string workDir, clockFn now)
    : overlap_(!opts.oneAtATime),
      stripeBase_(opts.stripeBase),
      azureBase_(opts.azureBase),
      http_(opts.allowPlainHttp, out.tracer(opts.trace), opts.caBundle),
      retries_(opts.waits ? opts.waits : realWaits(), std::move(now), stripeRate(key),
               out.noter(opts.trace)),
      stripe_(http_, retries_, std::move(key), opts.stripeBase),
      vault_(http_, retries_, std::move(managementToken), opts.azureBase),
      guard_(std::move(workDir)) {}

void services::connectEarly(bool stripe, bool azure) {
  std::vector<std::string> origins;
  if (stripe) origins.push_back(originOf(stripeBase_));
  if (azure && vault_.hasToken()) origins.push_back(originOf(azureBase_));
  http_.connectEarly(std::move(origins));
}

plugin::plugin(output& out, services& svc, stripePlugin::settings s, std::string environment,
               clockFn now, std::size_t item, turnFn turns)
    : out_(out),
      svc_(svc),
      settings_(std::move(s)),
      environment_(std::move(environment)),
      now_(std::move(now)),
      item_(item),
      turns_(std::move(turns)) {}

// The mode is not checked here: a call during a dry run would still publish a change.
void plugin::changed(std::string_view objectType, std::string_view id, std::string_view lookupKey,
                     std::string_view action) const {
  publish("changed", {{"objectType", std::string(objectType)},
                      {"id", std::string(id)},
                      {"lookupKey", std::string(lookupKey)},
                      {"environment", environment_},
                      {"action", std::string(action)}});
}

}  // namespace stripePlugin
