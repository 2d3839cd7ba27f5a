/*
 * Computes how large a statement's execute packet becomes, from its values alone and without
 * building it. ExecutePacketBytes adds the fixed fields, the per-value overhead and each value's
 * own bytes, then the headers of the wire packets that carry them. A single integer gives 10 + 1 +
 * 1 + 2 + 8 = 22 payload bytes, 26 with the header.
 */
#include "store/wire_size.h"

#include "util/time_point.h"

namespace quorvane {
namespace {

// The parts of COM_STMT_EXECUTE around its values.
constexpr size_t kCommandByte = 1;
constexpr size_t kStatementId = 4;
constexpr size_t kCursorFlags = 1;
constexpr size_t kIterationCount = 4;
constexpr size_t kNewParamsBoundFlag = 1;
constexpr size_t kTypeAndSignBytes = 2;  // per value
constexpr size_t kBitsPerNullBitmapByte = 8;
constexpr size_t kIntegerBytes = 8;  // a 64-bit integer, signed or not

// A wire packet carries at most this much payload behind its header.
constexpr size_t kPacketPayloadMax = 0xFFFFFF;
constexpr size_t kPacketHeader = 4;

}  // namespace

// The prefix is one byte up to 250; above that a marker byte precedes 2, 3 or 8 length bytes, so
// 251 takes 3 and 65536 takes 4.
size_t LengthEncodedSize(size_t n) {
  if (n < 251) return 1;
  if (n < (1u << 16)) return 3;
  if (n < (1u << 24)) return 4;
  return 9;
}

size_t ExecutePacketBytes(std::span<const DbValue> args) {
  size_t payload = kCommandByte + kStatementId + kCursorFlags + kIterationCount;
  if (!args.empty()) {
    // The bitmap has one bit per value, rounded up to whole bytes: 9 values need 2.
    payload += (args.size() + kBitsPerNullBitmapByte - 1) / kBitsPerNullBitmapByte +
               kNewParamsBoundFlag + kTypeAndSignBytes * args.size();
  }
  for (const DbValue& a : args) {
    switch (a.kind) {
      // A NULL is told by its bitmap bit alone and adds no value bytes.
      case DbValue::Kind::kNull:
        break;
      case DbValue::Kind::kInt64:
      case DbValue::Kind::kUint64:
        payload += kIntegerBytes;
        break;
      case DbValue::Kind::kText:
        payload += LengthEncodedSize(a.text.size()) + a.text.size();
        break;
      case DbValue::Kind::kTime: {
        size_t n = UtcTextLength(a.time);
        payload += LengthEncodedSize(n) + n;
        break;
      }
    }
  }
  // The + 1 also holds for an exact multiple of the maximum, because a full packet must be
  // followed by another, even an empty one.
  return payload + kPacketHeader * (payload / kPacketPayloadMax + 1);
}

}  // namespace quorvane
