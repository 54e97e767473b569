#include "url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "text.h"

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

// The URL's parts for checkURL and endpointLabel, or none when it does not parse.
std::optional<urlParts> webhookURL(std::string_view text) {
  // libcurl forgives one or three slashes after the scheme, reading
  // "https:///a/b" as the host "a"; a URL with a host has exactly two.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//") || rest.substr(2).starts_with("/")) return std::nullopt;
  auto parts = parseURL(text);
  // libcurl reports an absent path as "/"; the label keeps it absent.
  std::size_t afterAuthority = rest.find_first_of("/?#", 2);
  if (parts && (afterAuthority == std::string_view::npos || rest[afterAuthority] != '/'))
    parts->path.clear();
  return parts;
}

// Each segment escaped as a path segment, the slashes between them kept.
std::string escapePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out += pathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string labelOnce(std::string_view url) {
  auto parts = webhookURL(url);
  if (!parts) return "";
  // The host comes back percent-decoded, so a "%" left in it is written as
  // "%25": read again, the label names the same host.
  std::string host;
  for (char c : parts->host) host += c == '%' ? std::string("%25") : std::string(1, c);
  return parts->scheme + "://" + host + escapePath(percentDecode(parts->path));
}

std::string urlRefusal(std::string_view url) {
  return "Refused: the webhook URL " + quote(url) + " must be a public https:// address.";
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

bool publicHttps(std::string_view url) {
  auto parts = webhookURL(url);
  return parts && parts->scheme == "https" && !parts->host.empty() && !parts->userInfo;
}

status checkURL(std::string_view url) {
  if (!publicHttps(url)) return refused(urlRefusal(url));
  return {};
}

std::string endpointLabel(std::string_view url) {
  // A decoded host can read as another one: "%3332" is "332", which libcurl
  // takes for the address 0.0.1.76. The label is the form that reading it
  // again keeps; one more reading settles every host.
  std::string label = labelOnce(url);
  for (int i = 0; i < 2 && !label.empty(); ++i) {
    std::string again = labelOnce(label);
    if (again == label || again.empty()) break;
    label = std::move(again);
  }
  return label;
}

}  // namespace stripePlugin
