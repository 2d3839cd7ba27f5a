// Connection: one link to the MySQL/MariaDB server over MariaDB
// Connector/C, with the prepared statements of the texts it has run.
//
// Owned by the pool (store/connection_pool.h) and used by one thread at a
// time: the thread that took it from the pool. Not thread-safe itself.
//
// A new connection loads authentication methods only from the library's own
// plugin folder, whatever the environment says, accepts only methods that
// never hand the password to the server in a readable form
// (mysql_native_password, client_ed25519), and dials TCP without
// encryption. Before the client sends anything, the server's end of the
// link must belong to root or the database server's account
// (store/peer_check.h); a link to anything else is closed unused and Open
// reports kUnavailable, with one log line per new refusal. Until a first
// connection of the process has been set up, dialing, log-in and set-up
// are bounded (30 s, or QUORVANE_EVE_LOADER_DB_START_LIMIT seconds as the
// process started), so a server that stalls at start ends the start; the
// limits are lifted once that connection is set up, and nothing later has
// a time limit. A new connection announces
// utf8mb4 (collation 45, utf8mb4_general_ci) at log-in, runs SET NAMES
// utf8mb4, takes its session lock (kSessionLockPrefix), turns TCP
// keep-alive on and reads the server's
// max_allowed_packet. Statements with values are server-side prepared and
// kept in a small LRU cache keyed by their text, so a batch INSERT is
// prepared once per connection; a statement whose execution fails is closed
// and prepared afresh next time. Statements without values go as plain text.
//
// Execute tells with its outcome what became of the statement (see
// Delivery in store/types.h), classified by FailedDelivery
// (store/db_error.h): a failure while preparing, or a failed write of the
// execution, never reached the server; a link lost once the execution was
// written may have let the server run it. After a link error the
// connection is broken() for good.
#ifndef SURICATA_STORE_CONNECTION_H_
#define SURICATA_STORE_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/types.h"
#include "store/value.h"
#include "util/status.h"

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_bind;

namespace quorvane {

// Initialises the client library once per process; every call after the
// first returns the first one's outcome. Called before any connection is
// made, from whichever thread comes first, and before the process
// environment holds anything that others wrote: the library's start-up
// loads the plugins LIBMYSQL_PLUGINS names, and the server's account
// (QUORVANE_EVE_LOADER_DB_ACCOUNT) and the start-up limit are read here.
Status InitClientLibrary();

// How long the statements of the shutdown may take once the stop has come
// (ConnectionPool::EndStatementsAfterStop): 60 s, or
// QUORVANE_EVE_LOADER_STOP_GRACE_SECONDS as the process started (read by
// InitClientLibrary).
std::chrono::seconds StopGracePeriod();

class Connection {
 public:
  // Dials, logs in and sets up a connection with `settings`. On failure the
  // status carries the client's or server's error; nothing stays open. An
  // empty user name fails at once, without dialing: the library would log
  // in under the operating-system user's name instead.
  static Result<std::unique_ptr<Connection>> Open(const ConnectionSettings& settings);

  ~Connection();  // closes the cached statements, then the link
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status Ping();
  WriteOutcome Execute(std::string_view sql, std::span<const DbValue> args);
  Status QueryRow(std::string_view sql, std::span<const DbValue> args, std::vector<DbCell>* row);

  // True when the server has closed its end or sent something unasked: a
  // non-blocking peek at the socket, no round trip. Marks the connection
  // broken when so.
  bool PeerClosed();
  bool broken() const { return broken_; }

  // Shuts the link's socket down both ways (shutdown(2), the descriptor
  // stays open), so that a statement blocked on it, in whichever thread,
  // fails at once as a lost link. The one call that another thread than
  // the user's may make: it touches only the descriptor, fixed at Open.
  void ShutDownLink() const;

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  // The server's id for this connection (its thread in PROCESSLIST).
  uint64_t server_thread_id() const { return server_thread_id_; }
  // The server's max_allowed_packet, capped by the client's own limit.
  size_t max_packet_bytes() const { return max_packet_bytes_; }
  // Times a statement was prepared on this connection (cache misses).
  uint64_t prepare_count() const { return prepare_count_; }

  static constexpr size_t kStatementCacheSize = 8;
  // Every connection holds the named lock of this prefix and its server
  // thread id while its session lasts.
  static constexpr std::string_view kSessionLockPrefix = "quorvane-eve-loader:";

 private:
  struct CachedStatement {
    std::string sql;
    st_mysql_stmt* stmt = nullptr;
    uint64_t last_used = 0;
  };

  explicit Connection(st_mysql* mysql);

  Status ClientError();
  Status StatementError(st_mysql_stmt* stmt);
  Result<st_mysql_stmt*> Prepare(std::string_view sql);
  void Evict(st_mysql_stmt* stmt);
  Status BindArgs(st_mysql_stmt* stmt, std::span<const DbValue> args);
  WriteOutcome ExecutePrepared(std::string_view sql, std::span<const DbValue> args,
                               st_mysql_stmt** out);

  st_mysql* mysql_;
  bool broken_ = false;
  int socket_ = -1;
  std::chrono::steady_clock::time_point opened_at_;
  size_t max_packet_bytes_ = 0;
  uint64_t prepare_count_ = 0;
  uint64_t server_thread_id_ = 0;
  uint64_t use_clock_ = 0;
  std::vector<CachedStatement> cache_;
  // Scratch reused by every execution: the bound values and the UTC texts of
  // time values, grown to the largest statement seen. The first bound_
  // binds are those of the last execution.
  std::vector<st_mysql_bind> binds_;
  size_t bound_ = 0;
  std::vector<char> time_text_;
};

}  // namespace quorvane

#endif  // SURICATA_STORE_CONNECTION_H_
