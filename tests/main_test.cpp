// The run driver end to end through the harness, for everything decided
// before the first request leaves the process, and the scrubbing of lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "run.h"
#include "standin.h"
#include "support.h"

using namespace stripePlugin;

namespace {

const std::string unreadable = errorLine("The request on stdin could not be read.");
constexpr const char* noCommand =
    "No command was given. The commands are: setup, whoami, product ensure, price ensure, link "
    "ensure, webhook ensure, webhook rotate, checkout show, payment show, customer find, events, "
    "balance.";
constexpr const char* testKey = "rk_test_abcdefghijklmnop";

TEST(Run, UnreadableRequests) {
  const std::string inputs[] = {
      "",
      "   ",
      "not json",
      "{} {}",
      "{\"work\":[]} x",
      R"({"work":[{"instruction":5}]})",
      R"({"work":["setup"]})",
      R"({"work":{}})",
      R"({"connections":{"stripe":{"fields":{"key":5}}}})",
      R"({"connections":{"stripe":{"fields":{"key":{}}}}})",
      R"({"connections":{"stripe":{"fields":[]}}})",
      R"({"workingDirectory":1})",
      R"({"config":[]})",
      "[",
      std::string("{\"work\":[{\"instruction\":\"a\"}]}\0", 29),
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    processRun r = runHarness(in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{unreadable});
  }
}

TEST(Run, UnreadableStdin) {
  for (auto in : {streamSetup::directory, streamSetup::closed}) {
    SCOPED_TRACE(in == streamSetup::directory ? "a directory" : "a closed descriptor");
    processRun r = runHarness("", {.in = in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{unreadable});
  }
}

// Nothing escapes run: a sink that throws on its first line stands for
// anything unexpected, and the host still gets one result line.
TEST(Run, UnexpectedFailureEndsWithAResultLine) {
  std::istringstream in(
      R"({"work":[{"instruction":"events"}],"connections":{"stripe":{"fields":{"key":")" +
      std::string(testKey) + R"("}}}})");
  std::vector<std::string> written;
  auto sink = [&](std::string_view line) {
    if (written.empty() && line.find("progress") != std::string_view::npos)
      throw std::runtime_error("the host went away");
    written.emplace_back(line);
  };
  int status = run(in, sink, [] { return std::chrono::system_clock::now(); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(written,
            std::vector<std::string>{errorLine("The run stopped on an unexpected error.") + "\n"});
}

TEST(Run, StopsBeforeTheWorkLoop) {
  const std::string secretKeyRefusal =
      "Refused: the stripe connection holds a secret key (sk_), which can do anything in the "
      "account. Make a restricted key (rk_) with the permissions the README lists, put it in the "
      "connection instead (Team settings -> Connections), and roll the secret key if it was "
      "shared. Nothing was sent to Stripe.";
  const std::string notRestricted =
      "Refused: the stripe connection does not hold a Stripe restricted key; it must start "
      "rk_test_ or rk_live_. Nothing was sent to Stripe.";
  const std::string noKey =
      "Refused: no Stripe key is bound. A person adds an API-key connection with the Stripe preset "
      "holding a restricted key (rk_...), assigns it to this team in Team settings -> "
      "Connections, and binds it to this member's stripe slot.";
  struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"null input: no work", "null", {errorLine(noCommand)}},
      {"empty object: no work", "{}", {errorLine(noCommand)}},
      {"bad setting before missing key",
       R"({"work":[{"instruction":"setup"}],"config":{"mode":"Apply"}})",
       {errorLine(
           "Refused: mode must be dryrun or apply; a person sets it in this member's settings.")}},
      {"no stripe slot, no work: the no-command failure",
       R"({"config":{}})",
       {errorLine(noCommand)}},
      {"missing key, three items: one refused event for the first",
       R"({"work":[{"instruction":"Product Ensure x y"},{"instruction":"setup"},{"instruction":"whoami"}]})",
       {refusedLine("product ensure", noKey), errorLine(noKey)}},
      {"slot named Stripe is not stripe",
       R"({"work":[{"instruction":"whoami"}],"connections":{"Stripe":{"fields":{"key":"rk_test_abcdefgh"}}}})",
       {refusedLine("whoami", noKey), errorLine(noKey)}},
      {"key taken first even when apiKey is restricted",
       R"({"work":[{"instruction":"whoami"}],"connections":{"stripe":{"fields":{"key":"sk_test_zz","apiKey":"rk_test_abcdefgh"}}}})",
       {refusedLine("whoami", secretKeyRefusal), errorLine(secretKeyRefusal)}},
      {"publishable key",
       R"({"work":[{"instruction":"whoami"}],"connections":{"stripe":{"fields":{"apiKey":"pk_test_abc"}}}})",
       {refusedLine("whoami", notRestricted), errorLine(notRestricted)}},
      {"key of only spaces",
       R"({"work":[{"instruction":""}],"connections":{"stripe":{"fields":{"key":"  "}}}})",
       {refusedLine("", noKey), errorLine(noKey)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processRun r = runHarness(c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, c.lines);
  }
}

TEST(Run, WorkLoopRunsEveryItem) {
  // None of these reach Stripe: they are refused before the account guard.
  const std::string unknownProduct =
      "Unknown command \"product\". The commands are: setup, whoami, product ensure, price "
      "ensure, link ensure, webhook ensure, webhook rotate, checkout show, payment show, customer "
      "find, events, balance.";
  std::string input = R"({"work":[{"instruction":""},{"payload":{"INSTRUCTION":"product"}},)"
                      R"({"instruction":null,"payload":"x"},{"instruction":"a \"b"}],)"
                      R"("connections":{"stripe":{"fields":{"key":" rk_test_abcdefgh\n"}}}})";
  processRun r = runHarness(input);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> want = {
      progressLine(""),
      refusedLine("", noCommand),
      progressLine("product"),
      refusedLine("product", unknownProduct),
      progressLine(""),
      refusedLine("", noCommand),
      progressLine("a"),
      refusedLine("a", "Refused: a quote is not closed"),
      errorLine("1. " + std::string(noCommand) + "\n\n2. " + unknownProduct + "\n\n3. " +
                noCommand + "\n\n4. Refused: a quote is not closed"),
  };
  EXPECT_EQ(r.lines, want);

  processRun one = runHarness(
      R"({"work":[{"instruction":"","payload":{"instruction":"whoami"}}],"connections":{"stripe":{"fields":{"key":"rk_test_abcdefgh"}}}})");
  EXPECT_EQ(one.lines.back(), errorLine(noCommand)) << "a single failed item has no number prefix";
}

TEST(Run, InstructionText) {
  struct {
    std::optional<std::string> instruction;
    std::string payload;
    std::string want;
  } cases[] = {
      {"", R"({"instruction":"setup"})", ""},
      {std::nullopt, R"({"instruction":"setup"})", "setup"},
      {std::nullopt, R"({"Instruction":"setup"})", "setup"},
      {std::nullopt, R"("setup")", ""},
      {std::nullopt, R"(["setup"])", ""},
      {std::nullopt, R"({"instruction":5})", ""},
      {std::nullopt, "null", ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    workItem w{c.instruction, json::raw{c.payload}};
    EXPECT_EQ(instructionText(w), c.want);
  }
}

TEST(Run, ManagementToken) {
  connection c;
  c.accessToken = "own";
  c.tokens["https://MANAGEMENT.azure.com/"] = apiToken{"arm"};
  EXPECT_EQ(c.managementToken(), "arm");
  c.tokens["https://MANAGEMENT.azure.com/"] = apiToken{""};
  c.tokens["https://graph.microsoft.com"] = apiToken{"graph"};
  EXPECT_EQ(c.managementToken(), "own");
}

struct lines {
  std::vector<std::string> all;
  outputFn sink() {
    return [this](std::string_view l) { all.emplace_back(l); };
  }
};

// The writer turns an invalid byte into U+FFFD, which may complete a secret
// that holds that character: the line is scrubbed as it is written.
TEST(Scrub, SecretCompletedByTheReplacementCharacter) {
  lines out;
  output o(out.sink());
  o.hide("ab\xEF\xBF\xBD" "cd");
  o.failed("x ab\xFF" "cd y");
  EXPECT_EQ(out.all, std::vector<std::string>{errorLine("x [redacted] y") + "\n"});
}

TEST(Scrub, SecretsAndTokens) {
  lines out;
  localRun run(out.sink());
  plugin& p = run.p;
  p.hide("abc");  // 3 bytes: too short to hide
  p.hide("s3cr");
  p.hide("a<b\"c\\d\xFF");
  p.hide("result");
  p.hide(",\"t\"");
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"abc s3cr s3crs3cr xs3crx", "abc [redacted] [redacted][redacted] x[redacted]x"},
      // A secret holding characters the writer escapes is still found.
      {"v=a<b\"c\\d\xFF!", "v=[redacted]!"},
      // A key right after a character the writer escapes.
      {"x&rk_test_abc <rk_live_Z9> \nsk_test_1\tpk_live_q whsec_AbC",
       "x&[redacted] <[redacted]> \n[redacted]\t[redacted] [redacted]"},
      {"Invalid API Key provided: rk_test_****abcd", "Invalid API Key provided: [redacted]"},
      {"key:rk_test_x1", "key:[redacted]"},
      {"xrk_test_abc _rk_test_abc rk_test_ rk_test_-",
       "xrk_test_abc _rk_test_abc rk_test_ rk_test_-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p.scrub(c.text), c.want);
  }

  // The protocol's own words and the member names are never touched.
  run.out.failed("the result was ,\"t\" here");
  p.changed("product", "result", "k", "created");
  EXPECT_EQ(out.all, (std::vector<std::string>{
                         errorLine("the [redacted] was [redacted] here") + "\n",
                         changedLine("product", "created", "[redacted]", "k") + "\n"}));
}

TEST(Scrub, SecretsAreCollectedBeforeSettingsAreRead) {
  // A refusal that quotes a setting must not show a connection field.
  std::string input =
      R"({"work":[{"instruction":"whoami"}],"config":{"expectedAccount":"hunter2pass"},)"
      R"("connections":{"stripe":{"fields":{"key":"rk_test_abcdefgh","note":"hunter2pass","n":"abc"}},)"
      R"("microsoft":{"accessToken":"ms-token-1","tokens":{"x":{"accessToken":"ms-token-2"}}}}})";
  processRun r = runHarness(input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.lines,
      std::vector<std::string>{errorLine(
          "Refused: expectedAccount \"[redacted]\" is not a Stripe account id (acct_...). Run "
          "setup to see the key's account.")});
}

}  // namespace

namespace {

// A writer on a non-blocking pipe that is read slowly keeps finding it full;
// every byte still arrives, in order.
TEST(Output, WriteAllWaitsForASlowNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string bytes;
  for (int i = 0; bytes.size() < 1 << 20; ++i) bytes += "line " + std::to_string(i) + "\n";
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      usleep(200);
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  int err = writeAll(fds[1], bytes);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes arrived";
}

// Whether thread tid of this process is asleep (state S in its stat line).
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// A host may hand over a non-blocking stdin and write the request later: a
// reader that finds the pipe empty waits for it instead of failing.
TEST(Input, ReadAllWaitsForALateRequestOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const std::string request = R"({"work":[{"instruction":"whoami"}]})";
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::optional<std::string> got;
  std::thread reader([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    got = readAll(fds[0]);
    done = true;
  });
  // The request comes once the reader has found the pipe empty and sleeps
  // waiting for it, or once it has given up.
  while (!done && (tid == 0 || !asleep(tid))) std::this_thread::yield();
  EXPECT_EQ(writeAll(fds[1], request), 0);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, std::optional<std::string>(request));
}

// The same through the harness: 3,000 work items on a non-blocking stdout
// read slowly lose no line; a stdout that cannot be written at all (EBADF)
// ends with status 1 even though every work item succeeded.
TEST(Executable, OutputIsWrittenWholeOrTheRunFails) {
  standin::server s;
  std::vector<std::string> items(3000, "whoami");
  processRun slow =
      endToEnd::session{.base = s.base(), .streams = {.out = streamSetup::slowNonBlocking}}.run(
          items);
  EXPECT_EQ(slow.status, 0);
  ASSERT_EQ(slow.lines.size(), 3001u);
  EXPECT_TRUE(slow.lines.back().starts_with(R"({"ok":true,"output":"1. account )"))
      << slow.lines.back().substr(0, 80);
  EXPECT_EQ(slow.lines[2999], progressLine("whoami"));

  processRun readOnly =
      endToEnd::session{.base = s.base(), .streams = {.out = streamSetup::readOnly}}.run(items);
  EXPECT_EQ(readOnly.status, 1);
}

// Descriptors 1 and 2 that the host left closed are opened on /dev/null
// first. Otherwise the first line fails on the closed descriptor (and the run
// ends with status 1), and the next file or socket opened (libcurl's own
// wake-up socket) takes the number and gets the lines meant for stdout, or
// the trace meant for stderr.
TEST(Executable, ClosedStandardStreamsAreOpenedOnDevNull) {
  standin::server s;
  processRun usual = endToEnd::session{.base = s.base(), .env = traceOn}.run("whoami");
  ASSERT_EQ(usual.status, 0) << usual.out;
  ASSERT_EQ(splitLines(usual.err).size(), 1u) << usual.err;

  struct {
    const char* name;
    streamSetup how;
  } cases[] = {
      {"stdout closed", {.env = traceOn, .out = streamSetup::shut}},
      {"stderr closed", {.env = traceOn, .errClosed = true}},
      {"both closed", {.env = traceOn, .out = streamSetup::shut, .errClosed = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.clearLog();
    processRun r = endToEnd::session{.base = s.base(), .streams = c.how}.run("whoami");
    EXPECT_EQ(r.status, 0);
    if (c.how.out != streamSetup::shut) {
      EXPECT_EQ(r.out, usual.out);
    }
    if (!c.how.errClosed) {
      EXPECT_EQ(splitLines(r.err).size(), 1u) << r.err;
    }
    EXPECT_EQ(s.log().size(), 1u);
  }
}

// Before the request is read, the process can no longer be dumped: not
// dumpable, a core limit of 0 (hard limit included), no TLS key log.
TEST(GuardProcess, NoCoreDumpAndNoKeyLog) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("SSLKEYLOGFILE", "/tmp/keys.log", 1);
    const rlimit some{1 << 20, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &some);
    prctl(PR_SET_DUMPABLE, 1);
    guardProcess();
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    int wrong = (prctl(PR_GET_DUMPABLE) != 0 ? 1 : 0) | (core.rlim_cur != 0 ? 2 : 0) |
                (core.rlim_max != 0 ? 4 : 0) | (getenv("SSLKEYLOGFILE") != nullptr ? 8 : 0);
    _exit(wrong);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: dumpable, 2: core soft limit, 4: hard limit, 8: key log";
}

// The plugin itself does that at once: while it still waits for its request,
// its core limit is already 0.
TEST(Executable, NoCoreDumpWhileReadingTheRequest) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit some{1 << 20, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &some);
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    execl(PLUGIN_PATH, PLUGIN_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  auto coreLine = [pid] {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line))
      if (line.starts_with("Max core file size")) return line;
    return std::string();
  };
  // Waits (boundedly) for the process to get past its start; the request is
  // still unread, since stdin stays open. (A sanitizer's runtime lowers the
  // soft limit by itself, so both limits are waited for.)
  const std::string want = "Max core file size        0                    0 ";
  std::string line = coreLine();
  for (int i = 0; i < 500 && !line.starts_with(want); ++i) {
    usleep(10000);
    line = coreLine();
  }
  close(in[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(line.starts_with(want)) << line;
}

TEST(Executable, HelpAndVersionDoNotReadStdin) {
  processRun help = runProcess(PLUGIN_PATH, {"--help"}, "");
  EXPECT_EQ(help.status, 0);
  ASSERT_FALSE(help.lines.empty());
  EXPECT_EQ(help.lines[0], "usage: stripe-plugin [--help | --version]");
  processRun version = runProcess(PLUGIN_PATH, {"--version"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "stripe-plugin " PLUGIN_VERSION "\n");
  processRun plain = runProcess(PLUGIN_PATH, {}, "null");
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.lines.size(), 1u);
}

}  // namespace
