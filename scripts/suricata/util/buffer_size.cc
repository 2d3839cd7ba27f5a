/*
 * Gives back the memory of strings that Outgrown judges too large, either dropping or keeping
 * their text.
 */
#include "util/buffer_size.h"

namespace quorvane {

size_t ReleaseOutgrown(std::string* s, size_t need) {
  if (!Outgrown(s->capacity(), need)) return 0;
  const size_t freed = s->capacity();
  // Swapping with an empty temporary frees the memory; clear() would keep the capacity.
  std::string().swap(*s);
  return freed;
}

size_t FitKeepingText(std::string* s, size_t need) {
  if (!Outgrown(s->capacity(), need)) {
    s->reserve(need);
    return 0;
  }
  std::string fitted;
  fitted.reserve(need);
  fitted.assign(*s);
  const size_t freed = s->capacity();
  s->swap(fitted);
  return freed;
}

}  // namespace quorvane
