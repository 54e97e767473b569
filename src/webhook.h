// The webhook commands, webhook ensure and webhook rotate: the checks of
// their arguments, what they answer, the repair of an endpoint an earlier
// run left unfinished, and the removal of endpoints that runs started
// together left, whose secret Key Vault no longer holds. The endpoints
// themselves are endpoints.h's.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "plugin.h"

namespace stripePlugin {

// True when both lists hold the same event types, in any order, repetitions
// counted.
bool sameEvents(const std::vector<std::string>& a, const std::vector<std::string>& b);

result<std::string> webhookEnsure(plugin& p, const std::vector<std::string>& args);
result<std::string> webhookRotate(plugin& p, const std::vector<std::string>& args);

}  // namespace stripePlugin
