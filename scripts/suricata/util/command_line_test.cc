/*
 * Calls AnswerArguments directly with a table of argument lists and compares both texts and the
 * exit code, so no process is started. A refused list must leave standard output empty, and an
 * accepted one must leave standard error empty.
 */
#include "util/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace quorvane {
namespace {

TEST(CommandLine, AnswersEachArgument) {
  const std::string version = "quorvane-eve-loader " + std::string(LoaderVersion()) + "\n";
  const std::string usage = "usage: quorvane-eve-loader [--help | --version]\n";
  struct Case {
    std::vector<const char*> args;
    bool help;  // the version line and the paragraph on stdout
    int code;
  } cases[] = {
      {{"--version"}, false, 0},
      {{"-V"}, false, 0},
      {{"--help"}, true, 0},
      {{"-h"}, true, 0},
      {{"--verbose"}, false, 64},
      {{"-v"}, false, 64},
      {{""}, false, 64},
      {{"--version", "x"}, false, 64},
      {{"/etc/passwd"}, false, 64},
  };
  for (const Case& c : cases) {
    // Reads the first argument unconditionally, so every row needs at least one, which
    // AnswerArguments requires as well.
    SCOPED_TRACE(c.args[0]);
    CommandLineAnswer a = AnswerArguments(c.args);
    EXPECT_EQ(a.exit_code, c.code);
    if (c.code != 0) {
      EXPECT_EQ(a.out, "");
      EXPECT_EQ(a.err, usage);
    } else if (c.help) {
      // rfind from position 0 can match only at the very start, making this a starts-with check;
      // the extra line feed demands a blank line after the version.
      EXPECT_EQ(a.out.rfind(version + "\n", 0), 0u) << a.out;
      EXPECT_NE(a.out.find("/var/www/html/quorvane/.env"), std::string::npos);
      EXPECT_NE(a.out.find("/usr/share/doc/quorvane-eve-loader/README.md"), std::string::npos);
      EXPECT_EQ(a.err, "");
    } else {
      EXPECT_EQ(a.out, version);
      EXPECT_EQ(a.err, "");
    }
  }
}

TEST(CommandLine, VersionIsTheProjectVersion) {
  // regex_match must cover the whole string: "0.1.0" passes, "v0.1.0" or "0.1.0-rc1" would not.
  EXPECT_TRUE(std::regex_match(std::string(LoaderVersion()), std::regex(R"(\d+\.\d+\.\d+)")))
      << LoaderVersion();
}

}  // namespace
}  // namespace quorvane
