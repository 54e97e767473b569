#include "url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace stripePlugin {

namespace {

struct urlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;

// A handle holding text as curl reads it with flags; none when it refuses.
urlHandle parsed(std::string_view text, unsigned int flags) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  urlHandle h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(text).c_str(), flags) != CURLUE_OK)
    return nullptr;
  return h;
}

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(h, which, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out = text ? text : "";
  curl_free(text);
  return out;
}

std::string origin(CURLU* h) {
  auto scheme = part(h, CURLUPART_SCHEME);
  auto host = part(h, CURLUPART_HOST);
  auto port = part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  std::string out = *scheme + "://" + *host + ":" + *port;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<urlParts> parseURL(std::string_view text) {
  // Without a default scheme, curl refuses relative addresses; the path is
  // taken as written, "." and ".." included.
  urlHandle h = parsed(text, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (!h) return std::nullopt;
  urlParts parts;
  parts.scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
  parts.host = part(h.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(h.get(), CURLUPART_PORT)) parts.host += ":" + *port;
  parts.path = part(h.get(), CURLUPART_PATH).value_or("");
  parts.userInfo = part(h.get(), CURLUPART_USER) || part(h.get(), CURLUPART_PASSWORD) ||
                   part(h.get(), CURLUPART_OPTIONS);
  return parts;
}

std::string originOf(std::string_view text) {
  urlHandle h = parsed(text, CURLU_NON_SUPPORT_SCHEME);
  return h ? origin(h.get()) : std::string();
}

std::string redirectOrigin(std::string_view base, std::string_view location) {
  urlHandle h = parsed(base, CURLU_NON_SUPPORT_SCHEME);
  if (!h || location.find('\0') != std::string_view::npos ||
      curl_url_set(h.get(), CURLUPART_URL, std::string(location).c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS |
                       CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  return origin(h.get());
}

}  // namespace stripePlugin
