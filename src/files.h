// Standard input read with plain system calls. The process builds no
// iostream: with the C++ runtime linked in statically, the first stream sets
// up every locale facet, which costs as much memory as the rest of start-up.
#pragma once

#include <optional>
#include <string>

namespace stripePlugin {

// Everything readable from fd until its end; none when a read fails.
std::optional<std::string> readAll(int fd);

}  // namespace stripePlugin
