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

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "exchange.h"

namespace stripePlugin {

// Requests of one service that are with curl at once; more wait in line.
constexpr int maxInFlight = 8;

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
