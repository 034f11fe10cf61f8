// io-alone BYTES FILE...: the input and output work of a run and nothing
// else. Maps each FILE as Quenlay does and reads a byte of every 64, then
// writes BYTES bytes to a new file in the current directory from a 1 MiB
// block and renames it to master.csv. Timed like Quenlay on the same
// workload, it tells what the machine's file and memory system alone cost.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "io-alone: %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: io-alone BYTES FILE...\n");
    return 2;
  }
  unsigned long sum = 0;
  for (int i = 2; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return fail("cannot open", argv[i]);
    auto size = static_cast<std::size_t>(st.st_size);
    if (size != 0) {
      void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED) return fail("cannot map", argv[i]);
      const auto* bytes = static_cast<const unsigned char*>(p);
      for (std::size_t k = 0; k < size; k += 64)
        sum += bytes[k];
      munmap(p, size);
    }
    close(fd);
  }
  std::size_t total = std::strtoull(argv[1], nullptr, 10);
  std::vector<char> block(std::size_t{1} << 20, static_cast<char>('0' + sum % 10));
  const char* temp = ".io-alone.tmp";
  int out = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (out < 0) return fail("cannot create", temp);
  for (std::size_t done = 0; done < total;) {
    std::size_t n = total - done < block.size() ? total - done : block.size();
    ssize_t w = write(out, block.data(), n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", temp);
    }
    done += static_cast<std::size_t>(w);
  }
  if (close(out) != 0 || rename(temp, "master.csv") != 0) return fail("cannot write", temp);
  return 0;
}
