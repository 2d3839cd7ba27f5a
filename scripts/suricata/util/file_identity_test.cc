#include "util/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/file.h"

namespace quorvane {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/file_identity_test.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text,
               std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | mode);
  out << text;
}

TEST(FileIdentity, Fnv1a64KnownValues) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

// The fingerprint covers the bytes through the first line feed, at most
// kFingerprintBytes of them; a short text without a line feed has none.
TEST(FileIdentity, FingerprintCoversTheFirstLine) {
  const std::string k1023(1023, 'x'), k1024(1024, 'x');
  struct Case {
    std::string text;
    std::string covered;  // empty: no fingerprint
  } cases[] = {
      {"", ""},
      {"{\"a\":1}", ""},  // a first line still being written
      {k1023, ""},
      {"\n", "\n"},
      {"{\"a\":1}\n", "{\"a\":1}\n"},
      {"{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}\n"},
      {k1023 + "\nmore", k1023 + "\n"},
      {k1024, k1024},  // a long first line: its first 1024 bytes
      {k1024 + "\n", k1024},
      {k1024 + "yyyy\nmore", k1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    FileIdentity id;
    id.fingerprint = 7;
    id.fingerprint_bytes = 7;  // overwritten in every case
    SetFingerprint(c.text, &id);
    EXPECT_EQ(id.fingerprint_bytes, c.covered.size());
    EXPECT_EQ(id.fingerprint, c.covered.empty() ? 0 : Fnv1a64(c.covered));
  }
}

TEST(FileIdentity, IdentifiesRegularFilesOnly) {
  TempDir dir;
  const std::string path = dir.File("eve.json");
  WriteFile(path, "{\"first\":1}\n{\"second\":2}\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);

  FileIdentity id;
  int64_t size = -1;
  ASSERT_EQ(IdentifyFile(path, &id, &size), 0);
  EXPECT_EQ(id.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(id.inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(id.fingerprint_bytes, 12u);
  EXPECT_EQ(id.fingerprint, Fnv1a64("{\"first\":1}\n"));
  EXPECT_EQ(size, 25);

  // The open file's own offset is left where the reader had it.
  ScopedFd fd;
  ASSERT_EQ(OpenForReading(path, &fd), 0);
  ASSERT_EQ(lseek(fd.get(), 5, SEEK_SET), 5);
  FileIdentity again;
  ASSERT_EQ(IdentifyOpenFile(fd.get(), &again, &size), 0);
  EXPECT_EQ(again, id);
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 5);

  // A named pipe is refused at once, without waiting for a writer.
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(IdentifyFile(fifo, &id, &size), EINVAL);
  EXPECT_EQ(IdentifyFile(dir.File("absent"), &id, &size), ENOENT);
  EXPECT_EQ(IdentifyFile(dir.File(""), &id, &size), EINVAL);  // the folder
}

// A copy (as copy-and-truncate rotation makes) holds the content of the
// file it was copied from; a file rewritten in place does not.
TEST(FileIdentity, SameContentStartAfterCopyAndRewrite) {
  TempDir dir;
  const std::string path = dir.File("eve.json"), copy = dir.File("eve.json.1");
  WriteFile(path, "{\"n\":1}\n{\"n\":2}\n");
  FileIdentity want;
  int64_t size = 0;
  ASSERT_EQ(IdentifyFile(path, &want, &size), 0);

  ASSERT_EQ(std::system(("cp " + path + " " + copy).c_str()), 0);
  FileIdentity copied;
  ASSERT_EQ(IdentifyFile(copy, &copied, &size), 0);
  EXPECT_NE(copied.inode, want.inode);
  EXPECT_EQ(copied.fingerprint, want.fingerprint);
  auto same_start = [&](const std::string& p, const FileIdentity& w) {
    ScopedFd fd;
    if (OpenForReading(p, &fd) != 0) return false;
    return SameContentStart(fd.get(), w);
  };
  EXPECT_TRUE(same_start(copy, want));

  WriteFile(path, "{\"n\":3}\n", std::ios::app);  // appended to: still the same
  EXPECT_TRUE(same_start(path, want));
  WriteFile(path, "{\"n\":9}\n{\"n\":2}\n");  // rewritten in place: same inode, other start
  EXPECT_FALSE(same_start(path, want));
  WriteFile(path, "{\"n\":1}");  // shorter than the fingerprint
  EXPECT_FALSE(same_start(path, want));
  WriteFile(path, "");
  EXPECT_FALSE(same_start(path, want));

  FileIdentity none;  // no fingerprint matches nothing, not even an empty file
  EXPECT_FALSE(same_start(path, none));
  EXPECT_FALSE(same_start(copy, none));
}

}  // namespace
}  // namespace quorvane
