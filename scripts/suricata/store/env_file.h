// The credentials-file format: KEY=value statements, one a line, as the web
// application writes its environment file.
//
//   # comment                      export KEY=value
//   KEY=unquoted value # comment   KEY: value
//   KEY='literal, \ and $X kept'   KEY="escapes \n \r \" and $X ${X} $(X"
//
// Line ends: CRLF reads as LF. In-line white space is tab, VT, FF, CR,
// blank, U+0085 and U+00A0 (as UTF-8). Keys are letters, digits, "_", "."
// and in-line white space (trailing white space dropped); any other byte
// before the "=" or ":" fails the load, a line feed included, but a last
// statement with neither a separator nor a line feed after it defines
// nothing. Unquoted values run to LF or CR, are cut before the last "#"
// that follows white space, and are trimmed. Quoted values end at the next
// equal quote not preceded by a backslash and may span lines. "$NAME" refers
// to keys defined earlier in the same text only (never the process
// environment); an unknown name is empty; "\$" keeps the "$" literally.
// A key defined twice takes its later value.
//
// Pure functions, no global state; safe from any thread.
#ifndef SURICATA_STORE_ENV_FILE_H_
#define SURICATA_STORE_ENV_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quorvane {

// Limits that keep a hostile file from exhausting memory: its size, the
// size of one value once its variables are expanded (each "$NAME" can
// double it), and of all values together.
inline constexpr size_t kMaxEnvFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxEnvValueBytes = size_t{1} << 20;
inline constexpr size_t kMaxEnvExpandedBytes = size_t{4} << 20;

struct EnvEntry {
  std::string key;
  std::string value;

  bool operator==(const EnvEntry&) const = default;
};

// Parses the text of a credentials file. On success every key appears once,
// in the order it was first defined, with the value of its last definition.
// A key may be empty ("=x" defines the key ""). On a syntax error, or past
// one of the limits above, the status is kError and nothing is returned;
// its message names the line but quotes nothing of the text, which holds
// the password.
Result<std::vector<EnvEntry>> ParseEnvText(std::string_view input);

// Reads the file at `path` and parses it. A missing or unreadable file, one
// that is not a regular file (after symbolic links) or one larger than
// kMaxEnvFileBytes is a kError status like a syntax error.
Result<std::vector<EnvEntry>> LoadEnvFile(const std::string& path);

}  // namespace quorvane

#endif  // SURICATA_STORE_ENV_FILE_H_
