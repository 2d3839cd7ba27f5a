// The size on the wire of what the client sends, so that a statement the
// server would refuse for its size is cut or refused before it is sent.
// Pure arithmetic over the values; any thread.
#ifndef SURICATA_STORE_WIRE_SIZE_H_
#define SURICATA_STORE_WIRE_SIZE_H_

#include <cstddef>
#include <span>

#include "store/value.h"

namespace quorvane {

// Size in bytes of the COM_STMT_EXECUTE packet that binds `args`: what the
// server compares against its max_allowed_packet. Counts the 4-byte header
// of every wire packet, so "bytes <= max_allowed_packet" is the test that
// the server's strict "payload < max_allowed_packet" passes.
size_t ExecutePacketBytes(std::span<const DbValue> args);

// Bytes of the length prefix of a string of `n` bytes.
size_t LengthEncodedSize(size_t n);

}  // namespace quorvane

#endif  // SURICATA_STORE_WIRE_SIZE_H_
