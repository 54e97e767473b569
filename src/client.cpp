/*
 * Sends form-encoded requests to Stripe and turns the answers into statuses, decoded bodies or
 * errors. The request methods all lead to begin, which builds the request, sends it and returns a
 * pendingCall; its wait collects the answer, repeats the request where the retry plan allows, and
 * then passes a 2xx body to the destination or builds an error from the body. Keeping start and
 * wait apart lets several calls be under way at once. A pendingCall uses its client for retries,
 * so the client must outlive it.
 */
#include "client.h"

#include <re2/re2.h>

#include <optional>
#include <utility>

#include "text.h"

namespace stripePlugin {

namespace {

constexpr serviceWords stripeWords{"the request to Stripe could not be made",
                                   "Stripe could not be reached; try again later"};
constexpr std::string_view noAccount = "Stripe did not say which account the key belongs to";
constexpr std::string_view keyRejected =
    "Refused: Stripe does not accept the key in the stripe connection (401). It may have been "
    "deleted or rolled; make a new restricted key and put it in the connection in Team settings "
    "-> Connections.";

// Stripe's error body: {"error": {"code": ..., "message": ...}}.
struct stripeError {
  std::string code;
  std::string message;
};

// A text member read on its own, so that one member of another type leaves
// only itself empty.
void readText(json::reader& r, std::string& out) {
  // Taking the raw value first moves r past the member whatever its type. With a number as "code",
  // the code stays empty and "message" is still read.
  std::string raw;
  if (!r.rawValue(raw)) return;
  std::string text = out;  // a null leaves the text as it was
  if (json::decode(raw, text)) out = std::move(text);
}

// Works on a reader of its own, so trouble inside the object does not disturb the caller's
// position. An "error" that is not an object leaves e as it was.
void readErrorObject(json::reader& r, stripeError& e) {
  std::string raw;
  if (!r.rawValue(raw)) return;
  json::reader inner(raw);
  if (!inner.beginObject()) return;
  // A later "error" object replaces an earlier one.
  e = stripeError{};
  std::string name;
  while (inner.nextMember(name) == 1) {
    if (foldEqual(name, "code")) {
      readText(inner, e.code);
    } else if (foldEqual(name, "message")) {
      readText(inner, e.message);
    } else if (!inner.skip()) {
      return;
    }
  }
}

// Reads what it can of an error body; a body that is not JSON gives nothing.
stripeError readStripeError(std::string_view body) {
  stripeError e;
  // Checking the whole body first means that one cut off halfway gives no error details, rather
  // than just those before the break.
  if (!json::valid(body)) return e;
  json::reader r(body);
  if (!r.beginObject()) return e;
  std::string name;
  while (r.nextMember(name) == 1) {
    if (foldEqual(name, "error")) {
      readErrorObject(r, e);
    } else if (!r.skip()) {
      break;
    }
  }
  return e;
}

struct accountAnswer {
  std::string id;
  static constexpr auto jsonMembers() { return std::tuple{json::field("id", &accountAnswer::id)}; }
};

}  // namespace

// Accepts "*", "charge", "charge.refunded" and "charge.*"; refuses an empty text, "charge.",
// capitals and digits.
bool isEventType(std::string_view text) {
  static const RE2 pattern(R"(^(\*|[a-z_]+(\.[a-z_]+)*(\.\*)?)$)");
  return RE2::FullMatch(text, pattern);
}

// A name with values 1 and 2 becomes "name=1&name=2", and one without values adds nothing.
// Clearing first only when a pair is written keeps a stray "&" from the front.
std::string encodeForm(const formParams& params) {
  std::string out;
  bool first = true;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) {
      if (!first) out += '&';
      first = false;
      out += queryEscape(name);
      out += '=';
      out += queryEscape(value);
    }
  }
  return out;
}

// Only the id is escaped; the collection goes in as written, so its own slashes still separate
// path segments.
std::string objectPath(std::string_view collection, std::string_view id) {
  return std::string(collection) + "/" + pathEscape(id);
}

stripeClient::stripeClient(httpClient& http, retries& retry, std::string key, std::string base)
    : http_(http), retry_(retry), key_(std::move(key)), base_(std::move(base)) {}

pendingCall stripeClient::start(std::string_view method, std::string_view path,
                                const formParams* params, std::string_view idempotencyKey,
                                destination dest) {
  return begin(method, path, params, idempotencyKey, std::move(dest), true);
}

// First attempts and retries both pass through here, so both are paced.
pendingAnswer stripeClient::send(httpRequest req) {
  retry_.paceStripe();
  return http_.start(std::move(req));
}

pendingCall stripeClient::begin(std::string_view method, std::string_view path,
                                const formParams* params, std::string_view idempotencyKey,
                                destination dest, bool repeatable) {
  httpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.service = "stripe";
  if (method == "GET" || method == "DELETE") {
    // The test is on the names, so a name without values still yields "?".
    if (params != nullptr && !params->empty()) {
      req.url += '?';
      req.url += encodeForm(*params);
    }
  } else {
    // The body is set even without parameters, so such a POST still gets its Content-Type header
    // below.
    req.body = params != nullptr ? encodeForm(*params) : std::string();
  }
  req.headers.emplace_back("Authorization", "Bearer " + key_);
  req.headers.emplace_back("Stripe-Version", std::string(stripeVersion));
  if (req.body) req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (!idempotencyKey.empty()) {
    req.headers.emplace_back("Idempotency-Key", std::string(idempotencyKey));
  }
  // Sends a copy, because the pendingCall keeps the request for retries. Each attempt therefore
  // carries the same Idempotency-Key, by which Stripe recognises a repeat.
  pendingAnswer answer = send(req);
  return pendingCall(*this, std::move(req), std::move(answer), path, std::move(dest), repeatable);
}

status pendingCall::wait() {
  httpOutcome answer = answer_.wait();
  bool mayBeDone = false;  // an earlier attempt may have been carried out
  // next is the number of the attempt to come, so the first retry is planned as attempt 2. The
  // loop ends when there is no reason to retry or the plan grants no further wait.
  for (int next = 2;; ++next) {
    auto why = stripeRetryReason(req_.method, answer, repeatable_);
    if (!why) break;
    retries& retry = client_->retry_;
    auto w = retry.plan("stripe", next, answer, *why);
    if (!w) break;
    // Kept across attempts because answer is overwritten below: if attempt 1 may have removed the
    // object and attempt 2 was turned away, a 404 on attempt 3 still counts as removed.
    mayBeDone = mayBeDone || mayHaveBeenDone(answer);
    retry.wait(*w, answer && accountWideLimit(*answer));
    // The connection choice depends on the latest answer alone, so it is set on a copy and req_
    // stays unchanged.
    httpRequest again = req_;
    again.freshConnection = wasRefused(answer);
    answer = client_->send(std::move(again)).wait();
  }
  if (!answer) return failWith(failureError(answer.error(), stripeWords));
  // A removal whose earlier attempt went through finds nothing left to remove.
  if (req_.method == "DELETE" && answer->status == 404 && mayBeDone) return {};
  replayed_ = answer->header("Idempotent-Replayed") == "true";
  // Integer division makes this 200 to 299. The destination runs only here, after the retries, so
  // it never sees the body of a failed attempt; if it cannot read the body, the call fails despite
  // Stripe's success.
  if (answer->status / 100 == 2) {
    if (dest_ && !dest_(answer->body)) {
      return failed("Stripe's answer to " + req_.method + " " + path_ + " could not be read");
    }
    return {};
  }
  stripeError e = readStripeError(answer->body);
  // Stripe's message goes into answers as it is shown to a person.
  return failWith(error::apiError(answer->status, std::move(e.code), shownText(e.message)));
}

status stripeClient::do_(std::string_view method, std::string_view path, const formParams* params,
                         std::string_view idempotencyKey, const destination& dest) {
  return start(method, path, params, idempotencyKey, dest).wait();
}

// Gives one status per call, in the order of calls, and a failure does not stop the rest. With
// together set, all calls are started before the first wait; their retries still run one call
// after another, inside wait.
std::vector<status> stripeClient::all(const std::vector<stripeCall>& calls, bool together) {
  std::vector<status> out;
  out.reserve(calls.size());
  if (!together) {
    for (const auto& c : calls) out.push_back(do_(c.method, c.path, &c.params, c.idempotencyKey));
    return out;
  }
  std::vector<pendingCall> pending;
  pending.reserve(calls.size());
  for (const auto& c : calls)
    pending.push_back(start(c.method, c.path, &c.params, c.idempotencyKey));
  for (auto& call : pending) out.push_back(call.wait());
  return out;
}

status stripeClient::get(std::string_view path, const formParams& query, const destination& dest) {
  return do_("GET", path, &query, "", dest);
}

status stripeClient::post(std::string_view path, const formParams& form,
                          std::string_view idempotencyKey, const destination& dest) {
  return do_("POST", path, &form, idempotencyKey, dest);
}

status stripeClient::del(std::string_view path) {
  return do_("DELETE", path, nullptr, "");
}

// The replay header tells whether Stripe carried out this request or returned the stored answer to
// an earlier one with the same key. It is read only after wait, which sets it.
result<answerOrigin> stripeClient::create(std::string_view path, const formParams& form,
                                          std::string_view idempotencyKey,
                                          const destination& dest) {
  pendingCall call = start("POST", path, &form, idempotencyKey, dest);
  if (auto sent = call.wait(); !sent) return sent.error();
  return call.replayed() ? answerOrigin::replayed : answerOrigin::fresh;
}

// Without an idempotency key Stripe cannot recognise a repeat and could do the work twice, so the
// call is marked as not repeatable for the retry decision.
status stripeClient::postOnce(std::string_view path, const formParams& form,
                              const destination& dest) {
  return begin("POST", path, &form, "", dest, false).wait();
}

result<std::string> stripeClient::accountID() {
  accountAnswer acct;
  status s = get(accountPath, {}, into(acct));
  if (s) {
    // A 2xx answer without an id is a failure, so a successful result is never an empty account.
    if (acct.id.empty()) return failed(std::string(noAccount));
    return acct.id;
  }
  const error& e = s.error();
  if (isStatus(e, 401)) return refused(std::string(keyRejected));
  if (isStatus(e, 403)) {
    // A key without the account permission still hears which account it is in.
    static const RE2 accountPattern("(acct_[A-Za-z0-9]+)");
    std::string id;
    // The first match in the message becomes the result. A 403 that names no account falls through
    // and is returned as an error, like the other statuses.
    if (RE2::PartialMatch(e.message(), accountPattern, &id)) return id;
  }
  return failWith(e);
}

}  // namespace stripePlugin
