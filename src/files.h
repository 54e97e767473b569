// The standard streams read and written with plain system calls. The process builds no
// iostream: with the C++ runtime linked in statically, the first stream sets
// up every locale facet, which costs as much memory as the rest of start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stripePlugin {

// Everything readable from fd until its end; none when a read fails.
std::optional<std::string> readAll(int fd);

// Writes all of bytes to fd, in as few writes as it takes so that a line is
// not interleaved with another writer's, retrying an interrupted write. 0, or
// the errno of the write that failed (EIO when one wrote nothing); the output
// lines ignore it, since the host may have stopped reading and the run goes
// on regardless.
int writeAll(int fd, std::string_view bytes);

}  // namespace stripePlugin
