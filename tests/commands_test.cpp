#include "commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
