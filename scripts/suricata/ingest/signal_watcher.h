// The signal watcher: from StartSignalWatcher on, SIGINT and SIGTERM no
// longer end the process; the first one that arrives, on whatever thread it
// lands, is logged ("Shutdown signal received") and closes `stop`. Later
// ones have no effect. Before the call both keep their default effect.
//
// Called once, by the program entry on the main thread. The handler only
// writes a byte to a pipe (async-signal-safe); the watcher's own thread
// takes that byte, logs and closes the stop signal, then ends.
#ifndef SURICATA_INGEST_SIGNAL_WATCHER_H_
#define SURICATA_INGEST_SIGNAL_WATCHER_H_

#include "util/status.h"
#include "util/stop_signal.h"

namespace quorvane {

// `stop` must outlive the process's use of it (the program entry's).
Status StartSignalWatcher(StopSignal* stop);

}  // namespace quorvane

#endif  // SURICATA_INGEST_SIGNAL_WATCHER_H_
