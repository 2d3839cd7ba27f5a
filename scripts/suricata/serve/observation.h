// Observation: what the loader tells its operator beside its log lines:
// the metrics listener (when QUORVANE_EVE_LOADER_METRICS names an address)
// and the service manager's readiness and status (when NOTIFY_SOCKET is
// set). Without either it starts nothing.
//
// Made by main first thing, before the credentials file is read, whose
// keys enter the process environment: neither can be turned on by such a
// key. Start() once the path is known; Stopping() at the orderly stop. On
// main's thread; it owns the listener's and the status threads.
#ifndef SURICATA_SERVE_OBSERVATION_H_
#define SURICATA_SERVE_OBSERVATION_H_

#include <memory>
#include <optional>
#include <string>

#include "serve/listen_address.h"
#include "serve/metrics_listener.h"
#include "serve/service_status.h"
#include "util/metrics.h"
#include "util/service_notify.h"

namespace quorvane {

class Observation {
 public:
  // `metrics` must outlive this.
  explicit Observation(Metrics* metrics);
  ~Observation();
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  // Serves the metrics and health, and keeps the status of following `path`.
  void Start(const std::string& path);
  void Stopping();

 private:
  Metrics* const metrics_;
  const std::optional<ListenAddress> address_;
  ServiceNotifier notifier_;
  std::unique_ptr<ServiceStatus> status_;  // before the notifier goes
  std::unique_ptr<MetricsListener> listener_;
};

}  // namespace quorvane

#endif  // SURICATA_SERVE_OBSERVATION_H_
