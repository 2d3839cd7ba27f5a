#include "store/connection_pool.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace quorvane {

Result<std::unique_ptr<Database>> Database::Create(const ConnectionSettings& settings) {
  if (settings.host.empty()) return Status::Error("database settings: empty host");
  if (settings.port == 0 || settings.port > 65535) {
    return Status::Error("database settings: invalid port " + std::to_string(settings.port));
  }
  Status init = InitClientLibrary();
  if (!init.ok()) return init;
  return std::unique_ptr<Database>(new ConnectionPool(settings));
}

ConnectionPool::ConnectionPool(ConnectionSettings settings)
    : settings_(std::move(settings)), max_packet_bytes_(settings_.max_packet_bytes) {
  MutexLock l(&mu_);
  idle_.reserve(settings_.max_idle);
}

ConnectionPool::~ConnectionPool() { Close(); }

namespace {

Status CutOff() {
  return Status::Unavailable("the loader is stopping and the server has not answered within " +
                             std::to_string(StopGracePeriod().count()) + " s");
}

}  // namespace

bool ConnectionPool::MarkBusy(Connection* conn) {
  if (cut_off_) return false;
  busy_.push_back(conn);
  return true;
}

bool ConnectionPool::Expired(const Connection& conn) const {
  return settings_.max_lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - conn.opened_at() >= settings_.max_lifetime;
}

Result<std::unique_ptr<Connection>> ConnectionPool::Take(Reuse reuse) {
  for (;;) {
    std::unique_ptr<Connection> stale;  // closed once the lock is dropped
    bool dial = false;
    {
      MutexLock l(&mu_);
      for (;;) {
        if (closed_) return Status::Error("database is closed");
        if (cut_off_) return CutOff();
        if (reuse == Reuse::kPooledOrNew && !idle_.empty()) {
          std::unique_ptr<Connection> conn = std::move(idle_.back());
          idle_.pop_back();
          if (!Expired(*conn) && !conn->PeerClosed()) {
            MarkBusy(conn.get());
            return conn;
          }
          --open_;
          stale = std::move(conn);
          break;  // then look again
        }
        if (settings_.max_open == 0 || open_ < settings_.max_open) {
          ++open_;  // reserved for the connection dialed below
          dial = true;
          break;
        }
        if (reuse == Reuse::kAlwaysNew && !idle_.empty()) {
          // At the limit: an idle connection gives up its slot.
          stale = std::move(idle_.back());
          idle_.pop_back();
          dial = true;
          break;
        }
        released_.Wait(&mu_);
      }
    }
    stale.reset();
    if (!dial) continue;
    Result<std::unique_ptr<Connection>> conn = Connection::Open(settings_);
    if (!conn.ok()) {
      MutexLock l(&mu_);
      --open_;
      released_.Signal();
      return conn.status();
    }
    max_packet_bytes_.store((*conn)->max_packet_bytes(), std::memory_order_relaxed);
    {
      MutexLock l(&mu_);
      if (MarkBusy(conn->get())) return conn;
      --open_;
      released_.Signal();
    }
    return CutOff();  // the dialed connection is closed unused
  }
}

void ConnectionPool::Give(std::unique_ptr<Connection> conn) {
  bool keep = !conn->broken() && !Expired(*conn);
  {
    MutexLock l(&mu_);
    std::erase(busy_, conn.get());
    if (keep && !closed_ && !cut_off_ && idle_.size() < settings_.max_idle) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    released_.Signal();
  }
  conn.reset();  // closes a connection that was not kept, outside the lock
}

template <typename Fn>
Status ConnectionPool::RunReading(Fn&& fn) {
  Status st;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<std::unique_ptr<Connection>> conn =
        Take(attempt < kAttempts ? Reuse::kPooledOrNew : Reuse::kAlwaysNew);
    if (!conn.ok()) return conn.status();
    st = fn(conn->get());
    // Reading changes nothing on the server, so a read whose link broke,
    // at whatever point, may run again.
    const bool again = !st.ok() && (*conn)->broken();
    Give(std::move(*conn));
    if (!again) break;
  }
  return st;
}

void ConnectionPool::AwaitStatementDone(uint64_t server_thread_id) {
  // Nothing is killed: after a server restart the id may name another
  // connection, whose statement is then waited for at most kSettleLimit;
  // a thread that still runs a statement after that is left to it.
  //
  // The process list is looked up by the connection id alone, and shows
  // it only while its user is the loader's, unless the account may see
  // every thread (PROCESS): inside a trigger or routine of another DEFINER
  // it shows that account, and vanishes. The session's own lock
  // (Connection::kSessionLockPrefix) tells such a hidden thread from a gone one.
  static constexpr std::string_view kRunning =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND COMMAND <> 'Sleep'";
  static constexpr std::string_view kHidden =
      "SELECT COUNT(*) = 0 AND IS_USED_LOCK(?) <=> ? FROM information_schema.PROCESSLIST "
      "WHERE ID = ?";
  const std::string lock =
      std::string(Connection::kSessionLockPrefix) + std::to_string(server_thread_id);
  const DbValue id[] = {DbValue::Uint(server_thread_id)};
  const DbValue hidden[] = {DbValue::Text(lock), DbValue::Uint(server_thread_id),
                            DbValue::Uint(server_thread_id)};
  const auto start = std::chrono::steady_clock::now();
  for (auto pause = std::chrono::milliseconds(2);; pause = std::min(2 * pause, kSettlePoll)) {
    uint64_t running = 0;
    if (!QueryCount(this, kRunning, id, &running).ok()) return;
    if (running == 0 && (!QueryCount(this, kHidden, hidden, &running).ok() || running == 0)) {
      return;
    }
    if (std::chrono::steady_clock::now() - start >= kSettleLimit) return;
    std::this_thread::sleep_for(pause);
  }
}

Status ConnectionPool::Ping() {
  return RunReading([](Connection* c) { return c->Ping(); });
}

WriteOutcome ConnectionPool::Write(std::string_view sql, std::span<const DbValue> args) {
  WriteOutcome w;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<std::unique_ptr<Connection>> conn =
        Take(attempt < kAttempts ? Reuse::kPooledOrNew : Reuse::kAlwaysNew);
    if (!conn.ok()) return {conn.status(), Delivery::kNotSent};
    w = (*conn)->Execute(sql, args);
    const uint64_t server_thread_id = (*conn)->server_thread_id();
    Give(std::move(*conn));
    if (w.delivery == Delivery::kMayHaveRun) {
      AwaitStatementDone(server_thread_id);
      break;
    }
    // Only a statement that never reached the server is sent again.
    if (w.status.ok() || w.delivery != Delivery::kNotSent || !w.status.IsUnavailable()) break;
  }
  return w;
}

Status ConnectionPool::QueryRow(std::string_view sql, std::span<const DbValue> args,
                                std::vector<DbCell>* row) {
  return RunReading([&](Connection* c) { return c->QueryRow(sql, args, row); });
}

size_t ConnectionPool::MaxPacketBytes() const {
  return max_packet_bytes_.load(std::memory_order_relaxed);
}

void ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    MutexLock l(&mu_);
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
    released_.SignalAll();
    cut_off_watch_.SignalAll();
  }
  idle.clear();
  if (stop_thread_.joinable()) stop_thread_.join();
}

void ConnectionPool::EndStatementsAfterStop(StopSignal* stop) {
  stop_thread_ = std::thread([this, stop] { CutOffAfterGrace(stop); });
}

void ConnectionPool::CutOffAfterGrace(StopSignal* stop) {
  {
    WakeOnStop wake(stop, &mu_, &cut_off_watch_);
    MutexLock l(&mu_);
    while (!closed_ && !stop->IsClosed()) cut_off_watch_.Wait(&mu_);
  }
  const auto deadline = std::chrono::steady_clock::now() + StopGracePeriod();
  MutexLock l(&mu_);
  while (!closed_ && cut_off_watch_.WaitUntil(&mu_, deadline)) {
  }
  if (closed_) return;
  cut_off_ = true;
  // Their users see the statement's link lost, and give them back broken.
  for (const Connection* conn : busy_) conn->ShutDownLink();
  released_.SignalAll();
}

size_t ConnectionPool::OpenCount() {
  MutexLock l(&mu_);
  return open_;
}

size_t ConnectionPool::IdleCount() {
  MutexLock l(&mu_);
  return idle_.size();
}

}  // namespace quorvane
