// The error type: context added to an error keeps its kind, and a sentence
// added after a text that already ends in a full stop gets no second one.
#include "error.h"

#include <gtest/gtest.h>

using namespace stripePlugin;

namespace {

TEST(Error, ContextKeepsTheKind) {
  struct row {
    error e;
    std::string withSentence, withLead;
  } rows[] = {
      {error::plain("Stripe could not be reached"), "Stripe could not be reached. Nothing changed",
       "checking: Stripe could not be reached"},
      {error::apiError(500, "api_error", "Boom."), "Stripe answered 500: Boom. Nothing changed",
       "checking: Stripe answered 500: Boom."},
      {error::refusal("Refused: no."), "Refused: no. Nothing changed", "checking: Refused: no."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.e.text());
    error s = r.e.withSentence("Nothing changed");
    EXPECT_EQ(s.text(), r.withSentence);
    EXPECT_EQ(s.kind(), r.e.kind());
    EXPECT_EQ(s.status(), r.e.status());
    error l = r.e.withLead("checking");
    EXPECT_EQ(l.text(), r.withLead);
    EXPECT_EQ(l.kind(), r.e.kind());
  }
  // The sign-in refusal is still one with context added.
  EXPECT_TRUE(error::signInRefused().withSentence("Nothing was changed").isSignInRefused());
  EXPECT_TRUE(error::signInRefused().withLead("checking the vault").isSignInRefused());
  EXPECT_FALSE(error::plain("x").isSignInRefused());
}

}  // namespace
