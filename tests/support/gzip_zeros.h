// A valid gzip file of many zero bytes, made in a moment: a decompression bomb.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quenlay::test {

// A gzip member of `size` zero bytes, about a thousandth of that. zlib
// compresses one piece of zeros, ended by a full flush so that it refers to
// nothing before it; the compressed piece is then repeated, which spares
// deflating every byte of a gigabyte.
inline std::string gzip_of_zeros(std::size_t size) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  const std::string zeros(piece, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  auto deflate_zeros = [&](std::size_t n, int flush) {
    std::string out(n / 256 + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&z, flush);
    if (z.avail_in != 0 || z.avail_out == 0 || (status != Z_OK && status != Z_STREAM_END)) {
      throw std::runtime_error("deflate failed");
    }
    out.resize(out.size() - z.avail_out);
    return out;
  };
  // Header: deflate, no name, no time, Unix.
  std::string gz("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  const std::string compressed_piece = deflate_zeros(piece, Z_FULL_FLUSH);
  uLong piece_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), piece);
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t i = 0; i < size / piece; ++i) {
    gz += compressed_piece;
    crc = crc32_combine(crc, piece_crc, piece);
  }
  std::size_t rest = size % piece;
  gz += deflate_zeros(rest, Z_FINISH);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), rest), rest);
  deflateEnd(&z);
  // Trailer: the CRC-32 and the length modulo 2^32, little-endian.
  for (std::uint64_t word : {std::uint64_t{crc}, std::uint64_t{size}}) {
    for (int i = 0; i < 4; ++i)
      gz += static_cast<char>((word >> (8 * i)) & 0xff);
  }
  return gz;
}

}  // namespace quenlay::test
