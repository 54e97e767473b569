// The account guard: which Stripe account the member expects (expectedAccount
// or the pin file setup keeps in the working directory) and the check that the
// key belongs to it. The guard alone knows the run's account and whether it is
// confirmed; dispatch checks through it and setup asks it to pin. Work items
// that run side by side share it: the account is asked once per run, and an
// item that needs it meanwhile waits for that answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "client.h"
#include "error.h"
#include "plan.h"

namespace stripePlugin {

constexpr std::string_view pinFileName = "stripe-account.json";

struct expectation {
  std::string account;
  std::string source;  // "expectedAccount" or "the account setup kept for this member"
};

class accountGuard {
 public:
  // workDir: the member's working directory, where the pin file lives.
  explicit accountGuard(std::string workDir = {});

  std::string pinPath() const;
  // The pinned account, or empty when there is no readable pin.
  std::string readPin() const;
  status writePin(std::string_view account) const;

  // expectedAccount when it is set, else the pinned account, else nothing.
  expectation expected(std::string_view expectedAccount) const;
  // Confirms the key's account against the expected one, for work item
  // `item`; strict refuses when nothing is expected. The account is asked
  // until an answer gives it, then kept for the run; once confirmed, nothing
  // more is compared. Until an answer has given it, items ask in item order,
  // as a run of one item at a time does, so that an answer that fails goes
  // to the same item in every run.
  status check(stripeClient& stripe, std::string_view expectedAccount, bool strict,
               std::size_t item);
  // check with the expectation already read.
  status checkAgainst(stripeClient& stripe, bool strict, const expectation& want, std::size_t item);
  // The item has finished: items after it no longer wait for it to ask.
  void done(std::size_t item);
  // Pins the account a check found, which is then confirmed.
  status pin();

  // The account a check found; empty before one did.
  std::string account() const;

 private:
  // The item has asked, or has finished; the lock is held.
  void pass(std::size_t item);

  mutable std::mutex mutex_;  // guards what follows but workDir_, and the pin's write
  std::condition_variable turn_;
  std::string workDir_;
  // Finishes for an item once it has asked, or has finished: the first item
  // that has not is the one whose turn it is to ask.
  itemTurn asked_;

  std::string account_;
  // account_ matched what the member expects, or has just been pinned; a
  // lenient check with nothing expected sets account_ without confirming it.
  bool confirmed_ = false;
};

}  // namespace stripePlugin
