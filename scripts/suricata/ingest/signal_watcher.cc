#include "ingest/signal_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "util/file.h"
#include "util/log.h"

namespace quorvane {
namespace {

// What the handler asks for: lock-free flags, so that no signal is lost
// even when the wake-up pipe is full; the byte in the pipe only wakes the
// watcher, which takes every flag set since its last round.
std::atomic<bool> g_stop_asked{false};
std::atomic<bool> g_look_asked{false};
static_assert(std::atomic<bool>::is_always_lock_free);
int g_wake_write = -1;

void OnSignal(int signo) {
  const int saved = errno;
  (signo == SIGHUP ? g_look_asked : g_stop_asked).store(true);
  const char byte = 0;
  ssize_t ignored = write(g_wake_write, &byte, 1);  // a full pipe wakes anyway
  (void)ignored;
  errno = saved;
}

void Watch(int wake_read, StopSignal* stop, const std::function<void()>& on_hangup) {
  bool stopped = false;
  char bytes[256];
  for (;;) {
    if (read(wake_read, bytes, sizeof bytes) < 0 && errno != EINTR) return;
    if (g_stop_asked.exchange(false) && !stopped) {
      stopped = true;
      Println("Shutdown signal received");
      stop->Close();
    }
    if (g_look_asked.exchange(false)) {
      Println("Received signal hangup, looking at the EVE file again");
      if (on_hangup) on_hangup();
    }
  }
}

}  // namespace

Status StartSignalWatcher(StopSignal* stop, std::function<void()> on_hangup) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + ErrnoText(errno));
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_wake_write = fds[1];

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signo, &sa, nullptr) != 0) {
      return Status::Error(std::string("sigaction: ") + ErrnoText(errno));
    }
  }

  std::thread(Watch, fds[0], stop, std::move(on_hangup)).detach();
  return Status::OK();
}

}  // namespace quorvane
