#include "http.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "url.h"

namespace stripePlugin {

namespace {

constexpr long timeLimitMs = 30000;
constexpr long maxRedirects = 10;

// curl wants its global setup done once before the first handle; the guard
// is a constant once made, so nothing of ours changes afterwards.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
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

struct headerList {
  curl_slist* list = nullptr;
  ~headerList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What arrived of the answer, as the callbacks saw it.
struct transfer {
  CURL* handle = nullptr;
  std::string origin;       // of the address asked for
  std::int64_t status = 0;  // of the latest final (2xx and up) status line
  bool gotStatus = false;   // a status line of the answer itself arrived
  std::string location;     // the first non-empty Location of the latest answer
  bool redirected = false;  // the latest answer was a redirect curl goes on to follow
  bool leftOrigin = false;  // that redirect led to another origin and was not followed
  bool capped = false;      // the body reached maxAnswerBytes and the rest was refused
  int attempts = 0;         // requests put on a connection
  bool heard = false;       // anything of an answer arrived since the last one
  bool notResent = false;   // a request was held back from a second attempt
  std::string body;
  std::string requestId;  // of the latest final answer
  CURLcode code = CURLE_OK;
};

// curl sends a request again on a fresh connection when a reused one died
// before any answer. The request may have arrived all the same (a create
// without an idempotency key would then be made twice), so a request goes out
// once; only a redirect, which follows an answer, makes a second one.
int onRequest(void* user, char*, char*, int, int) {
  auto& t = *static_cast<transfer*>(user);
  if (t.attempts > 0 && !t.heard) {
    t.notResent = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // The headers' check keeps a redirect from leaving the origin; this one
  // rests on the address curl actually uses, before anything is sent there.
  if (t.attempts > 0) {
    char* url = nullptr;
    curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &url);
    if (originOf(url ? url : "") != t.origin) {
      t.leftOrigin = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  ++t.attempts;
  t.heard = false;
  return CURL_PREREQFUNC_OK;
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

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  t.heard = true;
  std::string_view line(data, size * n);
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
      t.status = code;
      t.gotStatus = true;
      t.location.clear();
      t.redirected = false;
      t.body.clear();
      t.requestId.clear();
    }
    return size * n;
  }
  // Kept whole (libcurl bounds a header line): the trace scrubs it before it
  // cuts it, and a secret cut here would no longer be found.
  if (auto id = headerValue(line, "Request-Id")) t.requestId = *id;
  // The first non-empty Location counts, as for curl.
  if (auto v = headerValue(line, "Location"); v && t.location.empty()) t.location = *v;
  if (line == "\r\n" || line == "\n") {
    if (t.gotStatus && t.status >= 300 && t.status < 400 && !t.location.empty()) {
      // curl follows it; what counts is the next hop, which may never arrive.
      t.redirected = true;
      t.gotStatus = false;
      // Another origin would get the request again, body included (307 and
      // 308 keep it), so such a redirect is the answer; stopping here keeps
      // curl from even connecting there.
      char* current = nullptr;
      curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &current);
      // Read up to a NUL byte, as curl reads the header when it follows.
      if (redirectOrigin(current ? current : "", t.location.c_str()) != t.origin) {
        t.leftOrigin = true;
        return 0;
      }
    }
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  std::size_t len = size * n;
  std::size_t room = maxAnswerBytes - t.body.size();
  if (len > room) {
    t.body.append(data, room);
    t.capped = true;
    return room;  // anything short of len makes curl stop reading
  }
  t.body.append(data, len);
  return len;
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

// Why no answer came: curl's own words for its failure and its number, which
// is what a maintainer looks up.
std::string causeOf(const httpFailure& failure, const transfer& t) {
  if (failure == httpFailure::build) return "the request could not be made";
  if (t.notResent) return "the connection closed before an answer; not sent again";
  return std::string(curl_easy_strerror(t.code)) + " (curl " +
         std::to_string(static_cast<int>(t.code)) + ")";
}

// The caller's headers, each checked, and nothing of curl's own; false when
// one cannot be sent.
bool buildHeaders(const httpRequest& req, headerList& headers) {
  auto given = [&req](const char* name) {
    for (const auto& h : req.headers) {
      if (curl_strequal(h.first.c_str(), name)) return true;
    }
    return false;
  };
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name) || !isFieldValue(value)) return false;
    // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  // Only the caller's headers go out: "Name:" removes what curl would add itself.
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (!given(name) && !headers.add(std::string(name) + ":")) return false;
  }
  return true;
}

// Every option of one transfer, the limits among them; false when curl
// refused one.
bool setOptions(CURL* h, const httpRequest& req, const headerList& headers, transfer& t,
                bool allowPlainHttp, const std::string& caBundle) {
  const char* protocols = allowPlainHttp ? "http,https" : "https";
  bool set = true;
  auto opt = [&set](CURLcode rc) { set = set && rc == CURLE_OK; };
  opt(curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()));
  opt(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols));
  opt(curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2));
  // Redirects are followed within the origin only (see onHeader).
  opt(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  opt(curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects));
  opt(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  // The Authorization header stays with the first host (curl's default, kept explicit).
  opt(curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L));
  opt(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeLimitMs));
  opt(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // The path goes out exactly as built; "." and ".." are not resolved.
  opt(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  opt(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (!caBundle.empty()) {
    // Only the named CAs: no directory of the platform's store besides them.
    opt(curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str()));
    opt(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  opt(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list));
  if (req.body) {
    opt(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body->size())));
    opt(curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data()));
    if (req.method != "POST") opt(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  } else {
    opt(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    if (req.method != "GET") opt(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  }
  opt(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequest));
  opt(curl_easy_setopt(h, CURLOPT_PREREQDATA, &t));
  opt(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
  opt(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  opt(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
  opt(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  return set;
}

// What a finished transfer comes to: an answer, which may be cut short or be
// a redirect that was not followed, or no answer at all.
std::expected<httpAnswer, httpFailure> outcome(CURL* h, transfer& t) {
  const CURLcode rc = t.code;
  if (t.leftOrigin) return httpAnswer{t.status, std::string()};
  if (rc == CURLE_OK || (t.capped && rc == CURLE_WRITE_ERROR) || (t.gotStatus && brokenRead(rc))) {
    if (rc == CURLE_OK) {
      long code = 0;
      if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
        t.status = code;
      }
    }
    return httpAnswer{t.status, std::move(t.body)};
  }
  if (t.redirected && unfollowedRedirect(rc)) return httpAnswer{t.status, std::string()};
  return std::unexpected(httpFailure::noAnswer);
}

}  // namespace

struct httpClient::impl {
  CURL* handle = nullptr;
  bool allowPlainHttp = false;
  traceHook trace;
  std::string caBundle;

  std::expected<httpAnswer, httpFailure> exchange(const httpRequest& req, transfer& t);
};

httpClient::httpClient(bool allowPlainHttp, traceHook trace, std::string caBundle)
    : p_(std::make_unique<impl>()) {
  p_->allowPlainHttp = allowPlainHttp;
  p_->trace = std::move(trace);
  p_->caBundle = std::move(caBundle);
  if (curlReady()) p_->handle = curl_easy_init();
}

httpClient::~httpClient() {
  if (p_->handle != nullptr) curl_easy_cleanup(p_->handle);
}

std::expected<httpAnswer, httpFailure> httpClient::send(const httpRequest& req) {
  auto start = std::chrono::steady_clock::now();
  transfer t;
  auto answer = p_->exchange(req, t);
  if (!answer) {
    answer.error().curlCode = answer.error() == httpFailure::build ? 0 : static_cast<int>(t.code);
    answer.error().cause = causeOf(answer.error(), t);
  }
  if (!p_->trace) return answer;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  p_->trace(httpExchange{.service = req.service,
                         .method = req.method,
                         .url = req.url,
                         .status = answer ? answer->status : 0,
                         .cause = answer ? std::string_view() : answer.error().cause,
                         .milliseconds = took.count(),
                         .bytes = answer ? answer->body.size() : 0,
                         .requestId = answer ? std::string_view(t.requestId) : ""});
  return answer;
}

std::expected<httpAnswer, httpFailure> httpClient::impl::exchange(const httpRequest& req,
                                                                  transfer& t) {
  if (!isToken(req.method) || !isSendableURL(req.url, allowPlainHttp)) {
    return std::unexpected(httpFailure::build);
  }
  headerList headers;
  if (!buildHeaders(req, headers)) return std::unexpected(httpFailure::build);

  CURL* h = handle;
  if (h == nullptr) return std::unexpected(httpFailure::build);
  // Reset drops every option of the last request but keeps open connections.
  curl_easy_reset(h);
  t.handle = h;
  t.origin = originOf(req.url);
  if (t.origin.empty()) return std::unexpected(httpFailure::build);
  if (!setOptions(h, req, headers, t, allowPlainHttp, caBundle)) {
    return std::unexpected(httpFailure::build);
  }

  t.code = curl_easy_perform(h);
  // The header list dies with this call; curl must not keep pointing at it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  return outcome(h, t);
}

error failureError(const httpFailure& f, const serviceWords& words) {
  return error::plain(std::string(f == httpFailure::build ? words.notMade : words.unreachable))
      .withCause(f.cause);
}

}  // namespace stripePlugin
