/*
 * Widens or narrows a byte range to whole pages and passes it to madvise, whose result is ignored.
 */
#include "table/pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quenlay {

void give_back_pages(const void* begin, std::size_t bytes) {
  auto at = reinterpret_cast<std::uintptr_t>(begin);
  std::uintptr_t first = page_ceil(at);
  std::uintptr_t last = page_floor(at + bytes);
  // A range within one page must be skipped: with 4096-byte pages, 100 to 200 gives first 4096,
  // last 0, and the unsigned length would wrap.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void populate_pages(const void* begin, std::size_t bytes) {
#ifdef MADV_POPULATE_READ
  auto at = reinterpret_cast<std::uintptr_t>(begin);
  std::uintptr_t first = page_floor(at);
  std::uintptr_t last = page_ceil(at + bytes);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_READ);
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace quenlay
