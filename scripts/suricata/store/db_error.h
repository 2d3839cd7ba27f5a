// How the client's and the server's error numbers map onto Status codes,
// and which of them leave a connection unfit for another statement. Used
// by the connection code on whichever thread holds the connection.
//
//   kUnavailable the server could not be reached, refused more connections,
//                is shutting down, or the link broke (2002, 2003, 2006,
//                2013, 1040, 1927, ...); or it takes no writes now: it is
//                read-only (1290, 1836) or a cluster node not yet ready
//                (1047). A refused log-in is kError: trying again will not
//                change it.
//   kTransient   a deadlock (1213, also a cluster's certification failure)
//                or a lock wait timeout (1205): the statement was rolled
//                back and may pass when sent again.
//   kInvalidData the server refused the values of the statement: invalid
//                text for the column's character set, too long, out of
//                range, NULL into NOT NULL, a duplicate or dangling key, a
//                packet over max_allowed_packet (1366, 1406, 1264, 1048,
//                1062, 1153, ...).
//   kError       anything else (no such table, no right, syntax, ...).
#ifndef SURICATA_STORE_DB_ERROR_H_
#define SURICATA_STORE_DB_ERROR_H_

#include <string>

#include "store/types.h"
#include "util/status.h"

namespace quorvane {

Status::Code ClassifyDbError(unsigned code);

// The Status of a failed client call, with the client's text unchanged.
Status DbErrorStatus(unsigned code, std::string message);

// Whether a connection that reported `code` must be closed rather than
// used again: every error of the client library itself, and the server
// errors after which the server drops the link.
bool LeavesLinkUnusable(unsigned code);

// The fate of a statement that failed with `code`. `executing`: the failure
// came once its execution was handed to the link, rather than while it was
// prepared. Only a failed write of the execution is known not to have
// reached the server; any other broken link after that may have let it
// run, while an error the server answered with changed nothing.
Delivery FailedDelivery(unsigned code, bool executing);

}  // namespace quorvane

#endif  // SURICATA_STORE_DB_ERROR_H_
