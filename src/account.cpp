#include "account.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "files.h"
#include "json.h"
#include "settings.h"
#include "text.h"

namespace stripePlugin {

namespace {

struct pinFile {
  std::string account;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("account", &pinFile::account)};
  }
};

// Lexical clean of a slash-separated path: repeated separators collapse,
// "." goes, ".." removes the element before it.
std::string cleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string systemError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + std::string(path) + ": " + text;
}

constexpr std::string_view settingSource = "expectedAccount";
constexpr std::string_view pinSource = "the account setup kept for this member";

// A pin is a few dozen bytes; anything larger is not one.
constexpr std::size_t pinLimit = 4096;

struct fileHandle {
  int fd;
  explicit fileHandle(int fd) : fd(fd) {}
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole of a regular file of at most pinLimit bytes; false for anything
// else. The read stops past the limit in case the file grows meanwhile.
bool readSmallFile(int fd, std::string& content) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t{pinLimit}) return false;
  char buf[pinLimit + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > pinLimit) return false;
  content.assign(buf, got);
  return true;
}

// A temporary file of an earlier pin write: "." and the pin's name, a full
// stop and mkostemp's six random letters and digits.
bool isPinTemp(std::string_view name) {
  const std::string prefix = "." + std::string(pinFileName) + ".";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (unsigned char c : name.substr(prefix.size()))
    if (!std::isalnum(c)) return false;
  return true;
}

// Removes the temporary files that runs killed during the pin write left in
// dir: regular files only, and only those a minute older than the pin just
// written (written), since a younger one may be another run's, still open.
void removeStaleTemps(const std::string& dir, const struct stat& written) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    struct stat st;
    if (!isPinTemp(e->d_name) || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_mtime > written.st_mtime - 60) {
      continue;
    }
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

accountGuard::accountGuard(std::string workDir) : workDir_(std::move(workDir)) {}

std::string accountGuard::pinPath() const {
  std::string dir = workDir_.empty() ? "." : workDir_;
  return cleanPath(dir + "/" + std::string(pinFileName));
}

std::string accountGuard::readPin() const {
  std::string path = pinPath();
  if (path.find('\0') != std::string::npos) return "";
  // A link could lead out of the working directory and a FIFO would wait for
  // a writer, so neither is followed or waited on.
  fileHandle f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  std::string content;
  if (f.fd < 0 || !readSmallFile(f.fd, content)) return "";
  pinFile pin;
  if (!json::decode(content, pin) || !isAccountID(pin.account)) return "";
  return pin.account;
}

status accountGuard::writePin(std::string_view account) const {
  std::string content = json::encode({{"account", std::string(account)}}) + "\n";
  std::string path = pinPath();
  if (path.find('\0') != std::string::npos) {
    return failed("open " + path + ": the working directory holds a NUL byte");
  }
  // Written beside the pin and renamed over it, so the pin is never half
  // written and whatever stood at its path (a link included) is replaced,
  // not followed.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string temp = dir + "." + std::string(pinFileName) + ".XXXXXX";
  fileHandle f{::mkostemp(temp.data(), O_CLOEXEC)};
  if (f.fd < 0) return failed(systemError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) {
    ::unlink(temp.c_str());
    return failed(systemError(op, path, err));
  };
  struct stat old;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(f.fd, old.st_mode & 07777) != 0) {
    return abandon("open", errno);
  }
  if (int err = writeAll(f.fd, content)) return abandon("write", err);
  if (::fsync(f.fd) != 0) return abandon("write", errno);
  struct stat written;
  if (::fstat(f.fd, &written) != 0) return abandon("write", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("open", errno);
  removeStaleTemps(dir.empty() ? "." : dir, written);
  return {};
}

expectation accountGuard::expected(std::string_view expectedAccount) const {
  if (!expectedAccount.empty()) return {std::string(expectedAccount), std::string(settingSource)};
  std::string pinned = readPin();
  if (!pinned.empty()) return {pinned, std::string(pinSource)};
  return {};
}

status accountGuard::check(stripeClient& stripe, std::string_view expectedAccount, bool strict) {
  if (confirmed_) return {};
  return checkAgainst(stripe, strict, expected(expectedAccount));
}

status accountGuard::checkAgainst(stripeClient& stripe, bool strict, const expectation& want) {
  if (confirmed_) return {};
  // An account known from a lenient check is compared again, not asked again.
  result<std::string> id = account_;
  if (account_.empty()) id = stripe.accountID();
  if (!id) return failWith(id.error());
  if (want.account.empty()) {
    if (strict) {
      return refused(
          "Refused: setup has not run for this key yet, so the account it belongs to is not "
          "known. Run setup first. Nothing was changed.");
    }
    // Nothing to confirm against: later strict checks still refuse.
    account_ = *id;
    return {};
  }
  if (*id != want.account) {
    const std::string got = shownText(*id);
    return refused("Refused: the stripe connection's key belongs to Stripe account " + got +
                   ", not " + want.account + " (" + want.source +
                   "). Nothing was changed. If the key was changed to another account on "
                   "purpose, a person sets expectedAccount to " +
                   got + " and runs setup.");
  }
  account_ = *id;
  confirmed_ = true;
  return {};
}

status accountGuard::pin() {
  if (auto kept = writePin(account_); !kept) return kept;
  confirmed_ = true;  // the pin now expects this account
  return {};
}

}  // namespace stripePlugin
