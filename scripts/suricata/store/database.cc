#include "store/database.h"

#include <charconv>

#include "store/connection.h"
#include "store/connection_pool.h"
#include "util/time_point.h"

namespace quorvane {
namespace {

size_t LengthEncodedSize(size_t n) {
  if (n < 251) return 1;
  if (n < (1u << 16)) return 3;
  if (n < (1u << 24)) return 4;
  return 9;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Create(const ConnectionSettings& settings) {
  if (settings.host.empty()) return Status::Error("database settings: empty host");
  if (settings.port == 0 || settings.port > 65535) {
    return Status::Error("database settings: invalid port " + std::to_string(settings.port));
  }
  Status init = InitClientLibrary();
  if (!init.ok()) return init;
  return std::unique_ptr<Database>(new ConnectionPool(settings));
}

size_t ExecutePacketBytes(std::span<const DbValue> args) {
  // Command byte, statement id, flags, iteration count.
  size_t payload = 1 + 4 + 1 + 4;
  if (!args.empty()) {
    // NULL bitmap, "types follow" flag, then type and sign of each value.
    payload += (args.size() + 7) / 8 + 1 + 2 * args.size();
  }
  for (const DbValue& a : args) {
    switch (a.kind) {
      case DbValue::Kind::kNull:
        break;
      case DbValue::Kind::kInt64:
      case DbValue::Kind::kUint64:
        payload += 8;
        break;
      case DbValue::Kind::kText:
        payload += LengthEncodedSize(a.text.size()) + a.text.size();
        break;
      case DbValue::Kind::kTime: {
        size_t n = UtcTextLength(a.time);
        payload += LengthEncodedSize(n) + n;
        break;
      }
    }
  }
  // A 4-byte header per wire packet of up to 2^24-1 bytes. Counting them
  // makes "bytes <= max_allowed_packet" the test that the server's strict
  // "payload < max_allowed_packet" passes.
  return payload + 4 * (payload / 0xFFFFFF + 1);
}

Status Database::Execute(std::string_view sql, std::span<const DbValue> args, int64_t* insert_id) {
  WriteOutcome w = Write(sql, args);
  if (insert_id != nullptr && w.status.ok()) *insert_id = w.insert_id;
  return w.status;
}

Status QueryCount(Database* db, std::string_view sql, std::span<const DbValue> args,
                  uint64_t* count) {
  std::vector<DbCell> row;
  Status s = db->QueryRow(sql, args, &row);
  if (!s.ok()) return s;
  if (!row.empty() && !row[0].text.empty()) {
    const std::string& text = row[0].text;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *count);
    if (ec == std::errc() && end == text.data() + text.size()) return Status::OK();
  }
  return Status::Error("the count query gave no count");
}

}  // namespace quorvane
