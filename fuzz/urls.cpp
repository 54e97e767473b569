// Webhook URLs and Key Vault targets: the URL check, the label of a URL, and
// the reading of a "<vault>/<secret name>" argument against keyVaults.
#include "check.h"
#include "plugin.h"
#include "target.h"
#include "url.h"

using namespace stripePlugin;

namespace {

// States the accepted names separately from parseTarget: 1 to 127 ASCII letters, digits and
// hyphens. An empty name fails before the loop, which would otherwise let it through.
bool secretName(std::string_view s) {
  if (s.empty() || s.size() > 127) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Holds for either outcome, so any text may be passed in: a refusal is checked for its kind and
// wording, a success for its parts.
void checkTarget(const plugin& p, std::string_view arg) {
  auto target = parseTarget(p.settings(), arg);
  if (!target) {
    expect(target.error().isRefusal(), "a bad target is a refusal");
    expect(target.error().text().starts_with("Refused: "), "a target refusal says so");
    expect(isUtf8(target.error().text()), "a target refusal is valid UTF-8");
    return;
  }
  expect(p.settings().vaultAllowed(target->vault), "a target's vault is in keyVaults");
  expect(secretName(target->name), "a target's secret name is letters, digits and hyphens");
  expect(target->String() == target->vault + "/" + target->name, "a target prints as vault/name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built by the first call and reused for later inputs. The order matters, since svc takes out,
  // and p takes both.
  static output out([](std::string_view) {});
  static services svc(options{}, out);
  static plugin p(out, svc, settings{.keyVaults = {"payments-vault", "kv-2"}}, "test",
                  [] { return std::chrono::system_clock::time_point{}; });
  std::string_view in = asText(data, size);

  status url = checkURL(in);
  std::string label = endpointLabel(in);
  if (url) {
    expect(label.starts_with("https://") && label.size() > 8, "an accepted URL has a label");
  } else {
    expect(
        url.error().isRefusal() && url.error().text() == "Refused: the webhook URL " + quote(in) +
                                                             " must be a public https:// address.",
        "a refused URL is named as written");
  }
  if (!label.empty()) expect(endpointLabel(label) == label, "a label is its own label");

  checkTarget(p, in);
  // Fixing one half at a time lets the input reach the checks on the other half without having to
  // supply a valid "vault/name" itself.
  checkTarget(p, "payments-vault/" + std::string(in));
  checkTarget(p, std::string(in) + "/stripe-webhook-secret");
  return 0;
}
