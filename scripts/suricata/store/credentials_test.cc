/*
 * Checks how a credentials file reaches the process environment and the returned user and
 * password: which source wins, what missing keys give, and what a malformed or absent file does.
 * Loading changes the environment of the whole test process, so the tests that look at variables
 * clear them first and restore them at the end. The fatal cases run in a child process, because
 * loadDBCreds exits there.
 */
#include "store/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// A credentials file in /tmp, removed at the end of the test.
class TempEnvFile {
 public:
  explicit TempEnvFile(const std::string& text) {
    // A writable array, since mkstemp replaces the X's in place with the name it chose.
    char path[] = "/tmp/credentials_test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    path_ = path;
  }
  ~TempEnvFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Saves the named variables and puts them back (or unsets them) at the end,
// so that one test's environment does not leak into the next.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& n : names_) {
      const char* v = getenv(n.c_str());
      // nullopt records "was not set", apart from "was set but empty", so the destructor knows
      // whether to set or unset.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n.c_str());
    }
  }
  ~ScopedEnv() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// The trailing comment and the quotes are part of the test: the expected values are file-pass and
// extra, without them.
const char kFile[] =
    "DB_USERNAME=file-user\n"
    "DB_PASSWORD=file-pass #comment\n"
    "QV_TEST_EXTRA=\"extra\"\n";

TEST(CredentialsTest, ProcessEnvironmentWins) {
  struct Case {
    const char* name;
    std::optional<std::string> preset_password;
    std::string want_password;
  };
  const Case cases[] = {
      {"unset: the file's value", std::nullopt, "file-pass"},
      {"set: the environment's value", "env-pass", "env-pass"},
      {"set but empty: still the environment's", "", ""},
  };
  TempEnvFile file(kFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case. Otherwise QV_TEST_EXTRA, exported by the first case, would
    // satisfy the check in the later ones even if they exported nothing.
    ScopedEnv env({"DB_USERNAME", "DB_PASSWORD", "QV_TEST_EXTRA"});
    if (c.preset_password) setenv("DB_PASSWORD", c.preset_password->c_str(), 1);
    DbCredentials creds = loadDBCreds(file.path());
    EXPECT_EQ(creds.user, "file-user");
    EXPECT_EQ(creds.pass, c.want_password);
    ASSERT_NE(getenv("QV_TEST_EXTRA"), nullptr);  // every key is set, not only the two
    EXPECT_STREQ(getenv("QV_TEST_EXTRA"), "extra");
  }
}

TEST(CredentialsTest, UnsetCredentialsAreEmpty) {
  ScopedEnv env({"DB_USERNAME", "DB_PASSWORD"});
  TempEnvFile file("# nothing here\n");
  DbCredentials creds = loadDBCreds(file.path());
  EXPECT_EQ(creds.user, "");
  EXPECT_EQ(creds.pass, "");
}

TEST(CredentialsTest, FailedLoadSetsNothing) {
  ScopedEnv env({"QV_TEST_A", "QV_TEST_B"});
  // The good line stands before the broken one, so a loader that exported while still reading
  // would leave QV_TEST_A set.
  TempEnvFile file("QV_TEST_A=1\nbroken line\nQV_TEST_B=2\n");
  EXPECT_FALSE(ExportEnvFile(file.path()).ok());
  EXPECT_EQ(getenv("QV_TEST_A"), nullptr);
  EXPECT_EQ(getenv("QV_TEST_B"), nullptr);
}

// The whole of standard error: one log line, without the loader's reason.
constexpr char kFatalLine[] =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error loading \\.env file\n$";

TEST(CredentialsDeathTest, FailedLoadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempEnvFile bad("DB_USERNAME=u\nDB_PASSWORD\n");
  EXPECT_EXIT(loadDBCreds(bad.path()), testing::ExitedWithCode(1), kFatalLine);
  EXPECT_EXIT(loadDBCreds("/nonexistent/.env"), testing::ExitedWithCode(1), kFatalLine);
}

}  // namespace
}  // namespace quorvane
