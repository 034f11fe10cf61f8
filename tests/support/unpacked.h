// The plain bytes of a compressed master read back, for the tests that
// compare a .gz or .zst master with the plain one.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <utility>
#include <vector>

namespace quenlay::test {

// The plain bytes of every gzip member of `packed`, each inflated from a
// fresh state, so that a member that leaned on an earlier one fails.
inline std::vector<std::string> gzip_members(const std::string& packed) {
  std::vector<std::string> members;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string room(1 << 16, '\0');
  while (z.avail_in > 0) {
    std::string member;
    int status = Z_OK;
    while (status == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(room.data());
      z.avail_out = static_cast<uInt>(room.size());
      status = inflate(&z, Z_NO_FLUSH);
      member.append(room.data(), room.size() - z.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END) << "member " << members.size() << " does not inflate";
    if (status != Z_STREAM_END) break;
    members.push_back(std::move(member));
    inflateReset(&z);
  }
  inflateEnd(&z);
  return members;
}

inline std::string gunzip(const std::string& packed) {
  std::string all;
  for (const std::string& m : gzip_members(packed))
    all += m;
  return all;
}

inline std::string unzstd(const std::string& packed) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::string all, room(ZSTD_DStreamOutSize(), '\0');
  std::size_t left = 1;
  while (in.pos < in.size || left != 0) {
    ZSTD_outBuffer out{room.data(), room.size(), 0};
    left = ZSTD_decompressStream(d, &out, &in);
    if (ZSTD_isError(left)) {
      ADD_FAILURE() << "zstd: " << ZSTD_getErrorName(left);
      break;
    }
    all.append(room.data(), out.pos);
    if (in.pos == in.size && out.pos == 0 && left != 0) {
      ADD_FAILURE() << "zstd data cut short";
      break;
    }
  }
  ZSTD_freeDCtx(d);
  return all;
}

// `packed`, the content of the file `name`, decompressed as its ending
// says; a file of any other name as it is.
inline std::string unpacked(const std::string& name, const std::string& packed) {
  if (name.ends_with(".gz")) return gunzip(packed);
  if (name.ends_with(".zst")) return unzstd(packed);
  return packed;
}

}  // namespace quenlay::test
