/*
 * Checks name patterns through their public methods, with tables of paths for parsing and matching
 * and a few direct calls for rebuilding a path. Each table row is parsed afresh, so rows don't
 * depend on one another, and a new rule can be covered by adding a row.
 */
#include "ingest/name_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

using Kind = NamePattern::Kind;

TEST(NamePattern, KindFolderAndName) {
  struct Case {
    const char* path;
    Kind kind;
    const char* folder;
    const char* name;
  };
  // "/eve.*.json" has its only '/' at index 0, where the text before it would be empty, so the
  // folder is "/". "eve%%.json" is a pattern although it can match just one name. "/var/log/"
  // leaves an empty name, which holds no wildcard and so stays literal.
  const Case cases[] = {
      {"/var/log/eve.json", Kind::kLiteral, "/var/log", "eve.json"},
      {"eve.json", Kind::kLiteral, ".", "eve.json"},
      {"/eve.*.json", Kind::kPattern, "/", "eve.*.json"},
      {"logs/eve-%Y%m%d.json", Kind::kPattern, "logs", "eve-%Y%m%d.json"},
      {"/var/log/eve%%.json", Kind::kPattern, "/var/log", "eve%%.json"},
      // Folders are literal, whatever they hold.
      {"/var/lo?/*[ab]/eve.json", Kind::kLiteral, "/var/lo?/*[ab]", "eve.json"},
      // Only a closed class, or a known field, makes a pattern.
      {"/var/log/eve[1.json", Kind::kLiteral, "/var/log", "eve[1.json"},
      {"/var/log/eve-%b.json", Kind::kLiteral, "/var/log", "eve-%b.json"},
      {"/var/log/eve%", Kind::kLiteral, "/var/log", "eve%"},
      // Refused anywhere in the path, but only in a pattern.
      {"/var/log/../eve.*.json", Kind::kRefused, "/var/log/..", "eve.*.json"},
      {"/var/**/eve.*.json", Kind::kRefused, "/var/**", "eve.*.json"},
      {"/var/log/eve**.json", Kind::kRefused, "/var/log", "eve**.json"},
      {"/var/log/eve..%Y.json", Kind::kRefused, "/var/log", "eve..%Y.json"},
      {"/var/log/../eve.json", Kind::kLiteral, "/var/log/..", "eve.json"},
      {"/var/log/", Kind::kLiteral, "/var/log", ""},
  };
  for (const Case& c : cases) {
    // The rows share the same expectations, so a failure needs the path to tell which row it came
    // from.
    SCOPED_TRACE(c.path);
    const NamePattern p = NamePattern::Parse(c.path);
    EXPECT_EQ(p.kind(), c.kind);
    EXPECT_EQ(p.folder(), c.folder);
    EXPECT_EQ(p.name(), c.name);
    // The path comes back as given for each kind, refused patterns included.
    EXPECT_EQ(p.path(), c.path);
  }
}

TEST(NamePattern, Matches) {
  struct Case {
    const char* path;
    std::vector<std::string> match;
    std::vector<std::string> no_match;
  };
  // In the first row the run may be empty, so "eve..json" matches, while "eve.json" lacks the
  // second '.' the pattern asks for. For `eve.?.json`, "eve..1.json" fails because `?` takes the
  // second '.' and the next token wants another '.' but finds '1'. In `eve%%%Y.json` the first two
  // '%' make one character and `%Y` then takes "2026".
  const Case cases[] = {
      {"/d/eve.*.json",
       {"eve.1.json", "eve.12.json", "eve..json"},
       {"eve.json", "eve.1.json.1", "xeve.1.json"}},
      {"/d/eve.?.json", {"eve.1.json", "eve.x.json"}, {"eve.12.json", "eve..1.json"}},
      {"/d/eve.[0-9].json", {"eve.0.json", "eve.9.json"}, {"eve.a.json", "eve.-.json"}},
      {"/d/eve.[!0-9].json", {"eve.a.json"}, {"eve.5.json"}},
      {"/d/eve.[^ab].json", {"eve.c.json"}, {"eve.a.json", "eve.b.json"}},
      {"/d/eve[]x].json", {"eve].json", "evex.json"}, {"eve[.json", "evey.json"}},
      {"/d/eve[*?].json", {"eve*.json", "eve?.json"}, {"eveq.json"}},
      {"/d/eve-%Y-%m-%d-%H%M.json",
       {"eve-2026-12-17-2359.json"},
       {"eve-26-12-17-2359.json", "eve-2026-1-17-2359.json", "eve-2026-12-17-23590.json",
        "eve-2026-ab-17-2359.json"}},
      {"/d/eve-%j.%S.json", {"eve-351.09.json"}, {"eve-35.09.json", "eve-3511.09.json"}},
      {"/d/eve-%s.json", {"eve-1.json", "eve-1766015999.json"}, {"eve-.json", "eve-12a.json"}},
      {"/d/eve%%%Y.json", {"eve%2026.json"}, {"eve%%2026.json", "eve2026.json"}},
      {"/d/eve%b*.json", {"eve%b.json", "eve%b-x.json"}, {"eveDec.json"}},
      // Runs that overlap: a backtracking matcher would blow up here.
      {"/d/*%s*%s*%s*%s*%s*x",
       {"1a2b3c4d5ex"},
       {"1111111111111111111111111111111111111111111111111111111111111111y"}},
      // A leading dot is matched only by a literal dot.
      {"/d/*json", {"eve.json"}, {".json", ".eve.json"}},
      {"/d/?eve.json", {"xeve.json"}, {".eve.json"}},
      {"/d/[.x]eve.json", {"xeve.json"}, {".eve.json"}},
      {"/d/.eve*.json", {".eve.json", ".eve.1.json"}, {"eve.json"}},
      // A literal path matches its own name only, a refused one nothing.
      {"/d/eve.json", {"eve.json"}, {"eve.1.json"}},
      {"/d/../eve*.json", {}, {"eve.json", "eve1.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const NamePattern p = NamePattern::Parse(c.path);
    // One parsed pattern serves all the names of its row, which also shows that a call to Matches
    // leaves nothing behind for the next.
    for (const std::string& n : c.match) EXPECT_TRUE(p.Matches(n)) << n;
    for (const std::string& n : c.no_match) EXPECT_FALSE(p.Matches(n)) << n;
  }
}

TEST(NamePattern, PathOfKeepsTheFolderAsWritten) {
  EXPECT_EQ(NamePattern::Parse("eve.*.json").PathOf("eve.1.json"), "eve.1.json");
  // folder() would be "./logs/" here, with one '/' less, so the doubled '/' survives only because
  // the text through the last '/' is kept apart.
  EXPECT_EQ(NamePattern::Parse("./logs//eve.*.json").PathOf("eve.1.json"), "./logs//eve.1.json");
  EXPECT_EQ(NamePattern::Parse("/eve.*.json").PathOf("eve.1.json"), "/eve.1.json");
}

}  // namespace
}  // namespace quorvane
