// The payment-link command, link ensure: keeps one active payment link per
// key, selling one price found by its lookup key. The key lives in the
// link's metadata, so a later run finds the link again, and older links with
// the key are deactivated. Only links shaped as this plugin makes them count
// as carrying the key, and a listing too long to read whole changes nothing.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "plugin.h"

namespace stripePlugin {

result<std::string> linkEnsure(plugin& p, const std::vector<std::string>& args);

}  // namespace stripePlugin
