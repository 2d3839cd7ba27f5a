// NamePattern: what the configured EVE path names, a file or a pattern of
// file names. A plain value with no thread: it is made once at start-up
// from the setting and then only read, from any thread.
//
// Only the file name (the part after the last '/') is examined; the folders
// before it are taken literally, whatever characters they hold. A file name
// holding a wildcard (`*`, `?`, or a well-formed class `[...]`, negated by
// a leading `!` or `^`, with ranges `a-z`; a `]` first in a class is one of
// its characters) or a date field that a rotating writer fills in (`%Y` four
// digits, `%m` `%d` `%H` `%M` `%S` two, `%j` three, `%s` one or more, `%%` a
// '%') is a pattern; any other `%x` stands for itself, as does a '[' that
// opens no class. Fields are matched against names as runs of digits, never
// filled in from the clock. A name starting with '.' is matched only by a
// pattern starting with a literal '.'. There is no escape character: `[*]`
// matches a '*'. A pattern holding ".." or "**" anywhere in the whole path
// is refused; a literal path never is.
#ifndef SURICATA_INGEST_NAME_PATTERN_H_
#define SURICATA_INGEST_NAME_PATTERN_H_

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

class NamePattern {
 public:
  enum class Kind {
    kLiteral,  // one file, followed as a plain path
    kPattern,  // every matching file of folder()
    kRefused,  // a pattern that may not be followed
  };

  static NamePattern Parse(std::string_view path);

  Kind kind() const { return kind_; }
  // The setting as given.
  const std::string& path() const { return path_; }
  // The folder to list: the path up to its last '/' ("/" for a file at the
  // root), "." when the path holds no '/'.
  const std::string& folder() const { return folder_; }
  // The file name part: the pattern text, or the literal name.
  const std::string& name() const { return name_; }

  // Whether the file name `file_name` (no '/') matches: for a literal path,
  // whether it is the literal name; never for a refused pattern.
  bool Matches(std::string_view file_name) const;

  // The path of the file `file_name` of folder(), written as the setting
  // writes its folder ("eve.1.json" for the pattern "eve.*.json").
  std::string PathOf(std::string_view file_name) const;

 private:
  // One step of a compiled name: a character, any character, one of a set,
  // a digit, or a run (of any characters, or of digits) that may be empty.
  struct Token {
    enum class Type { kChar, kAny, kSet, kDigit, kAnyRun, kDigitRun };
    Type type;
    char c = 0;
    std::bitset<256> set;  // kSet: the characters it accepts
  };

  NamePattern() = default;

  Kind kind_ = Kind::kLiteral;
  std::string path_;
  std::string folder_;
  std::string name_;
  std::string prefix_;  // path_ through its last '/', empty without one
  std::vector<Token> tokens_;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_NAME_PATTERN_H_
