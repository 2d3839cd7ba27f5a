#include "store/db_error.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <utility>

namespace quorvane {
namespace {

bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

// Server errors after which the server closes the link.
bool ServerDropsLink(unsigned code) {
  switch (code) {
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_SERVER_SHUTDOWN:
    case ER_NORMAL_SHUTDOWN:
    case ER_SHUTDOWN_COMPLETE:
    case ER_ABORTING_CONNECTION:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status::Code ClassifyDbError(unsigned code) {
  switch (code) {
    // The link: no server, no route, gone, lost, or read/write failures.
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
      return Status::Code::kUnavailable;
    // Refused values. A packet too large for the client's own limit
    // (CR_NET_PACKET_TOO_LARGE) is never sent: the same statement with
    // fewer rows would go through.
    case CR_NET_PACKET_TOO_LARGE:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_BAD_NULL_ERROR:
    case ER_DUP_ENTRY:
    case ER_NO_REFERENCED_ROW:
    case ER_NO_REFERENCED_ROW_2:
    case ER_WARN_NULL_TO_NOTNULL:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_INVALID_CHARACTER_STRING:
    case ER_DIVISION_BY_ZERO:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_ILLEGAL_VALUE_FOR_TYPE:
    case ER_DATA_TOO_LONG:
    case ER_DATETIME_FUNCTION_OVERFLOW:
    case ER_WRONG_VALUE:
    case ER_CONSTRAINT_FAILED:
      return Status::Code::kInvalidData;
    // The server is up but takes no writes now.
    case ER_UNKNOWN_COM_ERROR:          // a cluster node not yet ready
    case ER_OPTION_PREVENTS_STATEMENT:  // --read-only
    case ER_READ_ONLY_MODE:
      return Status::Code::kUnavailable;
    case ER_LOCK_DEADLOCK:
    case ER_LOCK_WAIT_TIMEOUT:
      return Status::Code::kTransient;
    default:
      break;
  }
  if (ServerDropsLink(code)) return Status::Code::kUnavailable;
  return Status::Code::kError;
}

Status DbErrorStatus(unsigned code, std::string message) {
  return Status(ClassifyDbError(code), std::move(message), code);
}

bool LeavesLinkUnusable(unsigned code) { return IsClientError(code) || ServerDropsLink(code); }

Delivery FailedDelivery(unsigned code, bool executing) {
  if (!LeavesLinkUnusable(code)) return Delivery::kRan;
  if (!executing)
    return ClassifyDbError(code) == Status::Code::kUnavailable ? Delivery::kNotSent
                                                               : Delivery::kRan;
  switch (code) {
    case CR_SERVER_GONE_ERROR:  // the link was found dead when writing
    case CR_ERR_NET_WRITE:
    case CR_NET_PACKET_TOO_LARGE:  // refused by the client, never written
      return Delivery::kNotSent;
    default:
      return Delivery::kMayHaveRun;
  }
}

}  // namespace quorvane
