/*
 * Holds the parser to a table of texts with their expected entries, then to its size limits, its
 * error messages and its loading of files. One loop runs the table, so a new rule of the format
 * needs only a new row. The limit cases sit at a bound and just past it, using a generator of
 * values that double from line to line. The error cases check the line number at the start of the
 * message and that no part of the text appears in it. The loading tests create their own files
 * under /tmp and remove them again.
 */
#include "store/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using Entries = std::vector<EnvEntry>;

// One text and its outcome. When `ok` is false only the failure is compared, so `want` stays
// empty.
struct Case {
  const char* name;
  std::string text;
  bool ok;
  Entries want;  // when ok
};

// The brackets make an empty key or value and stray white space visible in a failure message, as
// in "[A]=[x ] ".
std::string Show(const Entries& entries) {
  std::string out;
  for (const EnvEntry& e : entries) out += "[" + e.key + "]=[" + e.value + "] ";
  return out;
}

// Two rows that are easy to misread. With A=1, "$A${A}$(A}$(A)" gives "1111)": one "}" after a
// name is consumed, a ")" never is. In "$A_B$a" the first name is A_B, which is unknown and so
// empty, while "$a" stays because names take no lower-case letters. In D of the backslash row,
// unescaping turns the doubled backslash into one, which then cancels the expansion.
const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"plain lines", "A=1\nB=two words\n", true, {{"A", "1"}, {"B", "two words"}}},
      {"CRLF reads as LF, also inside quotes",
       "A=1\r\nB=\"x\r\ny\"\r\nC=3",
       true,
       {{"A", "1"}, {"B", "x\ny"}, {"C", "3"}}},
      {"a lone CR ends an unquoted value", "A=1\rB=2", true, {{"A", "1"}, {"B", "2"}}},
      {"blank lines, indentation and comment lines",
       "\n\n  # c=1\n\t#d\n  A=1\n#e",
       true,
       {{"A", "1"}}},
      {"export with in-line white space is dropped",
       "export A=1\n export\tB=2\nexportC=3\nexport=4\n",
       true,
       {{"A", "1"}, {"B", "2"}, {"exportC", "3"}, {"export", "4"}}},
      {"colon separator, white space around the key",
       "A: 1\n  a.b c_9  =  v  \n",
       true,
       {{"A", "1"}, {"a.b c_9", "v"}}},
      {"U+00A0 and U+0085 are in-line white space",
       "A\xC2\xA0=\xC2\x85v\xC2\xA0\nB=x\xC2\xA0#c\n",
       true,
       {{"A", "v"}, {"B", "x"}}},
      {"unquoted: cut before the last # after white space",
       "P1=abc #def\nP2=abc#def\nP3=a #b #c\nP4=#x\nP5= #x\nP6=a\t# x\n",
       true,
       {{"P1", "abc"}, {"P2", "abc#def"}, {"P3", "a #b"}, {"P4", "#x"}, {"P5", "#x"}, {"P6", "a"}}},
      {"unquoted: backslashes stay except before $", "A=a\\nb\\\\c\n", true, {{"A", "a\\nb\\\\c"}}},
      {"empty values", "A=\nB=\"\"\nC=''\nD=", true, {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"single quotes are literal", "A='x\\n $B \\' y # z'\n", true, {{"A", "x\\n $B \\' y # z"}}},
      {"double-quote escapes",
       "A=\"l1\\nl2\\r\\tx\\\\y\\\"z\\q\"",
       true,
       {{"A", "l1\nl2\rtx\\y\"zq"}}},
      {"quoted values span lines", "A=\"x\ny\"\nB='1\n2'", true, {{"A", "x\ny"}, {"B", "1\n2"}}},
      {"after a closing quote: comment, or the next statement",
       "A=\"x\" # c\nB='y'C=3\nD=\"z\"E",
       true,
       {{"A", "x"}, {"B", "y"}, {"C", "3"}, {"D", "z"}}},
      {"expansion forms",
       "A=1\nB=$A${A}$(A}$(A)\nC=\"$A-$Z\"\nD='$A'\nE=$A_B$a\n",
       true,
       {{"A", "1"}, {"B", "1111)"}, {"C", "1-"}, {"D", "$A"}, {"E", "$a"}}},
      {"a $ without a name stays",
       "A=$ ${} $( $}\nB=\"$\"\n",
       true,
       {{"A", "$ ${} $( $}"}, {"B", "$"}}},
      {"a backslash cancels the expansion",
       "A=1\nB=\\$A\\${A}\nC=\"\\$A\"\nD=\"\\\\$A\"\n",
       true,
       {{"A", "1"}, {"B", "$A${A}"}, {"C", "$A"}, {"D", "$A"}}},
      {"only earlier keys of the file expand",
       "X=$Y$HOME$PATH\nY=1\n",
       true,
       {{"X", ""}, {"Y", "1"}}},
      {"a later duplicate wins, order of first definition",
       "A=1\nB=2\nA=3$A\n",
       true,
       {{"A", "31"}, {"B", "2"}}},
      {"a last key without separator or line feed defines nothing", "A=1\nB  ", true, {{"A", "1"}}},
      {"an empty key", "=x\n", true, {{"", "x"}}},
      {"key then line feed fails", "A=1\nB\nC=2\n", false, {}},
      {"invalid character in a key", "A-B=1\n", false, {}},
      {"a # inside a key", "A # x\n", false, {}},
      {"a key with a non-ASCII letter", "\xC3\xA9=1\n", false, {}},
      {"unterminated double quote", "A=\"x\nB=2\n", false, {}},
      {"unterminated single quote", "A='x", false, {}},
      {"an escaped backslash does not close the quote", "A=\"a\\\\\"\n", false, {}},
  };
  return kCases;
}

TEST(EnvFileTest, Format) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Result<Entries> got = ParseEnvText(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.status().message() << " " << Show(got.value());
    // Vector equality also compares the order, so this checks that entries come in order of first
    // definition.
    if (c.ok) EXPECT_EQ(*got, c.want) << Show(*got);
  }
}

// A 1 KiB value V0, then V1..Vrounds each twice the one before.
std::string Doubling(int rounds) {
  // Vi has 1024 * 2^i bytes, so V10 is exactly 1 MiB and V11 is the first value past the limit.
  std::string s = "V0=" + std::string(1024, 'x') + "\n";
  for (int i = 1; i <= rounds; ++i) {
    std::string prev = "$V" + std::to_string(i - 1);
    // Odd rounds write the value unquoted and even rounds in double quotes with one "${...}", so
    // the limit is met on both paths that expand variables.
    s += "V" + std::to_string(i) + "=" +
         (i % 2 ? prev + prev : "\"" + prev + "${V" + std::to_string(i - 1) + "}\"") + "\n";
  }
  return s;
}

TEST(EnvFileTest, Limits) {
  const size_t mib = size_t{1} << 20;
  // "A=" and the line feed take three bytes, which makes the whole text exactly 1 MiB.
  std::string exactly_mib = "A=" + std::string(mib - 3, 'a') + "\n";
  struct Limit {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"a text of 1 MiB", exactly_mib, true},
      {"a text of 1 MiB and a byte", exactly_mib + "\n", false},
      {"a value of 1 MiB once expanded", Doubling(10), true},
      {"a value of 1 MiB and a byte once expanded", Doubling(10) + "W=$V10.\n", false},
      {"a value doubling on 40 lines", Doubling(40), false},
      // V0..V10 hold 2047 KiB, two more copies of V10 and one of V0 make 4 MiB.
      {"values of 4 MiB in all", Doubling(10) + "B1=$V10\nB2=$V10\nB3=$V0\n", true},
      {"values past 4 MiB in all", Doubling(10) + "B1=$V10\nB2=$V10\nB3=$V0.\n", false},
  };
  // Doubling(40) has to fail at V11, before the append; expanded in full, V40 alone would need
  // 2^50 bytes. "W=$V10." passes the check before the append with exactly 1 MiB and fails on the
  // size at the end, one byte over.
  for (const Limit& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Entries> got = ParseEnvText(c.text);
    EXPECT_EQ(got.ok(), c.ok) << got.status().message();
    if (got.ok()) {
      for (const EnvEntry& e : *got) EXPECT_LE(e.value.size(), kMaxEnvValueBytes);
    }
  }
}

// The file holds the password: an error names its line, never its bytes.
TEST(EnvFileTest, ErrorsNameTheLineOnly) {
  const std::string secret = "hunter2";
  struct Bad {
    std::string text;
    const char* want;
  } cases[] = {
      {"A=1\nhunter2\nB=2\n", "line 2: "},
      {"A=1\r\n\r\nhunter2 @=x\n", "line 3: "},
      {"A=1\nP=\"hunter2\n\nB=2\n", "line 2: "},
      {"A=hunter2\n" + Doubling(11), "line 13: "},
  };
  for (const Bad& c : cases) {
    Result<Entries> got = ParseEnvText(c.text);
    ASSERT_FALSE(got.ok());
    const std::string& m = got.status().message();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(m.rfind(c.want, 0), 0u) << m;
    EXPECT_EQ(m.find(secret), std::string::npos) << m;
    // The values made by Doubling are runs of "x", so this catches a message that quotes an
    // expanded value.
    EXPECT_EQ(m.find("xxxx"), std::string::npos) << m;
  }
}

TEST(EnvFileTest, LoadOnlyRegularFiles) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/env_file_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/env", fifo = std::string(dir) + "/fifo",
              link = std::string(dir) + "/link", zero = std::string(dir) + "/zero";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("A=1\n", f);
  fclose(f);
  // A plain blocking open of a FIFO for reading waits for a writer, so a loader that did that
  // would hang here instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // /dev/zero never reaches its end, so a loader that followed the link and read until end of file
  // would not stop by itself.
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  EXPECT_TRUE(LoadEnvFile(link).ok());   // symbolic links are followed
  EXPECT_FALSE(LoadEnvFile(fifo).ok());  // at once, though nobody writes to it
  EXPECT_FALSE(LoadEnvFile(zero).ok());
  // unlink removes a symbolic link itself, not its target, so /dev/zero is untouched; rmdir needs
  // the directory empty.
  for (const std::string& p : {file, fifo, link, zero}) unlink(p.c_str());
  rmdir(dir);
}

TEST(EnvFileTest, LoadFileMissingOrUnreadable) {
  EXPECT_FALSE(LoadEnvFile("/nonexistent/dir/.env").ok());
  EXPECT_FALSE(LoadEnvFile("/").ok());  // a directory cannot be read

  char path[] = "/tmp/env_file_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The first "#" is inside the quotes and belongs to the value, the second starts a comment, and
  // the line ends in CRLF.
  const char text[] = "DB_PASSWORD=\"p#ss\" # note\r\n";
  // The -1 leaves out the terminating NUL, which would otherwise become part of the file.
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  Result<Entries> got = LoadEnvFile(path);
  // Removed before the assertions, so that a failed one leaves no file behind.
  unlink(path);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, (Entries{{"DB_PASSWORD", "p#ss"}}));
}

}  // namespace
}  // namespace quorvane
