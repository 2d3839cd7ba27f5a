#include "ingest/signal_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "util/file.h"
#include "util/log.h"

namespace quorvane {
namespace {

// The queue of signals with room for one: a pipe whose reader takes one
// byte in the life of the process. A signal that finds the pipe full is
// dropped, never blocked on.
int g_signal_pipe_write = -1;

void OnSignal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  ssize_t ignored = write(g_signal_pipe_write, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

Status StartSignalWatcher(StopSignal* stop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + ErrnoText(errno));
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_pipe_write = fds[1];

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
    return Status::Error(std::string("sigaction: ") + ErrnoText(errno));
  }

  const int read_end = fds[0];
  std::thread([read_end, stop] {
    char byte;
    while (read(read_end, &byte, 1) < 0 && errno == EINTR) {
    }
    Println("Shutdown signal received");
    stop->Close();
  }).detach();
  return Status::OK();
}

}  // namespace quorvane
