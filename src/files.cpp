#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace stripePlugin {

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so this takes fd's own number.
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A host may hand over a non-blocking pipe and write the request later:
      // wait until it comes (or the pipe is closed).
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::nullopt;
      continue;
    }
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A host may hand over a non-blocking pipe: wait until it takes more.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void lineWriter::write(std::string_view line) {
  int err = writeAll(fd_, line);
  if (err != 0 && err != EPIPE) failed_ = true;
}

namespace {

struct fileHandle {
  int fd;
  explicit fileHandle(int fd) : fd(fd) {}
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

std::string systemError(std::string_view step, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(step) + " " + std::string(path) + ": " + text;
}

// A temporary file of an earlier replace of the file called name: "." and
// the name, a full stop and mkostemp's six random letters and digits.
bool isTempOf(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + 6) return false;
  for (unsigned char c : entry.substr(prefix.size()))
    if (!std::isalnum(c)) return false;
  return true;
}

// Removes the temporary files of name that killed runs left in dir: regular
// files only, and only those a minute older than the file just written
// (written), since a younger one may be another run's, still open.
void removeStaleTemps(const std::string& dir, std::string_view name, const struct stat& written) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    struct stat st;
    if (!isTempOf(e->d_name, name) || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_mtime > written.st_mtime - 60) {
      continue;
    }
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

std::expected<std::string, readFailure> readSmallFile(const std::string& path, std::size_t limit) {
  if (path.find('\0') != std::string::npos) return std::unexpected(readFailure::unreadable);
  fileHandle f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) {
    const bool absent = errno == ENOENT || errno == ENOTDIR;
    return std::unexpected(absent ? readFailure::absent : readFailure::unreadable);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(readFailure::unreadable);
  }
  std::string content(limit + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(f.fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(readFailure::unreadable);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(readFailure::unreadable);
  content.resize(got);
  return content;
}

status replaceFile(const std::string& path, std::string_view content) {
  if (path.find('\0') != std::string::npos)
    return failed("open " + path + ": the path holds a NUL byte");
  const std::size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash + 1);  // empty: the current directory
  const std::string name = path.substr(slash + 1);
  std::string temp = dir + "." + name + ".XXXXXX";
  fileHandle f{::mkostemp(temp.data(), O_CLOEXEC)};
  if (f.fd < 0) return failed(systemError("open", path, errno));
  auto abandon = [&](std::string_view step, int err) {
    ::unlink(temp.c_str());
    return failed(systemError(step, path, err));
  };
  struct stat old;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(f.fd, old.st_mode & 07777) != 0) {
    return abandon("chmod", errno);
  }
  if (int err = writeAll(f.fd, content)) return abandon("write", err);
  if (::fsync(f.fd) != 0) return abandon("write", errno);
  struct stat written;
  if (::fstat(f.fd, &written) != 0) return abandon("write", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  removeStaleTemps(dir.empty() ? "." : dir, name, written);
  return {};
}

}  // namespace stripePlugin
