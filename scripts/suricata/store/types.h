// The plain values the database code hands between its layers: the
// settings a connection is made with, what became of a statement that was
// written, and what a query answers for an empty result. Header only; used
// by the connection, the pool and every caller of the handle, on any thread.
#ifndef SURICATA_STORE_TYPES_H_
#define SURICATA_STORE_TYPES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "util/status.h"

namespace quorvane {

// The protocol counts the values bound to one statement in 16 bits.
inline constexpr size_t kMaxValuesPerStatement = 65535;

struct ConnectionSettings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database = "quorvane";
  size_t max_open = 20;
  size_t max_idle = 10;
  std::chrono::seconds max_lifetime{300};
  unsigned long max_packet_bytes = 64ul << 20;  // largest packet the client sends
};

// What became of a statement handed to Write.
enum class Delivery {
  kNotSent,     // it never reached the server: sending it again is safe
  kMayHaveRun,  // the link broke while the server had it: it may have been
                // committed, and only the server can tell
  kRan,         // the server answered: ok, or an error that changed nothing
};

struct WriteOutcome {
  WriteOutcome() = default;
  WriteOutcome(Status s, Delivery d = Delivery::kRan)
      : status(std::move(s)), delivery(d) {}  // NOLINT

  Status status;
  Delivery delivery = Delivery::kRan;
  int64_t insert_id = 0;  // the id generated for the first row, when ok
};

// What a query returns for an empty result.
inline Status NoRow() { return Status::NotFound("no rows in result set"); }

}  // namespace quorvane

#endif  // SURICATA_STORE_TYPES_H_
