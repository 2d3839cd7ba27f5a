// PatternFollower: the Follower of a pattern of file names (see
// NamePattern): every matching file of one folder, read by one
// PatternReader thread, their lines handed to the one consumer in turns.
//
// Lines of one file come in their order; files take turns one line at a
// time, so a busy file cannot keep a quiet one's line waiting behind more
// than one line of each other file. LastLineEnd names the file a line came
// from. The stream never ends by itself: a pattern that matches nothing,
// or is refused, is waited on.
//
// Made by Follower::Start for a path whose file name is a pattern; its
// contract is Follower's.
#ifndef SURICATA_INGEST_PATTERN_FOLLOWER_H_
#define SURICATA_INGEST_PATTERN_FOLLOWER_H_

#include <memory>

#include "ingest/follower.h"
#include "ingest/follower_testing.h"
#include "ingest/name_pattern.h"
#include "util/status.h"

namespace quorvane {

Result<std::unique_ptr<Follower>> StartPatternFollower(const NamePattern& pattern,
                                                       Follower::StartPosition loc,
                                                       const FollowerOptions& options);

// FollowerStateForTesting of a pattern follower; false when `follower` is
// none.
bool PatternFollowerState(Follower* follower, FollowerState* state);

}  // namespace quorvane

#endif  // SURICATA_INGEST_PATTERN_FOLLOWER_H_
