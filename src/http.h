// The HTTPS transport shared by the Stripe and Azure clients: one connection
// pool per run (with TLS sessions reused, and HTTP/2 streams sharing a
// connection where the server offers it), one attempt per request (one the
// server refused unprocessed says so, for its caller to send again), a 30-second
// limit per request, answers capped at 4 MiB, no cookies, certificate
// verification always on, TLS 1.2 at least, https only (plain http only when
// the harness allows it), and redirects followed only within the origin
// (scheme, host and port): any other redirect is itself the answer.
// Requests may be sent from several threads at once, and several may be in
// flight together: at most 8 per service, the rest wait their turn. The
// transport has no thread of its own: a caller that waits for an answer
// carries every transfer forward meanwhile, so a run of one request at a time
// costs what a single blocking transfer does.
// An optional trace hook hears of every request once it is over.
// Certificates are checked against the platform's store, or against the one
// CA bundle the harness names for its stand-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace stripePlugin {

constexpr std::size_t maxAnswerBytes = 4194304;
// Requests of one service that are with curl at once; more wait in line.
constexpr int maxInFlight = 8;

struct httpRequest {
  std::string method;  // sent as written ("GET", "get", "DELETE", ...)
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
  // "stripe" or "azure": names the request in the trace, and the line it
  // waits in for its turn.
  std::string service;
  // On a new connection of its own, never one already open: how a request
  // the server refused goes again, so that it cannot meet the same refusal
  // beside the others sent again with it.
  bool freshConnection = false;
};

// The answer headers the clients act on; others are not kept.
constexpr std::string_view keptHeaders[] = {
    "Retry-After",
    "retry-after-ms",
    "x-ms-retry-after-ms",
    "Stripe-Should-Retry",
    "Stripe-Rate-Limited-Reason",
    "Idempotent-Replayed",
};

struct httpAnswer {
  std::int64_t status = 0;
  std::string body;  // at most maxAnswerBytes; a cut or broken read keeps what arrived
  // The answer ended before its end: the connection broke while it was read,
  // or it is shorter than its Content-Length said. Not set for a body cut at
  // maxAnswerBytes, which was refused on purpose.
  bool cut = false;
  // The keptHeaders the answer carried, as received (first value of each).
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of a kept header, its name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why no answer came. The clients turn the kind into their sentence for a
// member; the cause is for a maintainer and the trace.
struct httpFailure {
  enum kind {
    build,     // the request could not be made (bad method or address, plain http)
    noAnswer,  // connection, TLS, time limit: no answer arrived
    // The server refused it before processing it: an HTTP/2 stream it reset
    // with REFUSED_STREAM, or one past the last its GOAWAY let through.
    // Nothing of it was carried out, so it may go again, whatever it is.
    refused,
  };
  httpFailure(kind k) : what(k) {}

  kind what;
  int curlCode = 0;   // libcurl's CURLcode; 0 when curl was not asked
  std::string cause;  // its text ("Timeout was reached (curl 28)"), or ours

  friend bool operator==(const httpFailure& f, kind k) { return f.what == k; }
};

using httpOutcome = std::expected<httpAnswer, httpFailure>;

// Whether the server refused the request unprocessed: it may go again,
// on a fresh connection.
inline bool wasRefused(const httpOutcome& o) {
  return !o && o.error() == httpFailure::refused;
}

// One request as the trace hook hears of it: never its headers or bodies.
// The texts are raw (the address with its query, the header as received);
// making them fit for a log is the hook's job.
struct httpExchange {
  std::string_view service;
  std::string_view method;
  std::string_view url;
  std::int64_t status = 0;  // 0: no answer came
  std::string_view cause;   // why no answer came; empty when one did
  // The protocol of the connection ("h2", "http/1.1"): the answer's, or
  // without one, what the TLS handshake agreed on; empty when neither tells.
  std::string_view protocol;
  std::int64_t milliseconds = 0;
  std::size_t bytes = 0;       // of the answer body, as far as it was read
  std::string_view requestId;  // the answer's Request-Id header; empty when it had none
};
// Called once for every request, answered or not, never for two at once, on
// whichever thread carries the run's transfers at that moment: that is the
// thread of some caller that waits, not necessarily the one whose request it
// is. So what the hook reads must be safe to read from another thread.
using traceHook = std::function<void(const httpExchange&)>;

// How a client names its service to a member when a request got no answer.
struct serviceWords {
  std::string_view notMade;      // the request could not be made
  std::string_view unreachable;  // no answer came
};

// The failure as the error a member reads: plain, the service's sentence for
// its kind, with the transport's cause kept for a maintainer.
error failureError(const httpFailure& f, const serviceWords& words);

class pendingAnswer;

class httpClient {
 public:
  // allowPlainHttp: the harness may talk to stand-ins over http://.
  // trace: see traceHook; may be empty.
  // caBundle: a PEM file of the only CAs trusted instead of the platform's
  // store; empty (the product's case) keeps the platform's store.
  explicit httpClient(bool allowPlainHttp = false, traceHook trace = {}, std::string caBundle = {});
  // A request still in flight or in line then ends without an answer.
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  // Sends the request and waits for its outcome.
  httpOutcome send(const httpRequest& req);
  // Puts the request in line, sends it as far as it goes without waiting,
  // and gives it back, so that several can be in flight together.
  pendingAnswer start(httpRequest req);
  // Sends all of them together and waits for every one; the outcomes in the
  // order of the requests.
  std::vector<httpOutcome> sendAll(std::vector<httpRequest> reqs);
  // Starts a TCP connection to each origin ("https://host:port") for its
  // first request to take, without waiting: no TLS handshake and nothing
  // sent until a request goes there. An origin asked for again, or not
  // https, is left alone.
  void connectEarly(std::vector<std::string> origins);

 private:
  friend class pendingAnswer;
  struct job;
  struct impl;
  std::unique_ptr<impl> p_;
};

// A request on its way. wait() gives its outcome; while a caller waits, its
// thread carries every request in flight forward, since the client has no
// thread of its own: past start(), requests move only while some caller
// waits. wait() is called at most once, and only while the client lives; a
// request never waited for ends with its client.
class pendingAnswer {
 public:
  pendingAnswer(pendingAnswer&&) noexcept = default;
  pendingAnswer& operator=(pendingAnswer&&) noexcept = default;

  httpOutcome wait();

 private:
  friend class httpClient;
  pendingAnswer(httpClient::impl& client, std::shared_ptr<httpClient::job> j)
      : client_(&client), job_(std::move(j)) {}

  httpClient::impl* client_;
  std::shared_ptr<httpClient::job> job_;
};

}  // namespace stripePlugin
