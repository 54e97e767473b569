// Proof under crashes: every changing command in apply mode is run once
// cleanly against a fresh stand-in, to learn which requests it sends and what
// it leaves behind. Then, for each of those requests, it runs again on a
// fresh stand-in that holds that request unanswered, either before carrying
// it out or after; the run is killed with SIGKILL while it waits, and the same
// request is run once more, with no fault and a clock ten minutes later. What
// the stand-in holds then must equal what the clean run left, ids aside: the
// products, the prices (which one has the lookup key, which are active, which
// still carry a mark), the payment links (key, line items, where buyers go
// after paying, active or not), the webhook endpoints of the URL with their
// events and marks, whether Key Vault's newest version of the signing secret
// is the newest endpoint's, and the pin file.
//
// The outcome table must equal the committed docs/crash-matrix.md; to change
// it on purpose, CRASH_MATRIX_UPDATE=1 (read only here) rewrites the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json.h"
#include "scenarios.h"
#include "standin.h"
#include "support.h"

using namespace stripePlugin;

namespace {

using namespace endToEnd;
using kind = standin::fault::kind;

// Ten minutes after fixedNow: the rerun comes well after the killed run.
constexpr std::string_view laterNow = "2026-01-31T12:10:00Z";
const std::string target(hookTarget);

// The scenarios this matrix runs.
std::vector<scenario> scenarios() {
  std::vector<scenario> out;
  for (auto& sc : changingScenarios())
    if (sc.matrices != scenario::faultsOnly) out.push_back(std::move(sc));
  return out;
}

// A run of the scenario on the stand-in s, with workDir its working directory.
session sessionFor(const scenario& sc, const standin::server& s, const std::string& workDir) {
  session how = sc.in(s.base(), workDir);
  how.env = traceOff;
  return how;
}

// ---- what a run leaves behind, ids aside

std::string markOf(const std::map<std::string, std::string>& metadata, const std::string& name) {
  auto it = metadata.find(name);
  if (it == metadata.end()) return "none";
  if (name == "signing_secret" && it->second.starts_with(target + " version ")) return "stored";
  if (name == "replaces_price") return "set";
  return it->second;
}

std::string stateOf(const standin::server& s, const std::string& workDir) {
  std::ostringstream out;
  for (const auto& p : s.products())
    out << "product " << p.id << " \"" << p.name << "\" \"" << p.description << "\" "
        << (p.active ? "active" : "archived") << "\n";
  for (const auto& p : s.prices())
    out << "price on " << p.product << ": " << p.unitAmount.value_or(-1) << " " << p.currency
        << ", " << (p.active ? "active" : "archived") << ", lookup key \"" << p.lookupKey
        << "\", replaces_price " << markOf(p.metadata, "replaces_price") << "\n";
  for (const auto& l : s.paymentLinks()) {
    out << "payment link " << markOf(l.metadata, "stripe_plugin_link") << " selling";
    for (const auto& item : l.lineItems) out << " " << item.quantity << " of " << item.price;
    out << ", after paying " << l.afterCompletion << " " << l.redirectUrl << ", "
        << (l.active ? "active" : "inactive") << "\n";
  }
  auto endpoints = s.endpoints();  // newest first
  for (auto e = endpoints.rbegin(); e != endpoints.rend(); ++e) {
    auto events = e->enabledEvents;
    std::sort(events.begin(), events.end());
    out << "endpoint " << e->url << " events";
    for (const auto& ev : events) out << " " << ev;
    out << ", signing_secret " << markOf(e->metadata, "signing_secret") << "\n";
  }
  if (!endpoints.empty()) {
    auto sec = s.findSecret("payments-vault", "stripe-webhook-secret");
    bool newest =
        sec && !sec->versions.empty() && sec->versions.back().value == endpoints[0].secret;
    out << "Key Vault's newest signing secret is the newest endpoint's: " << (newest ? "yes" : "no")
        << "\n";
  }
  std::ifstream pin(workDir + "/stripe-account.json");
  std::string pinText((std::istreambuf_iterator<char>(pin)), std::istreambuf_iterator<char>());
  out << "pin file: " << (pin ? pinText : "none") << "\n";
  return out.str();
}

struct resultLine {
  std::string t;
  std::optional<bool> ok;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("t", &resultLine::t), json::field("ok", &resultLine::ok)};
  }
};

// "0 ok" or "1 error", from the exit status and the result line.
std::string outcomeOf(const processRun& r) {
  resultLine l;
  std::string how = "?";
  if (!r.lines.empty() && json::decode(r.lines.back(), l) && l.t == "result" && l.ok)
    how = *l.ok ? "ok" : "error";
  return std::to_string(r.status) + " " + how;
}

struct cleanRun {
  std::string outcome;
  std::string state;
  std::vector<std::pair<std::string, std::string>> requests;  // distinct, in order sent
};

cleanRun runClean(const scenario& sc) {
  standin::server s;
  sc.seed(s);
  const std::string workDir = tempDir();
  auto r = sessionFor(sc, s, workDir).run(sc.instruction);
  cleanRun c{outcomeOf(r), stateOf(s, workDir), {}};
  for (const auto& req : s.log()) {
    std::pair<std::string, std::string> mp{req.method, req.path};
    if (std::find(c.requests.begin(), c.requests.end(), mp) == c.requests.end())
      c.requests.push_back(mp);
  }
  return c;
}

// One cell: the run killed while the request is held, then run again. Gives
// the rerun's outcome, and adds what differs from the clean run's state.
std::string runCrashed(const scenario& sc, const cleanRun& clean,
                       const std::pair<std::string, std::string>& at, kind hold) {
  standin::server s;
  standin::fault f;
  f.k = hold;
  s.script(at.first, at.second, f, 1);
  sc.seed(s);
  const std::string workDir = tempDir();
  session how = sessionFor(sc, s, workDir);
  int pid = how.start({sc.instruction});
  if (pid <= 0) return "not started";
  bool held = false, ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held && !ended && std::chrono::steady_clock::now() < deadline) {
    held = s.holding() > 0;
    int st = 0;
    ended = !held && waitpid(pid, &st, WNOHANG) == pid;
    if (!held && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (!held) return ended ? "ended before the hold" : "never held";
  // Requests the run had in flight beside the held one may still be on their
  // way through the stand-in; the next run starts after them, as it would
  // after a real crash.
  if (!s.settle()) return "the stand-in did not settle";

  how.now = laterNow;
  auto r = how.run(sc.instruction);
  std::string text = outcomeOf(r);
  const std::string state = stateOf(s, workDir);
  EXPECT_EQ(state, clean.state) << "the rerun's output:\n" << r.out;
  if (state != clean.state) text += ", state differs";
  return text;
}

const std::string matrixFile = SOURCE_DIR "/docs/crash-matrix.md";

bool updatingMatrix() {
  const char* v = std::getenv("CRASH_MATRIX_UPDATE");
  return v != nullptr && std::string_view(v) == "1";
}

// The vault's resource id, as the stand-in makes it, is long; the table
// shows a short name instead.
std::string shortPath(const std::string& path) {
  const std::string vaultID =
      "/subscriptions/sub-1/resourceGroups/rg-payments/providers/Microsoft.KeyVault/vaults/"
      "payments-vault";
  return path.starts_with(vaultID) ? "{payments-vault}" + path.substr(vaultID.size()) : path;
}

// The committed file's rows, by section heading: each row's request (its
// first cell), in the order listed.
std::map<std::string, std::vector<std::string>> committedRows() {
  std::map<std::string, std::vector<std::string>> out;
  std::ifstream in(matrixFile);
  std::vector<std::string>* rows = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      rows = &out[line.substr(3)];
    } else if (rows && line.starts_with("| ") && !line.starts_with("| request |")) {
      rows->push_back(line.substr(2, line.find(" | ") - 2));
    }
  }
  return out;
}

TEST(CrashMatrix, EveryKilledRunConvergesOnTheNextOne) {
  std::ostringstream md;
  md << "# Crash matrix\n\n"
        "Generated by tests/crash_test.cpp (CRASH_MATRIX_UPDATE=1 build/tests/plugin_tests "
        "--gtest_filter='CrashMatrix.*'), which compares it with this file on every run. Each "
        "changing command runs once in apply mode against a fresh stand-in. Then, for every "
        "distinct request (method and path) of that clean run, it runs again on a fresh "
        "stand-in that holds the first such request unanswered, before carrying it out or "
        "after; the run is killed with SIGKILL while it waits, and the same request runs once "
        "more against the same stand-in, without a fault and with a clock ten minutes later. "
        "A cell gives that second run's exit status and result (ok or error); \"state "
        "differs\" would mean the stand-in then held something else than the clean run left, "
        "ids aside: products, prices (active or archived, lookup key, replaces_price mark), "
        "payment links (key, what they sell, where buyers go after paying, active or not), the "
        "URL's webhook endpoints (events, signing_secret mark), whether Key Vault's newest "
        "signing secret is the newest endpoint's, and the pin file. {payments-vault} stands "
        "for the vault's resource id.\n";

  for (const auto& sc : scenarios()) {
    SCOPED_TRACE("scenario " + sc.name);
    const cleanRun clean = runClean(sc);
    ASSERT_EQ(clean.outcome, "0 ok");
    struct cell {
      std::pair<std::string, std::string> at;
      kind hold;
      std::string text;
    };
    std::vector<cell> cells;
    for (const auto& at : clean.requests)
      for (kind hold : {kind::hold, kind::holdAfter}) cells.push_back({at, hold, ""});
    // Every cell has its own stand-in and processes, so cells run side by side.
    std::atomic<std::size_t> next = 0;
    auto work = [&] {
      for (std::size_t i = next++; i < cells.size(); i = next++) {
        auto& c = cells[i];
        SCOPED_TRACE("cell: " + c.at.first + " " + c.at.second +
                     (c.hold == kind::hold ? " | killed before" : " | killed after"));
        c.text = runCrashed(sc, clean, c.at, c.hold);
      }
    };
    std::vector<std::thread> workers;
    for (unsigned n = std::max(2u, std::thread::hardware_concurrency()); n > 0; --n)
      workers.emplace_back(work);
    for (auto& w : workers) w.join();

    md << "\n## " << sc.name << "\n\n`" << sc.instruction << "`; clean run: " << clean.outcome
       << "\n\n| request | killed before | killed after |\n|---|---|---|\n";
    // Requests in flight together arrive in any order: the rows the
    // committed file lists come in its order, new ones after them in the
    // clean run's, so that neither the comparison nor a rewrite depends on it.
    std::vector<std::pair<std::string, std::string>> rows;
    for (std::size_t i = 0; i < cells.size(); i += 2)
      rows.emplace_back(cells[i].at.first + " " + shortPath(cells[i].at.second),
                        cells[i].text + " | " + cells[i + 1].text);
    static const auto committed = committedRows();
    const auto listed = committed.find(sc.name);
    auto rank = [&](const std::pair<std::string, std::string>& row) {
      if (listed == committed.end()) return std::size_t{0};
      const auto& order = listed->second;
      return static_cast<std::size_t>(std::find(order.begin(), order.end(), row.first) -
                                      order.begin());
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    for (const auto& [request, outcomes] : rows)
      md << "| " << request << " | " << outcomes << " |\n";
  }

  if (updatingMatrix()) {
    std::ofstream(matrixFile) << md.str();
    return;
  }
  std::ifstream in(matrixFile);
  std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto want = splitLines(committed), got = splitLines(md.str());
  SCOPED_TRACE("docs/crash-matrix.md; CRASH_MATRIX_UPDATE=1 rewrites it when a change is meant");
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "(nothing)";
    const std::string g = i < got.size() ? got[i] : "(nothing)";
    if (g != w) {
      ADD_FAILURE() << "line " << i + 1 << ": committed " << w << ", now " << g;
      break;
    }
  }
}

}  // namespace
