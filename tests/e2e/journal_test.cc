// The loader's log lines as the journal takes them: with standard error
// the journal's stream (JOURNAL_STREAM naming fd 2), each line opens with
// its priority; with anything else, lines are as before. Outside text in a
// line never starts a line of its own.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

const std::regex kDated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
const std::regex kJournalDated(R"(<[3-6]>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The priority the line holding `text` was given ('?' when none holds it).
char PriorityOf(const std::string& out, const std::string& text) {
  for (const std::string& l : Lines(out)) {
    if (l.find(text) != std::string::npos) return l.size() > 2 && l[0] == '<' ? l[1] : '-';
  }
  return '?';
}

class JournalTest : public LoaderTest {
 protected:
  // Runs loaders through a shell that sets JOURNAL_STREAM to the device and
  // inode of its standard error (the harness's pipe), as systemd does for a
  // unit whose output goes to the journal.
  void ThroughJournalStream() {
    const char* other = getenv("E2E_LOADER_BINARY");
    wrapped_ = true;
    if (other != nullptr) saved_binary_ = other;
    const std::string binary = other != nullptr ? other : LOADER_BINARY;
    const std::string wrapper = dir_ + "/journal-stream.sh";
    Append(wrapper, "#!/bin/sh\nJOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec '" +
                        binary + "' \"$@\"\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    ASSERT_EQ(setenv("E2E_LOADER_BINARY", wrapper.c_str(), 1), 0);
  }
  void TearDown() override {
    if (!wrapped_) {
      // as it was
    } else if (saved_binary_.empty()) {
      unsetenv("E2E_LOADER_BINARY");
    } else {
      setenv("E2E_LOADER_BINARY", saved_binary_.c_str(), 1);
    }
    LoaderTest::TearDown();
  }
  bool wrapped_ = false;
  std::string saved_binary_;  // E2E_LOADER_BINARY before, "" when unset
};

TEST_F(JournalTest, EachLineGetsItsPriority) {
  ThroughJournalStream();
  Configure(0, 1);  // out of range: the fallback line
  Append(eve_, EveLine("2026-01-01T00:00:00.000000+0000", "dns") + "\n");
  {
    Loader loader;
    ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
    ASSERT_EQ(truncate(eve_.c_str(), 0), 0);
    ASSERT_TRUE(loader.WaitForOutput("Successfully reopened truncated")) << loader.Output();
    loader.Signal(SIGTERM);
    ASSERT_EQ(loader.WaitExit(), 0) << loader.Output();
    const std::string out = loader.Output();
    for (const std::string& l : Lines(out)) EXPECT_TRUE(std::regex_match(l, kJournalDated)) << l;
    struct Case {
      const char* text;
      char priority;
    } cases[] = {
        {"batch_size 0 is outside 1 to", '4'}, {"Seeked ", '6'},
        {"Re-opening truncated file", '5'},    {"Successfully reopened truncated", '5'},
        {"Shutdown signal received", '6'},     {"Flushing remaining data before exit...", '6'},
    };
    for (const Case& c : cases) EXPECT_EQ(PriorityOf(out, c.text), c.priority) << c.text << out;
  }
  {
    Loader loader({{"DB_PASSWORD", "not-the-password"}});
    EXPECT_EQ(loader.WaitExit(), 1);
    EXPECT_EQ(PriorityOf(loader.Output(), "DB ping failed:"), '3') << loader.Output();
  }
}

// The fatal line of a failed look at the path, and the stack trace after
// it, which has no date: all at priority 3.
TEST_F(JournalTest, FatalLineAndItsStackAreErrors) {
  ThroughJournalStream();
  Configure(1, 20);
  Loader& loader = StartLoader();
  const std::string link = dir_ + "/loop";
  ASSERT_EQ(symlink("eve.json", link.c_str()), 0);  // at the path, it points at itself
  ASSERT_EQ(rename(link.c_str(), eve_.c_str()), 0);
  EXPECT_EQ(loader.WaitExit(10s), 1) << loader.Output();
  const std::vector<std::string> lines = Lines(loader.Output());
  size_t at = 0;
  while (at < lines.size() && lines[at].find("FATAL -- Failed to stat file") == std::string::npos) {
    ++at;
  }
  ASSERT_LT(at, lines.size()) << loader.Output();
  EXPECT_EQ(lines[at].substr(0, 3), "<3>");
  size_t frames = 0;
  for (++at; at < lines.size() && !std::regex_match(lines[at], kJournalDated); ++at, ++frames) {
    EXPECT_EQ(lines[at].substr(0, 3), "<3>") << lines[at];
  }
  EXPECT_GT(frames, 0u) << loader.Output();
}

TEST_F(JournalTest, AnotherStreamGetsNoPrefixAndOutsideTextStaysInItsLine) {
  // A path whose line feed would start a forged fatal line.
  eve_ = dir_ + "/eve\nFATAL -- forged.json";
  Configure(3, 1);
  Append(eve_, EveLine("2026-01-01T00:00:00.000000+0000", "dns") + "\n");
  struct stat st;
  ASSERT_EQ(stat(eve_.c_str(), &st), 0);
  // The identity of a file that is not its standard error.
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  Loader loader({{"JOURNAL_STREAM", other}});
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
  loader.Signal(SIGTERM);
  ASSERT_EQ(loader.WaitExit(), 0) << loader.Output();
  const std::string out = loader.Output();
  for (const std::string& l : Lines(out)) EXPECT_TRUE(std::regex_match(l, kDated)) << l;
  EXPECT_NE(out.find("/eve\\nFATAL -- forged.json"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nFATAL"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
