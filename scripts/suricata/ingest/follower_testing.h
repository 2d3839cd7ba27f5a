// Test-only view into a Follower made by Follower::Start.
#ifndef SURICATA_INGEST_FOLLOWER_TESTING_H_
#define SURICATA_INGEST_FOLLOWER_TESTING_H_

#include <cstddef>

#include "ingest/follower.h"

namespace quorvane {

// Bytes the follower holds for lines not yet handed over: its read buffer
// plus the capacity of the buffer of the line it is assembling. Any thread.
size_t FollowerHeldBytesForTesting(Follower* follower);

// Bytes read from the file and not yet handed over (whole lines and the
// start of the next). Any thread.
size_t FollowerReadAheadBytesForTesting(Follower* follower);

}  // namespace quorvane

#endif  // SURICATA_INGEST_FOLLOWER_TESTING_H_
