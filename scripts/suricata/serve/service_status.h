// ServiceStatus: keeps the service manager told how the loader is doing,
// from what the metrics registry knows. Its thread reads the registry a
// few times a second (never the receive loop: counting a line costs that
// loop nothing more than the counter) and sends, through the notifier:
// READY=1 once the follower follows the file or waits for it (after the
// STATUS= that says which), a STATUS= text whenever it changes (the
// notifier sends at most one a second), and, after Stopping(), more time
// for the stop while writes wait for an unavailable database.
//
// Made and destroyed by main; with a notifier that sends nothing it starts
// no thread. The notifier and the registry must outlive it.
#ifndef SURICATA_SERVE_SERVICE_STATUS_H_
#define SURICATA_SERVE_SERVICE_STATUS_H_

#include <cstdint>
#include <string>
#include <thread>

#include "util/health.h"
#include "util/metrics.h"
#include "util/service_notify.h"
#include "util/thread_annotations.h"

namespace quorvane {

struct StatusInputs {
  HealthInputs health;
  int64_t offset_bytes = 0;
  int64_t size_bytes = 0;
  uint64_t rows_stored = 0;
};

// The STATUS= text for `in` at `now`; it always names `path` in full.
std::string ServiceStatusText(const std::string& path, const StatusInputs& in,
                              HealthClock::time_point now);

class ServiceStatus {
 public:
  ServiceStatus(ServiceNotifier* notifier, const Metrics* metrics, std::string path);
  ~ServiceStatus();
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // The orderly stop has begun: STOPPING=1 now, and from here on more time
  // while a write is held.
  void Stopping();

 private:
  void Run();
  StatusInputs Read() const;

  ServiceNotifier* const notifier_;
  const Metrics* const metrics_;
  const std::string path_;
  Mutex mu_;
  CondVar changed_;
  bool quit_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quorvane

#endif  // SURICATA_SERVE_SERVICE_STATUS_H_
