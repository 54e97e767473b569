#include "url.h"

#include <gtest/gtest.h>

using namespace stripePlugin;

namespace {

// The origins redirects are held to: scheme, host and port in lower case,
// the port filled in from the scheme, and a Location resolved against the
// address it came from.
TEST(Url, Origins) {
  struct {
    std::string base, location, want;
  } cases[] = {
      {"https://API.Stripe.com/v1/x?a=b", "", "https://api.stripe.com:443"},
      {"HTTP://127.0.0.1:8080", "", "http://127.0.0.1:8080"},
      {"https://user:pw@host:444/p", "", "https://host:444"},
      {"host/path", "", ""},
      {"/v1/account", "", ""},
      {std::string("https://a.example/\0", 19), "", ""},
      {"https://a.example/x/y", "/z", "https://a.example:443"},
      {"https://a.example/x/y", "../z?q", "https://a.example:443"},
      {"https://a.example/x", "//B.example/y", "https://b.example:443"},
      {"https://a.example/x", "http://a.example/y", "http://a.example:80"},
      {"https://a.example/x", "https://a.example:8443/y", "https://a.example:8443"},
      {"https://a.example/x", "/with space", "https://a.example:443"},
      {"https://a.example/x", "https://", ""},
      {"not a url", "/z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.base) + " -> " + c.location);
    if (c.location.empty()) {
      EXPECT_EQ(originOf(c.base), c.want);
    } else {
      EXPECT_EQ(redirectOrigin(c.base, c.location), c.want);
    }
  }
}

}  // namespace
