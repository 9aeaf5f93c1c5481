/*
 * Makes repeatable test data, writes and reads files whole, and asks the system whether a path
 * exists and how much of a file is cached.
 */
#include "copier/tests/fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace copier::testing {

// The same size and seed give the same bytes; 13 bytes take one 8-byte draw, then five draws of
// one byte each.
std::string PatternBytes(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < size; ++i) s[i] = static_cast<char>(rng());
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("write " + path);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t ResidentPages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  struct stat st {};
  ::fstat(fd, &st);
  // mmap refuses a length of zero.
  if (st.st_size == 0) {
    ::close(fd);
    return 0;
  }
  // Mapping alone reads no file data, and the mapping outlives the descriptor.
  void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return -1;
  long page = ::sysconf(_SC_PAGESIZE);
  // Rounds up: 4097 bytes on 4096-byte pages need two entries.
  size_t pages = (static_cast<size_t>(st.st_size) + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
  std::vector<unsigned char> vec(pages);
  int64_t resident = -1;
  if (::mincore(m, static_cast<size_t>(st.st_size), vec.data()) == 0) {
    resident = 0;
    // Only the lowest bit of each mincore byte is defined.
    for (unsigned char v : vec) resident += v & 1;
  }
  ::munmap(m, static_cast<size_t>(st.st_size));
  return resident;
}

}  // namespace copier::testing
