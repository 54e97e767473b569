#include "commands.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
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

// A row that leaves out what it touches does not compile: it cannot run
// beside everything by omission.
template <typename row>
constexpr bool rowWithoutTouches = requires {
  row{.name = "x", .run = nullptr};
};
template <typename row>
constexpr bool rowWithTouches = requires {
  row{.name = "x", .touches = touchesNothing};
};
static_assert(!rowWithoutTouches<command>);
static_assert(rowWithTouches<command>);
static_assert(!std::is_constructible_v<touchesRule, std::nullptr_t>);

const settings applying{.mode = "apply", .keyVaults = {"payments-vault", "orders-vault"}};
const settings dryRun{.mode = "dryrun", .keyVaults = {"payments-vault", "orders-vault"}};

// An instruction each command takes, whose footprint the test looks at.
const std::map<std::string, std::string> sampleInstructions = {
    {"setup", "setup"},
    {"whoami", "whoami"},
    {"product ensure", "product ensure pro Pro"},
    {"price ensure", "price ensure pro-monthly pro 1500 usd month"},
    {"link ensure", "link ensure pro-monthly pro-monthly"},
    {"webhook ensure",
     "webhook ensure https://shop.example.com/hook invoice.paid payments-vault/hook"},
    {"webhook rotate", "webhook rotate https://shop.example.com/hook payments-vault/hook"},
    {"checkout show", "checkout show cs_test_1"},
    {"payment show", "payment show pi_1"},
    {"customer find", "customer find ada@example.com"},
    {"events", "events"},
    {"balance", "balance"},
};

// A row whose command needs a write permission changes something, and must
// say what in apply mode, so that it never runs beside an item touching the
// same object; in a dry run it changes nothing. A row that needs no write
// permission names nothing it changes (setup goes beside nothing instead).
// Every permission the rows name is one probe, with a place of its own in
// setup's order.
TEST(Commands, EveryChangingRowDeclaresWhatItChanges) {
  std::map<std::string_view, const permissionProbe*> byName;
  std::set<int> orders;
  for (const command& c : commandTable()) {
    SCOPED_TRACE(c.name);
    auto sample = sampleInstructions.find(std::string(c.name));
    ASSERT_NE(sample, sampleInstructions.end()) << "no sample instruction for this command";
    bool writes = false;
    for (const permissionProbe* probe : c.permissions.needs) {
      if (!probe) continue;
      writes = writes || probe->access == "write";
      auto [known, added] = byName.emplace(probe->name, probe);
      EXPECT_EQ(known->second, probe) << probe->name << " is named by two different probes";
      if (added) {
        EXPECT_TRUE(orders.insert(probe->order).second) << probe->name << " shares its order";
      }
    }
    const footprint apply = footprintOf(applying, sample->second);
    EXPECT_EQ(apply.changes(), writes);
    EXPECT_FALSE(footprintOf(dryRun, sample->second).changes());
  }
}

// Two items, in apply mode or a dry run: whether the second waits for the
// first.
TEST(Commands, ConflictingItems) {
  const std::string hookA = "webhook rotate https://shop.example.com/a payments-vault/secret-a";
  const std::string hookB =
      "webhook ensure https://shop.example.com/b invoice.paid orders-vault/secret-b";
  struct {
    std::string first, second;
    bool apply, want;
  } cases[] = {
      {"product ensure pro Pro", "price ensure pro-monthly pro 1500 usd", true, true},
      {"product ensure pro Pro", "price ensure pro-monthly pro 1500 usd", false, false},
      {"product ensure pro Pro", "product ensure basic Basic", true, false},
      {"price ensure pro-monthly pro 1500 usd", "link ensure pro-monthly pro-monthly", true, true},
      {"price ensure a pro 1 usd", "price ensure b pro 1 usd", true, false},
      {"product ensure pro Pro", "events", true, true},
      {"product ensure pro Pro", "events", false, false},
      {"balance", "customer find ada@example.com", true, false},
      {"setup", "balance", false, true},
      {"link ensure pro-monthly pro-monthly", "link ensure pro-monthly basic", true, true},
      // Two webhook items share the account's endpoints, of which Stripe
      // allows 16: one may need the slot the other takes.
      {hookA, hookB, true, true},
      {hookA, hookB, false, false},
      {"webhook ensure https://shop.example.com/a invoice.paid payments-vault/s", hookA, false,
       false},
      {"webhook ensure https://shop.example.com/a invoice.paid Payments-Vault/Secret-A",
       "webhook ensure https://shop.example.com/b invoice.paid payments-vault/secret-a", true,
       true},
      {hookB, "product ensure pro Pro", true, false},
      // A refused target touches nothing.
      {"webhook ensure https://shop.example.com/a invoice.paid other-vault/s", hookB, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " | " + c.second + (c.apply ? " | apply" : " | dryrun"));
    const settings& s = c.apply ? applying : dryRun;
    EXPECT_EQ(conflict(footprintOf(s, c.first), footprintOf(s, c.second)), c.want);
    EXPECT_EQ(conflict(footprintOf(s, c.second), footprintOf(s, c.first)), c.want);
  }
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
