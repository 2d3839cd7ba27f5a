/*
 * Compiles the file name part of a configured path into tokens and tests names against them. Parse
 * splits the path at its last '/', turns the name into tokens and settles the kind; the other two
 * methods only read the result. Matches walks the tokens for a pattern alone: a literal is
 * compared as text, and a refused pattern matches nothing. PathOf puts the folder's own spelling
 * back before a name.
 */
#include "ingest/name_pattern.h"

#include <algorithm>
#include <cstddef>

namespace quorvane {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of digits a date field stands for; 0 for any other letter.
// `%s` (seconds since the epoch) has no fixed width: -1.
int FieldDigits(char c) {
  switch (c) {
    case 'Y':
      return 4;
    case 'j':
      return 3;
    case 'm':
    case 'd':
    case 'H':
    case 'M':
    case 'S':
      return 2;
    case 's':
      return -1;
    default:
      return 0;
  }
}

}  // namespace

NamePattern NamePattern::Parse(std::string_view path) {
  NamePattern p;
  p.path_ = std::string(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    p.folder_ = ".";
    p.name_ = p.path_;
  } else {
    p.prefix_ = std::string(path.substr(0, slash + 1));
    p.folder_ = slash == 0 ? "/" : std::string(path.substr(0, slash));
    p.name_ = std::string(path.substr(slash + 1));
  }

  const std::string& n = p.name_;
  bool wild = false;
  for (size_t i = 0; i < n.size(); ++i) {
    Token t{Token::Type::kChar, n[i], {}};
    if (n[i] == '*') {
      t.type = Token::Type::kAnyRun;
      wild = true;
    } else if (n[i] == '?') {
      t.type = Token::Type::kAny;
      wild = true;
    } else if (n[i] == '%' && i + 1 < n.size()) {
      const char f = n[i + 1];
      const int digits = FieldDigits(f);
      if (f == '%') {
        ++i;  // t stays the character '%'
        // `%%` has to count as a pattern: a literal is compared with name_ as written, which still
        // holds both '%'.
        wild = true;
      } else if (digits != 0) {
        ++i;
        wild = true;
        t.type = Token::Type::kDigit;
        // The push at the end of the outer loop adds the last token, so `%Y` pushes three digits
        // here and the fourth there. `%s` pushes one digit here and then a run that may be empty,
        // which makes at least one digit.
        const int fixed = digits < 0 ? 1 : digits;
        for (int d = 1; d < fixed; ++d) p.tokens_.push_back(t);
        if (digits < 0) {
          p.tokens_.push_back(t);
          t.type = Token::Type::kDigitRun;
        }
      }
    } else if (n[i] == '[') {
      // A class, if a ']' closes it; else the '[' stands for itself.
      size_t j = i + 1;
      const bool negated = j < n.size() && (n[j] == '!' || n[j] == '^');
      if (negated) ++j;
      std::bitset<256> set;
      bool closed = false;
      // `first` lets a leading ']' be a member: `[]x]` accepts ']' and 'x'.
      for (bool first = true; j < n.size(); first = false) {
        if (n[j] == ']' && !first) {
          closed = true;
          break;
        }
        const auto lo = static_cast<unsigned char>(n[j]);
        // A '-' just before the closing ']' is a plain character: `[a-]` accepts 'a' and '-'. A
        // reversed range such as `z-a` adds nothing.
        if (j + 2 < n.size() && n[j + 1] == '-' && n[j + 2] != ']') {
          const auto hi = static_cast<unsigned char>(n[j + 2]);
          for (unsigned c = lo; c <= hi; ++c) set.set(c);
          j += 3;
        } else {
          set.set(lo);
          ++j;
        }
      }
      if (closed) {
        t.type = Token::Type::kSet;
        t.set = negated ? ~set : set;
        // Cleared after the negation, which would otherwise let `[!a]` accept a '/'.
        t.set.reset('/');
        i = j;
        wild = true;
      }
    }
    p.tokens_.push_back(t);
  }

  if (!wild) {
    p.kind_ = Kind::kLiteral;
  } else if (path.find("..") != std::string_view::npos ||
             path.find("**") != std::string_view::npos) {
    p.kind_ = Kind::kRefused;
  } else {
    p.kind_ = Kind::kPattern;
  }
  return p;
}

bool NamePattern::Matches(std::string_view file_name) const {
  switch (kind_) {
    case Kind::kLiteral:
      return file_name == name_;
    case Kind::kRefused:
      return false;
    case Kind::kPattern:
      break;
  }
  if (!file_name.empty() && file_name[0] == '.' &&
      (tokens_.empty() || tokens_[0].type != Token::Type::kChar || tokens_[0].c != '.')) {
    return false;
  }
  // The set of tokens reached so far, as a machine that may stand at
  // several of them at once: no backtracking, so `*%s*%s*` costs no more
  // than its length per character.
  const size_t end = tokens_.size();
  // at[i] says that the first i tokens can match exactly the characters read so far.
  std::vector<bool> at(end + 1, false);
  std::vector<bool> next(end + 1, false);
  auto close_over_runs = [this, end](std::vector<bool>* s) {
    // Going upwards lets one pass cross several runs in a row: for `%s*`, reaching position 1 also
    // reaches 2 and 3.
    for (size_t i = 0; i < end; ++i) {
      const Token::Type t = tokens_[i].type;
      if ((*s)[i] && (t == Token::Type::kAnyRun || t == Token::Type::kDigitRun)) (*s)[i + 1] = true;
    }
  };
  at[0] = true;
  close_over_runs(&at);
  for (const char c : file_name) {
    std::fill(next.begin(), next.end(), false);
    bool any = false;
    for (size_t i = 0; i < end; ++i) {
      if (!at[i]) continue;
      const Token& t = tokens_[i];
      bool step = false;
      bool stay = false;
      switch (t.type) {
        case Token::Type::kChar:
          step = c == t.c;
          break;
        case Token::Type::kAny:
          step = true;
          break;
        case Token::Type::kSet:
          step = t.set.test(static_cast<unsigned char>(c));
          break;
        case Token::Type::kDigit:
          step = IsDigit(c);
          break;
        case Token::Type::kAnyRun:
          stay = true;
          break;
        case Token::Type::kDigitRun:
          stay = IsDigit(c);
          break;
      }
      if (step) next[i + 1] = true;
      if (stay) next[i] = true;
      any = any || step || stay;
    }
    if (!any) return false;
    close_over_runs(&next);
    at.swap(next);
  }
  // Position `end` has no token to step from, so a character left over after a full match drops
  // it.
  return at[end];
}

std::string NamePattern::PathOf(std::string_view file_name) const {
  // Built on prefix_, not folder_, whose "." would turn "eve.1.json" into "./eve.1.json".
  std::string out = prefix_;
  out.append(file_name);
  return out;
}

}  // namespace quorvane
