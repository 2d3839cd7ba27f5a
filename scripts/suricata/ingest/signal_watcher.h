// The signal watcher: from StartSignalWatcher on, SIGINT and SIGTERM no
// longer end the process; the first one that arrives, on whatever thread it
// lands, is logged ("Shutdown signal received") and closes `stop`. Later
// ones have no effect. Before the call both keep their default effect.
//
// SIGHUP asks for a look at the EVE file now: it is logged ("Received
// signal hangup, looking at the EVE file again") and `on_hangup` runs. It
// never ends the process nor closes `stop`, before the stop or after it.
// Hangups that arrive while one is being handled are taken together, as
// one, so a flood of them costs a line and a look each time round.
//
// Called once, by the program entry on the main thread. The handler only
// sets a flag and writes a byte to a pipe (both async-signal-safe); the
// watcher's own thread wakes on that byte, takes the flags, logs, closes
// the stop signal or calls `on_hangup`, and lives with the process.
#ifndef SURICATA_INGEST_SIGNAL_WATCHER_H_
#define SURICATA_INGEST_SIGNAL_WATCHER_H_

#include <functional>

#include "util/status.h"
#include "util/stop_signal.h"

namespace quorvane {

// `stop` must outlive the process's use of it (the program entry's).
// `on_hangup` runs on the watcher's thread; it may be empty.
Status StartSignalWatcher(StopSignal* stop, std::function<void()> on_hangup = {});

}  // namespace quorvane

#endif  // SURICATA_INGEST_SIGNAL_WATCHER_H_
