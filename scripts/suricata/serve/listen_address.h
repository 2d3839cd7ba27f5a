// ListenAddress: where the metrics listener listens, as the operator names
// it in QUORVANE_EVE_LOADER_METRICS. Only this machine can be named: the
// loopback address of either family with a port, or a Unix socket path.
//
//   127.0.0.1:PORT   [::1]:PORT   unix:/ABSOLUTE/PATH
//
// Read once, on the main thread, at the very start: before the credentials
// file is read, whose keys enter the process environment, so that no key of
// that file can open a port.
#ifndef SURICATA_SERVE_LISTEN_ADDRESS_H_
#define SURICATA_SERVE_LISTEN_ADDRESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quorvane {

inline constexpr const char* kMetricsEnvironmentVariable = "QUORVANE_EVE_LOADER_METRICS";

struct ListenAddress {
  enum class Kind { kInet4Loopback, kInet6Loopback, kUnix };
  Kind kind = Kind::kInet4Loopback;
  uint16_t port = 0;      // 0 (tests only) picks a free port
  std::string unix_path;  // kUnix

  bool operator==(const ListenAddress&) const = default;
};

// The address `value` names, or kInvalidData saying why it names none.
Result<ListenAddress> ParseListenAddress(std::string_view value);

// The address in the environment variable. Empty when it is unset or
// empty, and when its value cannot be used (logged once, here).
std::optional<ListenAddress> MetricsAddressFromEnvironment();

}  // namespace quorvane

#endif  // SURICATA_SERVE_LISTEN_ADDRESS_H_
