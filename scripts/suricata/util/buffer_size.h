// Reusable buffers: when one gives its memory back. A buffer that held one
// long text keeps its capacity for the next; whoever holds such a buffer
// (a line, a record's field, the JSON reader's scratch) asks Outgrown before
// reusing it, so that one long line does not pin its memory for good and
// every holder follows the same rule. Pure functions; any thread.
#ifndef SURICATA_UTIL_BUFFER_SIZE_H_
#define SURICATA_UTIL_BUFFER_SIZE_H_

#include <cstddef>
#include <string>

namespace quorvane {

// What a buffer may keep for good. The batch holds a few buffers per record
// for each of its slots, so this is small: 1,000 slots keeping 64 KiB each
// hold 64 MiB, where keeping a burst's 4 MiB each would hold 4 GiB.
inline constexpr size_t kKeptBufferBytes = 64 * 1024;

// Whether a buffer of `capacity` bytes is to be given back before it holds
// `need`: it is above kKeptBufferBytes and more than twice the need.
constexpr bool Outgrown(size_t capacity, size_t need) {
  return capacity > kKeptBufferBytes && capacity / 2 > need;
}

// Frees the buffer of *s (leaving it empty) when it has Outgrown `need`;
// otherwise leaves *s as it is. Returns the bytes given back.
size_t ReleaseOutgrown(std::string* s, size_t need);

// Gives *s room for `need` bytes, keeping its text; a buffer that has
// Outgrown `need` is traded for one that fits. Returns the bytes given back.
size_t FitKeepingText(std::string* s, size_t need);

}  // namespace quorvane

#endif  // SURICATA_UTIL_BUFFER_SIZE_H_
