// Absolute URLs as libcurl's parser reads them: the parts that decide where a
// request goes, the origins that redirects are held to, and the rules for a
// webhook URL (which addresses an endpoint may have, and the label its events
// show).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace stripePlugin {

struct urlParts {
  std::string scheme;     // lower case
  std::string host;       // with ":" and the port when one is written
  std::string path;       // as written (still escaped); "/" when the URL has none
  bool userInfo = false;  // anything before "@" in the authority
};

// The URL's parts, or none when it is not an absolute URL with a host.
std::optional<urlParts> parseURL(std::string_view text);

// "scheme://host:port" in lower case, with the scheme's default port when
// none is written; empty when text is not an absolute URL with a host.
std::string originOf(std::string_view text);
// The origin a redirect's Location leads to from the address base, resolved
// the way curl resolves it when it follows; empty when it leads nowhere.
std::string redirectOrigin(std::string_view base, std::string_view location);

// True for an https URL with a host and no user information.
bool publicHttps(std::string_view url);

// Nothing when publicHttps holds for the URL; else a refusal.
status checkURL(std::string_view url);

// Scheme, "://", host (with its port, when one is written) and path of the
// URL; empty when the URL does not parse. Used as the lookupKey of events.
std::string endpointLabel(std::string_view url);

}  // namespace stripePlugin
