#include "ingest/line_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/buffer_size.h"

namespace quorvane {
namespace {

// A ring of 16 bytes, read 4 at a time, that waits for 8 free bytes once
// full and keeps lines of at most 40 bytes.
LineRingSizes Small() {
  LineRingSizes s;
  s.ring = 16;
  s.max_read = 4;
  s.refill_room = 8;
  s.max_line = 40;
  return s;
}

// Reads `text` into the ring as the follower's reader would, in as many
// reads as the ring allows; returns the bytes it had no room for.
size_t Feed(LineRing* ring, std::string_view text) {
  while (!text.empty()) {
    char* dst;
    size_t room;
    if (!ring->PrepareRead(&dst, &room)) break;
    const size_t n = std::min(room, text.size());
    std::copy_n(text.data(), n, dst);
    ring->Publish(n);
    text.remove_prefix(n);
  }
  return text.size();
}

enum class Op {
  kFeed,     // the reader reads `text`, all of it, in as many reads as it takes
  kBlocked,  // the reader must wait for the consumer
  kTake,     // the consumer takes the line `text`
  kNone,     // the consumer finds no whole line
  kDrop,     // the reader drops the incomplete last line
  kLong,     // the ring holds a long line, or its next read starts one
  kNoLong,   // neither
};
struct Step {
  Op op;
  std::string text;
};

// Runs `steps` on a fresh ring; returns what went wrong, or "".
std::string RunSteps(const std::vector<Step>& steps) {
  LineRing ring(Small());
  std::string line;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string at = "step " + std::to_string(i) + ": ";
    char* dst;
    size_t room;
    switch (s.op) {
      case Op::kFeed:
        if (const size_t left = Feed(&ring, s.text); left != 0) {
          return at + "blocked with " + std::to_string(left) + " bytes left";
        }
        break;
      case Op::kBlocked:
        if (ring.ReadPossible() || ring.PrepareRead(&dst, &room)) return at + "not blocked";
        break;
      case Op::kTake:
        if (!ring.TakeLine(&line)) return at + "no line";
        if (line != s.text) return at + "took \"" + line + "\"";
        break;
      case Op::kNone:
        if (ring.TakeLine(&line)) return at + "took \"" + line + "\"";
        break;
      case Op::kDrop:
        ring.DropIncompleteLine();
        break;
      case Op::kLong:
      case Op::kNoLong:
        if (ring.WouldGather() != (s.op == Op::kLong)) return at + "long line misjudged";
        break;
    }
  }
  return "";
}

TEST(LineRing, ByteFeeds) {
  const std::string x20(20, 'x');
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"lines are cut at line feeds only; a carriage return stays",
       {{Op::kFeed, "a\nbc\r\n\n"},
        {Op::kTake, "a"},
        {Op::kTake, "bc\r"},
        {Op::kTake, ""},
        {Op::kNone, ""}}},
      {"a last line waits for its line feed",
       {{Op::kFeed, "ab"}, {Op::kNone, ""}, {Op::kFeed, "c\n"}, {Op::kTake, "abc"}}},
      {"a line that wraps around the end of the ring comes whole",
       {{Op::kFeed, "0123456789\n"},
        {Op::kTake, "0123456789"},
        {Op::kFeed, "abcdefghij\n"},
        {Op::kTake, "abcdefghij"}}},
      {"with less than the refill room free, the reader waits for the consumer",
       {{Op::kFeed, "a\nb\nccccccc\n"},
        {Op::kBlocked, ""},
        {Op::kTake, "a"},
        {Op::kBlocked, ""},
        {Op::kTake, "b"},
        {Op::kFeed, "dd\n"},
        {Op::kTake, "ccccccc"}}},
      {"with no whole line left, any room at all is read into",
       {{Op::kFeed, "aaa\nbbbb"},
        {Op::kTake, "aaa"},
        {Op::kFeed, "bbbbbbbb"},
        {Op::kFeed, "bbb\n"},
        {Op::kTake, std::string(15, 'b')}}},
      {"a line longer than the ring is gathered and comes before the rest",
       {{Op::kFeed, x20 + "\ny\n"}, {Op::kTake, x20}, {Op::kTake, "y"}, {Op::kNone, ""}}},
      {"taking a long line frees no room in the ring behind it",
       {{Op::kFeed, x20 + "\n"},
        {Op::kFeed, "aaa\nbbb\ncc\n"},
        {Op::kBlocked, ""},
        {Op::kTake, x20},
        {Op::kBlocked, ""},
        {Op::kTake, "aaa"},
        {Op::kFeed, "d\n"},
        {Op::kTake, "bbb"}}},
      {"a line longer than the longest kept is skipped",
       {{Op::kFeed, std::string(50, 'z') + "\nok\n"}, {Op::kTake, "ok"}, {Op::kNone, ""}}},
      {"a dropped incomplete line leaves the whole lines",
       {{Op::kFeed, "a\nbc"},
        {Op::kDrop, ""},
        {Op::kFeed, "d\n"},
        {Op::kTake, "a"},
        {Op::kTake, "d"}}},
      {"a long line is held from the full ring that starts it until it is taken",
       {{Op::kFeed, "ab\n"},
        {Op::kNoLong, ""},
        {Op::kTake, "ab"},
        {Op::kFeed, std::string(16, 'x')},
        {Op::kLong, ""},
        {Op::kFeed, "xxxx\n"},
        {Op::kLong, ""},
        {Op::kTake, x20},
        {Op::kNoLong, ""}}},
      {"a line being gathered can be dropped",
       {{Op::kFeed, x20}, {Op::kDrop, ""}, {Op::kFeed, "e\n"}, {Op::kTake, "e"}}},
      {"a line being skipped can be dropped",
       {{Op::kFeed, std::string(50, 'z')}, {Op::kDrop, ""}, {Op::kFeed, "e\n"}, {Op::kTake, "e"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunSteps(c.steps), "") << c.name;
  }
}

TEST(LineRing, SkippedLineIsLoggedWithItsLength) {
  LineRing ring(Small());
  testing::internal::CaptureStderr();
  ASSERT_EQ(Feed(&ring, std::string(50, 'z') + "\n"), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "line of 50 bytes skipped: longer than the 64 MiB a statement can carry"),
            std::string::npos);
  // The skipped bytes were never held.
  EXPECT_EQ(ring.held_bytes(), LineRing(Small()).held_bytes());
}

TEST(LineRing, EachLineEndIsPlacedInTheFileItWasReadFrom) {
  LineRing ring(Small());
  std::string line;
  const auto take = [&] {
    EXPECT_TRUE(ring.TakeLine(&line));
    return ring.taken_end();
  };
  // Where the consumer stands in the file read now, or nullopt while lines
  // of an older file are still to be taken.
  const auto place = [&]() -> std::optional<LineEnd> {
    LineEnd at;
    if (!ring.PlaceInFileRead(&at)) return std::nullopt;
    return at;
  };
  EXPECT_EQ(place(), std::nullopt);
  ring.BeginFile(1, 7, 0);
  ring.BeginFile(1, 7, 100);  // the start position, before any byte is read
  EXPECT_EQ(place(), (LineEnd{1, 7, 100}));
  ASSERT_EQ(Feed(&ring, "ab\n"), 0u);
  EXPECT_EQ(take(), (LineEnd{1, 7, 103}));
  ASSERT_EQ(Feed(&ring, std::string(20, 'x') + "\ncd"), 0u);
  EXPECT_EQ(take(), (LineEnd{1, 7, 124}));  // gathered outside the ring
  ring.DropIncompleteLine();                // "cd"
  ring.BeginFile(1, 8, 0);
  EXPECT_EQ(place(), (LineEnd{1, 8, 0}));  // nothing of file 7 left
  ASSERT_EQ(Feed(&ring, "e\nf\n"), 0u);
  ring.BeginFile(1, 9, 0);  // reopened with lines of file 8 not yet taken
  ASSERT_EQ(Feed(&ring, "gg\n"), 0u);
  EXPECT_EQ(take(), (LineEnd{1, 8, 2}));
  EXPECT_EQ(place(), std::nullopt);
  EXPECT_EQ(take(), (LineEnd{1, 8, 4}));
  EXPECT_EQ(place(), (LineEnd{1, 9, 0}));  // file 9 is next
  EXPECT_EQ(take(), (LineEnd{1, 9, 3}));
  EXPECT_EQ(place(), (LineEnd{1, 9, 3}));
  ring.BeginFile(1, 9, 0);  // truncated: the same file from its start
  EXPECT_EQ(place(), (LineEnd{1, 9, 0}));
}

TEST(LineRing, OutgrownLineBufferIsGivenBack) {
  LineRing ring;
  ASSERT_EQ(Feed(&ring, "short\n"), 0u);
  std::string line(1 << 20, 'x');
  ASSERT_TRUE(ring.TakeLine(&line));
  EXPECT_EQ(line, "short");
  EXPECT_LE(line.capacity(), kKeptBufferBytes);
}

}  // namespace
}  // namespace quorvane
