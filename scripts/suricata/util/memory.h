// ReturnFreedMemory: hands the whole free pages that the allocator keeps
// for later back to the system. Blocks of a few MiB come from the heap, and
// once freed their pages stay resident until the heap is trimmed; whoever
// frees much at once (the batch's slots after a burst of long lines) calls
// this. Costs a walk over the allocator's free blocks: not for every free.
// Any thread.
#ifndef SURICATA_UTIL_MEMORY_H_
#define SURICATA_UTIL_MEMORY_H_

namespace quorvane {

void ReturnFreedMemory();

}  // namespace quorvane

#endif  // SURICATA_UTIL_MEMORY_H_
