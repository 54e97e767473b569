// Proof under faults, end to end: every command in apply mode is run once
// cleanly against a fresh stand-in to learn which requests it sends; then it
// is run again once for each of those requests and each kind of failure, with
// that one request failing every time it is sent, either before the service
// carries it out or after. A request sent more than once (the secret read
// again after a write whose answer was lost) also fails from its second
// sending on, in a row of its own. Whatever happens, the run must end with status 0
// or 1, write only whole JSON lines with exactly one result line at the end,
// show no secret, and leave no webhook endpoint behind without its signing
// secret stored unless it tells the member so. Every run has the request
// trace on: one line on stderr per request the stand-in received, none
// showing a secret either.
//
// Every cell's outcome must be the one the committed docs/fault-matrix.md
// gives, so a cell that flips (an error turning into a success) fails. To
// change the matrix on purpose, FAULT_MATRIX_UPDATE=1 (read only here) skips
// that comparison and rewrites the file when the whole FaultMatrix suite ends.
//
// Also here: a few cells again over HTTP/2 and http/1.1 through nghttpx,
// the 30-second limit on a stalled answer (the one slow test),
// the refusal of a certificate that cannot be verified, and a redirect to
// another server that is not followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "front.h"
#include "json.h"
#include "run.h"
#include "scenarios.h"
#include "standin.h"
#include "support.h"

using namespace stripePlugin;

namespace {

using namespace endToEnd;

using kind = standin::fault::kind;

// ---- the faults of every cell

struct faultCase {
  std::string name;  // column heading
  int status = 0;    // 0: one of the misbehaviours below
  kind k = kind::status;
  int times = -1;  // how many sendings it strikes; -1: every one
};

const std::vector<faultCase> faultCases = {
    {"400", 400},
    {"401", 401},
    {"403", 403},
    {"404", 404},
    {"409", 409},
    {"429", 429},
    {"500", 500},
    {"503", 503},
    {"closed", 0, kind::close},
    {"non-JSON 200", 0, kind::nonJson},
    {"empty 200", 0, kind::empty},
    {"200 over 4 MiB", 0, kind::huge},
    // The request is carried out, and only then does the answer fail.
    {"500 after", 500, kind::statusAfter},
    {"502 after", 502, kind::statusAfter},
    {"503 after", 503, kind::statusAfter},
    {"504 after", 504, kind::statusAfter},
    {"closed after", 0, kind::lost},
    // Struck once, then answered: the retry makes it as if nothing had happened.
    {"429 once", 429, kind::status, 1},
};

standin::fault faultFor(const faultCase& c, const std::string& path) {
  standin::fault f;
  f.k = c.k;
  if (c.status != 0) {
    f.status = c.status;
    f.body = errorBody(c.status, path.starts_with("/subscriptions"));
  }
  return f;
}

// ---- scenarios

// The changing commands' scenarios this matrix runs whose instruction starts
// with one of these commands, under their headings here.
std::vector<scenario> scenariosOf(std::initializer_list<std::string_view> commands) {
  std::vector<scenario> out;
  for (auto& sc : changingScenarios()) {
    if (sc.matrices == scenario::crashOnly) continue;
    if (std::none_of(commands.begin(), commands.end(),
                     [&](std::string_view c) { return sc.instruction.starts_with(c); }))
      continue;
    if (!sc.faultName.empty()) sc.name = sc.faultName;
    out.push_back(std::move(sc));
  }
  return out;
}

std::vector<scenario> setupScenarios() {
  auto out = scenariosOf({"setup"});
  out.push_back({.name = "whoami", .instruction = "whoami", .seed = [](standin::server&) {}});
  return out;
}

std::vector<scenario> lookupScenarios() {
  return {
      {"checkout show", "checkout show cs_test_a1",
       [](standin::server& s) {
         s.addCheckoutSession({.id = "cs_test_a1",
                               .amountTotal = 1500,
                               .customer = "cus_1",
                               .paymentIntent = "pi_1",
                               .created = 60});
       }},
      {"payment show", "payment show pi_card",
       [](standin::server& s) {
         s.addPaymentIntent({.id = "pi_card",
                             .amount = 2000,
                             .amountReceived = 2000,
                             .latestCharge = standin::charge{.id = "ch_card",
                                                             .amount = 2000,
                                                             .card = standin::card{"visa", "4242"}},
                             .created = 1769860800});
       }},
      {"customer find", "customer find ada@example.com",
       [](standin::server& s) {
         s.addCustomer({.id = "cus_1", .email = "ada@example.com", .name = "Ada", .created = 60});
       }},
      {"events", "events",
       [](standin::server& s) {
         s.addEvent({.id = "evt_1",
                     .type = "checkout.session.completed",
                     .created = 1769764500,
                     .objectKind = "checkout.session",
                     .objectId = "cs_test_a1"});
       }},
      {"balance", "balance",
       [](standin::server& s) {
         s.setBalanceJson(R"({"object":"balance","available":[{"amount":152300,"currency":"usd"}],)"
                          R"("pending":[{"amount":0,"currency":"usd"}]})");
       }},
  };
}

// ---- one run and what must hold after it

struct outLine {
  std::string t;
  std::string type;
  std::optional<bool> ok;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("t", &outLine::t), json::field("type", &outLine::type),
                      json::field("ok", &outLine::ok)};
  }
};

// Where a cell's fault strikes: every sending of the method and path from
// the one after the first `skip` on.
struct requestAt {
  std::string method, path;
  int skip = 0;
  bool operator==(const requestAt&) const = default;
};

struct outcome {
  int status = -1;
  // "ok" ("ok*" with a "refused" event), "error", "refused"; "?" without a result
  std::string kind = "?";
  // Each sending of a method and path, in order sent: the first with skip 0,
  // a repeated one (a read made again) with skip 1 and so on.
  std::vector<requestAt> requests;
  std::string out;
};

bool createdEventNames(const std::vector<std::string>& lines, const std::string& id) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    outLine l;
    return json::decode(line, l) && l.t == "publish" && l.type == "changed" &&
           line.find(R"({"payload":{"action":"created",)") == 0 &&
           line.find(R"(,"id":)" + jsonString(id) + ",") != std::string::npos;
  });
}

// Runs the scenario on a fresh stand-in, with the fault (if any) on every
// request of that method and path, and checks what every run must keep to.
outcome runChecked(const scenario& sc, const std::optional<requestAt>& at,
                   const std::optional<faultCase>& fc) {
  standin::server s;
  if (at && fc) s.script(at->method, at->path, faultFor(*fc, at->path), fc->times, at->skip);
  sc.seed(s);
  std::set<std::string> before;
  for (const auto& e : s.endpoints()) before.insert(e.id);

  const std::string workDir = tempDir();
  session how = sc.in(s.base(), workDir);
  how.env = traceOn;
  auto r = how.run(sc.instruction);
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
  outcome o;
  o.status = r.status;
  o.out = r.out;
  SCOPED_TRACE("output:\n" + r.out + "trace:\n" + r.err);

  EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
  EXPECT_TRUE(r.out.ends_with('\n')) << "no output, or the last line is not ended";
  int results = 0;
  bool refusedEvent = false;
  std::optional<bool> ok;
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    const auto& line = r.lines[i];
    outLine l;
    EXPECT_TRUE(json::valid(line) && line.starts_with('{') && json::decode(line, l))
        << "not one JSON object: " << line;
    if (l.t == "result") {
      ++results;
      EXPECT_EQ(i + 1, r.lines.size()) << "a line after the result";
      ok = l.ok;
    }
    if (l.t == "publish" && l.type == "refused") refusedEvent = true;
  }
  EXPECT_EQ(results, 1);
  EXPECT_TRUE(ok.has_value()) << "no result line with ok";
  if (ok) {
    EXPECT_EQ(r.status, *ok ? 0 : 1) << "exit status and result disagree";
    o.kind = *ok ? (refusedEvent ? "ok*" : "ok") : (refusedEvent ? "refused" : "error");
  }

  // Every secret of the run: the key (the stripe connection's one field), the
  // Microsoft token, every signing secret handed out or seeded.
  std::vector<std::string> secrets = {key, token};
  for (const auto& sec : s.secretsHandedOut()) secrets.push_back(sec);
  for (const auto& e : s.endpoints()) secrets.push_back(e.secret);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (const auto& line : r.lines) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "a secret is shown in: " << line;
    }
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "a secret is in the trace";
  }
  std::size_t requestLines = 0;
  for (const auto& line : splitLines(r.err)) {
    if (line.starts_with("stripe-plugin trace service=")) {
      ++requestLines;
    } else {
      EXPECT_TRUE(line.starts_with("stripe-plugin retry service=")) << "not a trace line: " << line;
    }
  }
  EXPECT_EQ(requestLines, s.log().size()) << "not one trace line per request";

  // Every endpoint the run made has its secret in the vault, or the member
  // is told about it by a "created" event. A scripted 2xx answer to a removal
  // stands for a removal the service made, which the stand-in never saw.
  std::set<std::string> removed;
  const bool answeredOK =
      fc && (fc->k == kind::nonJson || fc->k == kind::empty || fc->k == kind::huge);
  if (at && at->method == "DELETE" && answeredOK) {
    for (const auto& req : s.log()) {
      if (req.method == "DELETE" && req.path == at->path) {
        removed.insert(req.path.substr(req.path.rfind('/') + 1));
      }
    }
  }
  std::set<std::string> stored;
  for (const auto& sec : s.secrets()) {
    for (const auto& v : sec.versions) stored.insert(v.value);
  }
  for (const auto& e : s.endpoints()) {
    if (before.contains(e.id) || removed.contains(e.id)) continue;
    bool kept = !e.secret.empty() && stored.contains(e.secret);
    EXPECT_TRUE(kept || createdEventNames(r.lines, e.id))
        << "endpoint " << e.id << " is left without its signing secret and unnamed";
  }

  std::map<std::pair<std::string, std::string>, int> sent;
  for (const auto& req : s.log()) {
    o.requests.push_back({req.method, req.path, sent[{req.method, req.path}]++});
  }
  return o;
}

// ---- the matrix, one TEST per command family

// The vault's resource id, as the stand-in makes it, is long; the table
// shows a short name instead.
std::string shortPath(const std::string& path) {
  const std::string vaultID =
      "/subscriptions/sub-1/resourceGroups/rg-payments/providers/Microsoft.KeyVault/vaults/"
      "payments-vault";
  return path.starts_with(vaultID) ? "{payments-vault}" + path.substr(vaultID.size()) : path;
}

// A row's heading: the method and short path, and for a later sending of
// them, which one the fault starts at.
std::string rowHeading(const requestAt& at) {
  std::string heading = at.method + " " + shortPath(at.path);
  if (at.skip == 0) return heading;
  const int nth = at.skip + 1;
  const char* suffix = nth == 2 ? "nd" : nth == 3 ? "rd" : "th";
  return heading + ", from the " + std::to_string(nth) + suffix + " sending on";
}

struct tableRow {
  std::string request;
  std::vector<std::string> cells;  // one per fault case
};
struct tableSection {
  std::string scenario;
  std::string instruction;
  std::string clean;
  std::vector<tableRow> rows;
};

const std::string matrixFile = SOURCE_DIR "/docs/fault-matrix.md";

bool updatingMatrix() {
  const char* v = std::getenv("FAULT_MATRIX_UPDATE");
  return v != nullptr && std::string_view(v) == "1";
}

// "| a | b |" as {"a", "b"}.
std::vector<std::string> tableCells(const std::string& line) {
  std::vector<std::string> out;
  std::string inner = line.substr(2, line.size() - 4);
  for (std::size_t at = 0;;) {
    std::size_t bar = inner.find(" | ", at);
    out.push_back(inner.substr(at, bar - at));
    if (bar == std::string::npos) break;
    at = bar + 3;
  }
  return out;
}

// The committed matrix, by scenario; each section's first row holds the
// column headings ("request" and the faults' names).
std::map<std::string, tableSection> committedMatrix() {
  std::map<std::string, tableSection> out;
  std::ifstream in(matrixFile);
  tableSection* sec = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      sec = &out[line.substr(3)];
      sec->scenario = line.substr(3);
    } else if (sec && line.starts_with('`')) {
      std::size_t close = line.find("`; clean run: ");
      if (close == std::string::npos) continue;
      sec->instruction = line.substr(1, close - 1);
      sec->clean = line.substr(close + 14);
    } else if (sec && line.starts_with("| ")) {
      auto cells = tableCells(line);
      sec->rows.push_back({cells.front(), {cells.begin() + 1, cells.end()}});
    }
  }
  return out;
}

// One section as this run found it against the committed one, cell by cell.
void expectCommitted(const tableSection& got) {
  SCOPED_TRACE("docs/fault-matrix.md, section \"" + got.scenario +
               "\"; FAULT_MATRIX_UPDATE=1 rewrites it when a change is meant");
  static const auto committed = committedMatrix();
  auto it = committed.find(got.scenario);
  ASSERT_NE(it, committed.end()) << "the section is missing";
  const tableSection& want = it->second;
  EXPECT_EQ(got.instruction, want.instruction);
  EXPECT_EQ(got.clean, want.clean) << "the clean run";
  std::vector<std::string> headings = {"request"}, wantHeadings, gotRequests, wantRequests;
  for (const auto& fc : faultCases) headings.push_back(fc.name);
  if (!want.rows.empty()) {
    wantHeadings.push_back(want.rows.front().request);
    wantHeadings.insert(wantHeadings.end(), want.rows.front().cells.begin(),
                        want.rows.front().cells.end());
  }
  EXPECT_EQ(headings, wantHeadings) << "the faults";
  for (const auto& row : got.rows) gotRequests.push_back(row.request);
  for (std::size_t i = 1; i < want.rows.size(); ++i) wantRequests.push_back(want.rows[i].request);
  EXPECT_EQ(gotRequests, wantRequests) << "the requests (in the committed order where listed)";
  for (const auto& row : got.rows) {
    auto match = std::find_if(want.rows.begin() + 1, want.rows.end(),
                              [&](const tableRow& w) { return w.request == row.request; });
    if (match == want.rows.end() || match->cells.size() != row.cells.size()) continue;
    for (std::size_t j = 0; j < row.cells.size(); ++j) {
      EXPECT_EQ(row.cells[j], match->cells[j])
          << "cell " << row.request << " | " << faultCases[j].name << ": committed "
          << match->cells[j] << ", now " << row.cells[j];
    }
  }
}

// The rows in the order the committed section lists them, and rows it does
// not list after those in the order given (the clean run's). Requests in
// flight together arrive in any order; this keeps both the comparison and a
// rewritten file independent of it.
void committedOrder(tableSection& sec) {
  static const auto committed = committedMatrix();
  auto it = committed.find(sec.scenario);
  if (it == committed.end()) return;
  const auto& want = it->second.rows;  // the first is the headings
  auto rank = [&want](const tableRow& row) {
    for (std::size_t i = 1; i < want.size(); ++i)
      if (want[i].request == row.request) return i;
    return want.size();
  };
  std::stable_sort(sec.rows.begin(), sec.rows.end(),
                   [&](const tableRow& a, const tableRow& b) { return rank(a) < rank(b); });
}

class FaultMatrix : public ::testing::Test {
 protected:
  static constexpr std::size_t familyCount = 6;  // the TESTs below

  static std::map<int, std::vector<tableSection>>& table() {
    static std::map<int, std::vector<tableSection>> t;
    return t;
  }

  static std::string cellText(const outcome& o) { return std::to_string(o.status) + " " + o.kind; }

  // family: the position of this family's sections in the table.
  void runFamily(int family, const std::vector<scenario>& scenarios) {
    std::vector<tableSection> sections;
    for (const auto& sc : scenarios) {
      SCOPED_TRACE("scenario " + sc.name + " (clean run)");
      outcome clean = runChecked(sc, std::nullopt, std::nullopt);
      ASSERT_EQ(clean.status, sc.cleanOk ? 0 : 1) << clean.out;
      ASSERT_FALSE(clean.requests.empty());
      tableSection sec{sc.name, sc.instruction, cellText(clean), {}};
      // Every cell has its own stand-in and process, so cells run side by side.
      struct cell {
        requestAt at;
        const faultCase* fc;
        std::string text;
      };
      std::vector<cell> cells;
      for (const auto& at : clean.requests) {
        for (const auto& fc : faultCases) cells.push_back({at, &fc, ""});
      }
      std::atomic<std::size_t> next = 0;
      auto work = [&] {
        for (std::size_t i = next++; i < cells.size(); i = next++) {
          auto& c = cells[i];
          SCOPED_TRACE("cell: " + sc.name + " | " + rowHeading(c.at) + " | " + c.fc->name);
          c.text = cellText(runChecked(sc, c.at, *c.fc));
          if (c.fc->times == 1) {
            EXPECT_EQ(c.text, sec.clean) << "a fault that clears is felt";
          }
        }
      };
      std::vector<std::thread> workers;
      for (unsigned n = std::max(2u, std::thread::hardware_concurrency()); n > 0; --n) {
        workers.emplace_back(work);
      }
      for (auto& w : workers) w.join();
      for (std::size_t i = 0; i < cells.size(); i += faultCases.size()) {
        tableRow row{rowHeading(cells[i].at), {}};
        for (std::size_t j = 0; j < faultCases.size(); ++j) row.cells.push_back(cells[i + j].text);
        sec.rows.push_back(std::move(row));
      }
      committedOrder(sec);
      if (!updatingMatrix()) expectCommitted(sec);
      sections.push_back(std::move(sec));
    }
    table()[family] = std::move(sections);
  }

  static void TearDownTestSuite() {
    if (!updatingMatrix()) return;
    if (table().size() != familyCount) {
      std::fprintf(stderr, "FAULT_MATRIX_UPDATE: %s is rewritten only by the whole suite\n",
                   matrixFile.c_str());
      return;
    }
    std::ostringstream md;
    md << "# Fault matrix\n\n"
          "Generated by tests/faults_test.cpp (FAULT_MATRIX_UPDATE=1 "
          "build/tests/plugin_tests --gtest_filter='FaultMatrix.*'), which compares every cell "
          "with this file on every run. Each command runs once in "
          "apply mode against a fresh stand-in; then, for every distinct request (method and "
          "path) of that clean run and every fault, it runs again on a fresh stand-in with that "
          "request failing every time it is sent. A request the clean run sends again (a read "
          "made once more) has a row more for each later sending, \"from the 2nd sending on\" "
          "and so on, where the fault spares the sendings before it. A cell gives the exit status "
          "and how the "
          "result line ends: ok (success), ok* (success, with a \"refused\" event: setup's "
          "missing permission), error (failure result), refused (failure result with a "
          "\"refused\" event). Every cell also passed the checks listed in "
          "docs/reliability.md.\n\n"
          "Faults: 400 to 503 are answers with that status and an error body of the route's "
          "service; closed: the connection closes without an answer; non-JSON 200, empty 200: "
          "a 200 whose body is HTML or nothing; 200 over 4 MiB: a 200 with 5 MiB of JSON, which "
          "is read only up to 4 MiB. The faults ending in \"after\" let the service carry the "
          "request out first: 500 after to 504 after then answer that status with an error "
          "body of the route's service, closed after closes the connection without an answer. "
          "429 once strikes only the first sending, which is retried: every cell of its column "
          "is the clean run's. "
          "{payments-vault} stands for the vault's resource id.\n";
    for (const auto& [family, sections] : table()) {
      for (const auto& sec : sections) {
        md << "\n## " << sec.scenario << "\n\n`" << sec.instruction << "`; clean run: " << sec.clean
           << "\n\n| request |";
        for (const auto& fc : faultCases) md << " " << fc.name << " |";
        md << "\n|---|";
        for (std::size_t i = 0; i < faultCases.size(); ++i) md << "---|";
        md << "\n";
        for (const auto& row : sec.rows) {
          md << "| " << row.request << " |";
          for (const auto& c : row.cells) md << " " << c << " |";
          md << "\n";
        }
      }
    }
    std::ofstream(matrixFile) << md.str();
  }
};

TEST_F(FaultMatrix, SetupAndWhoami) {
  runFamily(0, setupScenarios());
}

TEST_F(FaultMatrix, Catalogue) {
  runFamily(1, scenariosOf({"product ensure", "price ensure"}));
}

TEST_F(FaultMatrix, WebhookEnsure) {
  runFamily(2, scenariosOf({"webhook ensure"}));
}

TEST_F(FaultMatrix, WebhookRotate) {
  runFamily(3, scenariosOf({"webhook rotate"}));
}

TEST_F(FaultMatrix, Lookups) {
  runFamily(4, lookupScenarios());
}

TEST_F(FaultMatrix, PaymentLinks) {
  runFamily(5, scenariosOf({"link ensure"}));
}

// ---- the same faults over HTTP/2

// A few cells whose faults a front passes on as they are (answers that the
// service gives; a broken connection is the front's own to answer) run
// again through nghttpx, over h2 and over http/1.1: each ends as it does
// over plain http, with the same lines and as many sendings of the request
// struck, Resource Manager's retries among them.
TEST(FaultsOverHttp2, CellsEndAsOverPlainHttp) {
  const auto& certs = standin::testCertificates();
  ASSERT_FALSE(certs.caFile.empty());
  auto scenarioNamed = [](const std::string& name) {
    std::vector<scenario> all = lookupScenarios();
    for (auto& sc : setupScenarios()) all.push_back(sc);
    for (auto& sc : scenariosOf({"product ensure"})) all.push_back(sc);
    for (auto& sc : all) {
      if (sc.name == name) return sc;
    }
    ADD_FAILURE() << "no scenario " << name;
    return scenario{};
  };
  auto faultNamed = [](const std::string& name) {
    for (const auto& fc : faultCases) {
      if (fc.name == name) return fc;
    }
    ADD_FAILURE() << "no fault " << name;
    return faultCase{};
  };
  struct cellCase {
    std::string scenario;
    requestAt at;
    std::string fault;
  };
  const std::vector<cellCase> cells = {
      {"whoami", {"GET", "/v1/account"}, "429 once"},
      {"payment show", {"GET", "/v1/payment_intents/pi_card"}, "500"},
      {"setup", {"GET", "/subscriptions"}, "503"},
      {"product ensure (create)", {"POST", "/v1/products"}, "503 after"},
  };
  struct ran {
    int status = -1;
    std::vector<std::string> lines;
    std::size_t sendings = 0;
  };
  auto run = [&](const cellCase& c, std::optional<nghttpxFront::offer> offer) {
    const scenario sc = scenarioNamed(c.scenario);
    const faultCase fc = faultNamed(c.fault);
    standin::server s;
    s.script(c.at.method, c.at.path, faultFor(fc, c.at.path), fc.times);
    sc.seed(s);
    std::optional<nghttpxFront> front;
    const std::string dir = tempDir();
    session how = sc.in(s.base(), dir);
    if (offer) {
      front.emplace(s.base(), *offer);
      if (!front->running()) {
        ADD_FAILURE() << front->problem();
        return ran{};
      }
      how.base = front->base();
      how.caFile = certs.caFile;
    }
    auto r = how.run(sc.instruction);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::size_t sendings = 0;
    for (const auto& e : s.log()) sendings += e.method == c.at.method && e.path == c.at.path;
    return ran{r.status, r.lines, sendings};
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.scenario + " | " + c.at.method + " " + c.at.path + " | " + c.fault);
    const ran want = run(c, std::nullopt);
    ASSERT_GT(want.sendings, 0u);
    for (auto offer : {nghttpxFront::offer::h2AndHttp11, nghttpxFront::offer::http11Only}) {
      SCOPED_TRACE(offer == nghttpxFront::offer::http11Only ? "http/1.1" : "h2");
      const ran got = run(c, offer);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.lines, want.lines);
      EXPECT_EQ(got.sendings, want.sendings);
    }
  }
}

// ---- the time limit, certificates and redirects

const std::string unreachable = errorLine("Stripe could not be reached; try again later");

// whoami in apply mode on the stand-in at base.
processRun whoami(const std::string& base) {
  return session{.base = base, .mode = "apply"}.run("whoami");
}

// SLOW: about 30 seconds, the one test that waits for the time limit. The
// stalled request ends there with no answer, and its retry is answered.
TEST(FaultLimits, SlowStalledAnswerEndsAtTheTimeLimit) {
  standin::server s;
  standin::fault stall;
  stall.k = kind::stall;
  stall.delayMs = 40000;
  s.script("GET", "/v1/account", stall, 1);
  session how{.base = s.base(), .mode = "apply"};
  how.env = traceOn;
  auto r = how.run("whoami");
  EXPECT_EQ(r.status, 0) << r.out;
  auto trace = splitLines(r.err);
  ASSERT_EQ(trace.size(), 3u) << r.err;
  EXPECT_TRUE(
      trace[0].starts_with("stripe-plugin trace service=stripe method=GET "
                           "path=/v1/account status=none cause=\"Timeout was reached"))
      << trace[0];
  EXPECT_TRUE(trace[1].starts_with("stripe-plugin retry service=stripe attempt=2/3 wait="))
      << trace[1];
  EXPECT_EQ(s.log("/v1/account").size(), 2u);
}

TEST(FaultLimits, UnverifiableCertificateIsRefused) {
  standin::server s(standin::options{.tls = true});
  ASSERT_TRUE(s.base().starts_with("https://")) << "the stand-in's TLS mode did not start";
  auto r = whoami(s.base());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, (std::vector<std::string>{progressLine("whoami", true), unreachable}));
  // The handshake failed, so no request got through.
  EXPECT_TRUE(s.log().empty());
}

// Inside a whole run, the account request is redirected to another server,
// which is never asked; the redirect itself is the answer.
TEST(FaultLimits, RedirectToAnotherServerIsNotFollowed) {
  standin::server s, elsewhere;
  standin::fault moved;
  moved.k = kind::redirect;
  moved.location = elsewhere.base() + "/v1/account";
  s.script("GET", "/v1/account", moved);
  std::istringstream in(session{.mode = "apply"}.request({"whoami"}));
  std::vector<std::string> lines;
  int status = run(
      in, [&lines](std::string_view line) { lines.emplace_back(line); },
      [] { return std::chrono::system_clock::time_point{}; },
      options{.stripeBase = s.base(), .azureBase = s.base(), .allowPlainHttp = true});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{progressLine("whoami", true) + "\n",
                                             errorLine("Stripe answered 302.") + "\n"}));
  ASSERT_EQ(s.log().size(), 1u);
  EXPECT_TRUE(elsewhere.log().empty());
  EXPECT_EQ(elsewhere.connections(), 0);
}

}  // namespace
