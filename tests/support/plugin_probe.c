/* A shared object that proves it was loaded: its constructor creates the
 * file named by PROBE_MARKER. It is no client plugin at all, so a loader
 * that opens it goes on as if the plugin were missing; only the marker
 * tells. Built by tests/CMakeLists.txt as probe.so. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMarker(void) {
  const char* path = getenv("PROBE_MARKER");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
