// The scrubbing of lines: the multi-pattern search against a plain one, and
// secrets whose occurrences overlap.
#include "scrub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

using namespace stripePlugin;

namespace {

using stretches = std::vector<std::pair<std::size_t, std::size_t>>;

// The same answer the slow way: mark what each occurrence covers and which
// neighbouring bytes one occurrence joins.
stretches plainCover(std::string_view text, const std::vector<std::string>& patterns) {
  std::vector<bool> covered(text.size()), joined(text.size());  // joined[i]: i-1 and i
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    for (std::size_t at = text.find(p); at != std::string_view::npos; at = text.find(p, at + 1)) {
      for (std::size_t i = at; i < at + p.size(); ++i) {
        covered[i] = true;
        if (i > at) joined[i] = true;
      }
    }
  }
  stretches out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) continue;
    if (i > 0 && joined[i]) {
      out.back().second = i + 1;
    } else {
      out.emplace_back(i, i + 1);
    }
  }
  return out;
}

TEST(MultiSearch, AgreesWithAPlainSearch) {
  std::mt19937 random(7);
  auto word = [&](std::string_view alphabet, std::size_t most) {
    std::string w(1 + random() % most, ' ');
    for (char& c : w) c = alphabet[random() % alphabet.size()];
    return w;
  };
  struct family {
    std::string name;
    std::string_view alphabet;
    std::size_t patterns, longest;
  };
  // Two letters make deep tries where nearly everything overlaps; many
  // letters make nodes with many children.
  const family families[] = {
      {"two letters", "ab", 12, 6},
      {"four letters", "abcd", 40, 5},
      {"many letters", "abcdefghijklmnopqrstuvwxyz0123456789_-[]", 300, 3},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    for (int round = 0; round < 50; ++round) {
      std::vector<std::string> patterns;
      for (std::size_t i = 0; i < f.patterns; ++i) patterns.push_back(word(f.alphabet, f.longest));
      patterns.push_back(patterns.front());  // a repeat counts once
      patterns.emplace_back();               // an empty one counts not at all
      multiSearch search(std::vector<std::string_view>(patterns.begin(), patterns.end()));
      std::string text = word(f.alphabet, 200);
      ASSERT_EQ(search.cover(text), plainCover(text, patterns)) << text;
    }
  }
  EXPECT_EQ(multiSearch().cover("anything"), stretches{});
  EXPECT_EQ(multiSearch(std::vector<std::string_view>{}).cover("anything"), stretches{});
}

// Every occurrence is found in the line as written, so a short secret inside
// a longer one no longer breaks the longer one up. Occurrences that overlap
// make one "[redacted]"; ones that only touch make one each, as before.
TEST(Scrub, OverlappingSecrets) {
  struct {
    std::string name;
    std::vector<std::string> secrets;
    std::string text, want;
  } cases[] = {
      {"a field inside the key, hidden first",
       {"test", "rk_test_51AbCdEfGhTail"},
       "Invalid API Key provided: rk_test_51AbCdEfGhTail; test mode",
       "Invalid API Key provided: [redacted]; [redacted] mode"},
      {"the key first, then a field inside it",
       {"rk_test_51AbCdEfGhTail", "test"},
       "rk_test_51AbCdEfGhTail test",
       "[redacted] [redacted]"},
      {"two secrets overlapping at their ends",
       {"abcdef", "defghi"},
       "xabcdefghix",
       "x[redacted]x"},
      {"a secret overlapping itself", {"abab"}, "xababab abab", "x[redacted] [redacted]"},
      {"a chain of overlaps", {"aaab", "abcc", "ccdd"}, "aaabccdd", "[redacted]"},
      {"touching occurrences",
       {"abcd", "efgh"},
       "abcdefgh abcdabcd",
       "[redacted][redacted] [redacted][redacted]"},
      {"a secret that only the marker would make", {"abcd", "acted]"}, "abcd", "[redacted]"},
      {"a secret hidden twice", {"s3cr", "s3cr"}, "s3crs3cr", "[redacted][redacted]"},
      {"a masked key with a field inside it",
       {"test"},
       "Invalid API Key provided: rk_test_****abcd",
       "Invalid API Key provided: [redacted]"},
      {"a token right after a secret", {"abcd"}, "abcdrk_test_x1", "[redacted][redacted]"},
  };
  secretList secrets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets.clear();
    for (const auto& s : c.secrets) secrets.add(s);
    EXPECT_EQ(secrets.scrub(c.text), c.want);
    EXPECT_EQ(secrets.texts(), c.secrets);
  }

  // Secrets added after lines were scrubbed count from the next line on.
  secrets.clear();
  EXPECT_EQ(secrets.scrub("whsec-like value"), "whsec-like value");
  secrets.add("like val");
  EXPECT_EQ(secrets.scrub("whsec-like value"), "whsec-[redacted]ue");
}

// The whole run: a Stripe connection whose fields are a short one inside the
// key, and a refusal that quotes the key.
TEST(Scrub, AFieldInsideTheKeyLeavesNoPieceOfIt) {
  const std::string key = "rk_test_51AbCdEfGhTail";
  std::istringstream in(
      R"({"work":[{"instruction":"whoami"}],"config":{"expectedAccount":")" + key +
      R"("},"connections":{"stripe":{"fields":{"environment":"test","key":")" + key + R"("}}}})");
  std::vector<std::string> lines;
  int status = run(
      in, [&lines](std::string_view line) { lines.emplace_back(line); },
      [] { return std::chrono::system_clock::time_point{}; }, options{});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"({"error":"Refused: expectedAccount \"[redacted]\" is not a Stripe )"
                       R"(account id (acct_...). Run setup to see the key's account.","ok":false,)"
                       R"("t":"result"})"
                       "\n"});
}

}  // namespace
