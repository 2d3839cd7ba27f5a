// ConnectionPool: the Database behind the one handle of the process (see
// store/database.h for the contract). Thread-safe; every statement takes a
// connection, runs on it without holding the pool's lock, and gives it back.
//
// Connections are dialed on demand up to max_open (0: no limit); a request
// beyond that waits, without a time limit, until one is given back. Up to
// max_idle connections are kept idle; the most recently used is taken first,
// so its statement cache stays warm. A connection older than max_lifetime
// (0: no limit) is closed instead of being reused, and one whose server end
// has closed is discarded when taken. A statement that failed before it
// reached the server (Delivery::kNotSent) runs again: up to two attempts on
// a pooled or new connection, then one on a new connection; the caller sees
// the last outcome. A query (QueryRow) or ping runs again the same way
// whenever its link broke, since it only reads. A dial failure is reported
// at once, not retried.
//
// A statement whose link broke after it was sent (kMayHaveRun) may still be
// running on the server. Before Write reports it, the pool waits until
// the server shows that connection's thread running no statement (gone,
// or idle) for up to 10 s: the statement has then committed or rolled
// back, so what the caller reads next tells which.
//
// With EndStatementsAfterStop, a thread of the pool waits for the stop, then
// for the grace period, then shuts down the links of the connections in use
// (taken and not yet given back) and refuses every later request.
#ifndef SURICATA_STORE_CONNECTION_POOL_H_
#define SURICATA_STORE_CONNECTION_POOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "store/connection.h"
#include "store/database.h"
#include "util/status.h"
#include "util/thread_annotations.h"

namespace quorvane {

class ConnectionPool final : public Database {
 public:
  explicit ConnectionPool(ConnectionSettings settings);
  ~ConnectionPool() override;

  Status Ping() override;
  WriteOutcome Write(std::string_view sql, std::span<const DbValue> args) override;
  Status QueryRow(std::string_view sql, std::span<const DbValue> args,
                  std::vector<DbCell>* row) override;
  size_t MaxPacketBytes() const override;
  void Close() override;
  void EndStatementsAfterStop(StopSignal* stop) override EXCLUDES(mu_);

  // Connections open now (idle, in use or being dialed), and idle ones.
  size_t OpenCount();
  size_t IdleCount();

 private:
  enum class Reuse { kPooledOrNew, kAlwaysNew };
  static constexpr int kAttempts = 3;  // the last one on a new connection

  Result<std::unique_ptr<Connection>> Take(Reuse reuse) EXCLUDES(mu_);
  void Give(std::unique_ptr<Connection> conn) EXCLUDES(mu_);
  bool Expired(const Connection& conn) const;

  // Runs fn(Connection*), a read, with the retry rule above.
  template <typename Fn>
  Status RunReading(Fn&& fn) EXCLUDES(mu_);

  // Waits (up to kSettleLimit) until the server thread of a connection
  // whose link broke after it sent a statement runs no statement any more:
  // by then the statement has committed or rolled back.
  void AwaitStatementDone(uint64_t server_thread_id) EXCLUDES(mu_);
  static constexpr std::chrono::seconds kSettleLimit{10};
  static constexpr std::chrono::milliseconds kSettlePoll{50};

  // The stop thread: waits for the stop and the grace period, then cuts
  // the pool off. Returns early when the pool closes.
  void CutOffAfterGrace(StopSignal* stop) EXCLUDES(mu_);
  // Registers a connection handed out by Take; false (and nothing is
  // registered) once the pool is cut off.
  bool MarkBusy(Connection* conn) REQUIRES(mu_);

  const ConnectionSettings settings_;
  std::atomic<size_t> max_packet_bytes_;

  Mutex mu_;
  CondVar released_;  // a connection was given back or closed
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);  // most recent last
  size_t open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // Connections handed out and not yet given back.
  std::vector<Connection*> busy_ GUARDED_BY(mu_);
  bool cut_off_ GUARDED_BY(mu_) = false;  // the grace after the stop is over
  CondVar cut_off_watch_;                 // the stop closed, or the pool did
  std::thread stop_thread_;               // of EndStatementsAfterStop; main thread only
};

}  // namespace quorvane

#endif  // SURICATA_STORE_CONNECTION_POOL_H_
