#include "commands.h"

#include <gtest/gtest.h>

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
    auto got = splitArgs(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* open : {"a \"b", "'", "x 'y\" z"}) {
    auto got = splitArgs(open);
    ASSERT_FALSE(got.has_value()) << open;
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
  for (const auto& c : cases) EXPECT_EQ(commandName(c.in), c.want) << c.in;
  EXPECT_EQ(unknownCommand(" \t"),
            "No command was given. The commands are: setup, whoami, product ensure, price ensure, "
            "webhook ensure, webhook rotate, checkout show, payment show, customer find, events.");
  EXPECT_EQ(unknownCommand("Product  Show x"),
            "Unknown command \"product show\". The commands are: setup, whoami, product ensure, "
            "price ensure, webhook ensure, webhook rotate, checkout show, payment show, customer "
            "find, events.");
}

TEST(Commands, PinPath) {
  plugin p([](std::string_view) {}, [] { return std::chrono::system_clock::now(); }, options{});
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
  };
  for (const auto& c : cases) {
    p.workDir = c.dir;
    EXPECT_EQ(pinPath(p), c.want) << c.dir;
  }
}

}  // namespace
