// The Debian package, made from the built tree as an operator makes it: what
// it holds and depends on, what Debian's checker says of it, and the installed
// plugin running from a temporary root.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "support.h"

namespace {

namespace fs = std::filesystem;

// Every regular file under root, as a path relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// The plugin is built as Debian builds its own packages: full RELRO (the
// relocations read-only and every symbol bound at start), and the project's
// own code with a stack protector (readAll's buffer calls it into play),
// control-flow protection and, where optimising, fortified functions.
TEST(Package, BuiltHardened) {
  processRun elf = runProcess("/usr/bin/readelf", {"-W", "-l", "-d", PLUGIN_PATH}, "");
  ASSERT_EQ(elf.status, 0) << elf.err;
  EXPECT_NE(elf.out.find("GNU_RELRO"), std::string::npos);
  EXPECT_NE(elf.out.find(" BIND_NOW"), std::string::npos) << elf.out;

  processRun archive = runProcess("/usr/bin/readelf", {"-W", "-s", BUILD_DIR "/libplugin.a"}, "");
  ASSERT_EQ(archive.status, 0) << archive.err;
  const std::size_t from = archive.out.find("(files.cpp.o)");
  ASSERT_NE(from, std::string::npos);
  const std::string files = archive.out.substr(from, archive.out.find("File: ", from) - from);
  EXPECT_NE(files.find("__stack_chk_fail"), std::string::npos) << files;
  // The rest leaves no trace in code that needs none of it; the tests are
  // built with the product's options, so their own macros tell.
#ifdef NDEBUG
#if !defined(_FORTIFY_SOURCE) || _FORTIFY_SOURCE < 2
  ADD_FAILURE() << "built without _FORTIFY_SOURCE=2";
#endif
#endif
#ifndef __CET__
  ADD_FAILURE() << "built without -fcf-protection";
#endif
}

TEST(Package, InstallsAndRunsFromATemporaryRoot) {
  ASSERT_STRNE(DPKG_DEB_PATH, "") << "dpkg-deb is missing; scripts/install-deps installs it";
  ASSERT_STRNE(LINTIAN_PATH, "") << "lintian is missing; scripts/install-deps installs it";
  const fs::path dir = tempDir();
  ASSERT_FALSE(dir.empty());
  struct cleanup {
    fs::path dir;
    ~cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } removeLater{dir};

  processRun made =
      runProcess(CPACK_PATH,
                 {"-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B", dir.string()}, "");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty()) << made.out;

  processRun depends = runProcess(DPKG_DEB_PATH, {"-f", deb.string(), "Depends"}, "");
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char* library : {"libcurl", "libssl"}) {
    EXPECT_NE(depends.out.find(library), std::string::npos)
        << "Depends does not name " << library << ": " << depends.out;
  }

  // Any error or warning fails; lintian's notes (I:, P:) are advice.
  processRun checked = runProcess(LINTIAN_PATH, {"--fail-on", "error,warning", deb.string()}, "");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  const fs::path root = dir / "root";
  processRun unpacked = runProcess(DPKG_DEB_PATH, {"-x", deb.string(), root.string()}, "");
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  std::set<std::string> want = {
      "usr/bin/stripe-plugin",
      "usr/share/doc/stripe-plugin/README.md",
      "usr/share/doc/stripe-plugin/changelog.gz",
      "usr/share/doc/stripe-plugin/copyright",
      "usr/share/man/man1/stripe-plugin.1.gz",
  };
  for (const auto& e : fs::directory_iterator(fs::path(SOURCE_DIR) / "docs")) {
    want.insert("usr/share/doc/stripe-plugin/docs/" + e.path().filename().string());
  }
  EXPECT_EQ(filesUnder(root), want);

  const std::string plugin = (root / "usr/bin/stripe-plugin").string();
  processRun version = runProcess(plugin, {"--version"}, "", traceOff);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "stripe-plugin " PLUGIN_VERSION "\n");
  EXPECT_EQ(version.err, "");

  processRun noWork = runProcess(
      plugin, {}, requestJson({.stripeKey = "rk_test_standin0000000000000000"}), traceOff);
  EXPECT_EQ(noWork.status, 1);
  EXPECT_EQ(noWork.lines,
            std::vector<std::string>{errorLine(
                "No command was given. The commands are: setup, whoami, product ensure, price "
                "ensure, link ensure, webhook ensure, webhook rotate, checkout show, payment show, "
                "customer find, events, balance.")});
  EXPECT_EQ(noWork.err, "");
}

}  // namespace
