// ReturnFreedMemory: hands the whole free pages that the allocator keeps
// for later back to the system. Blocks of a few MiB come from the heap, and
// once freed their pages stay resident until the heap is trimmed. The
// receive loop calls this after handing over a batch whose slots gave back
// much (EventDecoder::TakeHeapTrimDue). Costs a walk over the allocator's
// free blocks: not for every free. Any thread.
#ifndef SURICATA_UTIL_MEMORY_H_
#define SURICATA_UTIL_MEMORY_H_

namespace quorvane {

void ReturnFreedMemory();

}  // namespace quorvane

#endif  // SURICATA_UTIL_MEMORY_H_
