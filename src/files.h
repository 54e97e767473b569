// The standard streams read and written with plain system calls. The process builds no
// iostream: with the C++ runtime linked in statically, the first stream sets
// up every locale facet, which costs as much memory as the rest of start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stripePlugin {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file or socket opened later takes a standard stream's number (and gets
// the output lines, or the trace). Called first thing, before anything opens.
void openStandardDescriptors();

// Everything readable from fd until its end, waiting on a non-blocking
// descriptor for more to come; none when a read fails.
std::optional<std::string> readAll(int fd);

// Writes all of bytes to fd, in as few writes as it takes so that a line is
// not interleaved with another writer's, retrying an interrupted write and
// waiting for a non-blocking descriptor to take more. 0, or the errno of the
// write that failed (EIO when one wrote nothing).
int writeAll(int fd, std::string_view bytes);

// The output lines as the entry points write them. A host that stopped
// reading (EPIPE) is no failure of the run, which goes on; any other failed
// write is kept, and the process then exits 1 whatever the run gave back.
class lineWriter {
 public:
  explicit lineWriter(int fd) : fd_(fd) {}
  void write(std::string_view line);
  // The run's exit status, 1 when a line could not be written.
  int status(int runStatus) const { return failed_ ? 1 : runStatus; }

 private:
  int fd_;
  bool failed_ = false;
};

}  // namespace stripePlugin
