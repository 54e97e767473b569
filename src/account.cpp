/*
 * Compares the Stripe account a key belongs to with the one expected, which comes from the setting
 * or, failing that, from a small JSON file. check returns early once confirmed_ is set; otherwise
 * it reads the expectation without holding the lock and passes it to checkAgainst, which waits for
 * the item's turn, fetches the account if none is held, and compares. pin writes whatever account_
 * holds, so a check must have filled it first. Threads share account_, confirmed_ and asked_ under
 * mutex_.
 */
#include "account.h"

#include <filesystem>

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

constexpr std::string_view settingSource = "expectedAccount";
constexpr std::string_view pinSource = "the account setup kept for this member";

// A pin is a few dozen bytes; anything larger is not one.
constexpr std::size_t pinLimit = 4096;

}  // namespace

accountGuard::accountGuard(std::string workDir) : workDir_(std::move(workDir)) {}

// An empty workDir_ means the current directory: "./stripe-account.json" is normalised to
// "stripe-account.json".
std::string accountGuard::pinPath() const {
  std::string dir = workDir_.empty() ? "." : workDir_;
  return std::filesystem::path(dir + "/" + std::string(pinFileName)).lexically_normal().string();
}

std::string accountGuard::readPin() const {
  // A pin that cannot be read counts as none, as a missing one does.
  auto content = readSmallFile(pinPath(), pinLimit);
  pinFile pin;
  // The ID check also catches a file that decodes but has no usable "account" member.
  if (!content || !json::decode(*content, pin) || !isAccountID(pin.account)) return "";
  return pin.account;
}

status accountGuard::writePin(std::string_view account) const {
  std::string path = pinPath();
  // System calls end a path at its first NUL, so a different file would be opened.
  if (path.find('\0') != std::string::npos) {
    return failed("open " + path + ": the working directory holds a NUL byte");
  }
  return replaceFile(path, json::encode({{"account", std::string(account)}}) + "\n");
}

expectation accountGuard::expected(std::string_view expectedAccount) const {
  if (!expectedAccount.empty()) return {std::string(expectedAccount), std::string(settingSource)};
  std::string pinned = readPin();
  if (!pinned.empty()) return {pinned, std::string(pinSource)};
  return {};
}

status accountGuard::check(stripeClient& stripe, std::string_view expectedAccount, bool strict,
                           std::size_t item) {
  {
    // The inner scope releases the lock before checkAgainst takes it again; mutex_ is not
    // recursive, so holding it would deadlock.
    std::lock_guard lock(mutex_);
    if (confirmed_) return {};
  }
  return checkAgainst(stripe, strict, expected(expectedAccount), item);
}

status accountGuard::checkAgainst(stripeClient& stripe, bool strict, const expectation& want,
                                  std::size_t item) {
  std::unique_lock lock(mutex_);
  // While no account is known, item 2 waits here until items 0 and 1 have both asked or finished.
  turn_.wait(lock,
             [&] { return !account_.empty() || item <= asked_.first() || asked_.finished(item); });
  // The turn is given up before asking, but the lock stays held during the request, so the next
  // item sees its outcome. After a failure account_ is still empty, and that item asks for itself.
  pass(item);
  if (confirmed_) return {};
  if (account_.empty()) {
    result<std::string> id = stripe.accountID();
    if (!id) return id.error();
    account_ = std::move(*id);
  }
  if (want.account.empty()) {
    if (strict) {
      return refused(
          "Refused: setup has not run for this key yet, so the account it belongs to is not "
          "known. Run setup first. Nothing was changed.");
    }
    // Nothing to confirm against: later strict checks still refuse.
    return {};
  }
  if (account_ != want.account) {
    const std::string got = shownText(account_);
    return refused("Refused: the stripe connection's key belongs to Stripe account " + got +
                   ", not " + want.account + " (" + want.source +
                   "). Nothing was changed. If the key was changed to another account on "
                   "purpose, a person sets expectedAccount to " +
                   got + " and runs setup.");
  }
  confirmed_ = true;
  return {};
}

void accountGuard::pass(std::size_t item) {
  const std::size_t before = asked_.first();
  if (asked_.finish(item) != before) turn_.notify_all();
}

// Needed even for an item that never checked the account: without it, later items could wait for
// its turn indefinitely.
void accountGuard::done(std::size_t item) {
  std::lock_guard lock(mutex_);
  pass(item);
}

std::string accountGuard::account() const {
  std::lock_guard lock(mutex_);
  return account_;
}

status accountGuard::pin() {
  std::lock_guard lock(mutex_);
  // Confirmed only after the write succeeds, so a failed write leaves later checks comparing as
  // before.
  if (auto kept = writePin(account_); !kept) return kept;
  confirmed_ = true;  // the pin now expects this account
  return {};
}

}  // namespace stripePlugin
