#include "ingest/eve_file_wait.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// What is at the path at the first look decides where following begins.
// (A path that is absent at first is waited for a second at a time; the
// end-to-end start-up tests cover that.)
TEST(WaitForEveFile, WhatIsThereDecidesTheStart) {
  std::string tmpl = (fs::temp_directory_path() / "evewait.XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  std::ofstream(dir / "eve.json") << "{}\n";
  fs::create_symlink(dir / "eve.json", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    Follower::Whence want;
  } cases[] = {
      {"eve.json", Follower::Whence::kEnd},  // a file in place: only new lines
      {"link", Follower::Whence::kEnd},      // the link is followed
      {"folder", Follower::Whence::kStart},  // not a file yet: the follower waits
      {"fifo", Follower::Whence::kStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Follower::StartPosition at = WaitForEveFile((dir / c.name).string());
    EXPECT_EQ(at.offset, 0);
    EXPECT_EQ(at.whence, c.want);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane
