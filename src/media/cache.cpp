#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/fd.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/text.h"
#include "media/media.h"

namespace media {
namespace {

// A hash names a file in the cache only as hexadecimal text: nothing else can reach outside it.
bool HexName(std::string_view hash) {
  return hash.size() >= 8 && hash.size() <= 128 &&
         hash.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Fail(base::OsError("create folder", path, errno));
  return {};
}

}  // namespace

ThumbnailCache::Entry ThumbnailCache::Get(std::string_view hash) const {
  if (!HexName(hash)) return {};
  const std::string stem = fmt::format("{}/{}/{}", folder_, hash.substr(0, 2), hash);
  std::ifstream in(stem + ".jpg", std::ios::binary);
  if (in) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) return Entry{State::kPicture, std::move(bytes)};
  }
  if (Exists(stem + ".none")) return Entry{State::kNone, ""};
  return {};
}

base::Status ThumbnailCache::Put(std::string_view hash, const std::optional<std::string>& jpeg) const {
  if (!HexName(hash)) return base::Fail("no thumbnail can be kept for the hash " + base::Quote(hash));
  if (auto st = MakeDir(folder_); !st) return st;
  const std::string dir = fmt::format("{}/{}", folder_, hash.substr(0, 2));
  if (auto st = MakeDir(dir); !st) return st;
  const std::string path = fmt::format("{}/{}.{}", dir, hash, jpeg ? "jpg" : "none");
  auto suffix = base::RandomBytes(6);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string tmp = fmt::format("{}/.{}.{}.tmp", dir, hash, base::Hex(*suffix));
  {
    base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return base::Fail(base::OsError("create", tmp, errno));
    const std::string& bytes = jpeg ? *jpeg : std::string();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return base::Fail(base::OsError("write", tmp, err));
      }
      done += static_cast<size_t>(n);
    }
    if (const int err = fd.Close(); err != 0) {
      ::unlink(tmp.c_str());
      return base::Fail(base::OsError("close", tmp, err));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::OsError("rename", tmp, err));
  }
  return {};
}

}  // namespace media
