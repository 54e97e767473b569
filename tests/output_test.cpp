// The output unit: lines of work items that overlap come out in item order,
// each scrubbed of every secret hidden before it is written; a run that can
// no longer use it still writes the same failure line.
#include "output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace stripePlugin;

namespace {

TEST(Output, ItemsInOrderWhateverOrderTheyWriteIn) {
  std::vector<std::string> lines;
  output out([&lines](std::string_view l) { lines.emplace_back(l); });
  auto status = [&lines] {
    std::vector<std::string> s;
    for (const auto& l : lines) s.push_back(l.substr(11, l.find('"', 11) - 11));
    return s;
  };
  out.progress(0, "a1");  // the head streams
  out.progress(2, "c1");  // held behind 1
  out.progress(1, "b1");  // held behind 0
  out.finish(2);          // finished, still held
  out.progress(0, "a2");
  EXPECT_EQ(status(), (std::vector<std::string>{"a1", "a2"}));
  out.finish(0);  // 1 is the head now: its held line goes out, it streams
  out.progress(1, "b2");
  EXPECT_EQ(status(), (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
  out.progress(3, "d1");
  out.finish(1);  // 2 had finished: its lines and 3's held ones follow
  EXPECT_EQ(status(), (std::vector<std::string>{"a1", "a2", "b1", "b2", "c1", "d1"}));
  out.progress(3, "d2");
  EXPECT_EQ(lines.size(), 7u);
}

// A held line is scrubbed when it is written, so a secret hidden by an
// earlier item in the meantime is not shown by a later one.
TEST(Output, HeldLinesScrubbedWhenWritten) {
  std::vector<std::string> lines;
  output out([&lines](std::string_view l) { lines.emplace_back(l); });
  out.progress(1, "saw whsec-value-1234");
  out.hide("whsec-value-1234");
  out.finish(0);
  out.finish(1);
  out.succeeded("done");
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"status":"saw [redacted]","t":"progress"})"
                                             "\n",
                                             R"({"ok":true,"output":"done","t":"result"})"
                                             "\n"}));
}

// A run that fails outside its output writes, for a text without a secret,
// the line the output writes.
TEST(Output, FailureLineIsTheOneTheOutputWrites) {
  const std::string texts[] = {
      "The run stopped on an unexpected error.",
      "",
      "quoted \"a\\b\"\nnext line\ttab",
      "caf\xc3\xa9 \xe2\x80\x94 and a lone byte \xff",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::vector<std::string> lines;
    output out([&lines](std::string_view l) { lines.emplace_back(l); });
    out.failed(text);
    EXPECT_EQ(lines, std::vector<std::string>{failureLine(text)});
  }
  EXPECT_EQ(failureLine("x"), R"({"error":"x","ok":false,"t":"result"})"
                              "\n");
}

}  // namespace
