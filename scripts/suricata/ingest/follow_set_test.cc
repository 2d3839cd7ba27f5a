#include "ingest/follow_set.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using std::chrono::milliseconds;

// A folder, and a reader that reads every open file to its end after each
// look unless it is held. A name holding '~' does not match.
class Sim {
 public:
  explicit Sim(FollowSet::Options o) : set_(o) {}

  FollowSet& set() { return set_; }

  // Ops, separated by spaces: "+NAME SIZE" creates, "w NAME N" appends,
  // "mv FROM TO", "ln FROM TO" (a second name), "rm NAME", "tr NAME"
  // (truncates to 0), "hold NAME" / "free NAME" (the reader stops or goes
  // on reading it). Created and written files get the time `t` as their
  // modification time.
  void Apply(int64_t t, const std::string& ops) {
    std::istringstream in(ops);
    std::string op;
    std::string a;
    std::string b;
    while (in >> op) {
      if (op == "+") {
        int64_t size = 0;
        in >> a >> size;
        names_[a] = next_inode_;
        inodes_[next_inode_++] = {size, t};
      } else if (op == "w") {
        int64_t n = 0;
        in >> a >> n;
        inodes_[names_.at(a)].size += n;
        inodes_[names_.at(a)].mtime_ms = t;
      } else if (op == "mv" || op == "ln") {
        in >> a >> b;
        names_[b] = names_.at(a);
        if (op == "mv") names_.erase(a);
      } else if (op == "rm") {
        in >> a;
        names_.erase(a);
      } else if (op == "tr") {
        in >> a;
        inodes_[names_.at(a)] = {0, t};
      } else if (op == "hold" || op == "free") {
        in >> a;
        if (op == "hold") {
          held_.insert(names_.at(a));
        } else {
          held_.erase(names_.at(a));
        }
      } else {
        ADD_FAILURE() << "unknown op " << op;
      }
    }
  }

  // One look at `t`, the reader's part carried out; the actions as text.
  std::string Look(int64_t t) {
    std::vector<FolderEntry> matching;
    for (const auto& [name, ino] : names_) {
      if (name.find('~') == std::string::npos) matching.push_back({name, Info(ino)});
    }
    std::vector<FileInfo> open;
    for (const uint64_t ino : open_) open.push_back(Info(ino));
    std::string text;
    for (const FollowAction& a : set_.Look(matching, open, milliseconds(t))) {
      if (!text.empty()) text += "; ";
      text += Carry(a);
    }
    for (const uint64_t ino : open_) {
      if (held_.count(ino) == 0) read_to_[ino] = inodes_[ino].size;
      set_.Read({1, ino}, read_to_[ino], read_to_[ino]);
    }
    return text;
  }

 private:
  struct Inode {
    int64_t size;
    int64_t mtime_ms;
  };

  FileInfo Info(uint64_t ino) {
    FileInfo f;
    f.device = 1;
    f.inode = ino;
    f.size = inodes_[ino].size;
    f.mtime_ns = inodes_[ino].mtime_ms * 1000000;
    return f;
  }

  std::string Carry(const FollowAction& a) {
    using Type = FollowAction::Type;
    const uint64_t ino = a.key.inode;
    switch (a.type) {
      case Type::kTooMany:
        return "too-many " + std::to_string(a.count);
      case Type::kRenamed:
        return "renamed " + a.name;
      case Type::kMovedAway:
        return "moved " + a.name;
      case Type::kTruncated:
        read_to_[ino] = 0;
        return "truncated " + a.name;
      case Type::kClose:
        open_.erase(ino);
        set_.Closed(a.key, read_to_[ino]);
        return "close " + a.name;
      case Type::kOpen:
      case Type::kReopen:
        open_.insert(ino);
        read_to_[ino] = a.from_end ? inodes_[ino].size : a.offset;
        return (a.type == Type::kOpen ? "open " : "reopen ") + a.name + " " +
               (a.from_end ? "end" : std::to_string(a.offset)) + (a.replaces ? " replaces" : "");
    }
    return "?";
  }

  FollowSet set_;
  std::map<std::string, uint64_t> names_;
  std::map<uint64_t, Inode> inodes_;
  uint64_t next_inode_ = 1;
  std::set<uint64_t> open_;
  std::set<uint64_t> held_;
  std::map<uint64_t, int64_t> read_to_;
};

struct Step {
  int64_t t;
  const char* ops;
  const char* want;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  size_t max_open = 64;
  int64_t close_after_ms = 10000;
  // Places to resume at, by inode (files are numbered from 1 as created).
  std::map<uint64_t, int64_t> resume = {};
};

TEST(FollowSet, Looks) {
  const Case cases[] = {
      {"there at start from the end, later ones from the first line, by inode",
       {{0, "+ a 100 + b 50", "open a end; open b end"},
        {250, "+ c 10 w a 5", "open c 0"},
        {500, "mv c d", "renamed d"},
        // A second name of a file that is followed changes nothing.
        {750, "ln b b2", ""},
        {1000, "mv d d~", "moved d"},
        {1250, "", "close d"}}},
      {"a bookmark's place instead of the end",
       {{0, "+ a 100 + b 50", "open a 40; open b end"}},
       64,
       10000,
       {{1, 40}}},
      {"moved away: read on while it grows, and a new file takes the name",
       {{0, "+ a 10", "open a end"},
        {250, "mv a a~ + a 0", "moved a; open a 0 replaces"},
        {500, "hold a~ w a~ 5", ""},
        // Unchanged, but not read to its end.
        {750, "free a~", ""},
        {1000, "", "close a"},
        {1250, "rm a", "moved a"},
        {1500, "", "close a"}}},
      {"truncation of an open file",
       {{0, "+ a 100", "open a end"}, {250, "tr a", "truncated a"}, {500, "w a 7", ""}}},
      {"ten seconds without growth once a newer file exists, then reopened",
       {{0, "+ a 10", "open a end"},
        {1000, "+ b 0", "open b 0"},
        {9999, "", ""},
        {10000, "", "close a"},
        {10250, "w a 5", "reopen a 10"},
        {20250, "", "close b"},
        {30000, "", ""},
        {30250, "w b 2", "close a; reopen b 0"},
        {30500, "hold b w b 1", ""},
        {30750, "+ c 0", "open c 0"},
        // Not read to its end.
        {50000, "", ""},
        {50250, "free b", ""},
        {50500, "", "close b"},
        // Shrunk while closed: read again from the first byte.
        {50750, "tr b w b 1", "close c; reopen b 0"}}},
      // A writer moving to a new name creates it within the clock tick of
      // its last write to the old one.
      {"a successor modified at the same time is the newer",
       {{0, "+ a 10", "open a end"},
        {1000, "w a 5 + b 0", "open b 0"},
        {10999, "", ""},
        {11000, "", "close a"},
        {30000, "", ""}}},
      {"more than fit: the newest, said at most once a minute",
       {{0, "+ a 10 + b 10 + c 10", "too-many 3; open a end; open b end"},
        {100, "w c 5", "close b; open c end"},
        {59999, "", ""},
        {60000, "", "too-many 3"},
        // Closed read to its end: among the newest again only by growing.
        {60200, "w b 5", "close a; reopen b 10"},
        // While b is read to its end, there is no room for d.
        {60300, "rm b + d 1", "moved b"},
        {60400, "", "close b; open d 0"}},
       2,
       int64_t{1} << 40},
      {"left the newest before its end: reopened when among them again",
       {{0, "+ a 10 + b 10", "open a end; open b end"},
        {50, "hold a w a 5", ""},
        {100, "w b 1 + c 1", "too-many 3; close a; open c 0"},
        {200, "rm c", "moved c"},
        {300, "", "close c; reopen a 10"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FollowSet::Options o;
    o.max_open = c.max_open;
    o.close_after = milliseconds(c.close_after_ms);
    Sim sim(o);
    for (const auto& [ino, offset] : c.resume) sim.set().ResumeAt({1, ino}, offset);
    for (const Step& s : c.steps) {
      sim.Apply(s.t, s.ops);
      EXPECT_EQ(sim.Look(s.t), s.want) << "at " << s.t << " after \"" << s.ops << "\"";
    }
  }
}

TEST(FollowSet, AReusedInodeIsForgottenAndReadAsNew) {
  FollowSet set;
  FolderEntry a{"a", {}};
  a.info.device = 1;
  a.info.inode = 7;
  a.info.size = 10;
  a.info.mtime_ns = 1;
  FolderEntry b = a;
  b.name = "b";
  b.info.inode = 8;
  b.info.mtime_ns = 2;
  using std::chrono::seconds;
  ASSERT_EQ(set.Look({a, b}, {a.info, b.info}, seconds(0)).size(), 2u);
  set.Read({1, 7}, 10, 10);
  set.Read({1, 8}, 10, 10);
  ASSERT_EQ(set.Look({a, b}, {a.info, b.info}, seconds(10)).size(), 1u);  // a closes
  set.Closed({1, 7}, 10);
  a.info.size = 20;  // another file, same inode, already longer
  const std::vector<FollowAction> reopen = set.Look({a, b}, {b.info}, seconds(11));
  ASSERT_EQ(reopen.size(), 1u);
  EXPECT_EQ(reopen[0].type, FollowAction::Type::kReopen);
  EXPECT_EQ(reopen[0].offset, 10);
  set.Forget({1, 7});
  const std::vector<FollowAction> fresh = set.Look({a, b}, {b.info}, seconds(12));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].type, FollowAction::Type::kOpen);
  EXPECT_EQ(fresh[0].offset, 0);
  EXPECT_FALSE(fresh[0].from_end);
}

// The files of an earlier look of the caller's own are the start's, not
// those of the set's first look: one that came in between is read whole.
TEST(FollowSet, FilesThereAtStartAreTheCallersOwn) {
  FollowSet set;
  set.StartedWith({{1, 7}});
  FolderEntry a{"a", {}};
  a.info.device = 1;
  a.info.inode = 7;
  a.info.size = 10;
  FolderEntry b = a;
  b.name = "b";
  b.info.inode = 8;
  const std::vector<FollowAction> open = set.Look({a, b}, {}, std::chrono::seconds(0));
  ASSERT_EQ(open.size(), 2u);
  for (const FollowAction& o : open) {
    EXPECT_EQ(o.type, FollowAction::Type::kOpen);
    EXPECT_EQ(o.offset, 0);
    EXPECT_EQ(o.from_end, o.name == "a") << o.name;
  }
  // Once a is gone, its inode given to a new file is not the start's.
  set.Forget({1, 7});
  FolderEntry c = a;
  c.name = "c";
  const std::vector<FollowAction> fresh = set.Look({b, c}, {b.info}, std::chrono::seconds(1));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].name, "c");
  EXPECT_FALSE(fresh[0].from_end);
}

TEST(FollowSet, RingSharesStayWithinTheirBound) {
  const std::pair<int, size_t> cases[] = {
      {1, 4u << 20},  {4, 4u << 20},    {5, 1u << 20},
      {16, 1u << 20}, {17, 512u << 10}, {64, 512u << 10},
  };
  for (const auto& [followed, want] : cases) EXPECT_EQ(RingShare(followed), want) << followed;
  // The j-th oldest open ring is at most RingShare(j): 64 files in 52 MiB.
  size_t sum = 0;
  for (int j = 1; j <= 64; ++j) sum += RingShare(j);
  EXPECT_EQ(sum, size_t{52} << 20);
}

}  // namespace
}  // namespace quorvane
