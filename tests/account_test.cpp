// The account guard: where the pin lives and how it is read and written,
// directly; then the guard, the pin file and whoami end to end through the
// harness and the stand-in.
#include "account.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "standin.h"
#include "support.h"

using namespace stripePlugin;

namespace {

// The expected paths follow from the text of the directory alone. A "." and doubled or trailing
// slashes drop out, and ".." removes the element before it, so "/home/m/./a/../b" loses "." and
// then "a" and becomes "/home/m/b". With nothing left to remove, ".." stays in a relative path
// ("rel/../.." gives "..") and vanishes at the root ("/.." gives "/"). An empty result gives the
// bare file name, without "./". "..." and "..b" are ordinary names.
TEST(Guard, PinPath) {
  struct {
    const char* dir;
    const char* want;
  } cases[] = {
      {"", "stripe-account.json"},
      {".", "stripe-account.json"},
      {"/home/m//work/", "/home/m/work/stripe-account.json"},
      {"/home/m/./a/../b", "/home/m/b/stripe-account.json"},
      {"rel/../..", "../stripe-account.json"},
      {"/..", "/stripe-account.json"},
      {"//srv", "/srv/stripe-account.json"},
      {"///srv//", "/srv/stripe-account.json"},
      {"a/b/../../..", "../stripe-account.json"},
      {"../a/..", "../stripe-account.json"},
      {"../../a/./b/..", "../../a/stripe-account.json"},
      {"/../../a", "/a/stripe-account.json"},
      {"./.", "stripe-account.json"},
      {"a/..", "stripe-account.json"},
      {"...", ".../stripe-account.json"},
      {"a/.../..b/.", "a/.../..b/stripe-account.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(accountGuard(c.dir).pinPath(), c.want);
  }
}

// Lists hidden names too, since readdir returns them, so a temporary file with a leading dot would
// show up. A directory that cannot be opened gives an empty set, the same as an empty directory.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// Whatever stands at the pin path, reading never follows it out of the
// working directory, never waits and never takes more than a small file, and
// writing replaces it whole or fails without leaving anything behind.
TEST(Guard, PinFile) {
  const std::string account = "acct_1StandIn00000000";
  const std::string other = "acct_1Other000000000";
  const std::string otherPin = "{\"account\":\"" + other + "\"}\n";
  // Appends spaces to a valid pin until the file is exactly size bytes. JSON allows the trailing
  // blanks, so only the size can decide whether the pin is read. size must be at least the length
  // of otherPin, because the subtraction is unsigned. The temporary stream closes at the end of
  // the statement, before the guard reads.
  auto padded = [&](const std::string& pin, std::size_t size) {
    std::ofstream(pin, std::ios::binary) << otherPin << std::string(size - otherPin.size(), ' ');
  };
  struct {
    // The functions return void, as the ASSERT_ macros inside them require.
    const char* name;
    // Makes what stands at pin; victim lies outside the working directory.
    std::function<void(const std::string& pin, const std::string& victim)> prepare;
    std::string wantRead;   // empty: no pin
    std::string wantError;  // empty: written; "@" stands for the pin path
    bool nulInDirectory = false;
  } cases[] = {
      {"nothing there", [](auto&, auto&) {}, ""},
      {"a regular pin keeps its mode",
       [&](const std::string& pin, auto&) {
         // The mode is set after the file is written, so the umask has no say in it. 0640 differs
         // from the 0600 a new pin gets, so a write that reset the mode would be noticed.
         std::ofstream(pin) << otherPin;
         ::chmod(pin.c_str(), 0640);
       },
       other},
      {"a symlink to a pin elsewhere",
       [](const std::string& pin, const std::string& victim) {
         // The victim holds a well-formed pin for the other account. A read that followed the link
         // would return that account instead of nothing, and a write that followed it would change
         // the victim's text.
         ASSERT_EQ(::symlink(victim.c_str(), pin.c_str()), 0);
       },
       ""},
      {"a dangling symlink",
       [](const std::string& pin, const std::string& victim) {
         // The target does not exist, so a write through the link would create victim.txt.new
         // outside, which the listing of that directory below would show.
         ASSERT_EQ(::symlink((victim + ".new").c_str(), pin.c_str()), 0);
       },
       ""},
      {"a FIFO", [](const std::string& pin, auto&) { ASSERT_EQ(::mkfifo(pin.c_str(), 0600), 0); },
       ""},
      {"a directory",
       [](const std::string& pin, auto&) { ASSERT_EQ(::mkdir(pin.c_str(), 0700), 0); }, "",
       "rename @: is a directory"},
      {"a symlink to /dev/zero",
       [](const std::string& pin, auto&) { ASSERT_EQ(::symlink("/dev/zero", pin.c_str()), 0); },
       ""},
      {"a pin padded to 4 KiB", [&](const std::string& pin, auto&) { padded(pin, 4096); }, other},
      {"a pin padded past 4 KiB", [&](const std::string& pin, auto&) { padded(pin, 4097); }, ""},
      {"a 50 MB file",
       [&](const std::string& pin, auto&) {
         // The file begins with a valid pin, so its content alone would not explain an empty read;
         // truncate then extends it with zero bytes to 52,428,800.
         std::ofstream(pin) << otherPin;
         ASSERT_EQ(::truncate(pin.c_str(), 50 << 20), 0);  // sparse: cheap to make
       },
       ""},
      {"a NUL byte in the working directory", [](auto&, auto&) {}, "",
       "open @: the working directory holds a NUL byte", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tempDir();
    const std::string outside = tempDir();
    const std::string victim = outside + "/victim.txt";
    std::ofstream(victim) << otherPin;
    // In the NUL case the directory is the victim's path followed by a NUL byte. A system call
    // that takes a C string would stop there and reach the victim itself, so the guard has to
    // report the byte instead of passing the path on.
    const accountGuard guard(c.nulInDirectory ? victim + std::string(1, '\0') : dir);
    const std::string pin = guard.pinPath();
    // The guard is built first because its pinPath says where the obstacle goes.
    c.prepare(pin, victim);
    // A regular pin keeps its mode; anything else is replaced by an owner-only file.
    struct stat before;
    mode_t wantMode = 0600;
    // lstat looks at the link itself, so a symlink to a regular file keeps the 0600 expectation.
    // The mask drops the file type and leaves the permission bits, such as 0640. In the NUL case
    // this reaches the victim, but the mode is not used because the write is expected to fail.
    if (::lstat(pin.c_str(), &before) == 0 && S_ISREG(before.st_mode))
      wantMode = before.st_mode & 07777;

    // The read has to come before the write, which replaces what stood there. For the FIFO no
    // writer exists, so an ordinary blocking open for reading would hang here.
    EXPECT_EQ(guard.readPin(), c.wantRead);
    auto written = guard.writePin(account);
    if (c.wantError.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().text();
      struct stat st;
      // Again lstat: had the write gone through a symlink, the link would still stand here and the
      // regular file check would fail.
      ASSERT_EQ(::lstat(pin.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, wantMode);
      // The whole text is compared, so remains of a longer earlier file, such as padding, would be
      // caught.
      EXPECT_EQ(fileText(pin), "{\"account\":\"" + account + "\"}\n");
      EXPECT_EQ(guard.readPin(), account);
    } else {
      ASSERT_FALSE(written.has_value());
      std::string want = c.wantError;
      // Each expected error must contain an "@", because replace throws when find returns npos.
      // The pin goes in as a std::string, so a NUL byte in it takes part in the comparison.
      want.replace(want.find('@'), 1, pin);
      EXPECT_EQ(written.error().text(), want);
    }
    // These checks run after success and failure alike: the victim must keep its text, and its
    // directory must gain no file.
    EXPECT_EQ(fileText(victim), otherPin);
    EXPECT_EQ(entries(outside), std::set<std::string>{"victim.txt"});
    // Only the pin's own name may remain, which catches a temporary file left by a write. In the
    // directory case that name is the directory itself. An empty listing passes too, as in the NUL
    // case, where nothing is made in dir.
    for (const auto& name : entries(dir)) EXPECT_EQ(name, pinFileName) << "left behind";
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(outside);
  }
}

// ---- end to end

constexpr const char* account = "acct_1StandIn00000000";
constexpr const char* other = "acct_1Other000000000";
constexpr const char* notSetUp =
    "Refused: setup has not run for this key yet, so the account it belongs to is not known. Run "
    "setup first. Nothing was changed.";
// Stands in parentheses after the expected account, both in the whoami answer and in a refusal.
// When the expectation comes from the setting, "expectedAccount" takes its place.
constexpr const char* pinSource = "the account setup kept for this member";

// keyAccount appears twice: as the owner of the key and as the value a person would have to set.
// want is the account that was expected, and source says where that expectation came from.
// Swapping the first two arguments would still compile but reverse the advice.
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

  // expected: the expectedAccount setting; "": left out.
  processRun run(const std::vector<std::string>& instructions, const std::string& expected = "",
                 const std::string& key = endToEnd::key) const {
    return endToEnd::session{.base = s.base(), .expectedAccount = expected, .key = key, .dir = dir}
        .run(instructions);
  }
  // Writes the text that the PinFile test expects from writePin, without going through the guard.
  // It uses dir as it is at the time of the call, so it must come before run and before a test
  // points dir elsewhere.
  void pin(const std::string& id) {
    std::ofstream(dir + "/stripe-account.json") << "{\"account\":\"" << id << "\"}\n";
  }
  int accountRequests() const { return static_cast<int>(s.log("/v1/account").size()); }
};

// Only the expectation line varies. The key is shown by its prefix and an ellipsis, not in full.
std::string whoamiAnswer(const std::string& expectedLine) {
  return std::string("account ") + account +
         "\nenvironment test\nkey rk_test_\u2026 (restricted)\n" + expectedLine;
}

TEST(Guard, ExpectedAccountAndPin) {
  {
    SCOPED_TRACE("the setting: one account request for the whole run, and its connection kept");
    guardRun g;
    g.pin(other);  // the setting wins over the pin
    auto r = g.run({"whoami", "events", "customer find ada@example.com"}, account);
    EXPECT_EQ(r.status, 0) << r.out;
    // With several instructions the progress lines come first and one final line holds all
    // answers, numbered and separated by a blank line. A single instruction, as in the next block,
    // gets no number.
    EXPECT_EQ(
        r.lines,
        (std::vector<std::string>{
            progressLine("whoami"), progressLine("events"), progressLine("customer find"),
            okLine("1. " +
                   whoamiAnswer("expected account " + std::string(account) + " (expectedAccount)") +
                   "\n\n2. No events.\n\n3. No customer has the "
                   "email ada@example.com.")}));
    EXPECT_EQ(g.accountRequests(), 1);
    // The two lookups go side by side after the account check: a connection each at most.
    EXPECT_LE(g.s.connections(), 2);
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
  // A run fails as a whole when one item fails. In the first case whoami answers normally, but the
  // refused events makes the status 1, and the final error line still carries the answer of item
  // 1.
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
    // Keeps the real directory before "/missing" is appended below. The expected text spells
    // "@/missing/" itself, so "@" must stand for the shorter path.
    const std::string dir = g.dir;
    if (c.pinned) g.pin(account);
    // This directory is not created, so setup learns the account but opening a file for the pin
    // fails.
    if (c.unwritable) g.dir += "/missing";
    auto r = g.run(c.instructions);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.lines.empty()) {
      std::vector<std::string> want;
      // Each line is a copy, because the table is const and "@" is replaced in place. Lines
      // without "@" stay as they are.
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
    SCOPED_TRACE("neither: the strict check refuses each item; the account is asked once");
    guardRun g;
    auto r = g.run({"events", "PRODUCT show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           progressLine("events"), refusedLine("events", notSetUp),
                           progressLine("product show"), refusedLine("product show", notSetUp),
                           errorLine("1. " + std::string(notSetUp) + "\n\n2. " + notSetUp)}));
    EXPECT_EQ(g.accountRequests(), 1);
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
    // The progress line shows "balance": the command is recognised whatever its case, and the
    // extra word is not part of its label.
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
    // whoami passes when nothing is expected, but a mismatch refuses it like other commands. The
    // pin matches the key here, so the refusal can only come from the setting.
    auto r = g.run({"whoami"}, other);
    std::string refusal = otherAccountRefusal(account, other, "expectedAccount");
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{progressLine("whoami"), refusedLine("whoami", refusal),
                                        errorLine(refusal)}));
  }
  {
    SCOPED_TRACE("a key the service does not accept");
    guardRun g;
    // The setting names the right account, which leaves the key as the only reason to refuse.
    auto r = g.run({"events", "balance"}, account, "rk_test_unknown0000000000000000");
    std::string refusal =
        "Refused: Stripe does not accept the key in the stripe connection (401). It may have been "
        "deleted or rolled; make a new restricted key and put it in the connection in Team "
        "settings -> Connections.";
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{progressLine("events"), refusedLine("events", refusal),
                                        progressLine("balance"), refusedLine("balance", refusal),
                                        errorLine("1. " + refusal + "\n\n2. " + refusal)}));
    // The tail of the rejected key must not appear anywhere in the output.
    EXPECT_EQ(r.out.find("unknown0000"), std::string::npos);
    // An answer that did not give the account is asked again by the next item.
    EXPECT_EQ(g.accountRequests(), 2);
  }
}

// Items side by side ask for the account in item order until an answer gives
// it, so a failed answer goes to the item a run one at a time gives it to.
TEST(Guard, AFailedAccountAnswerGoesToTheFirstItemInEveryRun) {
  // The order in which items reach the guard depends on timing, so one passing round would prove
  // little.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    guardRun g;
    // A failure that is not retried, so that it reaches the item.
    g.s.script("GET", "/v1/account", answer(400, R"({"error":{"message":"try again"}})"), 1);
    // Answers held long enough for the items to go side by side.
    g.s.setDelay(20);
    // Many items, so that a later one would often reach the guard first.
    std::vector<std::string> items(12, "events");
    items.front() = "balance";
    auto r = g.run(items, account);
    // One progress line for each of the 12 items and one final line make 13. The assertion also
    // ensures that back() below has an element.
    ASSERT_EQ(r.lines.size(), items.size() + 1) << r.out;
    std::string answers = "1. Stripe answered 400: try again";
    // Item 1 takes the failed answer. Item 2 asks again and gets the account, which items 3 to 12
    // reuse, hence two account requests in total.
    for (std::size_t n = 2; n <= items.size(); ++n)
      answers += "\n\n" + std::to_string(n) + ". No events.";
    EXPECT_EQ(r.lines.back(), errorLine(answers));
    EXPECT_EQ(g.accountRequests(), 2);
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
    // The account stays unknown, so nothing can be compared with the setting. The run therefore
    // fails with the error line alone, without a refused line.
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
