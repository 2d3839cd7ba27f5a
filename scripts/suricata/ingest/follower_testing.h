// Test-only view into a Follower made by Follower::Start, so that a test
// can wait for what the follower has done instead of for a time.
#ifndef SURICATA_INGEST_FOLLOWER_TESTING_H_
#define SURICATA_INGEST_FOLLOWER_TESTING_H_

#include <cstddef>
#include <cstdint>

#include "ingest/follower.h"

namespace quorvane {

struct FollowerState {
  // Bytes the follower holds for lines not yet handed over: its read buffer
  // plus the capacity of the buffer of the line it is assembling.
  size_t held_bytes = 0;
  // Bytes read from the file and not yet handed over (whole lines and the
  // start of the next).
  size_t read_ahead_bytes = 0;
  // Bytes read from the files followed, since the start.
  uint64_t bytes_read = 0;
  // Looks at the path made while it held no regular file (the look before
  // "Waiting for %s to appear..." is not counted).
  int64_t path_looks = 0;
  // Times the reader, waiting at the end of the data, was woken to read on.
  int64_t wakes_to_read = 0;
  // Files that came to the path after the one being read left it, opened
  // and waiting to be read.
  size_t files_held = 0;
  // The reader is at the end of the data, a watch running, and waits for
  // the file to change.
  bool waits_at_end = false;
  // The reader waits for the consumer to take lines: its buffer is full, or
  // a long line is ready.
  bool waits_for_room = false;
  // Files open (a pattern follower's; 0 for a literal path).
  size_t files_open = 0;
};

// One consistent snapshot. Any thread.
FollowerState FollowerStateForTesting(Follower* follower);

}  // namespace quorvane

#endif  // SURICATA_INGEST_FOLLOWER_TESTING_H_
