// Absolute URLs as libcurl's parser reads them: the parts that decide where a
// request goes (and whether a redirect stays in its origin) and what a webhook
// label shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stripePlugin {

struct urlParts {
  std::string scheme;     // lower case
  std::string host;       // with ":" and the port when one is written
  std::string path;       // as written (still escaped); "/" when the URL has none
  bool userInfo = false;  // anything before "@" in the authority
};

// The URL's parts, or none when it is not an absolute URL with a host.
std::optional<urlParts> parseURL(std::string_view text);

// The URL's scheme, host and port ("https://api.example.com:443"), in lower
// case and with the scheme's own port when none is written: two addresses are
// of one origin exactly when these are equal. Empty when the text is not an
// absolute URL with a host.
std::string originOf(std::string_view url);
// The origin that a redirect's Location leads to from url, resolved the way
// libcurl resolves it when it follows; empty when it leads nowhere.
std::string originOf(std::string_view url, std::string_view location);

}  // namespace stripePlugin
