// Test-only view into a Follower made by Follower::Start.
#ifndef SURICATA_INGEST_FOLLOWER_TESTING_H_
#define SURICATA_INGEST_FOLLOWER_TESTING_H_

#include <cstddef>

#include "ingest/follower.h"

namespace quorvane {

// Bytes the follower holds for lines not yet handed over: its read buffer
// plus the capacity of the buffer of the line it is assembling. Any thread.
size_t FollowerHeldBytesForTesting(Follower* follower);

}  // namespace quorvane

#endif  // SURICATA_INGEST_FOLLOWER_TESTING_H_
