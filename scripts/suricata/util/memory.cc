#include "util/memory.h"

#include <malloc.h>

namespace quorvane {

// glibc trims every arena, and whole free pages inside the heap as well as
// at its top.
void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace quorvane
