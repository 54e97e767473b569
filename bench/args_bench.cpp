// Splitting long instructions into arguments, and naming their command.
#include <benchmark/benchmark.h>

#include <string>

#include "commands.h"

using namespace stripePlugin;

namespace {

// The text grows until it reaches size and then takes the secret target too, so it comes out
// longer than asked. At 64 the 54-byte start gets one argument.
std::string instruction(std::int64_t size) {
  std::string out = "webhook ensure https://shop.example.com/stripe/webhook";
  for (int i = 0; static_cast<std::int64_t>(out.size()) < size; ++i) {
    // Each group of four gives one quoted argument with a space inside, one set off by a tab with
    // non-ASCII letters and a no-break space, and two plain ones.
    out += i % 4 == 0   ? " \"checkout.session.completed " + std::to_string(i) + "\""
           : i % 4 == 1 ? "\t'Zo\u00eb\u00a0\u0141ukasz'"
                        : " payment_intent.succeeded";
  }
  return out + " payments-vault/stripe-webhook-secret";
}

void BM_SplitArgs(benchmark::State& state) {
  std::string text = instruction(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(splitArgs(text));
  // Counted from the built text, since state.range(0) is only its lower bound.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
// Sizes run 64, 512, 4096, 32768, 262144, and then 1 << 20 itself, which is only four times the
// last.
BENCHMARK(BM_SplitArgs)->RangeMultiplier(8)->Range(64, 1 << 20)->Complexity(benchmark::oN);

void BM_CommandName(benchmark::State& state) {
  std::string text = instruction(state.range(0));
  // Bytes are counted for the whole text, however much of it commandName looks at.
  for (auto _ : state) benchmark::DoNotOptimize(commandName(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CommandName)->RangeMultiplier(8)->Range(64, 1 << 20)->Complexity(benchmark::oN);

}  // namespace
