#include "transfer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "url.h"

namespace stripePlugin {

namespace {

constexpr long timeLimitMs = 30000;
constexpr long maxRedirects = 10;

// What the connection's TLS handshake agreed to speak ("h2", "http/1.1"),
// asked of OpenSSL, the TLS library of the libcurl this is built with; empty
// over plain http, or when libcurl uses another.
std::string agreedProtocol(CURL* h) {
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
      tls->backend != CURLSSLBACKEND_OPENSSL || tls->internals == nullptr) {
    return {};
  }
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &name, &length);
  return name == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(name), length);
}

// The protocol the answer came in, by its ALPN name; empty without an answer.
std::string_view answeredProtocol(CURL* h) {
  long version = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return {};
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "http/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "http/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "h2";
    case CURL_HTTP_VERSION_3:
      return "h3";
    default:
      return {};
  }
}

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A header value may not smuggle a second header or end the head early.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Only absolute https addresses that curl itself accepts are sent (http too
// when the harness allows it).
bool isSendableURL(std::string_view url, bool allowPlainHttp) {
  auto parts = parseURL(url);
  return parts && (parts->scheme == "https" || (allowPlainHttp && parts->scheme == "http"));
}

// The value of a header line "Name: value" without the white space around
// it (as curl reads a value), when the line is that header.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !curl_strnequal(line.data(), name.data(), name.size())) {
    return std::nullopt;
  }
  std::string_view v = line.substr(name.size() + 1);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

// curl failures that end a transfer whose answer had already begun; what was
// read by then is the answer.
bool brokenRead(CURLcode rc) {
  switch (rc) {
    case CURLE_WRITE_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

// curl failures that mean a redirect was not taken: its target has a scheme
// we do not follow, cannot be parsed, or the chain is too long. The redirect
// answer itself is then the answer.
bool unfollowedRedirect(CURLcode rc) {
  return rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT ||
         rc == CURLE_TOO_MANY_REDIRECTS;
}

// A Content-Length value; -1 when it is not a plain decimal number.
std::int64_t contentLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

int onRequest(void* t, char*, char*, int, int) {
  return static_cast<transfer*>(t)->beforeSend();
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* t) {
  return static_cast<transfer*>(t)->header(std::string_view(data, size * n));
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* t) {
  return static_cast<transfer*>(t)->body(std::string_view(data, size * n));
}

}  // namespace

std::chrono::steady_clock::duration answerTime(CURL* h) {
  curl_off_t sent = 0;
  curl_off_t firstByte = 0;
  if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
      curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) != CURLE_OK ||
      firstByte < sent)
    return {};
  return std::chrono::microseconds(firstByte - sent);
}

httpFailure failure(httpFailure::kind k, std::string cause, int curlCode) {
  httpFailure f(k);
  f.curlCode = curlCode;
  f.cause = std::move(cause);
  return f;
}

httpFailure unbuilt() {
  return failure(httpFailure::build, "the request could not be made");
}

bool headerList::add(const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

bool transfer::prepare(CURL* h, bool allowPlainHttp, const std::string& caBundle) {
  began_ = std::chrono::steady_clock::now();
  if (h == nullptr) return false;
  if (!isToken(req_.method) || !isSendableURL(req_.url, allowPlainHttp)) return false;
  if (!buildHeaders()) return false;
  origin_ = originOf(req_.url);
  if (origin_.empty()) return false;
  handle_ = h;
  return setOptions(h, allowPlainHttp, caBundle);
}

// The caller's headers, each checked, and nothing of curl's own; false when
// one cannot be sent.
bool transfer::buildHeaders() {
  auto given = [this](const char* name) {
    for (const auto& h : req_.headers) {
      if (curl_strequal(h.first.c_str(), name)) return true;
    }
    return false;
  };
  for (const auto& [name, value] : req_.headers) {
    if (!isToken(name) || !isFieldValue(value)) return false;
    // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
    if (!headers_.add(value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  // Only the caller's headers go out: "Name:" removes what curl would add itself.
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (!given(name) && !headers_.add(std::string(name) + ":")) return false;
  }
  return true;
}

bool transfer::setOptions(CURL* h, bool allowPlainHttp, const std::string& caBundle) {
  const char* protocols = allowPlainHttp ? "http,https" : "https";
  bool set = true;
  auto opt = [&set](CURLcode rc) { set = set && rc == CURLE_OK; };
  opt(curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str()));
  opt(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols));
  opt(curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2));
  // HTTP/2 where the server offers it, so that requests in flight together
  // share one connection; a libcurl without it speaks 1.1, which is no fault.
  (void)curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // A request waits for a connection still being made to say (in its TLS
  // handshake) whether it takes several streams, instead of opening one more
  // beside it. Plain http has no such say before its first answer.
  if (origin_.starts_with("https:")) opt(curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L));
  // Redirects are followed within the origin only (see header()).
  opt(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  opt(curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects));
  opt(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  // The Authorization header stays with the first host (curl's default, kept explicit).
  opt(curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L));
  // Counted from when curl takes the request: the wait in line is not the service's.
  opt(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeLimitMs));
  opt(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // The path goes out exactly as built; "." and ".." are not resolved.
  opt(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  opt(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (req_.freshConnection) opt(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
  opt(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError_));
  if (!caBundle.empty()) {
    // Only the named CAs: no directory of the platform's store besides them.
    opt(curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str()));
    opt(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  opt(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.list));
  if (req_.body) {
    opt(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req_.body->size())));
    opt(curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body->data()));
    if (req_.method != "POST") {
      opt(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.method.c_str()));
    }
  } else {
    opt(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    if (req_.method != "GET") opt(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.method.c_str()));
  }
  opt(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequest));
  opt(curl_easy_setopt(h, CURLOPT_PREREQDATA, this));
  opt(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
  opt(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
  opt(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
  opt(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
  return set;
}

std::string transfer::currentURL() const {
  char* url = nullptr;
  if (curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return {};
  }
  return url;
}

// curl sends a request again on a fresh connection when a reused one died
// before any answer. The request may have arrived all the same (a create
// without an idempotency key would then be made twice), so a request goes out
// once; only a redirect, which follows an answer, makes a second one.
// curl does the same for an HTTP/2 stream the server refused unprocessed (a
// REFUSED_STREAM reset, or a stream past the last one a GOAWAY names), which
// is safe to send again. That is the one case in which it sends an h2
// request again without having reported a failure (a broken connection is
// reported; a clean close ends the stream as cut, never sent again), so the
// refusal is told by those two together, and handed to the caller to send
// again: curl would put it on whichever new connection the others it sends
// again share, where the same limit may refuse it once more.
int transfer::beforeSend() {
  if (phase_ == phase::sending || phase_ == phase::following) {
    to(agreed_ == "h2" && curlError_[0] == '\0' ? phase::refused : phase::notResent);
    return CURL_PREREQFUNC_ABORT;
  }
  // header() keeps a redirect from leaving the origin, with the Location
  // resolved as curl resolves it; this rests on the address curl actually
  // uses, before anything is sent there.
  if (phase_ != phase::waiting && !keepsOrigin(originOf(currentURL()))) {
    to(phase::leftOrigin);
    return CURL_PREREQFUNC_ABORT;
  }
  to(phase_ == phase::redirecting ? phase::following : phase::sending);
  agreed_ = agreedProtocol(handle_);
  return CURL_PREREQFUNC_OK;
}

std::size_t transfer::header(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new answer begins: a redirect's next hop, or the answer after a 1xx.
    std::size_t sp = line.find(' ');
    std::int64_t code = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
    }
    if (code >= 200) {
      to(phase::heard);
      status_ = code;
      location_.clear();
      body_.clear();
      requestId_.clear();
      length_ = -1;
      kept_.clear();
    }
    return line.size();
  }
  if (auto v = headerValue(line, "Content-Length"); v && length_ < 0) length_ = contentLength(*v);
  for (std::string_view name : keptHeaders) {
    auto v = headerValue(line, name);
    if (!v) continue;
    bool seen =
        std::any_of(kept_.begin(), kept_.end(), [name](const auto& h) { return h.first == name; });
    // A hostile answer may repeat a header; the first counts, and a few bytes do.
    if (!seen) kept_.emplace_back(std::string(name), std::string(v->substr(0, 200)));
  }
  // Kept whole (libcurl bounds a header line): the trace scrubs it before it
  // cuts it, and a secret cut here would no longer be found.
  if (auto id = headerValue(line, "Request-Id")) requestId_ = *id;
  // The first non-empty Location counts, as for curl.
  if (auto v = headerValue(line, "Location"); v && location_.empty()) location_ = *v;
  if ((line == "\r\n" || line == "\n") && phase_ == phase::heard && status_ >= 300 &&
      status_ < 400 && !location_.empty()) {
    // Another origin would get the request again, body included (307 and
    // 308 keep it), so such a redirect is the answer; stopping here keeps
    // curl from even connecting there.
    if (!keepsOrigin(redirectOrigin(currentURL(), location_))) {
      to(phase::leftOrigin);
      return 0;
    }
    // curl follows it; what counts is the next hop, which may never arrive.
    to(phase::redirecting);
  }
  return line.size();
}

std::size_t transfer::body(std::string_view data) {
  std::size_t room = maxAnswerBytes - body_.size();
  if (data.size() > room) {
    body_.append(data.substr(0, room));
    to(phase::capped);
    return room;
  }
  body_.append(data);
  return data.size();
}

httpOutcome transfer::outcome(CURLcode rc) {
  protocol_ = answeredProtocol(handle_);
  if (protocol_.empty()) protocol_ = agreed_;
  return finish(conclude(rc));
}

httpOutcome transfer::end(httpFailure f) {
  return finish(std::unexpected(std::move(f)));
}

httpOutcome transfer::conclude(CURLcode rc) {
  if (phase_ == phase::leftOrigin) return httpAnswer{.status = status_};
  const bool capped = phase_ == phase::capped;
  const bool answered = capped || phase_ == phase::heard;
  if (rc == CURLE_OK || (capped && rc == CURLE_WRITE_ERROR) || (answered && brokenRead(rc))) {
    if (rc == CURLE_OK) {
      long code = 0;
      if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
        status_ = code;
      }
    }
    // libcurl may report a stream cut by a reset or a GOAWAY as complete
    // when transfers run side by side, so the length is checked here too.
    const bool shortOfLength =
        length_ >= 0 && static_cast<std::int64_t>(body_.size()) < length_ && !capped;
    const bool cut = !capped && (rc != CURLE_OK || shortOfLength);
    return httpAnswer{
        .status = status_, .body = std::move(body_), .cut = cut, .headers = std::move(kept_)};
  }
  // The redirect was the latest answer, and curl did not take it.
  const bool redirected = phase_ == phase::redirecting || phase_ == phase::following;
  if (redirected && unfollowedRedirect(rc)) return httpAnswer{.status = status_};
  if (phase_ == phase::refused) {
    return std::unexpected(failure(httpFailure::refused,
                                   "refused by the server before it was processed",
                                   static_cast<int>(rc)));
  }
  // curl's own words for its failure and its number, which is what a
  // maintainer looks up.
  std::string cause = phase_ == phase::notResent
                          ? "the connection closed before an answer; not sent again"
                          : std::string(curl_easy_strerror(rc)) + " (curl " +
                                std::to_string(static_cast<int>(rc)) + ")";
  return std::unexpected(failure(httpFailure::noAnswer, std::move(cause), static_cast<int>(rc)));
}

httpOutcome transfer::finish(httpOutcome o) {
  to(phase::done);
  if (!*trace_) return o;
  // Written before the outcome reaches the caller, so the trace line comes
  // before anything the caller writes about it.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began_);
  (*trace_)(httpExchange{.service = req_.service,
                         .method = req_.method,
                         .url = req_.url,
                         .status = o ? o->status : 0,
                         .cause = o ? std::string_view() : o.error().cause,
                         .protocol = protocol_,
                         .milliseconds = took.count(),
                         .bytes = o ? o->body.size() : 0,
                         .requestId = o ? std::string_view(requestId_) : ""});
  return o;
}

}  // namespace stripePlugin
