// One request of the transport as curl carries it, from the moment curl takes
// it to its outcome: the header and body callbacks, which redirects it
// follows, a request curl would send a second time, and what the answer comes
// to. Internal to the transport: only http.cpp uses it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange.h"

namespace stripePlugin {

// How long the service took to answer the transfer on h, from when the request
// was sent to the answer's first byte: the connection and its handshake left
// out. Zero when curl cannot tell.
std::chrono::steady_clock::duration answerTime(CURL* h);

httpFailure failure(httpFailure::kind k, std::string cause, int curlCode = 0);
// Why a request that could not be made has no answer.
httpFailure unbuilt();

// The header list curl reads a request's headers from, freed with it.
struct headerList {
  curl_slist* list = nullptr;
  headerList() = default;
  headerList(const headerList&) = delete;
  headerList& operator=(const headerList&) = delete;
  ~headerList() { curl_slist_free_all(list); }
  bool add(const std::string& line);
};

// The request, the header list curl reads from it, and what arrived of the
// answer. The rules that tie these together are its methods; curl's callbacks
// only forward to them. Where the transfer stands is one phase, changed in one
// place, which is also where the trace hears of it once it is done.
class transfer {
 public:
  // trace: told of the transfer once it is done; may be empty, and must
  // outlive the transfer.
  transfer(httpRequest req, const traceHook& trace) : req_(std::move(req)), trace_(&trace) {}
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  const httpRequest& request() const { return req_; }

  // Checks the request and sets every option of it on h, the limits among
  // them; false when it cannot be made (h may be null: curl had no handle).
  // The trace counts the request's time from here.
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
  // The trace hears of it first.
  httpOutcome outcome(CURLcode rc);
  // Ends it without curl's word: it could not be made, or the run ended
  // first. The trace hears of it first.
  httpOutcome end(httpFailure f);

 private:
  enum class phase {
    waiting,      // not yet put on a connection
    sending,      // on a connection, nothing of its answer heard yet
    heard,        // the status line of a final (2xx and up) answer arrived
    capped,       // that answer's body reached maxAnswerBytes and the rest was refused
    redirecting,  // that answer was a redirect within the origin, which curl follows
    following,    // the redirect's request is on a connection, nothing of its answer heard yet
    leftOrigin,   // a redirect led to another origin: not followed, it is the answer
    refused,      // curl would send it again after the server refused it unprocessed: held back
    notResent,    // curl would send it again after its connection died: held back
    done,         // the outcome is given (and traced)
  };
  // An interim (1xx) answer leaves the phase as it is: once anything of an
  // answer has arrived curl does not send the request again on its own, so
  // an interim one never decides what beforeSend does. A capped body is a
  // phase, not a mark beside one: curl stops at the refused rest, and only
  // the outcome follows.

  // The one way the phase changes.
  void to(phase next) { phase_ = next; }
  // Into done with the outcome: the trace hears of it before it leaves.
  httpOutcome finish(httpOutcome o);
  // What curl's code comes to in the phase the transfer reached.
  httpOutcome conclude(CURLcode rc);
  bool buildHeaders();
  bool setOptions(CURL* h, bool allowPlainHttp, const std::string& caBundle);
  // The one rule for where a request may go: the origin it was made for.
  bool keepsOrigin(const std::string& origin) const { return !origin.empty() && origin == origin_; }
  // The address curl is at now: the one asked for, or a redirect's.
  std::string currentURL() const;

  httpRequest req_;
  const traceHook* trace_;
  phase phase_ = phase::waiting;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  headerList headers_;
  CURL* handle_ = nullptr;
  std::string origin_;                    // of the address asked for
  std::string agreed_;                    // what the latest attempt's TLS handshake agreed on
  std::string protocol_;                  // of the connection, for the trace (see httpExchange)
  char curlError_[CURL_ERROR_SIZE] = {};  // curl's word on a failure, when it has one
  // Of the latest final (2xx and up) answer: its status, its first non-empty
  // Location, its Request-Id, its Content-Length (-1: none or unreadable),
  // the headers the clients act on, and its body.
  std::int64_t status_ = 0;
  std::string location_;
  std::string requestId_;
  std::int64_t length_ = -1;
  std::vector<std::pair<std::string, std::string>> kept_;
  std::string body_;
};

}  // namespace stripePlugin
