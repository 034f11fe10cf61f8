// Storage for a growing byte buffer that is not copied as it grows once large.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace quenlay {

// The heap's while small; from mapped_from bytes on, an anonymous mapping of
// its own that mremap enlarges by moving page tables, not bytes. Growing by
// allocating anew and copying would hold the old bytes and their copy at
// once; here the peak is the bytes written, and room not yet written costs
// address space only. Running out of memory is std::bad_alloc, and leaves
// the storage as it was.
class growable_bytes {
 public:
  static constexpr std::size_t mapped_from = std::size_t{1} << 20;

  growable_bytes() = default;
  growable_bytes(const growable_bytes&) = delete;
  growable_bytes(growable_bytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  growable_bytes& operator=(growable_bytes other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~growable_bytes() { release(); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Room for at least `capacity` bytes (a mapping rounds up to whole pages),
  // of which the first `keep` bytes are kept.
  void reserve(std::size_t keep, std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (capacity < mapped_from) {
      // capacity_ alone tells the heap's storage from a mapping.
      void* p = std::realloc(data_, capacity);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
      capacity_ = capacity;
      return;
    }
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (capacity > std::numeric_limits<std::size_t>::max() - page) throw std::bad_alloc();
    capacity = (capacity + page - 1) & ~(page - 1);
    void* p;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not follow mremap: bytes moved where another
    // thread's mapping was would look raced. Its builds copy instead.
    constexpr bool moves = false;
#else
    constexpr bool moves = true;
#endif
    if (moves && capacity_ >= mapped_from) {
      p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    } else {
      p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        if (keep != 0) std::memcpy(p, data_, keep);
        if (capacity_ >= mapped_from) {
          ::munmap(data_, capacity_);
        } else {
          std::free(data_);
        }
      }
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }

  void release() {
    if (capacity_ >= mapped_from) {
      ::munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace quenlay
