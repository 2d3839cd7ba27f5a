/*
 * Tests where reading resumes and which re-read lines still count, each from a table of cases.
 * PlanResume works on real files in a temporary folder: a case lays them out, returns the bookmark
 * of the run before, and the loop compares the backlog, the start at the path and the log line.
 * ResumeFilter gets a plan filled in by hand with made-up identities, so no file is needed there.
 * Order matters in both: a place has to be taken while its file still has the content it refers
 * to, and lines are judged in reading order.
 */
#include "ingest/resume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/file_identity.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Alert = ResumeFilter::Alert;
using Needs = ResumeFilter::Needs;

// A new folder for each object, deleted with its content at the end of scope. PlanResume searches
// the whole folder of the path, so a file left over from another case could be taken for a rotated
// one.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "resume_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the content of `path` in place (same inode when it exists).
void Write(const std::string& path, const std::string& data) {
  // Truncating rather than replacing the file keeps the inode, which the cases of growth,
  // truncation and rewriting in place depend on.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT returns from this helper only; the calling case runs on.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from;
}

// Sets the modification time of `path` to `seconds` since the epoch.
void Touch(const std::string& path, time_t seconds) {
  // The first entry is the access time, the second the modification time.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The place at `offset` in the file as it is on disk at this moment. The identity is read here, so
// a case calls this before it renames, truncates or removes the file. `offset` is not checked
// against the size.
BookmarkPlace PlaceIn(const std::string& path, int64_t offset) {
  BookmarkPlace p;
  int64_t size = 0;
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(IdentifyFile(path, &p.file, &size), 0) << path;
  p.offset = offset;
  return p;
}

// A bookmark of `path` with the two places and no flush under way.
Bookmark Mark(const std::string& path, const BookmarkPlace& stored, const BookmarkPlace& alerts) {
  Bookmark b;
  b.path = path;
  b.stored = stored;
  b.alerts = alerts;
  return b;
}

// Has to match, word for word, how PlanResume writes an identity in its log line.
std::string IdText(const FileIdentity& id) {
  return "device " + std::to_string(id.device) + " inode " + std::to_string(id.inode);
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

constexpr const char* kLines = "line 1\nline 2\nline 3\n";  // lines end at 7, 14, 21

TEST(PlanResume, FindsWhereEachPlaceIsNow) {
  struct Case {
    const char* name;
    // Makes the folder's files and returns the bookmark of the run before;
    // `eve` is the followed path.
    std::function<Bookmark(const TempDir& dir, const std::string& eve)> setup;
    // In reading order, each with the offset its reading starts at.
    std::vector<std::pair<std::string, int64_t>> backlog;  // names in the folder
    Follower::StartPosition at_path;
    // "{eve}" is the path, "{id}" the identity of the stored place's file.
    std::string not_resumed;
  };
  const Case cases[] = {
      {"same file, grown",
       [](const TempDir&, const std::string& eve) {
         Write(eve, kLines);
         // Rows reach 14 but alerts only 7, so reading starts at 7, the earlier of the two.
         Bookmark b = Mark(eve, PlaceIn(eve, 14), PlaceIn(eve, 7));
         Write(eve, std::string(kLines) + "line 4\n");  // in place
         return b;
       },
       {},
       {7, Follower::Whence::kStart},
       ""},
      {"same file, the earlier place is stored",
       [](const TempDir&, const std::string& eve) {
         Write(eve, kLines);
         return Mark(eve, PlaceIn(eve, 7), PlaceIn(eve, 21));
       },
       {},
       {7, Follower::Whence::kStart},
       ""},
      {"same file, now shorter than the offset",
       [](const TempDir&, const std::string& eve) {
         Write(eve, kLines);
         Bookmark b = Mark(eve, PlaceIn(eve, 21), PlaceIn(eve, 21));
         // The first line stays the same, so only the length, 7 against an offset of 21, rules the
         // file out.
         Write(eve, "line 1\n");
         return b;
       },
       {},
       {0, Follower::Whence::kStart},
       "cannot resume {eve} at offset 21: the file there holds only 7 bytes now; reading it "
       "from its first line"},
      {"renamed away, a new file at the path",
       [](const TempDir& dir, const std::string& eve) {
         Write(eve, kLines);
         Bookmark b = Mark(eve, PlaceIn(eve, 14), PlaceIn(eve, 14));
         // The inode moves along with the name, and the Write below creates another file at the
         // path.
         Rename(eve, dir / "eve.json.1");
         Write(eve, "new 1\n");
         return b;
       },
       {{"eve.json.1", 14}},
       {0, Follower::Whence::kStart},
       ""},
      {"copied and truncated, the copy preferred to nothing",
       [](const TempDir& dir, const std::string& eve) {
         Write(eve, kLines);
         Bookmark b = Mark(eve, PlaceIn(eve, 14), PlaceIn(eve, 7));
         // Copied while the content is still whole. The copy has another inode, so it can be
         // recognised only by its first line.
         fs::copy_file(eve, dir / "eve.json.1");
         Write(eve, "new 1\nnew 2\nnew 3\nnew 4\n");  // longer than the offset, in place
         return b;
       },
       {{"eve.json.1", 7}},
       {0, Follower::Whence::kStart},
       ""},
      {"a shorter copy does not hold the place",
       [](const TempDir& dir, const std::string& eve) {
         Write(eve, kLines);
         Bookmark b = Mark(eve, PlaceIn(eve, 21), PlaceIn(eve, 21));
         // Shares the first line with the lost file but ends at 7, so it cannot contain offset 21.
         Write(dir / "eve.json.1", "line 1\n");
         Write(eve, "new 1\n");
         return b;
       },
       {},
       {0, Follower::Whence::kStart},
       "cannot resume {eve} at offset 21: the file there was rewritten (its first line "
       "differs); reading it from its first line"},
      {"deleted",
       [](const TempDir& dir, const std::string& eve) {
         Write(eve, kLines);
         Bookmark b = Mark(eve, PlaceIn(eve, 14), PlaceIn(eve, 14));
         // Made before the old one goes, so that it cannot take its inode.
         Write(dir / "new", "new 1\n");
         fs::remove(eve);
         Rename(dir / "new", eve);
         return b;
       },
       {},
       {0, Follower::Whence::kStart},
       "cannot resume {eve} at offset 14: its file is gone ({id}); reading it from its first "
       "line"},
      {"rewritten in place with another first line",
       [](const TempDir&, const std::string& eve) {
         Write(eve, kLines);
         Bookmark b = Mark(eve, PlaceIn(eve, 14), PlaceIn(eve, 14));
         // The inode is the same and the 24 bytes reach past offset 14, so nothing but the first
         // line gives the rewrite away.
         Write(eve, "other 1\nother 2\nother 3\n");
         return b;
       },
       {},
       {0, Follower::Whence::kStart},
       "cannot resume {eve} at offset 14: the file there was rewritten (its first line "
       "differs); reading it from its first line"},
      {"two files: the older one renamed away, the newer at the path",
       [](const TempDir& dir, const std::string& eve) {
         Write(dir / "eve.json.1", kLines);
         Write(eve, "new 1\nnew 2\n");
         // The file at the path starts at 0 and not at its stored place, 6: the alerts merged end
         // in the older file, so the alerts of all its lines are still to be counted.
         return Mark(eve, PlaceIn(eve, 6), PlaceIn(dir / "eve.json.1", 14));
       },
       {{"eve.json.1", 14}},
       {0, Follower::Whence::kStart},
       ""},
      {"two files, neither at the path: the older by modification time first",
       [](const TempDir& dir, const std::string& eve) {
         Write(dir / "b", kLines);
         Write(dir / "a", "new 1\nnew 2\n");
         // Set explicitly, after the writes that would change them, because two quick writes may
         // get the same time. The older file is "b", so sorting by name would give the wrong
         // order.
         Touch(dir / "b", 1000);
         Touch(dir / "a", 2000);
         Write(eve, "newest 1\n");
         return Mark(eve, PlaceIn(dir / "a", 6), PlaceIn(dir / "b", 14));
       },
       {{"b", 14}, {"a", 0}},
       {0, Follower::Whence::kStart},
       ""},
      {"two files, the older one gone: the newer read from its first line",
       [](const TempDir& dir, const std::string& eve) {
         Write(dir / "old", kLines);
         Write(eve, "new 1\nnew 2\n");
         // The surviving place, 6, is not used as the start: with the stored place lost, the lines
         // before 6 may still need their rows.
         Bookmark b = Mark(eve, PlaceIn(dir / "old", 14), PlaceIn(eve, 6));
         fs::remove(dir / "old");
         return b;
       },
       {},
       {0, Follower::Whence::kStart},
       "cannot resume {eve} at offset 14: its file is gone ({id}); reading it from its first "
       "line"},
      {"a flush under way: its drained place lies in the newer file",
       [](const TempDir& dir, const std::string& eve) {
         Write(eve, "new 1\nnew 2\n");
         Write(dir / "eve.json.1", kLines);
         // The alerts place is the end of the older file, 21, which is still expected in the
         // backlog. The drained place, 6 in the newer file, lies later and does not move the
         // start.
         Bookmark b = Mark(eve, PlaceIn(eve, 12), PlaceIn(dir / "eve.json.1", 21));
         b.alert_flush = true;
         b.alerts_drained = PlaceIn(eve, 6);
         return b;
       },
       {{"eve.json.1", 21}},
       {0, Follower::Whence::kStart},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string eve = dir / "eve.json";
    const Bookmark b = c.setup(dir, eve);
    const ResumePlan plan = PlanResume(b, eve);
    std::vector<std::pair<std::string, int64_t>> backlog;
    for (const BacklogFile& f : plan.backlog) {
      backlog.emplace_back(fs::path(f.path).filename().string(), f.offset);
      struct stat st;
      // Leaves the whole test on failure, as `st` would hold nothing to compare.
      ASSERT_EQ(stat(f.path.c_str(), &st), 0);
      // Names alone would not show which identity the plan carries: for a copy it is the copy's
      // own inode, not the one in the bookmark.
      EXPECT_EQ((std::pair<uint64_t, uint64_t>(f.device, f.inode)),
                (std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino)));
    }
    EXPECT_EQ(backlog, c.backlog);
    EXPECT_EQ(plan.at_path.offset, c.at_path.offset);
    EXPECT_EQ(plan.at_path.whence, c.at_path.whence);
    // {id} is filled from the stored place, so a case that expects it has to lose that one.
    EXPECT_EQ(plan.not_resumed,
              Replace(Replace(c.not_resumed, "{eve}", eve), "{id}", IdText(b.stored.file)));
  }
}

TEST(PlanResume, BookmarkOfAnotherPathStartsAsWithoutOne) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Write(eve, kLines);
  // Both places can be found in the followed file, so the differing path alone leads to kEnd
  // instead of offset 7.
  const Bookmark b = Mark(dir / "other.json", PlaceIn(eve, 7), PlaceIn(eve, 7));
  const ResumePlan plan = PlanResume(b, eve);
  EXPECT_TRUE(plan.backlog.empty());
  EXPECT_EQ(plan.at_path.whence, Follower::Whence::kEnd);
  EXPECT_EQ(plan.at_path.offset, 0);
  EXPECT_EQ(plan.not_resumed,
            "not resuming " + eve + ": the bookmark is of " + (dir / "other.json"));
}

// A plan as PlanResume makes it, for made-up files A (the only backlog file
// when there is one) and P (at the path).
constexpr LineEnd kNowhere{0, 0, 0};
// The made-up files share device 1 and differ in the inode alone.
LineEnd A(int64_t offset) { return LineEnd{1, 100, offset}; }
LineEnd P(int64_t offset) { return LineEnd{1, 200, offset}; }
LineEnd Unknown(int64_t offset) { return LineEnd{1, 300, offset}; }

TEST(ResumeFilter, JudgesEachLineAgainstEachPlace) {
  struct Case {
    const char* name;
    bool backlog_a;
    LineEnd stored, alerts;
    bool alert_flush;
    LineEnd drained;
    std::vector<std::pair<LineEnd, Needs>> lines;  // in reading order
  };
  constexpr Needs kNeither{false, Alert::kNo};
  constexpr Needs kAll{true, Alert::kYes};
  // A line that ends exactly at a place is done. With stored at 20 and alerts at 10, the line
  // ending at 15 needs only its alert, and the one at 25 needs both. With a flush cut short
  // between 10 and 20, the alert at 15 may be merged already, hence kUnlessDone, while 25 was not
  // drained, hence kYes. With places in two files the file's rank decides before the offset: A(20)
  // comes before a stored place of P(5), so its row is not needed.
  const Case cases[] = {
      {"one file, rows ahead of alerts",
       false,
       P(20),
       P(10),
       false,
       kNowhere,
       {{P(10), kNeither},
        {P(15), {false, Alert::kYes}},
        {P(20), {false, Alert::kYes}},
        {P(25), kAll}}},
      {"one file, alerts ahead of rows",
       false,
       P(10),
       P(30),
       false,
       kNowhere,
       {{P(10), kNeither},
        {P(20), {true, Alert::kNo}},
        {P(30), {true, Alert::kNo}},
        {P(31), kAll}}},
      {"a flush cut short",
       false,
       P(30),
       P(10),
       true,
       P(20),
       {{P(10), kNeither},
        {P(15), {false, Alert::kUnlessDone}},
        {P(20), {false, Alert::kUnlessDone}},
        {P(25), {false, Alert::kYes}},
        {P(35), kAll}}},
      {"places in two files",
       true,
       P(5),
       A(10),
       false,
       kNowhere,
       {{A(10), kNeither},
        {A(20), {false, Alert::kYes}},
        {P(5), {false, Alert::kYes}},
        {P(8), kAll}}},
      {"a file the plan does not know, then the old one again",
       false,
       P(50),
       P(50),
       false,
       kNowhere,
       {{P(30), kNeither}, {Unknown(10), kAll}, {P(40), kAll}}},
      {"the file truncated after the start",
       false,
       P(50),
       P(50),
       false,
       kNowhere,
       {{P(30), kNeither}, {P(10), kAll}, {P(45), kAll}}},
      {"the stored place lost: every row is needed",
       false,
       kNowhere,
       P(20),
       false,
       kNowhere,
       {{P(10), {true, Alert::kNo}}, {P(30), kAll}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumePlan plan;
    // Being in the backlog is what ranks A before P.
    if (c.backlog_a) plan.backlog.push_back({"a", 0, A(0).device, A(0).inode});
    plan.path_file = P(0);
    plan.stored_at = c.stored;
    plan.alerts_at = c.alerts;
    plan.drained_at = c.drained;
    Bookmark b;
    // The filter takes the places from the plan, but whether a flush was under way from the
    // bookmark.
    b.alert_flush = c.alert_flush;
    // One filter for all lines of a case, because Judge remembers the last line and whether every
    // place was passed. With both places at 50, P(40) is needed after Unknown(10), and P(45) after
    // the step back from 30 to 10; a new filter for each line would call both done.
    const ResumeFilter filter(plan, b);
    for (const auto& [end, want] : c.lines) {
      SCOPED_TRACE(std::to_string(end.inode) + ":" + std::to_string(end.offset));
      const Needs got = filter.Judge(end);
      EXPECT_EQ(got.row, want.row);
      // As numbers, so that a failure prints readable values: 0 is kNo, 1 kUnlessDone, 2 kYes.
      EXPECT_EQ(static_cast<int>(got.alert), static_cast<int>(want.alert));
    }
  }
}

}  // namespace
}  // namespace quorvane
