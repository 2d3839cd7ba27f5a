#include "store/connection.h"

#include <mysql.h>
#include <sys/socket.h>

// After mysql.h, whose types it uses: the link's own time limits.
#include <ma_pvio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "store/db_error.h"
#include "store/peer_check.h"
#include "store/wire_size.h"
#include "util/file.h"
#include "util/time_point.h"

namespace quorvane {
namespace {

// A text value needs a non-null buffer even when empty: the client sends a
// bound value with a null buffer as NULL.
char kEmptyText[1] = {0};

bool IsIntegerType(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return true;
    default:
      return false;
  }
}

std::string Decimal(size_t v) { return std::to_string(v); }

// The library's own plugin folder, owned by root like the library itself.
constexpr char kPluginDir[] = MARIADB_PLUGINDIR;

// Authentication methods that never put the password on the wire in a form
// whoever answers on the server's address can read: anyone can listen there
// while the server is down. Left out: mysql_clear_password and dialog send
// it as it is; sha256_password and caching_sha2_password, without TLS,
// encrypt it under an RSA key that the server itself hands out.
constexpr char kAllowedAuth[] = "mysql_native_password,client_ed25519";

// Read from the environment the process started with, before the
// credentials file adds to it.
unsigned g_start_limit_seconds = 30;
unsigned g_stop_grace_seconds = 60;
// Until one connection has been set up, a dial is time-limited: a server
// that stalls at start then ends the start instead of hanging it.
std::atomic<bool> g_set_up_once{false};

}  // namespace

Status InitClientLibrary() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    if (const char* limit = getenv("QUORVANE_EVE_LOADER_DB_START_LIMIT"); limit != nullptr) {
      unsigned long seconds = strtoul(limit, nullptr, 10);
      if (seconds > 0 && seconds <= 3600) g_start_limit_seconds = static_cast<unsigned>(seconds);
    }
    if (const char* grace = getenv("QUORVANE_EVE_LOADER_STOP_GRACE_SECONDS"); grace != nullptr) {
      unsigned long seconds = strtoul(grace, nullptr, 10);
      if (seconds > 0 && seconds <= 3600) g_stop_grace_seconds = static_cast<unsigned>(seconds);
    }
    rc = mysql_library_init(0, nullptr, nullptr);
    if (rc == 0) rc = InstallPeerCheck();
  });
  if (rc != 0) return Status::Error("cannot initialise the MySQL client library");
  return Status::OK();
}

std::chrono::seconds StopGracePeriod() { return std::chrono::seconds(g_stop_grace_seconds); }

Connection::Connection(MYSQL* mysql) : mysql_(mysql), opened_at_(std::chrono::steady_clock::now()) {
  cache_.reserve(kStatementCacheSize);
}

Connection::~Connection() {
  for (CachedStatement& c : cache_) {
    if (c.stmt != nullptr) mysql_stmt_close(c.stmt);
  }
  mysql_close(mysql_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectionSettings& settings) {
  // Connector/C sends the process's own user name ("root" when run as root)
  // in place of an empty one, and has no way to send the empty name itself.
  if (settings.user.empty()) {
    return Status::Error(
        "empty user name: the client library would log in as the operating-system user instead");
  }
  Status init = InitClientLibrary();
  if (!init.ok()) return init;
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Status::Error("mysql_init: out of memory");
  // From here on `conn` owns `m` and closes it on every failure path.
  std::unique_ptr<Connection> conn(new Connection(m));

  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const bool start_limits = !g_set_up_once.load(std::memory_order_relaxed);
  unsigned int limit = start_limits ? g_start_limit_seconds : 0;
  unsigned int no_local_files = 0;
  my_bool off = 0;
  unsigned long max_packet = settings.max_packet_bytes;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Connector/C resolves "utf8mb4" to its first collation, number 45
  // (utf8mb4_general_ci), which the handshake announces.
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &limit);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &limit);
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  // Plain TCP on every release: no TLS option is set and no option file is
  // read, so Connector/C (3.4 included) never starts TLS on this link.
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // Without the folder the library loads an authentication method a server
  // names from MARIADB_PLUGIN_DIR, which the credentials file can set. A
  // library that refuses either option does not connect at all.
  if (mysql_optionsv(m, MYSQL_PLUGIN_DIR, kPluginDir) != 0 ||
      mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth) != 0) {
    return Status::Error("the client library refuses to restrict its plugins and log-in methods");
  }

  PeerCheckedDial dial(m);
  const bool connected =
      mysql_real_connect(m, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
                         settings.database.c_str(), settings.port, nullptr, 0) != nullptr;
  Status peer = dial.Outcome(connected);
  if (!peer.ok()) return peer;
  if (!connected) return conn->ClientError();
  conn->server_thread_id_ = mysql_thread_id(m);
  conn->socket_ = mysql_get_socket(m);
  int one = 1;
  if (setsockopt(conn->socket_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
    return Status::Unavailable(std::string("setsockopt SO_KEEPALIVE: ") + ErrnoText(errno));
  }
  static constexpr std::string_view kSetNames = "SET NAMES utf8mb4";
  if (mysql_real_query(m, kSetNames.data(), kSetNames.size()) != 0) return conn->ClientError();
  // Held for the session's life, so that whoever settles a statement cut on
  // this link can tell that the session still runs while the process list
  // hides it. A server that refuses named locks (a cluster node) only
  // loses that aid.
  const std::string lock = "DO GET_LOCK('" + std::string(kSessionLockPrefix) +
                           std::to_string(conn->server_thread_id_) + "', 0)";
  if (mysql_real_query(m, lock.data(), lock.size()) != 0) {
    Status st = conn->ClientError();
    if (conn->broken()) return st;
  }

  std::vector<DbCell> row;
  Status st = conn->QueryRow("SELECT @@max_allowed_packet", {}, &row);
  if (!st.ok()) return st;
  unsigned long long server_max = row.empty() ? 0 : strtoull(row[0].text.c_str(), nullptr, 10);
  conn->max_packet_bytes_ = static_cast<size_t>(
      server_max == 0 ? settings.max_packet_bytes
                      : std::min<unsigned long long>(server_max, settings.max_packet_bytes));
  if (start_limits) {
    // The link's own limits were fixed when it was made; the options only
    // serve the next dial.
    MARIADB_PVIO* link = m->net.pvio;
    if (link != nullptr && link->methods != nullptr && link->methods->set_timeout != nullptr) {
      link->methods->set_timeout(link, PVIO_READ_TIMEOUT, 0);
      link->methods->set_timeout(link, PVIO_WRITE_TIMEOUT, 0);
    }
    g_set_up_once.store(true, std::memory_order_relaxed);
  }
  return conn;
}

Status Connection::ClientError() {
  unsigned code = mysql_errno(mysql_);
  if (LeavesLinkUnusable(code)) broken_ = true;
  return DbErrorStatus(code, mysql_error(mysql_));
}

Status Connection::StatementError(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  if (LeavesLinkUnusable(code)) broken_ = true;
  return DbErrorStatus(code, mysql_stmt_error(stmt));
}

void Connection::ShutDownLink() const {
  if (socket_ >= 0) (void)shutdown(socket_, SHUT_RDWR);
}

bool Connection::PeerClosed() {
  if (broken_) return true;
  char c;
  ssize_t n = recv(mysql_get_socket(mysql_), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Between statements the server sends nothing: end of stream, an
  // unasked packet (a farewell error) or a socket error all mean it has
  // given up on this connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  broken_ = true;
  return true;
}

Status Connection::Ping() {
  if (mysql_ping(mysql_) != 0) return ClientError();
  return Status::OK();
}

Result<MYSQL_STMT*> Connection::Prepare(std::string_view sql) {
  CachedStatement* slot = nullptr;
  for (CachedStatement& c : cache_) {
    if (c.stmt != nullptr && c.sql == sql) {
      c.last_used = ++use_clock_;
      return c.stmt;
    }
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return Status::Error("mysql_stmt_init: out of memory");
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Status st = StatementError(stmt);
    mysql_stmt_close(stmt);
    return st;
  }
  ++prepare_count_;
  if (cache_.size() < kStatementCacheSize) {
    cache_.emplace_back();
    slot = &cache_.back();
  } else {
    slot = &cache_[0];
    for (CachedStatement& c : cache_) {
      if (c.stmt == nullptr) {
        slot = &c;
        break;
      }
      if (c.last_used < slot->last_used) slot = &c;
    }
    if (slot->stmt != nullptr) mysql_stmt_close(slot->stmt);
  }
  slot->sql.assign(sql);
  slot->stmt = stmt;
  slot->last_used = ++use_clock_;
  return stmt;
}

void Connection::Evict(MYSQL_STMT* stmt) {
  for (CachedStatement& c : cache_) {
    if (c.stmt == stmt) {
      mysql_stmt_close(stmt);
      c.stmt = nullptr;
      c.sql.clear();
      return;
    }
  }
}

namespace {

my_bool kIsNull = 1;
my_bool kIsNotNull = 0;

enum_field_types FieldType(const DbValue& a) {
  switch (a.kind) {
    case DbValue::Kind::kNull:
      return MYSQL_TYPE_NULL;
    case DbValue::Kind::kInt64:
    case DbValue::Kind::kUint64:
      return MYSQL_TYPE_LONGLONG;
    case DbValue::Kind::kText:
    case DbValue::Kind::kTime:
      break;
  }
  return MYSQL_TYPE_STRING;
}

// Whether the binds `held` carry the types of `args`, so that only buffers
// and NULL flags need to change. A NULL is sent through its flag under
// whatever type its place had, so batches whose NULLs fall elsewhere still
// bind alike.
bool BoundAlike(std::span<const MYSQL_BIND> held, std::span<const DbValue> args) {
  if (held.size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const DbValue& a = args[i];
    if (a.kind == DbValue::Kind::kNull) continue;
    if (held[i].buffer_type != FieldType(a) ||
        (held[i].is_unsigned != 0) != (a.kind == DbValue::Kind::kUint64)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status Connection::BindArgs(MYSQL_STMT* stmt, std::span<const DbValue> args) {
  // The binds of the last execution are kept: a batch after a batch has
  // the same types, and then only buffers and NULL flags are written.
  const size_t had = bound_;
  const bool alike = BoundAlike({binds_.data(), had}, args);
  if (binds_.size() < args.size()) binds_.resize(args.size());
  bound_ = 0;
  size_t times = 0;
  for (const DbValue& a : args) times += a.kind == DbValue::Kind::kTime;
  // Sized before any pointer into it is taken.
  if (time_text_.size() < times * kMaxUtcTextLength) time_text_.resize(times * kMaxUtcTextLength);
  char* text = time_text_.data();
  struct Formatted {
    TimePoint time;
    char* text = nullptr;
    size_t length = 0;
  } recent[2];
  int next_recent = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const DbValue& a = args[i];
    MYSQL_BIND& b = binds_[i];
    if (!alike) {
      // A NULL keeps the type its place was bound with before, if any.
      const bool keep = a.kind == DbValue::Kind::kNull && i < had;
      const enum_field_types type = keep ? b.buffer_type : FieldType(a);
      const my_bool is_unsigned =
          keep ? b.is_unsigned : static_cast<my_bool>(a.kind == DbValue::Kind::kUint64);
      memset(&b, 0, sizeof b);
      b.buffer_type = type;
      b.is_unsigned = is_unsigned;
    }
    b.is_null = a.kind == DbValue::Kind::kNull ? &kIsNull : &kIsNotNull;
    switch (a.kind) {
      case DbValue::Kind::kNull:
        b.buffer = nullptr;
        b.buffer_length = 0;
        break;
      case DbValue::Kind::kInt64:
        b.buffer = const_cast<int64_t*>(&a.i64);
        break;
      case DbValue::Kind::kUint64:
        b.buffer = const_cast<uint64_t*>(&a.u64);
        break;
      case DbValue::Kind::kText:
        b.buffer = a.text.empty() ? kEmptyText : const_cast<char*>(a.text.data());
        b.buffer_length = a.text.size();
        break;
      case DbValue::Kind::kTime: {
        // Rows of one statement share times (created_at, updated_at): a
        // time equal to one of the last two formatted reuses its text.
        Formatted* hit = nullptr;
        for (Formatted& f : recent) {
          if (f.text != nullptr && f.time == a.time) hit = &f;
        }
        if (hit == nullptr) {
          size_t n = FormatUtc(a.time, text);
          if (n == 0) {
            return Status::InvalidData("time value of argument " + Decimal(i + 1) +
                                       " is outside the years 1 to 9999");
          }
          hit = &recent[next_recent];
          next_recent ^= 1;
          *hit = Formatted{a.time, text, n};
          text += kMaxUtcTextLength;
        }
        b.buffer = hit->text;
        b.buffer_length = hit->length;
        break;
      }
    }
  }
  if (mysql_stmt_bind_param(stmt, binds_.data()) != 0) return StatementError(stmt);
  bound_ = args.size();
  return Status::OK();
}

WriteOutcome Connection::ExecutePrepared(std::string_view sql, std::span<const DbValue> args,
                                         MYSQL_STMT** out) {
  size_t bytes = ExecutePacketBytes(args);
  if (bytes > max_packet_bytes_) {
    return {Status::InvalidData("statement of " + Decimal(bytes) +
                                " bytes exceeds max_allowed_packet (" + Decimal(max_packet_bytes_) +
                                " bytes)"),
            Delivery::kNotSent};
  }
  Result<MYSQL_STMT*> stmt = Prepare(sql);
  if (!stmt.ok()) {
    return {stmt.status(), FailedDelivery(stmt.status().error_number(), /*executing=*/false)};
  }
  unsigned long want = mysql_stmt_param_count(*stmt);
  if (want != args.size()) {
    return {Status::Error("expected " + Decimal(want) + " arguments, got " + Decimal(args.size())),
            Delivery::kNotSent};
  }
  Status st = BindArgs(*stmt, args);
  if (!st.ok()) return {st, Delivery::kNotSent};
  if (mysql_stmt_execute(*stmt) != 0) {
    st = StatementError(*stmt);
    Evict(*stmt);
    return {st, FailedDelivery(st.error_number(), /*executing=*/true)};
  }
  *out = *stmt;
  return {};
}

WriteOutcome Connection::Execute(std::string_view sql, std::span<const DbValue> args) {
  if (args.empty()) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      Status st = ClientError();
      return {st, FailedDelivery(st.error_number(), /*executing=*/true)};
    }
    // Rows of a statement that returns some must be read before the next.
    if (mysql_field_count(mysql_) > 0) {
      MYSQL_RES* res = mysql_use_result(mysql_);
      if (res != nullptr) mysql_free_result(res);
      if (mysql_errno(mysql_) != 0) return ClientError();
    }
    WriteOutcome done;
    done.insert_id = static_cast<int64_t>(mysql_insert_id(mysql_));
    return done;
  }
  MYSQL_STMT* stmt = nullptr;
  WriteOutcome w = ExecutePrepared(sql, args, &stmt);
  if (!w.status.ok()) return w;
  if (mysql_stmt_field_count(stmt) > 0 && mysql_stmt_free_result(stmt) != 0) {
    Status st = StatementError(stmt);
    Evict(stmt);
    return st;
  }
  w.insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
  return w;
}

Status Connection::QueryRow(std::string_view sql, std::span<const DbValue> args,
                            std::vector<DbCell>* row) {
  if (args.empty()) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return ClientError();
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (res == nullptr) return mysql_errno(mysql_) != 0 ? ClientError() : NoRow();
    MYSQL_ROW r = mysql_fetch_row(res);
    if (r == nullptr) {
      Status st = mysql_errno(mysql_) != 0 ? ClientError() : NoRow();
      mysql_free_result(res);
      return st;
    }
    unsigned n = mysql_num_fields(res);
    const unsigned long* lengths = mysql_fetch_lengths(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    row->resize(n);
    for (unsigned i = 0; i < n; ++i) {
      DbCell& cell = (*row)[i];
      cell.is_null = r[i] == nullptr;
      cell.is_integer = IsIntegerType(fields[i].type);
      if (cell.is_null) {
        cell.text.clear();
      } else {
        cell.text.assign(r[i], lengths[i]);
      }
    }
    mysql_free_result(res);  // reads and drops the rows after the first
    if (mysql_errno(mysql_) != 0) return ClientError();
    return Status::OK();
  }

  MYSQL_STMT* stmt = nullptr;
  Status st = ExecutePrepared(sql, args, &stmt).status;
  if (!st.ok()) return st;
  unsigned n = mysql_stmt_field_count(stmt);
  if (n == 0) return NoRow();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    st = StatementError(stmt);
    mysql_stmt_free_result(stmt);
    return st;
  }
  // First fetch with empty buffers only learns each column's length and
  // NULL flag; each value is then fetched into its cell's own text.
  std::vector<MYSQL_BIND> out(n);
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; ++i) {
    memset(&out[i], 0, sizeof out[i]);
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].length = &lengths[i];
    out[i].is_null = &nulls[i];
  }
  int rc = mysql_stmt_bind_result(stmt, out.data()) ? 1 : 0;
  if (rc == 0) rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) {
    st = NoRow();
  } else if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    st = StatementError(stmt);
  } else {
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    row->resize(n);
    for (unsigned i = 0; i < n && st.ok(); ++i) {
      DbCell& cell = (*row)[i];
      cell.is_null = nulls[i] != 0;
      cell.is_integer = IsIntegerType(fields[i].type);
      cell.text.clear();
      if (cell.is_null || lengths[i] == 0) continue;
      cell.text.resize(lengths[i]);
      MYSQL_BIND col;
      memset(&col, 0, sizeof col);
      unsigned long got = 0;
      col.buffer_type = MYSQL_TYPE_STRING;
      col.buffer = cell.text.data();
      col.buffer_length = lengths[i];
      col.length = &got;
      if (mysql_stmt_fetch_column(stmt, &col, i, 0) != 0) st = StatementError(stmt);
    }
  }
  mysql_free_result(meta);
  if (mysql_stmt_free_result(stmt) != 0 && st.ok()) st = StatementError(stmt);
  if (!st.ok() && !st.IsNotFound()) Evict(stmt);
  return st;
}

}  // namespace quorvane
