// The scenarios of the crash matrix (tests/crash_test.cpp) and the fault
// matrix (tests/faults_test.cpp): each command against a stand-in seeded
// with what it finds there, run in apply mode. One list for both, so a
// seed that both matrices run is written once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "standin.h"
#include "support.h"

namespace endToEnd {

struct scenario {
  std::string name;  // its section's heading in the matrices' tables
  std::string instruction;
  std::function<void(standin::server&)> seed;  // objects, and any standing fault
  bool pinned = true;                          // expectedAccount set (setup runs without, and pins)
  bool cleanOk = true;                         // how the run without a fault ends
  enum { both, crashOnly, faultsOnly } matrices = both;
  std::string faultName;  // the fault matrix's heading, where it is not name

  // The session both matrices run it in: apply mode, payments-vault listed,
  // the Microsoft connection bound, on the stand-in at base.
  session in(const std::string& base, const std::string& dir) const;
};

// The instructions most scenarios run, and the seeds they start from: the
// product pro, and that product with its recurring price pro-monthly.
extern const std::string productInstruction;
extern const std::string priceInstruction;
extern const std::string linkInstruction;
void proProduct(standin::server& s);
void monthlyPrice(standin::server& s);

// The changing commands' scenarios, in the order the tables list them.
std::vector<scenario> changingScenarios();

// An error body of the kind a route's service sends: Resource Manager's, or
// the payments service's, which echoes the key in some messages (the output
// must never show it).
std::string errorBody(int status, bool resourceManager);

}  // namespace endToEnd
