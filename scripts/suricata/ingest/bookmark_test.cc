#include "ingest/bookmark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// A bookmark with every field set, of an alert flush under way.
Bookmark FullBookmark() {
  Bookmark b;
  b.path = "/var/log/ids/eve.json";
  b.stored = {{64769, 1311, 0x9e3779b97f4a7c15ULL, 431}, 1048576};
  b.last_id = 88123;
  b.alerts = {{64769, 1311, 0x9e3779b97f4a7c15ULL, 431}, 1040000};
  b.alert_flush = true;
  b.alerts_drained = {{64769, 1299, 77, 1024}, 1044000};
  b.alerts_done = {2100498, 2013028, 1};
  b.alerts_in_flight = {{2210000, 17, 3}, {2210001, 0, 1}};
  return b;
}

TEST(Bookmark, EncodeDecodeRoundTrips) {
  std::vector<std::pair<std::string, Bookmark>> cases;
  cases.emplace_back("empty", Bookmark{});
  cases.emplace_back("full", FullBookmark());
  Bookmark b = FullBookmark();
  b.path = std::string("/var/log/my logs/eve\n.json\xff\xfe%41%\t\r\x01", 31);
  cases.emplace_back("path of odd bytes", b);
  b = FullBookmark();
  b.path = std::string(4096, ' ');
  cases.emplace_back("path of blanks", b);
  b = FullBookmark();
  b.alert_flush = false;
  b.alerts_done.clear();
  b.alerts_in_flight.clear();
  cases.emplace_back("no flush under way", b);
  b = FullBookmark();
  b.stored = {{kU64Max, kU64Max, kU64Max, 1024}, kI64Max};
  b.alerts = b.stored;
  b.alerts_drained = b.stored;
  b.last_id = kI64Max;
  b.alerts_done = {0, kU64Max};
  b.alerts_in_flight = {{kU64Max, kI64Max, kI64Min}, {0, kI64Min, kI64Max}};
  cases.emplace_back("largest values", b);
  b = FullBookmark();
  b.alerts_done.assign(5000, 2100498);
  b.alerts_in_flight.assign(5000, {2210000, 17, 3});
  cases.emplace_back("long lists", b);

  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const std::string text = EncodeBookmark(want);
    // Printable ASCII lines only, whatever the path holds.
    for (const char c : text) {
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
    }
    Result<Bookmark> got = DecodeBookmark(text);
    ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << text.substr(0, 600);
    EXPECT_EQ(*got, want);
  }
}

// Whatever is cut off a valid text, at any byte, is refused, never read as
// a bookmark with fewer entries or a shorter number.
TEST(Bookmark, DecodeRefusesEveryTruncation) {
  const std::string text = EncodeBookmark(FullBookmark());
  for (size_t n = 0; n < text.size(); ++n) {
    Result<Bookmark> got = DecodeBookmark(std::string_view(text).substr(0, n));
    EXPECT_TRUE(got.status().IsInvalidData()) << "accepted the first " << n << " bytes";
  }
  EXPECT_TRUE(DecodeBookmark(text).ok());
}

TEST(Bookmark, DecodeRefusesDamagedTexts) {
  const std::string good = EncodeBookmark(FullBookmark());
  // Each case replaces the first `from` in the good text with `to`.
  struct Case {
    std::string from, to;
  } cases[] = {
      {"bookmark 1\n", "bookmark 2\n"},                         // another version
      {"quorvane", "Quorvane"},                                 //
      {"path /var", "path  /var"},                              // a stray blank
      {"path /var/log/ids/eve.json", "path /var/log%0/ids"},    // a cut escape
      {"path /var/log/ids/eve.json", "path /var/log%00/ids"},   // NUL
      {"path /var/log/ids/eve.json", "path /var/log%zz/ids"},   //
      {"path /var/log/ids/eve.json", "path /var/log\t/ids"},    // unescaped
      {"stored 64769", "stored 18446744073709551616"},          // past uint64
      {"stored 64769", "stored -1"},                            //
      {"stored 64769", "stored +64769"},                        //
      {"stored 64769", "stored 0x64769"},                       //
      {" 431 1048576\n", " 1025 1048576\n"},                    // fingerprint too long
      {" 431 1048576\n", " 431 -1048576\n"},                    // negative offset
      {" 431 1048576\n", " 431 9223372036854775808\n"},         // past int64
      {" 431 1048576\n", " 431\n"},                             // a field too few
      {" 431 1048576\n", " 431 1048576 7\n"},                   // a field too many
      {" 431 1048576\n", " 431 1048576 \n"},                    //
      {"last_id 88123", "last_id -5"},                          //
      {"last_id 88123", "last_id "},                            //
      {"alert_flush 1", "alert_flush 2"},                       //
      {"alert_flush 1", "alert_flush true"},                    //
      {"alerts_done 3 ", "alerts_done 4 "},                     // fewer ids than counted
      {"alerts_done 3 ", "alerts_done 2 "},                     // more ids than counted
      {"alerts_done 3 ", "alerts_done 18446744073709551615 "},  //
      {"alerts_in_flight 2 ", "alerts_in_flight 3 "},           //
      {" 0 1\nend", " 0\nend"},                                 // a triple cut short
      {"last_id 88123\nalerts ", "alerts "},                    // a line missing
      {"\nend\n", "\nend\nend\n"},                              // past its end
      {"\nend\n", "\nend \n"},                                  //
      {"\nend\n", "\nend\n\n"},                                 //
  };
  for (const Case& c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    SCOPED_TRACE(c.from + " -> " + c.to);
    Result<Bookmark> got = DecodeBookmark(text);
    EXPECT_TRUE(got.status().IsInvalidData());
    EXPECT_FALSE(got.status().message().empty());
  }
  // Two places swapped: each line is where it belongs or nowhere.
  std::string swapped = good;
  const size_t s = swapped.find("\nstored "), a = swapped.find("\nalerts ");
  swapped.replace(s + 1, 6, "alerts");
  swapped.replace(a + 1, 6, "stored");
  EXPECT_TRUE(DecodeBookmark(swapped).status().IsInvalidData());
  EXPECT_TRUE(DecodeBookmark(std::string(64, '\0')).status().IsInvalidData());
}

TEST(Bookmark, StateDirectory) {
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"/var/lib/quorvane-eve-loader", "/var/lib/quorvane-eve-loader"},
      {"/var/lib/a:/var/lib/b", "/var/lib/a"},
      {":/var/lib/b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateDirectoryFromValue(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
  // What the environment says later (the credentials file's keys enter it)
  // changes nothing.
  const std::string at_start = StateDirectoryFromEnvironment();
  const char* before = getenv("STATE_DIRECTORY");
  const std::string saved = before ? before : "";
  setenv("STATE_DIRECTORY", "/elsewhere", 1);
  EXPECT_EQ(StateDirectoryFromEnvironment(), at_start);
  if (before) {
    setenv("STATE_DIRECTORY", saved.c_str(), 1);
  } else {
    unsetenv("STATE_DIRECTORY");
  }
}

class BookmarkFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bookmark_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  std::string dir_;
};

TEST_F(BookmarkFileTest, OpenNeedsAWritableFolder) {
  EXPECT_EQ(BookmarkFile::Open(dir_ + "/absent").status().code(), Status::Code::kError);
  Write("file", "x");
  EXPECT_EQ(BookmarkFile::Open(dir_ + "/file").status().code(), Status::Code::kError);
  EXPECT_TRUE(BookmarkFile::Open(dir_).ok());
  if (geteuid() != 0) {  // root may write anywhere
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    Result<std::unique_ptr<BookmarkFile>> ro = BookmarkFile::Open(dir_);
    EXPECT_EQ(ro.status().code(), Status::Code::kError);
    EXPECT_NE(ro.status().message().find(dir_), std::string::npos) << ro.status().message();
  }
}

TEST_F(BookmarkFileTest, SaveLoadAndSync) {
  Result<std::unique_ptr<BookmarkFile>> file = BookmarkFile::Open(dir_);
  ASSERT_TRUE(file.ok()) << file.status().message();
  BookmarkFile& bf = **file;
  EXPECT_EQ(bf.path(), dir_ + "/bookmark");
  EXPECT_TRUE(bf.Sync().ok());  // nothing saved yet

  // A temporary file left by a process killed within a Save is not a
  // bookmark, whatever it holds.
  Write("bookmark.tmp", EncodeBookmark(FullBookmark()).substr(0, 50));
  Result<std::optional<Bookmark>> none = bf.Load();
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_FALSE(none->has_value());

  Bookmark b = FullBookmark();
  ASSERT_TRUE(bf.Save(b).ok());
  b.stored.offset += 4096;
  b.alert_flush = false;
  ASSERT_TRUE(bf.Save(b).ok());
  Write("bookmark.tmp", "garbage");
  Result<std::optional<Bookmark>> got = bf.Load();
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, b);
  EXPECT_TRUE(bf.Sync().ok());
  EXPECT_TRUE(bf.Sync().ok());  // nothing new: at once

  // The next owner of the folder reads what the last one saved.
  file->reset();
  Result<std::unique_ptr<BookmarkFile>> again = BookmarkFile::Open(dir_);
  ASSERT_TRUE(again.ok());
  got = (*again)->Load();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, b);

  Write("bookmark", EncodeBookmark(b) + "x");
  EXPECT_TRUE((*again)->Load().status().IsInvalidData());
  ASSERT_EQ(truncate((dir_ + "/bookmark").c_str(), BookmarkFile::kMaxBytes + 1), 0);
  EXPECT_TRUE((*again)->Load().status().IsInvalidData());
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  Result<std::unique_ptr<BookmarkFile>> sub = BookmarkFile::Open(dir_ + "/sub");
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(mkdir((dir_ + "/sub/bookmark").c_str(), 0700), 0);
  EXPECT_EQ((*sub)->Load().status().code(), Status::Code::kError);  // not a file
  EXPECT_FALSE((*sub)->Save(b).ok());  // the rename onto a folder fails
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The replaced files are closed (by the thread, or by Save when the thread
// lags), and the last one when the file is destroyed.
TEST_F(BookmarkFileTest, KeepsNoReplacedFileOpen) {
  const size_t before = OpenDescriptors();
  {
    Result<std::unique_ptr<BookmarkFile>> file = BookmarkFile::Open(dir_);
    ASSERT_TRUE(file.ok());
    Bookmark b = FullBookmark();
    for (int i = 0; i < 2000; ++i) {
      b.last_id = i;
      ASSERT_TRUE((*file)->Save(b).ok());
      ASSERT_LE(OpenDescriptors(), before + 4 + BookmarkFile::kMaxPendingCloses);
    }
    ASSERT_TRUE((*file)->Sync().ok());
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// Saves from several threads while another reads: every Load sees one
// whole bookmark that some thread saved. Also how long a Save takes.
TEST_F(BookmarkFileTest, ConcurrentSavesAreWholeAndCheap) {
  Result<std::unique_ptr<BookmarkFile>> file = BookmarkFile::Open(dir_);
  ASSERT_TRUE(file.ok());
  BookmarkFile& bf = **file;
  constexpr int kThreads = 3, kSaves = 300;
  ASSERT_TRUE(bf.Save(FullBookmark()).ok());
  std::atomic<int> writers{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bf, &writers, t] {
      Bookmark b = FullBookmark();
      b.alerts_done.assign(static_cast<size_t>(t) * 50, 7);  // texts of different lengths
      for (int i = 0; i < kSaves; ++i) {
        b.stored.offset = i;
        EXPECT_TRUE(bf.Save(b).ok());
      }
      --writers;
    });
  }
  int loads = 0;
  while (writers > 0 || loads == 0) {
    Result<std::optional<Bookmark>> got = bf.Load();
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->path, FullBookmark().path);
    ++loads;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(bf.Sync().ok());

  // One thread alone, as the loader saves: a few hundred times a second at
  // most, once per stored batch. Only the time within Save is counted.
  constexpr int kTimed = 300;
  Bookmark b = FullBookmark();
  std::vector<double> us;
  for (int i = 0; i < kTimed; ++i) {
    b.stored.offset = i;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bf.Save(b).ok());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing, not waiting
  }
  std::sort(us.begin(), us.end());
  std::cout << "Save over " << kTimed << " saves 2 ms apart: median " << us[us.size() / 2]
            << " us, 90th percentile " << us[us.size() * 9 / 10] << " us, mean "
            << std::accumulate(us.begin(), us.end(), 0.0) / kTimed << " us; " << loads
            << " loads during the concurrent saves\n";
  EXPECT_TRUE(bf.Sync().ok());
}

}  // namespace
}  // namespace quorvane
