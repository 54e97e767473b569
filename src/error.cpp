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

error error::withText(std::string text) const {
  error e = *this;
  e.text_ = std::move(text);
  return e;
}

error error::withSentence(std::string_view sentence) const {
  return withText(text_ + (text_.ends_with('.') ? " " : ". ") + std::string(sentence));
}

error error::withLead(std::string_view lead) const {
  return withText(std::string(lead) + ": " + text_);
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

bool isStatus(const error& e, std::int64_t status) {
  return e.isApiError() && e.status() == status;
}

}  // namespace stripePlugin
