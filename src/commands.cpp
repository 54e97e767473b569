#include "commands.h"

#include <iterator>

#include "links.h"
#include "objects.h"
#include "reads.h"
#include "setup.h"
#include "text.h"
#include "webhook.h"

namespace stripePlugin {

namespace {

constexpr std::string_view commandList =
    "setup, whoami, product ensure, price ensure, link ensure, webhook ensure, webhook rotate, "
    "checkout show, payment show, customer find, events, balance";
constexpr std::string_view groupWords[] = {"product",  "price",   "link",    "webhook",
                                           "checkout", "payment", "customer"};

bool isGroupWord(std::string_view w) {
  for (std::string_view g : groupWords) {
    if (w == g) return true;
  }
  return false;
}

using command = result<std::string> (*)(plugin&, const std::vector<std::string>&);
struct route {
  std::string_view name;
  command handler;
};
constexpr route routes[] = {
    {"events", events},
    {"balance", balance},
    {"payment show", paymentShow},
    {"price ensure", priceEnsure},
    {"link ensure", linkEnsure},
    {"checkout show", checkoutShow},
    {"customer find", customerFind},
    {"product ensure", productEnsure},
    {"webhook ensure", webhookEnsure},
    {"webhook rotate", webhookRotate},
};

}  // namespace

result<std::vector<std::string>> splitArgs(std::string_view input) {
  std::string text = trim(input);
  std::vector<std::string> args;
  std::string current;
  bool started = false;
  char32_t open = 0;
  for (std::size_t i = 0; i < text.size();) {
    rune r = decodeRune(text, i);
    i += r.width;
    char32_t c = r.cp;
    if (open) {
      if (c == open) {
        open = 0;
      } else {
        appendRune(current, c);
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (started) {
        args.push_back(std::move(current));
        current.clear();
        started = false;
      }
    } else if (c == '"' || c == '\'') {
      open = c;
      started = true;
    } else {
      appendRune(current, c);
      started = true;
    }
  }
  if (open) return failed("a quote is not closed");
  if (started) args.push_back(std::move(current));
  return args;
}

std::string commandName(std::string_view text) {
  std::vector<std::string> w = words(lower(text));
  if (w.empty()) return "";
  if (isGroupWord(w[0]) && w.size() > 1) return w[0] + " " + w[1];
  return w[0];
}

std::string unknownCommand(std::string_view text) {
  if (trim(text).empty()) {
    return "No command was given. The commands are: " + std::string(commandList) + ".";
  }
  return "Unknown command " + quote(commandName(text)) +
         ". The commands are: " + std::string(commandList) + ".";
}

status checkAccount(plugin& p, bool strict) {
  return p.guard().check(p.stripe(), p.settings().expectedAccount, strict);
}

result<std::string> whoami(plugin& p) {
  accountGuard& guard = p.guard();
  // The pin is read once, for the check and for the answer.
  expectation want = guard.expected(p.settings().expectedAccount);
  if (auto ok = guard.checkAgainst(p.stripe(), false, want); !ok) return failWith(ok.error());
  std::string_view prefix = p.environment() == "live" ? restrictedLivePrefix : restrictedTestPrefix;
  std::string last = want.account.empty()
                         ? "expected account: not set yet; run setup"
                         : "expected account " + want.account + " (" + want.source + ")";
  return "account " + shownText(guard.account()) + "\nenvironment " + p.environment() + "\nkey " +
         std::string(prefix) + "\u2026 (restricted)\n" + last;
}

result<std::string> dispatch(plugin& p, std::string_view text) {
  auto split = splitArgs(text);
  if (!split) return refused("Refused: " + split.error().text());
  std::vector<std::string>& args = *split;
  if (args.empty()) return refused(unknownCommand(""));
  // The command's name comes from the plain word split of commandName (what
  // the progress line shows), the arguments from splitArgs, which knows
  // quotes: a quoted first word names the same command, and the cut after one
  // or two arguments is made on splitArgs's own words.
  std::string name = commandName(text);
  std::size_t cut = 1;
  if (isGroupWord(lower(args[0]))) {
    if (args.size() < 2) return refused(unknownCommand(text));
    cut = 2;
  }
  std::vector<std::string> rest(std::make_move_iterator(args.begin() + cut),
                                std::make_move_iterator(args.end()));
  if (name == "setup") return setup(p);
  if (name == "whoami") return whoami(p);
  // The guard comes before the route lookup, so a misspelt command still asks
  // Stripe for the account first and is refused for the wrong account before
  // it is called unknown.
  if (auto guard = checkAccount(p, true); !guard) return failWith(guard.error());
  for (const route& r : routes) {
    if (name == r.name) return r.handler(p, rest);
  }
  return refused(unknownCommand(text));
}

}  // namespace stripePlugin
