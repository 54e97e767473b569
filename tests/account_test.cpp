// The account guard, the pin file and whoami, end to end through the harness
// and the stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "standin.h"
#include "support.h"

namespace {

constexpr const char* account = "acct_1StandIn00000000";
constexpr const char* other = "acct_1Other000000000";
constexpr const char* notSetUp =
    "Refused: setup has not run for this key yet, so the account it belongs to is not known. Run "
    "setup first. Nothing was changed.";
constexpr const char* pinSource = "the account setup kept for this member";

std::string otherAccountRefusal(const std::string& keyAccount, const std::string& want,
                                const std::string& source) {
  return "Refused: the stripe connection's key belongs to Stripe account " + keyAccount + ", not " +
         want + " (" + source +
         "). Nothing was changed. If the key was changed to another account on purpose, a person "
         "sets expectedAccount to " +
         keyAccount + " and runs setup.";
}

struct guardRun {
  standin::server s;
  std::string dir = tempDir();

  processRun run(const std::vector<std::string>& instructions, const std::string& expected = "",
                 std::string key = std::string(standin::testKey)) {
    pluginRequest request;
    request.instructions = instructions;
    if (!expected.empty()) request.config = {{"expectedAccount", jsonString(expected)}};
    request.stripeKey = std::move(key);
    request.workingDirectory = dir;
    return runHarness(requestJson(request), s.base(), s.base(), "2026-01-31T12:00:00Z");
  }
  void pin(const std::string& id) {
    std::ofstream(dir + "/stripe-account.json") << "{\"account\":\"" << id << "\"}\n";
  }
  int accountRequests() const { return static_cast<int>(s.log("/v1/account").size()); }
};

std::string whoamiAnswer(const std::string& expectedLine) {
  return std::string("account ") + account +
         "\nenvironment test\nkey rk_test_\u2026 (restricted)\n" + expectedLine;
}

TEST(Guard, ExpectedAccountAndPin) {
  {
    SCOPED_TRACE("the setting: one account request and one connection for the whole run");
    guardRun g;
    g.pin(other);  // the setting wins over the pin
    auto r = g.run({"whoami", "events", "customer find ada@example.com"}, account);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(
        r.lines,
        (std::vector<std::string>{
            progressLine("whoami"), progressLine("events"), progressLine("customer find"),
            okLine("1. " +
                   whoamiAnswer("expected account " + std::string(account) + " (expectedAccount)") +
                   "\n\n2. No events.\n\n3. No customer has the "
                   "email ada@example.com.")}));
    EXPECT_EQ(g.accountRequests(), 1);
    EXPECT_EQ(g.s.connections(), 1);
  }
  {
    SCOPED_TRACE("the pin");
    guardRun g;
    g.pin(account);
    auto r = g.run({"whoami"});
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           progressLine("whoami"),
                           okLine(whoamiAnswer("expected account " + std::string(account) + " (" +
                                               pinSource + ")"))}));
  }
}

// A lenient check with nothing expected does not confirm the account for the
// commands after it; a pin that setup wrote does. The account is asked for
// once either way.
TEST(Guard, LenientCheckConfirmsOnlyWhatIsExpected) {
  const std::string notKept =
      "the account could not be kept in this member's workspace: open @/missing/"
      "stripe-account.json: no such file or directory";
  struct {
    const char* name;
    std::vector<std::string> instructions;
    bool pinned = false;
    bool unwritable = false;
    int status;
    std::vector<std::string> lines;  // "@" stands for the working directory; empty: not compared
  } cases[] = {
      {.name = "whoami with nothing expected, then a command",
       .instructions = {"whoami", "events"},
       .status = 1,
       .lines = {progressLine("whoami"), progressLine("events"), refusedLine("events", notSetUp),
                 errorLine("1. " + whoamiAnswer("expected account: not set yet; run setup") +
                           "\n\n2. " + notSetUp)}},
      {.name = "setup that cannot keep the pin, then a command",
       .instructions = {"setup", "events"},
       .unwritable = true,
       .status = 1,
       .lines = {progressLine("setup"), progressLine("events"), refusedLine("events", notSetUp),
                 errorLine("1. " + notKept + "\n\n2. " + notSetUp)}},
      {.name = "whoami, setup that keeps the pin, then a command",
       .instructions = {"whoami", "setup", "events"},
       .status = 0},
      {.name = "whoami with a pin, then a command",
       .instructions = {"whoami", "events"},
       .pinned = true,
       .status = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guardRun g;
    const std::string dir = g.dir;
    if (c.pinned) g.pin(account);
    if (c.unwritable) g.dir += "/missing";
    auto r = g.run(c.instructions);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.lines.empty()) {
      std::vector<std::string> want;
      for (std::string line : c.lines) {
        if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, dir);
        want.push_back(line);
      }
      EXPECT_EQ(r.lines, want);
    }
    EXPECT_EQ(g.accountRequests(), 1);
  }
}

TEST(Guard, Refusals) {
  {
    SCOPED_TRACE("neither: the strict check refuses, and asks again for the next item");
    guardRun g;
    auto r = g.run({"events", "PRODUCT show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           progressLine("events"), refusedLine("events", notSetUp),
                           progressLine("product show"), refusedLine("product show", notSetUp),
                           errorLine("1. " + std::string(notSetUp) + "\n\n2. " + notSetUp)}));
    EXPECT_EQ(g.accountRequests(), 2);
  }
  {
    SCOPED_TRACE("a pin naming another account");
    guardRun g;
    g.pin(other);
    auto r = g.run({"events"});
    std::string refusal = otherAccountRefusal(account, other, pinSource);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{progressLine("events"), refusedLine("events", refusal),
                                        errorLine(refusal)}));
  }
  {
    SCOPED_TRACE("balance, in any letter case and with words after it, is behind the guard too");
    guardRun g;
    g.pin(other);
    auto r = g.run({"Balance now"});
    std::string refusal = otherAccountRefusal(account, other, pinSource);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{progressLine("balance"), refusedLine("balance", refusal),
                                        errorLine(refusal)}));
    EXPECT_TRUE(g.s.log("/v1/balance").empty());
  }
  {
    SCOPED_TRACE("the setting naming another account, the pin the key's own");
    guardRun g;
    g.pin(account);
    auto r = g.run({"whoami"}, other);
    std::string refusal = otherAccountRefusal(account, other, "expectedAccount");
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{progressLine("whoami"), refusedLine("whoami", refusal),
                                        errorLine(refusal)}));
  }
  {
    SCOPED_TRACE("a key the service does not accept");
    guardRun g;
    auto r = g.run({"events"}, account, "rk_test_unknown0000000000000000");
    std::string refusal =
        "Refused: Stripe does not accept the key in the stripe connection (401). It may have been "
        "deleted or rolled; make a new restricted key and put it in the connection in Team "
        "settings -> Connections.";
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{progressLine("events"), refusedLine("events", refusal),
                                        errorLine(refusal)}));
    EXPECT_EQ(r.out.find("unknown0000"), std::string::npos);
  }
}

TEST(Guard, ForbiddenAccountRequest) {
  {
    SCOPED_TRACE("a 403 naming the account counts as that account");
    guardRun g;
    g.s.setAccountAnswer(standin::accountAnswer::forbiddenNaming);
    auto r = g.run({"events"}, account);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  {
    SCOPED_TRACE("a 403 naming none is the service's error, not a refusal");
    guardRun g;
    g.s.setAccountAnswer(standin::accountAnswer::forbiddenPlain);
    auto r = g.run({"events"}, account);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           progressLine("events"),
                           errorLine("Stripe answered 403: The provided key does not have the "
                                     "required permissions for this endpoint. Having the "
                                     "'rak_accounts_kyc_basic_read' permission would allow this "
                                     "request to continue.")}));
  }
}

}  // namespace
