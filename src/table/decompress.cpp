#include "table/decompress.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "table/archive_library.h"
#include "table/descriptor.h"

namespace quenlay {

namespace {

bool ends_with_ignoring_case(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

packing packing_of(const std::string& path) {
  if (ends_with_ignoring_case(path, ".gz")) return packing::gzip;
  if (ends_with_ignoring_case(path, ".bz2")) return packing::bzip2;
  if (ends_with_ignoring_case(path, ".xz")) return packing::xz;
  if (ends_with_ignoring_case(path, ".zip")) return packing::zip;
  if (ends_with_ignoring_case(path, ".zst")) return packing::zstd;
  return packing::none;
}

namespace {

// The compressed bytes of a gzip file, read in chunks into a z_stream's input.
class gzip_input {
 public:
  gzip_input(int fd, const std::string& path, z_stream& z) : fd_(fd), path_(path), z_(z) {}

  // At least `n` unconsumed bytes (n <= the chunk's size), unless the file
  // ends first; false then.
  bool ensure(std::size_t n) {
    if (z_.avail_in >= n) return true;
    if (ended_) return false;
    // What is left moves to the front, so that a peek can span two reads.
    if (z_.avail_in != 0) std::memmove(chunk_.data(), z_.next_in, z_.avail_in);
    std::size_t have = z_.avail_in;
    while (have < n) {
      std::size_t got = read_some(fd_, chunk_.data() + have, chunk_.size() - have, path_);
      if (got == 0) {
        ended_ = true;
        break;
      }
      have += got;
    }
    z_.next_in = chunk_.data();
    z_.avail_in = static_cast<uInt>(have);
    return have >= n;
  }

  // True if every byte left is zero; consumes them.
  bool only_zeros_remain() {
    while (ensure(1)) {
      Bytef* end = z_.next_in + z_.avail_in;
      if (std::find_if(z_.next_in, end, [](Bytef c) { return c != 0; }) != end) return false;
      z_.next_in = end;
      z_.avail_in = 0;
    }
    return true;
  }

 private:
  int fd_;
  const std::string& path_;
  z_stream& z_;
  std::vector<unsigned char> chunk_ = std::vector<unsigned char>(256 * 1024);
  bool ended_ = false;
};

// gzip goes through zlib, which checks every member's checksum and length;
// libarchive's gzip reader does not, and would pass damaged data on.
void read_gzip(int fd, const std::string& path, byte_buffer& into) {
  z_stream z{};
  int status = inflateInit2(&z, 15 + 16);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) {
    throw error::in_file(path, std::string("cannot decompress: ") +
                                   (z.msg != nullptr ? z.msg : "zlib cannot start"));
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> closer(&z, inflateEnd);
  auto fail = [&](const char* why) -> void {
    throw error::in_file(path, std::string("cannot decompress: ") + why);
  };
  gzip_input input(fd, path, z);
  bool in_member = false;  // a member has started and not yet ended
  bool any_member = false;
  bool output_full = false;  // the last inflate stopped for room, not for input
  for (;;) {
    if (!in_member) {
      if (!input.ensure(1)) break;
      if (any_member) {
        // After a member comes another (concatenated files), zeros that pad
        // the file to a block's size, or nothing: gzip(1) ignores the zeros,
        // and other bytes would be data lost unseen.
        if (z.next_in[0] == 0) {
          if (!input.only_zeros_remain()) fail("trailing bytes after the gzip data");
          break;
        }
        if (!input.ensure(2) || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) {
          fail("trailing bytes after the gzip data");
        }
        inflateReset(&z);
      }
      in_member = true;
    }
    if (!output_full && !input.ensure(1)) break;
    z.next_out = reinterpret_cast<Bytef*>(into.room(256 * 1024));
    // All the room the buffer has, as far as zlib's counts reach: inflate
    // writes straight into it, keeping its window apart.
    z.avail_out = static_cast<uInt>(
        std::min<std::size_t>(into.room_size(), std::numeric_limits<uInt>::max()));
    uInt before = z.avail_out;
    status = inflate(&z, Z_NO_FLUSH);
    into.commit(before - z.avail_out);
    output_full = z.avail_out == 0;
    if (status == Z_STREAM_END) {
      in_member = false;
      any_member = true;
    } else if (status == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (status == Z_DATA_ERROR && !any_member && z.total_out == 0 &&
               std::string_view(z.msg != nullptr ? z.msg : "") == "incorrect header check") {
      fail("not gzip data");
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      fail(z.msg != nullptr ? z.msg : "the data is corrupt");
    }
  }
  if (in_member) fail("the data is cut short");
  if (!any_member) fail("not gzip data");
}

struct zstd_stream_closer {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// zstd goes through libzstd, which checks each frame's content checksum
// where the frame has one; frames may follow one another, as zstdcat reads.
void read_zstd(int fd, const std::string& path, byte_buffer& into) {
  std::unique_ptr<ZSTD_DCtx, zstd_stream_closer> stream(ZSTD_createDCtx());
  if (!stream) throw std::bad_alloc();
  auto fail = [&](const std::string& why) -> void {
    throw error::in_file(path, "cannot decompress: " + why);
  };
  std::vector<char> chunk(ZSTD_DStreamInSize());
  bool any_input = false;
  std::size_t left = 0;  // nonzero while a frame is unfinished
  for (;;) {
    std::size_t got = read_some(fd, chunk.data(), chunk.size(), path);
    if (got == 0) break;
    any_input = true;
    ZSTD_inBuffer in{chunk.data(), got, 0};
    // Output that filled the room may have more behind it, input or not.
    bool room_filled = false;
    while (in.pos < in.size || room_filled) {
      ZSTD_outBuffer out{into.room(256 * 1024), 0, 0};
      out.size = into.room_size();
      left = ZSTD_decompressStream(stream.get(), &out, &in);
      if (ZSTD_isError(left)) {
        ZSTD_ErrorCode code = ZSTD_getErrorCode(left);
        if (code == ZSTD_error_memory_allocation) throw std::bad_alloc();
        if (code == ZSTD_error_prefix_unknown) {
          fail(into.view().empty() ? "not zstd data" : "trailing bytes after the zstd data");
        }
        fail(ZSTD_getErrorName(left));
      }
      into.commit(out.pos);
      room_filled = out.pos == out.size;
    }
  }
  if (!any_input) fail("not zstd data");
  if (left != 0) fail("the data is cut short");
}

struct archive_closer {
  const archive_functions* library;
  void operator()(archive* a) const { library->read_free(a); }
};

// libarchive says ENOMEM when most of its allocations fail, but reports some
// of its decompressors' as plain failures (bzip2's block arrays, for one):
// when memory is too short for what a decompressor needs, that is the cause.
void throw_if_out_of_memory(const archive_functions& lib, archive* a) {
  if (lib.error_number(a) == ENOMEM) throw std::bad_alloc();
  constexpr std::size_t decompressor_needs = std::size_t{4} << 20;  // bzip2's largest, 3.6 MB
  // Volatile, so that the compiler cannot drop the pair and assume success.
  void* volatile probe = std::malloc(decompressor_needs);
  bool short_of_memory = probe == nullptr;
  std::free(probe);
  if (short_of_memory) throw std::bad_alloc();
}

[[noreturn]] void fail_archive(const archive_functions& lib, archive* a, const std::string& path) {
  throw_if_out_of_memory(lib, a);
  const char* why = lib.error_string(a);
  throw error::in_file(
      path, std::string("cannot decompress: ") +
                (why != nullptr && *why != '\0' ? why : "the data is corrupt or cut short"));
}

// Appends the data of the archive's current entry to `into`.
void read_entry(const archive_functions& lib, archive* a, const std::string& path,
                byte_buffer& into) {
  into.fill(0, [&](char* to, std::size_t room) -> std::size_t {
    la_ssize_t n = lib.read_data(a, to, room);
    if (n < 0) fail_archive(lib, a, path);
    return static_cast<std::size_t>(n);
  });
}

void read_packed(int fd, const std::string& path, packing kind, byte_buffer& into) {
  const archive_functions& lib = archive_library(path);
  std::unique_ptr<archive, archive_closer> owner(lib.read_new(), archive_closer{&lib});
  archive* a = owner.get();
  if (a == nullptr) throw std::bad_alloc();
  // Only the decompressor that the ending names, so data of another kind is
  // not unwrapped silently.
  if (kind == packing::zip) {
    lib.support_format_zip(a);
  } else {
    if (kind == packing::bzip2) lib.support_filter_bzip2(a);
    if (kind == packing::xz) lib.support_filter_xz(a);
    lib.support_format_raw(a);
  }
  int status = lib.open_fd(a, fd, 64 * 1024);

  archive_entry* entry = nullptr;
  if (kind != packing::zip) {
    if (status == ARCHIVE_OK) status = lib.next_header(a, &entry);
    // A decompressor that could not start for want of memory is no other failure.
    if (status != ARCHIVE_OK) throw_if_out_of_memory(lib, a);
    // A decompressor that failed on its first bytes leaves no filters behind.
    if (status != ARCHIVE_OK && lib.filter_count(a) == 0) fail_archive(lib, a, path);
    // libarchive passes unknown data through untouched; the ending promised a format.
    int expected = kind == packing::bzip2 ? ARCHIVE_FILTER_BZIP2 : ARCHIVE_FILTER_XZ;
    if (lib.filter_count(a) < 2 || lib.filter_code(a, 0) != expected) {
      throw error::in_file(path, std::string("cannot decompress: not ") +
                                     (kind == packing::bzip2 ? "bzip2" : "xz") + " data");
    }
    // The raw reader finds no entry in a stream that holds no bytes at all.
    if (status != ARCHIVE_OK && lib.error_number(a) == EILSEQ && lib.filter_bytes(a, 0) == 0) {
      return;
    }
    if (status != ARCHIVE_OK) fail_archive(lib, a, path);
    read_entry(lib, a, path, into);
    return;
  }

  if (status != ARCHIVE_OK) fail_archive(lib, a, path);
  std::size_t files = 0;
  for (;;) {
    status = lib.next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail_archive(lib, a, path);
    if (lib.entry_filetype(entry) == AE_IFDIR) continue;
    if (++files == 1) read_entry(lib, a, path, into);
  }
  if (files != 1) {
    throw error::in_file(
        path, "a zip archive must hold exactly one file, this one holds " + std::to_string(files));
  }
}

}  // namespace

void decompress(int fd, packing kind, const std::string& path, byte_buffer& into) {
  if (kind == packing::gzip) {
    read_gzip(fd, path, into);
  } else if (kind == packing::zstd) {
    read_zstd(fd, path, into);
  } else {
    read_packed(fd, path, kind, into);
  }
}

}  // namespace quenlay
