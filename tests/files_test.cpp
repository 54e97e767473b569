/*
 * Exercises readSmallFile and replaceFile on real files, each test working in a directory from
 * tempDir() that it removes at the end. Both are table driven: a row sets up or names a path and
 * gives the exact result wanted. The read test compares whole std::expected values, so the kind of
 * failure counts as much as the text. The replace test runs in sequence on one directory, and its
 * last check depends on what the earlier steps left there.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "support.h"

using namespace stripePlugin;

namespace {

// Nothing at the path is told apart from something there that cannot be read
// as a small regular file; neither follows a link nor waits on a FIFO.
TEST(Files, ReadSmallFile) {
  using made = std::function<void(const std::string& path)>;
  // The content is captured by value because the returned closure outlives this call. The
  // temporary stream closes at the end of its statement, so the bytes are on file before the read.
  auto text = [](std::string content) {
    return [content](const std::string& path) { std::ofstream(path) << content; };
  };
  const std::expected<std::string, readFailure> absent = std::unexpected(readFailure::absent);
  const std::expected<std::string, readFailure> unreadable =
      std::unexpected(readFailure::unreadable);
  struct {
    const char* name;
    // A std::string keeps the NUL row whole: cut at the NUL, the path would end in "f", where
    // nothing exists, and the result would be absent instead of unreadable.
    std::string path;  // below the test's directory
    made make;
    std::expected<std::string, readFailure> want;
  } cases[] = {
      {"nothing there", "f", [](auto&) {}, absent},
      {"a missing directory on the way", "d/f", [](auto&) {}, absent},
      {"a file on the way", "f/g",
       [](const std::string& p) { std::ofstream(p.substr(0, p.rfind('/'))) << "x"; }, absent},
      {"empty", "f", text(""), ""},
      {"at the limit", "f", text("0123456789"), "0123456789"},
      {"past the limit", "f", text("0123456789a"), unreadable},
      {"a directory", "f", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       unreadable},
      {"a FIFO", "f", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       unreadable},
      {"a link to a regular file", "f",
       [](const std::string& p) {
         // The target is readable and within the limit, so only the link itself can make the
         // result unreadable.
         std::ofstream(p + ".real") << "x";
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       unreadable},
      {"a dangling link", "f",
       [](const std::string& p) { ASSERT_EQ(::symlink((p + ".gone").c_str(), p.c_str()), 0); },
       unreadable},
      {"a NUL byte in the path", std::string("f\0g", 3), [](auto&) {}, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row, since most rows use the same name "f".
    const std::string dir = tempDir();
    const std::string path = dir + "/" + c.path;
    c.make(path);
    // With a limit of 10, the ten bytes "0123456789" are read and the eleven of "0123456789a" are
    // refused, not cut short.
    EXPECT_EQ(readSmallFile(path, 10), c.want);
    std::filesystem::remove_all(dir);
  }
}

// The file is replaced whole or not at all, and a failure names its step.
TEST(Files, ReplaceFile) {
  const std::string dir = tempDir();
  const std::string path = dir + "/f.json";

  ASSERT_TRUE(replaceFile(path, "one\n").has_value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A mode other than the 0600 of a new file shows that replacing keeps the mode already there.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(replaceFile(path, "two\n").has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(fileText(path), "two\n");

  const std::string sub = dir + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  struct {
    // The NUL row gives explicit lengths, or both strings would end at the NUL: 5 for "open ", 3
    // for the path and 27 for the rest make 35.
    std::string path, want;
  } failures[] = {
      {sub, "rename " + sub + ": is a directory"},
      {dir + "/missing/f.json", "open " + dir + "/missing/f.json: no such file or directory"},
      {std::string("f\0g", 3), std::string("open f\0g: the path holds a NUL byte", 35)},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.want);
    auto replaced = replaceFile(f.path, "x");
    // Must stop here on success, as error() may not be called on an expected that holds a value.
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().text(), f.want);
  }
  // A set, because directory iteration has no fixed order.
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"f.json", "sub"})) << "a temporary file was left behind";
  std::filesystem::remove_all(dir);
}

}  // namespace
