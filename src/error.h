// The program's one error type. Failures are values handed back with each
// result; callers tell them apart by kind (refusal, apiError) or by identity
// (the Azure sign-in refusal), never by searching the text. A failure that
// came after the first (a clean-up that failed too) is kept beside it as data
// and becomes text only when the error is shown.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace stripePlugin {

enum class errorKind { plain, refusal, apiError, signInRefused };

struct followUp;

class error {
 public:
  // A whole sentence for a person, without a technical cause.
  static error plain(std::string text);
  // A refusal to act; shown unchanged and published as a "refused" event.
  static error refusal(std::string text);
  // A Stripe answer outside 2xx.
  static error apiError(std::int64_t status, std::string code, std::string message);
  // The single value every 401 from Azure Resource Manager becomes.
  static error signInRefused();

  errorKind kind() const { return kind_; }
  bool isRefusal() const { return kind_ == errorKind::refusal; }
  bool isApiError() const { return kind_ == errorKind::apiError; }
  bool isSignInRefused() const { return kind_ == errorKind::signInRefused; }

  // The text shown to a person: the error's own, then each follow-up after
  // it, in the order they were added.
  std::string text() const;
  // What lay under it, for a maintainer (the transport's failure); never
  // part of the text.
  const std::string& cause() const { return cause_; }

  // The same error with context added to its own text (its follow-ups stay
  // after it); the kind stays, so a refusal stays a refusal, an apiError
  // keeps its fields and the sign-in refusal is still known as one.
  // withSentence: "<text>. <sentence>", with no second full stop when the
  // text already ends in one.
  error withSentence(std::string_view sentence) const;
  // withLead: "<lead>: <text>".
  error withLead(std::string_view lead) const;
  error withCause(std::string cause) const;
  // The same error, its kind and fields unchanged, with a failure that came
  // after it; callers still test what failed first.
  error withFollowUp(followUp next) const;
  const std::vector<followUp>& followUps() const { return followUps_; }

  // apiError fields; zero and empty for the other kinds.
  std::int64_t status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The one test for "Stripe has no such object".
  bool notFound() const { return kind_ == errorKind::apiError && status_ == 404; }

 private:
  errorKind kind_ = errorKind::plain;
  std::string text_;
  std::string cause_;
  std::int64_t status_ = 0;
  std::string code_;
  std::string message_;
  std::vector<followUp> followUps_;
};

// A failure that came after an error, with the words that introduce it and
// those that close it: "removing the endpoint " + id + " failed (", the
// failure, "); delete it in the Stripe Dashboard".
struct followUp {
  // How it is set after the text before it.
  enum class joining {
    sentence,  // a sentence of its own: ". " before it, or " " after a full stop
    runOn,     // straight after, its lead going on with the sentence before
  };
  std::string lead;
  error failure;
  std::string close;
  joining how = joining::sentence;

  // lead, the failure's text, close; for a follow-up shown in an answer,
  // where nothing failed before it.
  std::string text() const;
};

// A result that is either a value or an error; a caller that drops one is
// told so by the compiler.
template <class T>
class [[nodiscard]] result : public std::expected<T, error> {
 public:
  using std::expected<T, error>::expected;
  // An error handed on as it is: `if (!r) return r.error();`.
  result(error e) : std::expected<T, error>(std::unexpect, std::move(e)) {}
};
using status = result<void>;

// Shorthands for handing an error back from a function returning result<T>.
inline std::unexpected<error> failWith(error e) {
  return std::unexpected<error>(std::move(e));
}
inline std::unexpected<error> refused(std::string text) {
  return failWith(error::refusal(std::move(text)));
}
inline std::unexpected<error> failed(std::string text) {
  return failWith(error::plain(std::move(text)));
}

// True exactly when e is an apiError with the given HTTP status; for 404,
// notFound says it.
bool isStatus(const error& e, std::int64_t status);

}  // namespace stripePlugin
