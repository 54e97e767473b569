// Scrubbing output lines of growing length with a growing number of secrets:
// every line a run writes goes through it. The secrets share a long prefix and
// some are prefixes of others ("...secret1" of "...secret10"), so their
// occurrences overlap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "output.h"

using namespace stripePlugin;

namespace {

// A line such as a failed run writes, with a few of the secrets and Stripe
// tokens in it and mostly ordinary text.
std::string line(std::int64_t size, int secrets) {
  std::string out = R"({"error":"Stripe answered 401: Invalid API Key provided: )";
  for (int i = 0; static_cast<std::int64_t>(out.size()) < size; ++i) {
    out += "checkout.session.completed evt_1Nv0FGQ9RKHgCVdK" + std::to_string(i) +
           " https://shop.example.com/stripe/webhook payments-vault/stripe-webhook-secret ";
    if (i % 16 == 0) out += "token eyJ0eXAiOiJKV1Qi.secret" + std::to_string(i % secrets) + " ";
    if (i % 32 == 0) out += "key sk_live_****abcd ";
  }
  return out + R"(","ok":false,"t":"result"})";
}

void BM_Scrub(benchmark::State& state, int secrets) {
  output p([](std::string_view) {});
  for (int i = 0; i < secrets; ++i) p.hide("eyJ0eXAiOiJKV1Qi.secret" + std::to_string(i));
  std::string text = line(state.range(0), secrets);
  for (auto _ : state) benchmark::DoNotOptimize(p.scrub(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_Scrub, secrets1, 1)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Scrub, secrets10, 10)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Scrub, secrets50, 50)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Scrub, secrets1000, 1000)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN);

// A whole line written: texts scrubbed, encoded, one write.
void BM_EmitFailure(benchmark::State& state) {
  std::size_t written = 0;
  output p([&](std::string_view l) { written += l.size(); });
  for (int i = 0; i < 10; ++i) p.hide("eyJ0eXAiOiJKV1Qi.secret" + std::to_string(i));
  std::string text = line(state.range(0), 10);
  for (auto _ : state) p.failed(text);
  benchmark::DoNotOptimize(written);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EmitFailure)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);

}  // namespace
