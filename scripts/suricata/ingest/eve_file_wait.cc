#include "ingest/eve_file_wait.h"

#include <sys/stat.h>
#include <unistd.h>

#include "util/metrics.h"

namespace quorvane {

Follower::StartPosition WaitForEveFile(const std::string& path) {
  bool waited = false;
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    Metrics::Get().FollowerWaiting();
    sleep(1);
    waited = true;
  }
  if (!S_ISREG(st.st_mode)) waited = true;
  return {0, waited ? Follower::Whence::kStart : Follower::Whence::kEnd};
}

}  // namespace quorvane
