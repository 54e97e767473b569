// Instruction parsing: the quote-aware split into arguments, the command
// name, and the answer to an unknown command.
#include "check.h"
#include "commands.h"

using namespace stripePlugin;

namespace {

// Text where the quote-aware split and the word split must agree: printable
// ASCII without quotes, separated by the characters both treat as white space.
bool plainText(std::string_view s) {
  for (unsigned char c : s) {
    bool sep = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!sep && (c < 0x21 || c > 0x7e || c == '"' || c == '\'')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = asText(data, size);

  auto args = splitArgs(in);
  if (!args) {
    expect(args.error().text() == "a quote is not closed", "the one split error");
    expect(in.find_first_of("\"'") != std::string_view::npos, "only a quote can stay open");
  } else {
    for (const auto& a : *args) expect(isUtf8(a), "an argument is valid UTF-8");
    if (plainText(in)) expect(*args == words(in), "plain text splits into its words");
  }

  std::string name = commandName(in);
  expect(isUtf8(name), "a command name is valid UTF-8");
  expect(name == trim(name), "a command name has no white space around it");
  expect(name.empty() == trim(in).empty(), "a command name is empty exactly for no words");
  auto ws = words(name);
  expect(ws.size() <= 2, "a command name has one or two words");

  std::string answer = unknownCommand(in);
  expect(isUtf8(answer), "the unknown-command answer is valid UTF-8");
  if (trim(in).empty()) {
    expect(answer.starts_with("No command was given. "), "no words: the no-command text");
  } else {
    expect(answer == "Unknown command " + quote(name) +
                         ". The commands are: setup, whoami, product ensure, price ensure, "
                         "link ensure, webhook ensure, webhook rotate, checkout show, payment "
                         "show, customer find, events, balance.",
           "the unknown-command text names the command");
  }
  return 0;
}
