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

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(h, which, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out = text ? text : "";
  curl_free(text);
  return out;
}

// Sets the handle's address, or resolves a reference against the one it
// holds; false when curl does not take it.
bool setURL(CURLU* h, std::string_view text, unsigned flags) {
  if (text.find('\0') != std::string_view::npos) return false;
  return curl_url_set(h, CURLUPART_URL, std::string(text).c_str(), flags) == CURLUE_OK;
}

std::string originOf(CURLU* h) {
  auto scheme = part(h, CURLUPART_SCHEME);
  auto host = part(h, CURLUPART_HOST);
  auto port = part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  std::string origin = *scheme + "://" + *host + ":" + *port;
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

}  // namespace

std::optional<urlParts> parseURL(std::string_view text) {
  urlHandle h(curl_url());
  // Without a default scheme, curl refuses relative addresses; the path is
  // taken as written, "." and ".." included.
  if (!h || !setURL(h.get(), text, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS))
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

std::string originOf(std::string_view url) {
  urlHandle h(curl_url());
  if (!h || !setURL(h.get(), url, CURLU_NON_SUPPORT_SCHEME)) return {};
  return originOf(h.get());
}

std::string originOf(std::string_view url, std::string_view location) {
  urlHandle h(curl_url());
  if (!h || !setURL(h.get(), url, CURLU_NON_SUPPORT_SCHEME)) return {};
  // The flags curl itself follows a Location with.
  if (!setURL(h.get(), location,
              CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME))
    return {};
  return originOf(h.get());
}

}  // namespace stripePlugin
