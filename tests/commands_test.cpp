#include "commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "account.h"
#include "support.h"

using namespace stripePlugin;

namespace {

using args = std::vector<std::string>;

TEST(Commands, SplitArgs) {
  struct {
    std::string in;
    args want;
  } cases[] = {
      {"product ensure pro \"Pro plan\" 'a, b'", {"product", "ensure", "pro", "Pro plan", "a, b"}},
      {"  a \t\t b\n\rc  ", {"a", "b", "c"}},
      {"product ensure pro \"\"", {"product", "ensure", "pro", ""}},
      {"ab\"c d\"e", {"abc de"}},
      {"a\xC2\xA0"
       "b c",
       {"a\xC2\xA0"
        "b",
        "c"}},
      {"a\\\"b c\"", {"a\\b c"}},
      {"'say \"hi\"' x", {"say \"hi\"", "x"}},
      {"bad\xFF", {"bad\xEF\xBF\xBD"}},
      {"\xE3\x80\x80 a \xE3\x80\x80", {"a"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = splitArgs(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  for (const char* open : {"a \"b", "'", "x 'y\" z"}) {
    SCOPED_TRACE(open);
    auto got = splitArgs(open);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "a quote is not closed");
  }
}

TEST(Commands, CommandName) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"PRODUCT Ensure Pro", "product ensure"},
      {"product", "product"},
      {"whoami now", "whoami"},
      {"\"product\" ensure", "\"product\""},
      {"events\t7d", "events"},
      {"product\xC2\xA0show x", "product show"},
      {"   ", ""},
      {"webhook   rotate", "webhook rotate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(commandName(c.in), c.want);
  }
  EXPECT_EQ(unknownCommand(" \t"),
            "No command was given. The commands are: setup, whoami, product ensure, price ensure, "
            "link ensure, webhook ensure, webhook rotate, checkout show, payment show, customer "
            "find, events, balance.");
  EXPECT_EQ(unknownCommand("Product  Show x"),
            "Unknown command \"product show\". The commands are: setup, whoami, product ensure, "
            "price ensure, link ensure, webhook ensure, webhook rotate, checkout show, payment "
            "show, customer find, events, balance.");
}

// Every command of the table is documented where an operator looks: the
// README's table of commands and the manual page.
TEST(Commands, DocumentedEverywhere) {
  std::string readme = fileText(std::string(SOURCE_DIR) + "/README.md");
  std::string manual = fileText(std::string(SOURCE_DIR) + "/packaging/stripe-plugin.1.in");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  for (const command& c : commandTable()) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(readme.find("| `" + std::string(c.name) + "` |"), std::string::npos);
    bool named = manual.find(".B " + std::string(c.name) + "\n") != std::string::npos ||
                 manual.find(".B " + std::string(c.name) + " ") != std::string::npos ||
                 manual.find(".BI \"" + std::string(c.name) + " \"") != std::string::npos;
    EXPECT_TRUE(named);
  }
}

TEST(Commands, PinPath) {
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
TEST(Commands, PinFile) {
  const std::string account = "acct_1StandIn00000000";
  const std::string other = "acct_1Other000000000";
  const std::string otherPin = "{\"account\":\"" + other + "\"}\n";
  auto padded = [&](const std::string& pin, std::size_t size) {
    std::ofstream(pin, std::ios::binary) << otherPin << std::string(size - otherPin.size(), ' ');
  };
  struct {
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
         std::ofstream(pin) << otherPin;
         ::chmod(pin.c_str(), 0640);
       },
       other},
      {"a symlink to a pin elsewhere",
       [](const std::string& pin, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), pin.c_str()), 0);
       },
       ""},
      {"a dangling symlink",
       [](const std::string& pin, const std::string& victim) {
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
    const accountGuard guard(c.nulInDirectory ? victim + std::string(1, '\0') : dir);
    const std::string pin = guard.pinPath();
    c.prepare(pin, victim);
    // A regular pin keeps its mode; anything else is replaced by an owner-only file.
    struct stat before;
    mode_t wantMode = 0600;
    if (::lstat(pin.c_str(), &before) == 0 && S_ISREG(before.st_mode))
      wantMode = before.st_mode & 07777;

    EXPECT_EQ(guard.readPin(), c.wantRead);
    auto written = guard.writePin(account);
    if (c.wantError.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().text();
      struct stat st;
      ASSERT_EQ(::lstat(pin.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, wantMode);
      EXPECT_EQ(fileText(pin), "{\"account\":\"" + account + "\"}\n");
      EXPECT_EQ(guard.readPin(), account);
    } else {
      ASSERT_FALSE(written.has_value());
      std::string want = c.wantError;
      want.replace(want.find('@'), 1, pin);
      EXPECT_EQ(written.error().text(), want);
    }
    EXPECT_EQ(fileText(victim), otherPin);
    EXPECT_EQ(entries(outside), std::set<std::string>{"victim.txt"});
    for (const auto& name : entries(dir)) EXPECT_EQ(name, pinFileName) << "left behind";
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(outside);
  }
}

}  // namespace
