/*
 * Turns the text of one instruction into a command run, with a constant table giving what each
 * command takes, touches and needs. nameInstruction splits the text, finds the row and cuts the
 * command's name off the arguments; footprintOf, reachesAzure and dispatch all start from it, so
 * planning and running read an instruction the same way. dispatch asks the account guard when the
 * row is strict or absent, then hands the arguments to the row's call, which checks them before
 * the run. setupNeedsOf walks the same table to gather the permissions that setup probes.
 */
#include "commands.h"

#include <algorithm>
#include <iterator>

#include "links.h"
#include "objects.h"
#include "reads.h"
#include "setup.h"
#include "target.h"
#include "text.h"
#include "url.h"
#include "webhook.h"

namespace stripePlugin {

namespace {

// A write permission, probed by a POST to an object that does not exist; dry
// run reads the list instead.
constexpr permissionProbe writeProbe(std::string_view name, std::string_view path,
                                     std::string_view dryRunPath, int order) {
  return {.name = name,
          .access = "write",
          .method = "POST",
          .path = path,
          .dryRunPath = dryRunPath,
          .order = order};
}

// A read permission, probed by a GET.
constexpr permissionProbe readProbe(std::string_view name, std::string_view path, int order,
                                    bool readsList = true) {
  return {.name = name,
          .access = "read",
          .method = "GET",
          .path = path,
          .readsList = readsList,
          .order = order};
}

// The permissions setup probes, by their order.
constexpr permissionProbe productsWrite =
    writeProbe("Products", "/v1/products/stripe_plugin_permission_check", "/v1/products", 1);
constexpr permissionProbe pricesWrite =
    writeProbe("Prices", "/v1/prices/price_stripe_plugin_permission_check", "/v1/prices", 2);
constexpr permissionProbe endpointsWrite =
    writeProbe("Webhook Endpoints", "/v1/webhook_endpoints/we_stripe_plugin_permission_check",
               "/v1/webhook_endpoints", 3);
constexpr permissionProbe sessionsRead = readProbe("Checkout Sessions", "/v1/checkout/sessions", 4);
constexpr permissionProbe intentsRead = readProbe("PaymentIntents", "/v1/payment_intents", 5);
constexpr permissionProbe chargesRead = readProbe("Charges", "/v1/charges", 6);
constexpr permissionProbe customersRead = readProbe("Customers", "/v1/customers", 7);
constexpr permissionProbe eventsRead = readProbe("Events", "/v1/events", 8);
// The balance is a single object and not a list, hence the false for readsList.
constexpr permissionProbe balanceRead = readProbe("Balance", "/v1/balance", 9, false);
constexpr permissionProbe linksWrite =
    writeProbe("Payment Links", "/v1/payment_links/plink_stripe_plugin_permission_check",
               "/v1/payment_links", 10);

result<std::string> runSetup(plugin& p, const std::vector<std::string>&);
result<std::string> runWhoami(plugin& p, const std::vector<std::string>&) {
  return whoami(p);
}

// A webhook's endpoints and its secret, and a slot among the account's
// endpoints; a target that is refused touches nothing.
footprint webhookTouches(const settings& s, std::string_view url, std::string_view targetArg) {
  auto target = parseTarget(s, targetArg);
  if (!target) return {};
  return {.objects = {touch::endpoints(url), touch::secret(*target), touch::accountEndpoints()}};
}

// A row states only what differs from the defaults: without guard it is strict, without maxArgs it
// takes any number of arguments, and without azure it is never. The order of the rows is the order
// in which commandList names them.
constexpr command commands[] = {
    {.name = "setup",
     .guard = guardRule::none,
     .run = runSetup,
     .touches = [](const settings&,
                   const std::vector<std::string>&) { return footprint{.everything = true}; },
     .azure = azureRule::vaultsListed},
    {.name = "whoami", .guard = guardRule::lenient, .run = runWhoami, .touches = touchesNothing},
    {.name = "product ensure",
     .usage = "<lookup key> <name> [description]; quote a name or description with spaces "
              "(\"Pro plan\").",
     .minArgs = 2,
     .maxArgs = 3,
     .run = productEnsure,
     .touches =
         [](const settings&, const std::vector<std::string>& args) {
           // The touches functions index args without a check of their own. That holds because
           // footprintOf calls takes first, so minArgs must cover each index used here.
           return footprint{.objects = {touch::product(args[0])}};
         },
     .permissions = {.needs = {&productsWrite}, .inReadyLine = true}},
    {.name = "price ensure",
     .usage = "<lookup key> <product lookup key> <amount in cents> <currency> "
              "[day|week|month|year], such as: price ensure pro-monthly pro 1500 usd month. "
              "Without an interval the price is one-time.",
     .minArgs = 4,
     .maxArgs = 5,
     .run = priceEnsure,
     .touches =
         [](const settings&, const std::vector<std::string>& args) {
           // The price is what the command changes; the product is only looked up, so it is marked
           // as a reading.
           return footprint{.objects = {touch::price(args[0]), touch::product(args[1]).reading()}};
         },
     .objectTurns = true,
     .permissions = {.needs = {&pricesWrite}, .inReadyLine = true}},
    {.name = "link ensure",
     .usage = "<key> <price lookup key> [<after-payment URL>], such as: link ensure pro-monthly "
              "pro-monthly https://shop.example.com/thanks",
     .minArgs = 2,
     .maxArgs = 3,
     .run = linkEnsure,
     .touches =
         [](const settings&, const std::vector<std::string>& args) {
           return footprint{.objects = {touch::link(args[0]), touch::price(args[1]).reading()}};
         },
     .objectTurns = true,
     .permissions = {.needs = {&linksWrite}, .inReadyLine = true}},
    {.name = "webhook ensure",
     .usage = "<url> <event...> <vault>/<secret name>, such as: webhook ensure "
              "https://shop.example.com/stripe/webhook checkout.session.completed "
              "payments-vault/stripe-webhook-secret",
     .minArgs = 3,
     .run = webhookEnsure,
     .touches =
         [](const settings& s, const std::vector<std::string>& args) {
           // The events between the URL and the target vary in number, so the target is found from
           // the end. With at least three arguments, front and back are different words with one
           // or more events between them.
           return webhookTouches(s, args.front(), args.back());
         },
     .objectTurns = true,
     .permissions = {.needs = {&endpointsWrite}, .inReadyLine = true},
     .azure = azureRule::always},
    {.name = "webhook rotate",
     .usage = "<url> <vault>/<secret name>.",
     .minArgs = 2,
     .maxArgs = 2,
     .run = webhookRotate,
     .touches =
         [](const settings& s, const std::vector<std::string>& args) {
           return webhookTouches(s, args[0], args[1]);
         },
     .objectTurns = true,
     .permissions = {.needs = {&endpointsWrite}},
     .azure = azureRule::always},
    {.name = "checkout show",
     .usage = "one Checkout Session id (cs_...).",
     .minArgs = 1,
     .maxArgs = 1,
     .run = checkoutShow,
     .touches = touchesNothing,
     .permissions = {.needs = {&sessionsRead}}},
    {.name = "payment show",
     .usage = "one PaymentIntent id (pi_...).",
     .minArgs = 1,
     .maxArgs = 1,
     .run = paymentShow,
     .touches = touchesNothing,
     .permissions = {.needs = {&intentsRead, &chargesRead}}},
    {.name = "customer find",
     .usage = "one email address.",
     .minArgs = 1,
     .maxArgs = 1,
     .fits = [](const std::vector<std::string>& args) { return emailShape(args[0]); },
     .run = customerFind,
     .touches = touchesNothing,
     .permissions = {.needs = {&customersRead}}},
    {.name = "events",
     .usage = "[type] [since], such as: events checkout.session.completed 7d.",
     .maxArgs = 2,
     .run = events,
     .touches = [](const settings&,
                   const std::vector<std::string>&) { return footprint{.everyChange = true}; },
     .permissions = {.needs = {&eventsRead}}},
    {.name = "balance",
     .usage = "no arguments.",
     .maxArgs = 0,
     .run = balance,
     .touches = touchesNothing,
     .permissions = {.needs = {&balanceRead}}},
};

// Setup probes what the table's rows need, so it is defined once the table is.
result<std::string> runSetup(plugin& p, const std::vector<std::string>&) {
  return setup(p, setupNeedsOf(commands));
}

// The first word of a two-word command.
bool isGroupWord(std::string_view w) {
  for (const command& c : commands) {
    std::string_view name = c.name;
    // The group words come from the table itself, so a new two-word row needs no change here. For
    // "product ensure" the space is at 7 and the first 7 characters are "product"; a one-word name
    // such as "events" has no space and never matches. The comparison is exact, so w must already
    // be in lower case.
    if (auto space = name.find(' '); space != std::string_view::npos && name.substr(0, space) == w)
      return true;
  }
  return false;
}

// An instruction's command name, its row (none for an unknown command) and
// the arguments after the name.
struct named {
  std::string name;
  // Null is not an error at this stage: dispatch still runs the guard before it refuses the
  // unknown name.
  const command* row = nullptr;
  std::vector<std::string> args;
};

// The errors are the refusals of an instruction that names no command.
result<named> nameInstruction(std::string_view text) {
  auto split = splitArgs(text);
  if (!split) return refused("Refused: " + split.error().text());
  std::vector<std::string>& args = *split;
  if (args.empty()) return refused(unknownCommand(""));
  // The command's name comes from the plain word split of commandName (what
  // the progress line shows), the arguments from splitArgs, which knows
  // quotes: a quoted first word names the same command, and the cut after one
  // or two arguments is made on splitArgs's own words.
  named n{.name = commandName(text)};
  // For product ensure pro "Pro plan" the split gives four words; "product" is a group word, so
  // the cut is 2 and the arguments are pro and Pro plan. For whoami the cut stays 1 and no
  // arguments are left.
  std::size_t cut = 1;
  if (isGroupWord(lower(args[0]))) {
    // A group word alone names no command. Refusing it here also keeps the cut of 2 within the
    // words there are.
    if (args.size() < 2) return refused(unknownCommand(text));
    cut = 2;
  }
  // The words are moved out, so those after the cut must not be read from args again.
  n.args.assign(std::make_move_iterator(args.begin() + cut), std::make_move_iterator(args.end()));
  n.row = findCommand(n.name);
  return n;
}

}  // namespace

footprint touchesNothing(const settings&, const std::vector<std::string>&) {
  return {};
}

setupNeeds setupNeedsOf(std::span<const command> table) {
  setupNeeds needs;
  for (const command& c : table) {
    for (const permissionProbe* probe : c.permissions.needs) {
      // needs has a fixed number of slots, and those a row does not fill are null.
      if (!probe) continue;
      // Probes are matched by name and not by address; the first one met in the table is kept.
      // webhook ensure and webhook rotate both name endpointsWrite, which is therefore probed
      // once.
      const bool known =
          std::any_of(needs.probes.begin(), needs.probes.end(),
                      [&](const permissionProbe& p) { return p.name == probe->name; });
      if (!known) needs.probes.push_back(*probe);
    }
    if (c.permissions.inReadyLine) needs.readyCommands.push_back(c.name);
  }
  // The table's rows yield the orders 1, 2, 10, 3 to 9, so sorting moves Payment Links to the end.
  // Being stable, the sort leaves probes of equal order as the table has them.
  std::stable_sort(
      needs.probes.begin(), needs.probes.end(),
      [](const permissionProbe& a, const permissionProbe& b) { return a.order < b.order; });
  return needs;
}

result<std::vector<std::string>> splitArgs(std::string_view input) {
  std::string text = trim(input);
  std::vector<std::string> args;
  std::string current;
  // Tells an empty quoted argument from no argument at all: "" sets it while current stays empty,
  // so an empty string is passed on, whereas a run of spaces adds nothing.
  bool started = false;
  // The quote character that is open, or 0 outside quotes.
  char32_t open = 0;
  for (std::size_t i = 0; i < text.size();) {
    rune r = decodeRune(text, i);
    i += r.width;
    char32_t c = r.cp;
    if (open) {
      // Only the same kind of quote closes. Spaces and the other kind are kept as text, so "it's"
      // in double quotes gives it's. A backslash has no special meaning.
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
        // A moved-from string has an unspecified value, so it is cleared before the next argument
        // is built in it.
        current.clear();
        started = false;
      }
    } else if (c == '"' || c == '\'') {
      // A quote may open in the middle of a word and does not end it: a"b c"d becomes the single
      // argument ab cd.
      open = c;
      started = true;
    } else {
      appendRune(current, c);
      started = true;
    }
  }
  if (open) return failed("a quote is not closed");
  // The text was trimmed, so no space follows the last unquoted argument to push it inside the
  // loop.
  if (started) args.push_back(std::move(current));
  return args;
}

std::string commandName(std::string_view text) {
  std::vector<std::string> w = words(lower(text));
  if (w.empty()) return "";
  // The second word is joined whether or not such a command exists: "product delete" comes back
  // whole, matches no row, and is named in full by the refusal. A group word alone comes back as
  // one word.
  if (isGroupWord(w[0]) && w.size() > 1) return w[0] + " " + w[1];
  return w[0];
}

std::string command::usageRefusal() const {
  return "Refused: " + std::string(name) + " takes " + std::string(usage);
}

bool command::takes(const std::vector<std::string>& args) const {
  // fits runs last, once the count is known to be right, so it may index the arguments that
  // minArgs promises.
  return args.size() >= minArgs && args.size() <= maxArgs && (!fits || fits(args));
}

result<std::string> command::call(plugin& p, const std::vector<std::string>& args) const {
  // dispatch reaches this after the guard, so for a strict command a wrong account is reported
  // before wrong arguments.
  if (!takes(args)) return refused(usageRefusal());
  return run(p, args);
}

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid for the whole run and nobody frees it.
const command* findCommand(std::string_view name) {
  for (const command& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::span<const command> commandTable() {
  return commands;
}

std::string commandList() {
  std::string list;
  for (const command& c : commands) {
    if (!list.empty()) list += ", ";
    list += c.name;
  }
  return list;
}

std::string unknownCommand(std::string_view text) {
  // Blank text has no name to quote, so it gets its own wording.
  if (trim(text).empty()) return "No command was given. The commands are: " + commandList() + ".";
  return "Unknown command " + quote(commandName(text)) + ". The commands are: " + commandList() +
         ".";
}

status checkAccount(plugin& p, bool strict) {
  return p.guard().check(p.stripe(), p.settings().expectedAccount, strict, p.item());
}

result<std::string> whoami(plugin& p) {
  accountGuard& guard = p.guard();
  // The pin is read once, for the check and for the answer.
  expectation want = guard.expected(p.settings().expectedAccount);
  // The false makes the check lenient: with no account expected yet it can pass, and the answer
  // then says that setup has to be run.
  if (auto ok = guard.checkAgainst(p.stripe(), false, want, p.item()); !ok) return ok.error();
  // The prefix is chosen from the environment and the key itself is not read, so the answer cannot
  // show more of it. An environment other than "live" gets the test prefix.
  std::string_view prefix = p.environment() == "live" ? restrictedLivePrefix : restrictedTestPrefix;
  std::string last = want.account.empty()
                         ? "expected account: not set yet; run setup"
                         : "expected account " + want.account + " (" + want.source + ")";
  return "account " + shownText(guard.account()) + "\nenvironment " + p.environment() + "\nkey " +
         std::string(prefix) + "\u2026 (restricted)\n" + last;
}

footprint footprintOf(const settings& s, std::string_view text) {
  auto n = nameInstruction(text);
  // An instruction that would be refused does no work, so it touches nothing. takes also guards
  // the indexing done by the row's touches function called next.
  if (!n || !n->row || !n->row->takes(n->args)) return {};
  footprint f = n->row->touches.fn(s, n->args);
  // The touches functions leave this unset; it is a property of the row, so it is copied here.
  f.objectTurns = n->row->objectTurns;
  // Outside apply mode the objects are still listed, but as read and not changed. The everything
  // and everyChange flags are left as the row gave them.
  if (s.mode != "apply")
    for (touch& t : f.objects) t.changes = false;
  return f;
}

bool reachesAzure(const settings& s, std::string_view text) {
  auto n = nameInstruction(text);
  if (!n || !n->row || !n->row->takes(n->args)) return false;
  switch (n->row->azure) {
    case azureRule::never:
      return false;
    case azureRule::vaultsListed:
      // Setup has a vault to reach only when the settings name one.
      return !s.keyVaults.empty();
    case azureRule::always:
      return true;
  }
  return false;
}

result<std::string> dispatch(plugin& p, std::string_view text) {
  auto n = nameInstruction(text);
  // An unclosed quote, an empty instruction and a lone group word end here, before the guard is
  // asked.
  if (!n) return n.error();
  const command* c = n->row;
  // The strict guard comes before an unknown command is named, so a misspelt
  // command still asks Stripe for the account first and is refused for the
  // wrong account before it is called unknown.
  if (!c || c->guard == guardRule::strict) {
    if (auto guard = checkAccount(p, true); !guard) return guard.error();
  }
  if (!c) return refused(unknownCommand(text));
  return c->call(p, n->args);
}

}  // namespace stripePlugin
