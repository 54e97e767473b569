// bench/startup.order lays out the executables' code for start-up. The linker
// passes over a name it does not know without a word, so once the program's
// names change the file stops working silently. Its entries for the libraries
// linked in (RE2, the C++ runtime) keep matching whatever the program does, so
// they are left out: of the rest, most must name functions of the program.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

// The functions an object file, archive or executable defines, by linker name.
std::set<std::string> functionsOf(const std::string& file) {
  processRun symbols = runProcess(NM_PATH, {"--defined-only", file}, "");
  EXPECT_EQ(symbols.status, 0) << symbols.err;
  std::set<std::string> out;
  for (const std::string& line : symbols.lines) {
    std::istringstream fields(line);  // address, type, name
    std::string address, type, name;
    if (fields >> address >> type >> name && (type == "T" || type == "t" || type == "W")) {
      out.insert(name);
    }
  }
  return out;
}

TEST(StartupOrder, MostEntriesNameFunctionsOfTheProgram) {
  ASSERT_STRNE(NM_PATH, "") << "nm is missing (binutils)";
  const std::set<std::string> program = functionsOf(PLUGIN_LIBRARY_PATH);
  const std::set<std::string> harness = functionsOf(HARNESS_PATH);
  ASSERT_FALSE(program.empty());

  std::ifstream order(SOURCE_DIR "/bench/startup.order");
  ASSERT_TRUE(order) << "bench/startup.order cannot be read";
  std::size_t current = 0;
  std::vector<std::string> stale;
  for (std::string name; std::getline(order, name);) {
    if (program.contains(name)) {
      ++current;
    } else if (!name.empty() && !harness.contains(name)) {
      stale.push_back(name);
    }
  }
  std::string examples;
  for (std::size_t i = 0; i < stale.size() && i < 5; ++i) examples += "\n  " + stale[i];
  EXPECT_GT(current, stale.size())
      << stale.size() << " entries of bench/startup.order name no function of the harness "
      << "and " << current << " name one of the program; make the file again with "
      << "bench/startup-order. Some that are gone:" << examples;
}

}  // namespace
