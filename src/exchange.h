// The records of one request of the HTTPS transport: what is asked, the
// answer or why none came, and what the trace hook hears of it. Apart from
// the client (http.h) so that the transfer it drives uses them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stripePlugin {

constexpr std::size_t maxAnswerBytes = 4194304;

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

}  // namespace stripePlugin
