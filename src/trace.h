// The request trace: one line per request to Stripe or Azure, for a
// maintainer, written to stderr when the entry point's variable asks for it.
#pragma once

#include <string>

#include "http.h"
#include "scrub.h"

namespace stripePlugin {

// The entry points write the trace to stderr when this variable is exactly "1".
constexpr const char* traceVariable = "STRIPE_PLUGIN_TRACE";
inline bool traceWanted(const char* value) {
  return value != nullptr && std::string_view(value) == "1";
}

// One request as a trace line: the service, method, the path without its
// query, the status or the cause, the time, the bytes, the protocol of its
// connection and the Request-Id,
// each scrubbed of the secrets (and Stripe tokens) as received, then made
// safe to print (no spaces or control characters, bounded length).
std::string traceLine(const httpExchange& x, const secretList& secrets = {});

}  // namespace stripePlugin
