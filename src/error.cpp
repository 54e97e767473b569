/*
 * Builds error values and turns them into the text a person reads. The factories set the kind and
 * the error's own text; each with-method copies the error and changes only the copy, so an error
 * can be extended while its original stays as it was. Follow-ups remain separate data until text()
 * joins them.
 */
#include "error.h"

#include "text.h"

namespace stripePlugin {

error error::plain(std::string text) {
  error e;
  e.text_ = std::move(text);
  return e;
}

error error::refusal(std::string text) {
  error e;
  e.kind_ = errorKind::refusal;
  e.text_ = std::move(text);
  return e;
}

namespace {

// What goes between a text and the sentence after it.
std::string_view sentenceBreak(std::string_view text) {
  return text.ends_with('.') ? " " : ". ";
}

}  // namespace

std::string error::text() const {
  std::string shown = text_;
  for (const followUp& next : followUps_) {
    // Judged on all the text so far, not just text_: after "A" and a run-on " (B)." the next
    // sentence gets only a space.
    if (next.how == followUp::joining::sentence) shown += sentenceBreak(shown);
    shown += next.text();
  }
  return shown;
}

// Recursive: the failure's own follow-ups appear before close.
std::string followUp::text() const {
  return lead + failure.text() + close;
}

error error::withSentence(std::string_view sentence) const {
  error e = *this;
  e.text_ += sentenceBreak(text_);
  e.text_ += sentence;
  return e;
}

error error::withLead(std::string_view lead) const {
  error e = *this;
  e.text_ = std::string(lead) + ": " + text_;
  return e;
}

error error::withFollowUp(followUp next) const {
  error e = *this;
  e.followUps_.push_back(std::move(next));
  return e;
}

error error::withCause(std::string cause) const {
  error e = *this;
  e.cause_ = std::move(cause);
  return e;
}

error error::apiError(std::int64_t status, std::string code, std::string message) {
  error e;
  e.kind_ = errorKind::apiError;
  e.status_ = status;
  e.code_ = std::move(code);
  // message is moved from here, so the text below must read e.message_.
  e.message_ = std::move(message);
  // The code stays out of the text: it is for programs, the message for people.
  e.text_ = e.message_.empty() ? "Stripe answered " + str(status) + "."
                               : "Stripe answered " + str(status) + ": " + e.message_;
  return e;
}

error error::signInRefused() {
  error e = plain(
      "Azure management refused the Microsoft sign-in (401); reconnect the microsoft connection "
      "from Admin, Connections");
  e.kind_ = errorKind::signInRefused;
  return e;
}

// The kind test keeps status 0 from matching errors that have no status.
bool isStatus(const error& e, std::int64_t status) {
  return e.isApiError() && e.status() == status;
}

}  // namespace stripePlugin
