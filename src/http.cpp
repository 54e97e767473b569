#include "http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "early.h"
#include "url.h"

namespace stripePlugin {

namespace {

constexpr long timeLimitMs = 30000;
constexpr long maxRedirects = 10;
// The longest a waiting caller lets curl sleep before it looks again; curl
// wakes it sooner for its own timers, for news on a connection, and for a
// request another thread puts in line.
constexpr int pollLimitMs = 1000;
// Idle connections the pool keeps: a full line of them for each service, so
// that what a burst opened is there for the next one.
constexpr long pooledConnections = 2 * maxInFlight;
// Finished transfer handles kept for the next requests.
constexpr std::size_t spareHandles = 2 * maxInFlight;
// How long a line goes without a request sent or answered, while requests
// wait in it, before those may open connections of their own; at once when
// its last answer took longer than that. A fast service answers sooner, over
// the connections already open, and a new connection would cost it a TLS
// handshake for nothing; a distant one is found out by its first answer.
constexpr auto connectionWait = std::chrono::milliseconds(2);

// How long the service took to answer the request, from when it was sent to
// the answer's first byte: the connection and its handshake left out. Zero
// when curl cannot tell.
std::chrono::steady_clock::duration answerTime(CURL* h) {
  curl_off_t sent = 0;
  curl_off_t firstByte = 0;
  if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
      curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) != CURLE_OK ||
      firstByte < sent)
    return {};
  return std::chrono::microseconds(firstByte - sent);
}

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
  headerList() = default;
  headerList(const headerList&) = delete;
  headerList& operator=(const headerList&) = delete;
  ~headerList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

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

httpFailure failure(httpFailure::kind k, std::string cause, int curlCode = 0) {
  httpFailure f(k);
  f.curlCode = curlCode;
  f.cause = std::move(cause);
  return f;
}

httpOutcome unbuilt() {
  return std::unexpected(failure(httpFailure::build, "the request could not be made"));
}

// One request from the moment curl takes it to its outcome: the request, the
// header list curl reads from it, and what arrived of the answer. The rules
// that tie these together are its methods; curl's callbacks only forward to
// them.
class transfer {
 public:
  explicit transfer(httpRequest req) : req_(std::move(req)) {}
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  const httpRequest& request() const { return req_; }
  // The Request-Id of the latest final answer.
  const std::string& requestId() const { return requestId_; }
  // The protocol of the latest attempt's connection (see httpExchange),
  // once outcome() has been asked.
  const std::string& protocol() const { return protocol_; }

  // Checks the request and sets every option of it on h, the limits among
  // them; false when it cannot be made.
  bool prepare(CURL* h, bool allowPlainHttp, const std::string& caBundle);

  // curl is about to put the request on a connection: the first time, or
  // again after a redirect or a connection that died.
  int beforeSend();
  // One header line of an answer, its status line included.
  std::size_t header(std::string_view line);
  // A piece of the answer's body; anything short of its length makes curl stop.
  std::size_t body(std::string_view data);

  // What the transfer comes to once curl is done with it: an answer, which
  // may be cut short or be a redirect that was not followed, or no answer.
  httpOutcome outcome(CURLcode rc);

 private:
  bool buildHeaders();
  bool setOptions(CURL* h, bool allowPlainHttp, const std::string& caBundle);
  // The one rule for where a request may go: the origin it was made for.
  bool keepsOrigin(const std::string& origin) const { return !origin.empty() && origin == origin_; }
  // The address curl is at now: the one asked for, or a redirect's.
  std::string currentURL() const;

  httpRequest req_;
  headerList headers_;
  CURL* handle_ = nullptr;
  std::string origin_;                    // of the address asked for
  int attempts_ = 0;                      // requests put on a connection
  bool heard_ = false;                    // anything of an answer arrived since the last one
  bool notResent_ = false;                // a request was held back from a second attempt
  bool refused_ = false;                  // held back, as the server refused it unprocessed
  std::string agreed_;                    // what the latest attempt's TLS handshake agreed on
  std::string protocol_;                  // see protocol()
  char curlError_[CURL_ERROR_SIZE] = {};  // curl's word on a failure, when it has one
  std::int64_t status_ = 0;               // of the latest final (2xx and up) status line
  bool gotStatus_ = false;                // a status line of the answer itself arrived
  std::string location_;                  // the first non-empty Location of the latest answer
  bool redirected_ = false;               // the latest answer was a redirect curl goes on to follow
  bool leftOrigin_ = false;  // that redirect led to another origin and was not followed
  bool capped_ = false;      // the body reached maxAnswerBytes and the rest was refused
  std::string body_;
  std::string requestId_;
  // Of the latest final answer: its Content-Length (-1: none or unreadable)
  // and the headers the clients act on.
  std::int64_t length_ = -1;
  std::vector<std::pair<std::string, std::string>> kept_;
};

int onRequest(void* t, char*, char*, int, int) {
  return static_cast<transfer*>(t)->beforeSend();
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* t) {
  return static_cast<transfer*>(t)->header(std::string_view(data, size * n));
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* t) {
  return static_cast<transfer*>(t)->body(std::string_view(data, size * n));
}

bool transfer::prepare(CURL* h, bool allowPlainHttp, const std::string& caBundle) {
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
  if (attempts_ > 0 && !heard_) {
    refused_ = agreed_ == "h2" && curlError_[0] == '\0';
    notResent_ = !refused_;
    return CURL_PREREQFUNC_ABORT;
  }
  // header() keeps a redirect from leaving the origin, with the Location
  // resolved as curl resolves it; this rests on the address curl actually
  // uses, before anything is sent there.
  if (attempts_ > 0 && !keepsOrigin(originOf(currentURL()))) {
    leftOrigin_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++attempts_;
  heard_ = false;
  agreed_ = agreedProtocol(handle_);
  return CURL_PREREQFUNC_OK;
}

std::size_t transfer::header(std::string_view line) {
  heard_ = true;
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
      status_ = code;
      gotStatus_ = true;
      location_.clear();
      redirected_ = false;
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
  if ((line == "\r\n" || line == "\n") && gotStatus_ && status_ >= 300 && status_ < 400 &&
      !location_.empty()) {
    // curl follows it; what counts is the next hop, which may never arrive.
    redirected_ = true;
    gotStatus_ = false;
    // Another origin would get the request again, body included (307 and
    // 308 keep it), so such a redirect is the answer; stopping here keeps
    // curl from even connecting there.
    if (!keepsOrigin(redirectOrigin(currentURL(), location_))) {
      leftOrigin_ = true;
      return 0;
    }
  }
  return line.size();
}

std::size_t transfer::body(std::string_view data) {
  std::size_t room = maxAnswerBytes - body_.size();
  if (data.size() > room) {
    body_.append(data.substr(0, room));
    capped_ = true;
    return room;
  }
  body_.append(data);
  return data.size();
}

httpOutcome transfer::outcome(CURLcode rc) {
  protocol_ = answeredProtocol(handle_);
  if (protocol_.empty()) protocol_ = agreed_;
  if (leftOrigin_) return httpAnswer{.status = status_};
  if (rc == CURLE_OK || (capped_ && rc == CURLE_WRITE_ERROR) || (gotStatus_ && brokenRead(rc))) {
    if (rc == CURLE_OK) {
      long code = 0;
      if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
        status_ = code;
      }
    }
    // libcurl may report a stream cut by a reset or a GOAWAY as complete
    // when transfers run side by side, so the length is checked here too.
    const bool shortOfLength =
        length_ >= 0 && static_cast<std::int64_t>(body_.size()) < length_ && !capped_;
    const bool cut = !capped_ && (rc != CURLE_OK || shortOfLength);
    return httpAnswer{
        .status = status_, .body = std::move(body_), .cut = cut, .headers = std::move(kept_)};
  }
  if (redirected_ && unfollowedRedirect(rc)) return httpAnswer{.status = status_};
  if (refused_) {
    return std::unexpected(failure(httpFailure::refused,
                                   "refused by the server before it was processed",
                                   static_cast<int>(rc)));
  }
  // curl's own words for its failure and its number, which is what a
  // maintainer looks up.
  std::string cause = notResent_ ? "the connection closed before an answer; not sent again"
                                 : std::string(curl_easy_strerror(rc)) + " (curl " +
                                       std::to_string(static_cast<int>(rc)) + ")";
  return std::unexpected(failure(httpFailure::noAnswer, std::move(cause), static_cast<int>(rc)));
}

}  // namespace

// A request and, once it has one, its outcome.
struct httpClient::job {
  explicit job(httpRequest req) : t(std::move(req)) {}

  transfer t;  // the driver's
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point queued;  // when it went into its service's line
  std::optional<httpOutcome> outcome;            // under the client's lock
  // Its waiter sleeps on this: woken when the outcome is in, or to drive.
  std::condition_variable wake;
};

// Every transfer of the run is in one curl multi handle, which keeps the
// connection pool. The client has no thread: whoever waits for an answer
// while nobody else does becomes the driver and runs the multi handle until
// its own answer is in, carrying everyone's transfers on the way; the others
// sleep until their outcome is in, or until the driver steps down and wakes
// one of them to drive next. Each sleeper is woken alone, so an answer costs
// one wake-up however many wait.
struct httpClient::impl {
  impl(bool allowPlainHttp, traceHook trace, std::string caBundle)
      : allowPlainHttp(allowPlainHttp), trace(std::move(trace)), caBundle(std::move(caBundle)) {}
  ~impl();

  const bool allowPlainHttp;
  const traceHook trace;
  const std::string caBundle;

  // The one lock: the requests not yet seen by a driver, whether someone
  // drives, who sleeps, and each job's outcome.
  std::mutex m;
  std::vector<std::shared_ptr<job>> incoming;
  std::vector<std::string> incomingOrigins;  // to connect to early
  std::vector<job*> sleepers;  // jobs whose waiters sleep, in the order they lay down
  bool driving = false;
  CURLM* multi = nullptr;  // made with the first request, then kept; woken from any thread

  // The driver's: touched only by the thread that set driving (or by the
  // destructor, when nobody can drive).
  // A service's line. Its width starts at one request in flight, and grows
  // by the requests waiting, up to maxInFlight, when the line has gone
  // connectionWait without a request sent or answered, or its last answer
  // took that long: a burst against a fast service goes over the connections
  // it has, and one against a slow service opens a connection for each
  // request.
  struct line {
    int inFlight = 0;
    int width = 1;
    std::deque<std::shared_ptr<job>> waiting;
    std::chrono::steady_clock::time_point moved;     // a request last sent or answered
    std::chrono::steady_clock::duration lastTook{};  // the last answer's answerTime
  };
  std::map<std::string, line, std::less<>> lines;  // by service
  std::map<CURL*, std::shared_ptr<job>> active;
  std::vector<CURL*> spare;
  CURLSH* share = nullptr;  // the TLS sessions, for each new connection to resume one
  earlyConnections early;

  bool open();
  void drive(const job* until, std::unique_lock<std::mutex>& lk);
  void admit(std::shared_ptr<job> j);
  void connectEarly(const std::string& origin);
  void fill(line& l);
  // Widens each line by the requests that have waited long enough, and sends
  // them; the milliseconds until the next of the others will have.
  int widen();
  void collect();
  void release(CURL* h);
  void finish(job& j, httpOutcome o);
  // Under the lock: the driver steps down and wakes a sleeper still without
  // its outcome, to drive next.
  void stepDown();
};

// Makes the multi and share handles with the first request; under the lock.
bool httpClient::impl::open() {
  if (multi != nullptr) return true;
  if (!curlReady()) return false;
  share = curl_share_init();
  multi = curl_multi_init();
  if (share == nullptr || multi == nullptr ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    multi = nullptr;
    share = nullptr;
    return false;
  }
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, pooledConnections);
  return true;
}

httpClient::impl::~impl() {
  // Nobody waits any more; what is still in flight or in line ends unanswered.
  auto abandon = [this](job& j) {
    finish(j, std::unexpected(failure(httpFailure::noAnswer, "the run ended before an answer")));
  };
  for (auto& [h, j] : active) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
    abandon(*j);
  }
  for (CURL* h : early.handles()) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  for (auto& [service, l] : lines) {
    for (auto& j : l.waiting) abandon(*j);
  }
  for (auto& j : incoming) abandon(*j);
  for (CURL* h : spare) curl_easy_cleanup(h);
  // The pool's connections close with the multi handle, before the sessions go.
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (share != nullptr) curl_share_cleanup(share);
}

// Runs every transfer until `until` has its outcome, or for one turn without
// waiting when there is none. Called holding the lock with nobody driving;
// gives it back held.
void httpClient::impl::stepDown() {
  driving = false;
  // A sleeper whose outcome is in has been woken already and leaves.
  auto next =
      std::find_if(sleepers.begin(), sleepers.end(), [](const job* j) { return !j->outcome; });
  if (next != sleepers.end()) (*next)->wake.notify_one();
}

void httpClient::impl::drive(const job* until, std::unique_lock<std::mutex>& lk) {
  driving = true;
  auto stepDown = [this, &lk] {
    if (!lk.owns_lock()) lk.lock();
    this->stepDown();
  };
  try {
    for (;;) {
      std::vector<std::shared_ptr<job>> fresh;
      fresh.swap(incoming);
      std::vector<std::string> origins;
      origins.swap(incomingOrigins);
      lk.unlock();
      for (const auto& o : origins) connectEarly(o);
      for (auto& j : fresh) admit(std::move(j));
      int running = 0;
      curl_multi_perform(multi, &running);
      collect();
      const int sleepMs = widen();
      lk.lock();
      // What came in meanwhile is sent before the driver steps down.
      if (!incoming.empty() || !incomingOrigins.empty()) continue;
      if (until == nullptr || until->outcome) break;
      lk.unlock();
      curl_multi_poll(multi, nullptr, 0, sleepMs, nullptr);
      lk.lock();
    }
  } catch (...) {
    stepDown();
    throw;
  }
  stepDown();
}

// A connection for the origin, opened now and kept for its first request.
void httpClient::impl::connectEarly(const std::string& origin) {
  CURL* h = early.open(origin);
  if (h != nullptr && curl_multi_add_handle(multi, h) != CURLM_OK) {
    early.opened(h, CURLE_FAILED_INIT);
    curl_easy_cleanup(h);
  }
}

// Into its service's line, and on to curl when the line has room.
void httpClient::impl::admit(std::shared_ptr<job> j) {
  line& l = lines.try_emplace(j->t.request().service).first->second;
  j->queued = std::chrono::steady_clock::now();
  l.waiting.push_back(std::move(j));
  fill(l);
}

int httpClient::impl::widen() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::milliseconds(pollLimitMs);
  for (auto& [service, l] : lines) {
    if (l.waiting.empty() || l.width >= maxInFlight) continue;
    const auto due = l.lastTook >= connectionWait
                         ? now
                         : std::max(l.moved, l.waiting.front()->queued) + connectionWait;
    if (due > now) {
      next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(due - now));
      continue;
    }
    l.width = std::min(maxInFlight, l.inFlight + static_cast<int>(l.waiting.size()));
    fill(l);
  }
  return static_cast<int>(next.count());
}

void httpClient::impl::fill(line& l) {
  while (l.inFlight < l.width && !l.waiting.empty()) {
    // A connection being made for the request's origin is nearer than a new
    // one would be.
    if (early.opening(originOf(l.waiting.front()->t.request().url))) break;
    std::shared_ptr<job> j = std::move(l.waiting.front());
    l.waiting.pop_front();
    j->began = std::chrono::steady_clock::now();
    CURL* h = nullptr;
    if (!spare.empty()) {
      h = spare.back();
      spare.pop_back();
    } else {
      h = curl_easy_init();
    }
    if (h == nullptr || !j->t.prepare(h, allowPlainHttp, caBundle) || !early.offer(h) ||
        curl_easy_setopt(h, CURLOPT_SHARE, share) != CURLE_OK ||
        curl_multi_add_handle(multi, h) != CURLM_OK) {
      if (h != nullptr) release(h);
      finish(*j, unbuilt());
      continue;
    }
    active.emplace(h, std::move(j));
    ++l.inFlight;
    l.moved = std::chrono::steady_clock::now();
  }
}

// Hands each finished transfer its outcome, and its place in line to the next.
void httpClient::impl::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    CURLcode rc = msg->data.result;
    if (early.owns(h)) {
      early.opened(h, rc);
      curl_multi_remove_handle(multi, h);
      curl_easy_cleanup(h);
      for (auto& [service, l] : lines) fill(l);
      continue;
    }
    auto it = active.find(h);
    if (it == active.end()) continue;
    std::shared_ptr<job> j = std::move(it->second);
    active.erase(it);
    httpOutcome o = j->t.outcome(rc);
    line& l = lines.find(j->t.request().service)->second;
    l.lastTook = answerTime(h);
    curl_multi_remove_handle(multi, h);
    release(h);
    --l.inFlight;
    l.moved = std::chrono::steady_clock::now();
    finish(*j, std::move(o));
    fill(l);
  }
}

// A finished handle forgets its transfer (the header list dies with the job)
// and is kept for the next.
void httpClient::impl::release(CURL* h) {
  curl_easy_reset(h);
  if (spare.size() < spareHandles) {
    spare.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
}

// The trace first, so that its line is written before the caller goes on.
void httpClient::impl::finish(job& j, httpOutcome o) {
  if (trace) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - j.began);
    const httpRequest& req = j.t.request();
    trace(httpExchange{.service = req.service,
                       .method = req.method,
                       .url = req.url,
                       .status = o ? o->status : 0,
                       .cause = o ? std::string_view() : o.error().cause,
                       .protocol = j.t.protocol(),
                       .milliseconds = took.count(),
                       .bytes = o ? o->body.size() : 0,
                       .requestId = o ? std::string_view(j.t.requestId()) : ""});
  }
  {
    std::lock_guard lk(m);
    j.outcome = std::move(o);
  }
  j.wake.notify_one();
}

httpClient::httpClient(bool allowPlainHttp, traceHook trace, std::string caBundle)
    : p_(std::make_unique<impl>(allowPlainHttp, std::move(trace), std::move(caBundle))) {
  curlReady();
}

httpClient::~httpClient() = default;

pendingAnswer httpClient::start(httpRequest req) {
  auto j = std::make_shared<job>(std::move(req));
  impl& c = *p_;
  std::unique_lock lk(c.m);
  if (!c.open()) {
    lk.unlock();
    // Without a multi handle nobody ever drives, so this cannot meet another trace.
    c.finish(*j, unbuilt());
    return pendingAnswer(c, std::move(j));
  }
  c.incoming.push_back(j);
  if (c.driving) {
    CURLM* multi = c.multi;
    lk.unlock();
    curl_multi_wakeup(multi);
  } else {
    c.drive(nullptr, lk);
  }
  return pendingAnswer(c, std::move(j));
}

void httpClient::connectEarly(std::vector<std::string> origins) {
  impl& c = *p_;
  std::unique_lock lk(c.m);
  if (origins.empty() || !c.open()) return;
  for (auto& o : origins) c.incomingOrigins.push_back(std::move(o));
  if (c.driving) {
    CURLM* multi = c.multi;
    lk.unlock();
    curl_multi_wakeup(multi);
  } else {
    c.drive(nullptr, lk);
  }
}

httpOutcome httpClient::send(const httpRequest& req) {
  return start(req).wait();
}

std::vector<httpOutcome> httpClient::sendAll(std::vector<httpRequest> reqs) {
  std::vector<pendingAnswer> pending;
  pending.reserve(reqs.size());
  for (auto& r : reqs) pending.push_back(start(std::move(r)));
  std::vector<httpOutcome> out;
  out.reserve(pending.size());
  for (auto& p : pending) out.push_back(p.wait());
  return out;
}

httpOutcome pendingAnswer::wait() {
  if (!job_) return unbuilt();
  httpClient::impl& c = *client_;
  std::unique_lock lk(c.m);
  while (!job_->outcome) {
    if (c.driving) {
      c.sleepers.push_back(job_.get());
      job_->wake.wait(lk);
      std::erase(c.sleepers, job_.get());
    } else {
      c.drive(job_.get(), lk);
    }
  }
  httpOutcome o = std::move(*job_->outcome);
  lk.unlock();
  job_.reset();
  return o;
}

std::optional<std::string_view> httpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (curl_strequal(n.c_str(), std::string(name).c_str())) return std::string_view(v);
  }
  return std::nullopt;
}

error failureError(const httpFailure& f, const serviceWords& words) {
  return error::plain(std::string(f == httpFailure::build ? words.notMade : words.unreachable))
      .withCause(f.cause);
}

}  // namespace stripePlugin
