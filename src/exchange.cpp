/*
 * Scans an answer's headers in order; the first match wins.
 */
#include "exchange.h"

#include <curl/curl.h>

namespace stripePlugin {

std::optional<std::string_view> httpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The view points into headers and must not outlive them.
    if (curl_strequal(n.c_str(), std::string(name).c_str())) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace stripePlugin
