// Whole pages of memory: the system's page size, rounding to its multiples,
// and giving the pages of a range back or reading them in at once.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace quenlay {

// The system's page size, a power of two, asked once.
inline std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// `n`, an offset or an address, rounded down or up to a whole page.
inline std::size_t page_floor(std::size_t n) {
  return n & ~(page_size() - 1);
}
inline std::size_t page_ceil(std::size_t n) {
  return (n + page_size() - 1) & ~(page_size() - 1);
}

// Gives back to the system the whole pages inside [begin, begin + bytes),
// rounding inward: the pages at the ends hold others' bytes too. Touched
// again, anonymous memory reads as zeros and a file mapping as the file.
// A failure leaves the pages where they are.
void give_back_pages(const void* begin, std::size_t bytes);

// Reads in now, in one call rather than a fault every few pages, every page
// that [begin, begin + bytes) meets, rounding outward; where the system
// cannot, they come as they are touched.
void populate_pages(const void* begin, std::size_t bytes);

}  // namespace quenlay
