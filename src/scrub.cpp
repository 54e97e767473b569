#include "scrub.h"

#include <algorithm>

namespace stripePlugin {

namespace {

constexpr std::string_view redacted = "[redacted]";

// A token is one of Stripe's key prefixes (sk_, rk_ and pk_, each with test_
// or live_) or the webhook signing-secret prefix whsec_, followed by letters,
// digits or asterisks (masked keys).
constexpr std::string_view signingSecretPrefix = "whsec_";

bool wordChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool tokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*';
}

// The length of the prefix that begins at i, or 0. Every line goes through
// this at nearly every byte, so the first byte decides most of them.
std::size_t prefixAt(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case 's':
    case 'r':
    case 'p': {
      if (text.size() - i < 8 || text[i + 1] != 'k' || text[i + 2] != '_') return 0;
      std::string_view mode = text.substr(i + 3, 5);
      return mode == "test_" || mode == "live_" ? 8 : 0;
    }
    case 'w':
      return text.substr(i).starts_with(signingSecretPrefix) ? signingSecretPrefix.size() : 0;
    default:
      return 0;
  }
}

// Children this few are found faster one by one than by halving.
constexpr std::uint32_t fewChildren = 8;

using stretches = std::vector<std::pair<std::size_t, std::size_t>>;

// Where the token pattern matches, from left to right, each as long as it goes.
stretches tokenStretches(std::string_view text) {
  stretches out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t prefix = prefixAt(text, i);
    if (prefix == 0 || (i > 0 && wordChar(static_cast<unsigned char>(text[i - 1])))) continue;
    std::size_t end = i + prefix;
    while (end < text.size() && tokenChar(static_cast<unsigned char>(text[end]))) ++end;
    if (end == i + prefix) continue;
    out.emplace_back(i, end);
    i = end - 1;
  }
  return out;
}

// Both lists in one, in order; stretches that overlap become one, ones that
// only touch stay apart.
stretches merged(const stretches& a, const stretches& b) {
  stretches out;
  out.reserve(a.size() + b.size());
  for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    auto next = j == b.size() || (i < a.size() && a[i].first <= b[j].first) ? a[i++] : b[j++];
    if (!out.empty() && out.back().second > next.first) {
      out.back().second = std::max(out.back().second, next.second);
    } else {
      out.push_back(next);
    }
  }
  return out;
}

std::string replaced(std::string_view text, const stretches& runs) {
  if (runs.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto [from, to] : runs) {
    out.append(text, copied, from - copied);
    out += redacted;
    copied = to;
  }
  out.append(text, copied);
  return out;
}

}  // namespace

multiSearch::multiSearch(const std::vector<std::string_view>& patterns) {
  std::vector<std::string_view> p;
  for (std::string_view s : patterns)
    if (!s.empty()) p.push_back(s);
  // Sorted (bytes compare unsigned), the patterns under a node are one run,
  // and the children of a node come out in the order of their bytes.
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());

  // The trie, breadth first: each node stands for the patterns [lo, hi) that
  // begin with its text of `depth` bytes.
  struct span {
    std::size_t lo, hi;
    std::uint32_t depth;
  };
  std::vector<span> nodes{{0, p.size(), 0}};
  std::vector<std::uint32_t> parent{0};
  byte_.push_back(0);
  longest_.push_back(0);
  for (std::uint32_t v = 0; v < nodes.size(); ++v) {
    auto [lo, hi, depth] = nodes[v];
    firstChild_.push_back(static_cast<std::uint32_t>(nodes.size()));
    // Only one pattern can be the node's text itself, and it sorts first.
    if (lo < hi && p[lo].size() == depth) longest_[v] = depth, ++lo;
    while (lo < hi) {
      unsigned char c = static_cast<unsigned char>(p[lo][depth]);
      std::size_t end = lo + 1;
      while (end < hi && static_cast<unsigned char>(p[end][depth]) == c) ++end;
      if (v == 0) rootChild_[c] = static_cast<std::uint32_t>(nodes.size());
      nodes.push_back({lo, end, depth + 1});
      parent.push_back(v);
      byte_.push_back(c);
      longest_.push_back(0);
      lo = end;
    }
  }
  firstChild_.push_back(static_cast<std::uint32_t>(nodes.size()));

  // Breadth first, every shorter node is done before the nodes that need it.
  fail_.assign(nodes.size(), 0);
  for (std::uint32_t v = 1; v < nodes.size(); ++v) {
    if (parent[v] != 0) {
      for (std::uint32_t f = fail_[parent[v]];; f = fail_[f]) {
        std::uint32_t next = child(f, byte_[v]);
        if (next != 0 || f == 0) {
          fail_[v] = next;
          break;
        }
      }
    }
    if (longest_[v] == 0) longest_[v] = longest_[fail_[v]];
  }
}

std::uint32_t multiSearch::child(std::uint32_t node, unsigned char c) const {
  if (node == 0) return rootChild_[c];
  auto first = byte_.begin() + firstChild_[node];
  auto last = byte_.begin() + firstChild_[node + 1];
  auto at =
      last - first <= fewChildren ? std::find(first, last, c) : std::lower_bound(first, last, c);
  if (at == last || *at != c) return 0;
  return static_cast<std::uint32_t>(at - byte_.begin());
}

std::vector<std::pair<std::size_t, std::size_t>> multiSearch::cover(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (fail_.size() <= 1) return runs;  // no pattern: the root alone, or nothing made
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    for (;;) {
      if (s == 0) {
        s = rootChild_[c];
        break;
      }
      if (std::uint32_t next = child(s, c)) {
        s = next;
        break;
      }
      s = fail_[s];
    }
    // The longest occurrence ending here holds every shorter one that does.
    if (std::uint32_t len = longest_[s]) {
      std::size_t from = i + 1 - len;
      while (!runs.empty() && runs.back().second > from) {
        from = std::min(from, runs.back().first);
        runs.pop_back();
      }
      runs.emplace_back(from, i + 1);
    }
  }
  return runs;
}

void secretList::add(std::string_view text) {
  std::lock_guard lock(m_);
  texts_.emplace_back(text);
  stale_ = true;
}

void secretList::clear() {
  std::lock_guard lock(m_);
  texts_.clear();
  stale_ = true;
}

std::vector<std::string> secretList::texts() const {
  std::lock_guard lock(m_);
  return texts_;
}

std::string secretList::scrub(std::string_view text) const {
  stretches secrets;
  {
    std::lock_guard lock(m_);
    if (stale_) {
      search_ = multiSearch(std::vector<std::string_view>(texts_.begin(), texts_.end()));
      stale_ = false;
    }
    secrets = search_.cover(text);
  }
  stretches tokens = tokenStretches(text);
  if (secrets.empty()) return replaced(text, tokens);
  // Tokens are taken from the text as given too, so a secret inside one (a
  // field "test" inside "rk_test_...") cannot break it up and leave the rest
  // showing.
  stretches all = merged(secrets, tokens);
  std::string out = replaced(text, all);
  // A token right after a secret stands at a word boundary only once the
  // secret is replaced; the pattern then runs again on the result.
  for (auto [from, to] : all) {
    if (to < text.size() && wordChar(static_cast<unsigned char>(text[to - 1])) &&
        prefixAt(text, to) != 0)
      return scrubTokens(out);
  }
  return out;
}

std::string scrubTokens(std::string_view text) {
  return replaced(text, tokenStretches(text));
}

}  // namespace stripePlugin
