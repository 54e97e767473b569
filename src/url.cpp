#include "url.h"

#include <curl/curl.h>

#include <memory>

namespace stripePlugin {

namespace {

struct urlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(h, which, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out = text ? text : "";
  curl_free(text);
  return out;
}

}  // namespace

std::optional<urlParts> parseURL(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, urlDeleter> h(curl_url());
  if (!h) return std::nullopt;
  // Without a default scheme, curl refuses relative addresses; the path is
  // taken as written, "." and ".." included.
  if (curl_url_set(h.get(), CURLUPART_URL, std::string(text).c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  urlParts parts;
  parts.scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
  parts.host = part(h.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(h.get(), CURLUPART_PORT)) parts.host += ":" + *port;
  parts.path = part(h.get(), CURLUPART_PATH).value_or("");
  parts.userInfo = part(h.get(), CURLUPART_USER) || part(h.get(), CURLUPART_PASSWORD) ||
                   part(h.get(), CURLUPART_OPTIONS);
  return parts;
}

}  // namespace stripePlugin
