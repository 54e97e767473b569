// Absolute URLs as libcurl's parser reads them: the parts that decide where a
// request goes and what a webhook label shows.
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

}  // namespace stripePlugin
