// The HTTPS transport shared by the Stripe and Azure clients: one libcurl
// handle per run so connections stay open, one attempt per request, a
// 30-second overall limit, answers capped at 4 MiB, no cookies, certificate
// verification always on, TLS 1.2 at least, https only (plain http only when
// the harness allows it), and redirects followed only within the origin
// (scheme, host and port): any other redirect is itself the answer.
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

struct httpRequest {
  std::string method;  // sent as written ("GET", "get", "DELETE", ...)
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
  std::string service;              // "stripe" or "azure": names the request in the trace
};

struct httpAnswer {
  std::int64_t status = 0;
  std::string body;  // at most maxAnswerBytes; a cut or broken read keeps what arrived
};

// Why no answer came. The clients turn the kind into their sentence for a
// member; the cause is for a maintainer and the trace.
struct httpFailure {
  enum kind {
    build,     // the request could not be made (bad method or address, plain http)
    noAnswer,  // connection, TLS, time limit: no answer arrived
  };
  httpFailure(kind k) : what(k) {}

  kind what;
  int curlCode = 0;   // libcurl's CURLcode; 0 when curl was not asked
  std::string cause;  // its text ("Timeout was reached (curl 28)"), or ours

  friend bool operator==(const httpFailure& f, kind k) { return f.what == k; }
};

// One request as the trace hook hears of it: never its headers or bodies.
// The texts are raw (the address with its query, the header as received);
// making them fit for a log is the hook's job.
struct httpExchange {
  std::string_view service;
  std::string_view method;
  std::string_view url;
  std::int64_t status = 0;  // 0: no answer came
  std::string_view cause;   // why no answer came; empty when one did
  std::int64_t milliseconds = 0;
  std::size_t bytes = 0;       // of the answer body, as far as it was read
  std::string_view requestId;  // the answer's Request-Id header; empty when it had none
};
using traceHook = std::function<void(const httpExchange&)>;

// How a client names its service to a member when a request got no answer.
struct serviceWords {
  std::string_view notMade;      // the request could not be made
  std::string_view unreachable;  // no answer came
};

// The failure as the error a member reads: plain, the service's sentence for
// its kind, with the transport's cause kept for a maintainer.
error failureError(const httpFailure& f, const serviceWords& words);

class httpClient {
 public:
  // allowPlainHttp: the harness may talk to stand-ins over http://.
  // trace: called once after every request, answered or not; may be empty.
  // caBundle: a PEM file of the only CAs trusted instead of the platform's
  // store; empty (the product's case) keeps the platform's store.
  explicit httpClient(bool allowPlainHttp = false, traceHook trace = {}, std::string caBundle = {});
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  std::expected<httpAnswer, httpFailure> send(const httpRequest& req);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace stripePlugin
