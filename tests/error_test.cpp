// The error type: context added to an error keeps its kind, and a sentence
// added after a text that already ends in a full stop gets no second one. A
// failure that followed is kept beside the first and shown after it.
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

// The failure of a clean-up, as Stripe answers it.
error removalFailed() {
  return error::apiError(400, "", "try later");
}

followUp removing(std::string_view id, followUp::joining how = followUp::joining::sentence) {
  return {.lead = "Removing " + std::string(id) + " failed (",
          .failure = removalFailed(),
          .close = "); delete it",
          .how = how};
}

TEST(Error, FollowUpsAreShownAfterTheText) {
  const error plain = error::plain("The write failed");
  struct row {
    std::string name;
    error e;
    std::string want;
  } rows[] = {
      {"none", plain, "The write failed"},
      {"a sentence after a text without a full stop", plain.withFollowUp(removing("we_1")),
       "The write failed. Removing we_1 failed (Stripe answered 400: try later); delete it"},
      {"a sentence after a full stop", error::plain("Lost.").withFollowUp(removing("we_1")),
       "Lost. Removing we_1 failed (Stripe answered 400: try later); delete it"},
      {"run on",
       plain.withFollowUp({.lead = ", and removing we_1 failed (",
                           .failure = removalFailed(),
                           .close = ")",
                           .how = followUp::joining::runOn}),
       "The write failed, and removing we_1 failed (Stripe answered 400: try later)"},
      // The second is set after the first as shown, whose close has no full stop.
      {"two, in the order added",
       plain.withFollowUp(removing("we_1")).withFollowUp(removing("we_2")),
       "The write failed. Removing we_1 failed (Stripe answered 400: try later); delete it. "
       "Removing we_2 failed (Stripe answered 400: try later); delete it"},
      {"a follow-up's own follow-up, inside its words",
       plain.withFollowUp({.lead = "Undoing failed (",
                           .failure = error::plain("Gone.").withFollowUp(removing("we_1")),
                           .close = ")."}),
       "The write failed. Undoing failed (Gone. Removing we_1 failed (Stripe answered 400: try "
       "later); delete it)."},
      // Context belongs to the error's own text; the follow-ups stay after it.
      {"a sentence added later",
       plain.withFollowUp(removing("we_1")).withSentence("Nothing was changed"),
       "The write failed. Nothing was changed. Removing we_1 failed (Stripe answered 400: try "
       "later); delete it"},
      {"a lead added later", plain.withFollowUp(removing("we_1")).withLead("checking"),
       "checking: The write failed. Removing we_1 failed (Stripe answered 400: try later); "
       "delete it"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.e.text(), r.want);
  }
  // Shown in an answer, where nothing failed before it.
  EXPECT_EQ(removing("we_1").text(),
            "Removing we_1 failed (Stripe answered 400: try later); delete it");
}

TEST(Error, FollowUpsLeaveTheKindOfTheFirst) {
  const error firsts[] = {
      error::plain("The write failed"),
      error::refusal("Refused: no."),
      error::apiError(404, "resource_missing", "No such endpoint."),
      error::signInRefused(),
  };
  for (const error& first : firsts) {
    SCOPED_TRACE(first.text());
    const error both = first.withFollowUp(removing("we_1")).withCause("reset by peer");
    EXPECT_EQ(both.kind(), first.kind());
    EXPECT_EQ(both.isRefusal(), first.isRefusal());
    EXPECT_EQ(both.isSignInRefused(), first.isSignInRefused());
    EXPECT_EQ(both.notFound(), first.notFound());
    EXPECT_EQ(both.status(), first.status());
    EXPECT_EQ(both.code(), first.code());
    EXPECT_EQ(both.message(), first.message());
    EXPECT_EQ(both.cause(), "reset by peer");
    // The follow-up is data: its own kind and fields are there to test.
    ASSERT_EQ(both.followUps().size(), 1u);
    const error& removal = both.followUps().front().failure;
    EXPECT_TRUE(isStatus(removal, 400));
    EXPECT_EQ(removal.message(), "try later");
    EXPECT_TRUE(first.followUps().empty());
  }
}

}  // namespace
