// The standard streams, and small files read or replaced whole, with plain
// system calls; a missing file is told apart from one that failed. The
// process builds no iostream: with the C++ runtime linked in statically, the
// first stream sets up every locale facet, which costs as much memory as the
// rest of start-up.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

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

// Why a small file could not be read: nothing is there, or something is that
// cannot be read as one.
enum class readFailure {
  absent,      // no file at the path, or a directory on the way is missing
  unreadable,  // a link, a FIFO, a directory, more than the limit, a failed read
};

// The whole of the regular file at path when it holds at most limit bytes.
// A symbolic link at path is not followed and a FIFO not waited on; the read
// stops past the limit in case the file grows meanwhile.
std::expected<std::string, readFailure> readSmallFile(const std::string& path, std::size_t limit);

// Replaces the file at path by one holding content: written beside it under
// a temporary name and renamed over it, so that the file is never half
// written and whatever stood at path (a link included) is replaced, not
// followed. A regular file that stood there lends its mode; a new file has
// mode 0600. A successful replace also removes the temporary files that
// killed runs left beside it. The error names the step that failed ("open",
// "chmod", "write" or "rename"), the path and the system's reason, as in
// "rename /w/f.json: is a directory".
status replaceFile(const std::string& path, std::string_view content);

}  // namespace stripePlugin
