// The scrubbing of output lines: the run's secrets, found all at once with a
// multi-pattern search, and anything shaped like a Stripe key or webhook
// signing secret, each replaced by "[redacted]".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stripePlugin {

// Aho-Corasick over a set of byte strings: one pass over a text finds every
// occurrence of every one of them, in time linear in the text however many
// there are.
class multiSearch {
 public:
  multiSearch() = default;
  // Empty patterns are left out; repeated ones count once.
  explicit multiSearch(const std::vector<std::string_view>& patterns);

  // The stretches [from, to) of the text that occurrences cover, in order:
  // occurrences that overlap make one stretch, ones that only touch stay
  // apart.
  std::vector<std::pair<std::size_t, std::size_t>> cover(std::string_view text) const;

 private:
  // A node's child for a byte, or 0 (the root) when it has none.
  std::uint32_t child(std::uint32_t node, unsigned char c) const;

  // Nodes are numbered breadth first, so the children of a node are the
  // nodes firstChild_[n] up to firstChild_[n + 1], ordered by their byte_.
  std::array<std::uint32_t, 256> rootChild_{};
  std::vector<std::uint32_t> firstChild_;
  std::vector<unsigned char> byte_;     // the byte on the edge into the node
  std::vector<std::uint32_t> fail_;     // the longest proper suffix that is a node
  std::vector<std::uint32_t> longest_;  // the longest pattern ending at the node; 0: none
};

// The texts no line may show, in the order they were added, and the
// scrubbing of a line of them. Safe to use from several threads at once: the
// trace scrubs on whichever thread carries the transfers, while the run adds
// secrets and writes its lines.
class secretList {
 public:
  // A text may stand in the list twice.
  void add(std::string_view text);
  void clear();
  std::vector<std::string> texts() const;

  // The text with every occurrence of a secret and every Stripe token
  // (scrubTokens) replaced by "[redacted]", all found in the text as given:
  // occurrences that overlap make one "[redacted]", ones that only touch one
  // each. Then scrubTokens of that, for a token that a secret directly before
  // it kept from standing at a word boundary.
  std::string scrub(std::string_view text) const;

 private:
  mutable std::mutex m_;  // guards everything below
  std::vector<std::string> texts_;
  // Made on the first scrub after the list changed: a run adds its secrets
  // by the thousand before its first line, and a few later on.
  mutable multiSearch search_;
  mutable bool stale_ = false;
};

// The text with every Stripe key or webhook signing secret replaced by
// "[redacted]": a key prefix followed by letters, digits or asterisks (masked
// keys), starting at a word boundary, taken from left to right as long as it
// goes.
std::string scrubTokens(std::string_view text);

}  // namespace stripePlugin
