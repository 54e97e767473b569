// The host request: decoding, the instruction of each work item, the
// settings, and the key and token taken from the connections.
#include "check.h"
#include "json.h"
#include "run.h"

using namespace stripePlugin;

// Takes one input through the steps a request passes: decoding, then instructions, settings and
// connections, each working on what decodeRequest returned.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = asText(data, size);
  std::optional<request> req = decodeRequest(in);
  // Input that is no request ends here, even if it is valid JSON.
  if (!req) return 0;
  expect(json::valid(in), "a decoded request is valid JSON");
  expect(isUtf8(req->workingDirectory), "decoded texts are valid UTF-8");

  for (const workItem& item : req->work) {
    std::string text = instructionText(item);
    expect(isUtf8(text), "an instruction is valid UTF-8");
    // Presence decides, not content: an instruction that is present but empty must still come back
    // as the empty text.
    if (item.instruction) expect(text == *item.instruction, "a present instruction wins");
    if (!item.payload.empty()) expect(json::valid(item.payload.text), "a payload is raw JSON");
  }

  for (const auto& [name, value] : req->config)
    expect(json::valid(value.text), "a config value is raw JSON");
  // Settings and a refusal are both fine here; checkSettings holds each to its own rules.
  checkSettings(parseSettings(req->config));

  for (const auto& [slot, c] : req->connections) {
    std::string key = connectionKey(c);
    expect(key == trim(key) && isUtf8(key), "a connection key is trimmed UTF-8");
    std::string token = c.managementToken();
    expect(isUtf8(token), "a management token is valid UTF-8");
    // Every key is tried, even an empty one, and must give one of the two words or a refusal.
    result<std::string> environment = keyKind(key);
    expect(environment ? *environment == "test" || *environment == "live"
                       : environment.error().isRefusal(),
           "a key has an environment, test or live, or a refusal");
  }
  return 0;
}
