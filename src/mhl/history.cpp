// A folder's history on a drive or a card: reading it with its chain, and adding a generation.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "base/fd.h"
#include "base/oserror.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "mhl/mhl.h"
#include "platform/platform.h"

namespace mhl {
namespace {

// Manifests and chains are small; anything larger is not one and is not read whole into memory.
constexpr size_t kMaxHistoryFileBytes = 64 * 1024 * 1024;
constexpr std::string_view kTempSuffix = ".part";

std::string historyDir(const std::string& root) { return base::JoinPath({root, kFolder}); }

// A name the chain gives for a manifest: one element inside the history's folder.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Reads a whole small file; ENOENT comes back as the error's errno text, told apart by `missing`.
struct readOutcome {
  std::string bytes;
  bool missing = false;
};

base::Result<readOutcome> readSmall(const std::string& path, const std::string& within) {
  return fsprobe::DoTimeout<readOutcome>(path, fsprobe::kProbeTimeout, [path, within]() -> base::Result<readOutcome> {
    auto fd = platform::OpenOnDrive(path, O_RDONLY, 0, within);
    if (!fd) {
      if (base::Is(fd.error(), platform::ErrLinkInTheWay) || base::Is(fd.error(), platform::ErrOtherFileSystem)) {
        return std::unexpected(fd.error());
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return readOutcome{"", true};
      return std::unexpected(fd.error());
    }
    readOutcome out;
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::OsError("read", path, errno));
      }
      if (r == 0) break;
      out.bytes.append(buf, static_cast<size_t>(r));
      if (out.bytes.size() > kMaxHistoryFileBytes) return base::Fail(path + ": too large for a manifest");
    }
    return out;
  });
}

// The names in the history's folder; none when it does not exist.
base::Result<std::vector<std::string>> listDir(const std::string& dir, const std::string& within) {
  return fsprobe::DoTimeout<std::vector<std::string>>(
      dir, fsprobe::kProbeTimeout, [dir, within]() -> base::Result<std::vector<std::string>> {
        std::vector<std::string> names;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return names;
        auto fd = platform::OpenOnDrive(dir, O_RDONLY | O_DIRECTORY, 0, within);
        if (!fd) return std::unexpected(fd.error());
        DIR* d = ::fdopendir(fd->Release());
        if (d == nullptr) return base::Fail(base::OsError("open", dir, errno));
        errno = 0;
        while (struct dirent* e = ::readdir(d)) {
          const std::string_view n(e->d_name);
          if (n != "." && n != "..") names.emplace_back(n);
          errno = 0;
        }
        const int err = errno;
        ::closedir(d);
        if (err != 0) return base::Fail(base::OsError("readdir", dir, err));
        std::sort(names.begin(), names.end());
        return names;
      });
}

// Writes `bytes` as dir/name the way copies are written: a temporary name, synced, renamed into
// place, the folder synced; the temporary file is removed on any failure. The guarded call that
// writes shares the bytes, as it may outlive this call on a drive that stopped answering: a
// manifest of thousands of files is a megabyte or more, written to every drive at once.
base::Status writeAtomic(const std::string& dir, const std::string& name,
                         std::shared_ptr<const std::string> shared_bytes, const std::string& within) {
  const std::string path = base::JoinPath({dir, name});
  return fsprobe::DoTimeoutStatus(
      path, fsprobe::kProbeTimeout, [dir, name, shared_bytes, within, path]() -> base::Status {
        const std::string& bytes = *shared_bytes;
        // The folder the history describes must be there already: a drive that went away, leaving an
        // empty mount folder or none, must not get the history on the disk beneath it, nor one that
        // goes between this look and the folder's making (made only on the described folder's drive).
        const std::string described = base::DirPath(dir);
        auto root = platform::OpenOnDrive(described, O_RDONLY | O_DIRECTORY, 0, within);
        if (!root) return std::unexpected(root.error());
        struct stat root_st {};
        if (::fstat(root->get(), &root_st) != 0) return base::Fail(base::OsError("stat", described, errno));
        auto folder = platform::MakeFoldersOnDrive(dir, within, root_st.st_dev);
        if (!folder) return std::unexpected(folder.error());
        const std::string tmp = name + std::string(kTempSuffix);
        auto file = platform::OpenBeneath(*folder, dir, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!file) return std::unexpected(file.error());
        const std::string tmp_path = base::JoinPath({dir, tmp});
        auto fail = [&](base::Error e) -> base::Status {
          ::unlinkat(folder->get(), tmp.c_str(), 0);
          return std::unexpected(std::move(e));
        };
        size_t off = 0;
        while (off < bytes.size()) {
          const ssize_t w = ::write(file->get(), bytes.data() + off, bytes.size() - off);
          if (w < 0) {
            if (errno == EINTR) continue;
            return fail(base::OsError("write", tmp_path, errno));
          }
          off += static_cast<size_t>(w);
        }
        if (::fsync(file->get()) != 0) return fail(base::OsError("sync", tmp_path, errno));
        if (const int e = file->Close(); e != 0) return fail(base::OsError("close", tmp_path, e));
        if (::renameat(folder->get(), tmp.c_str(), folder->get(), name.c_str()) != 0) {
          return fail(base::OsError("rename", tmp_path + " " + path, errno));
        }
        if (::fsync(folder->get()) != 0) return base::Fail(base::OsError("sync", dir, errno));
        return {};
      });
}

// The hashes to list for a file, each with its action against the path's original hashes (none:
// a path no earlier generation lists).
std::vector<Hash> recordHashes(const FileRecord& f, const std::vector<Hash>* originals) {
  std::vector<Hash> hashes;
  auto add = [&](const std::string& algorithm, const std::string& value) {
    if (value.empty()) return;
    for (const auto& h : hashes) {
      if (h.Algorithm == algorithm) return;
    }
    hashes.push_back(Hash{algorithm, value, ""});
  };
  add("xxh128", f.Xxh128);
  add("xxh64", f.Xxh64);
  for (const auto& h : f.Others) add(h.Algorithm, h.Value);
  if (originals == nullptr) {
    for (auto& h : hashes) h.Action = "original";
    return hashes;
  }
  bool failed = false, verified = false;
  std::vector<bool> compared(hashes.size(), false);
  for (size_t i = 0; i < hashes.size(); i++) {
    for (const auto& o : *originals) {
      if (o.Algorithm != hashes[i].Algorithm) continue;
      compared[i] = true;
      const bool same = o.Value == hashes[i].Value;
      hashes[i].Action = same ? "verified" : "failed";
      (same ? verified : failed) = true;
      break;
    }
  }
  std::vector<Hash> out;
  for (size_t i = 0; i < hashes.size(); i++) {
    if (!compared[i]) {
      if (failed) continue;
      hashes[i].Action = verified ? "original" : "";
    }
    out.push_back(std::move(hashes[i]));
  }
  return out;
}

}  // namespace

bool IsHistoryFile(std::string_view path) {
  std::string_view name = path;
  std::string_view parent;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    name = path.substr(slash + 1);
    parent = path.substr(0, slash);
    if (auto up = parent.rfind('/'); up != std::string_view::npos) parent = parent.substr(up + 1);
  }
  if (parent != kFolder) return false;
  if (name.ends_with(kTempSuffix)) name.remove_suffix(kTempSuffix.size());
  return name == kChainName || (name.size() > 4 && name.ends_with(".mhl"));
}

std::vector<std::string> HistoryRoots(const std::vector<std::string>& rel_paths) {
  const std::string tail = fmt::format("{}/{}", kFolder, kChainName);
  std::vector<std::string> out;
  for (const auto& p : rel_paths) {
    if (p == tail) {
      out.push_back("");
    } else if (p.size() > tail.size() && p.ends_with(tail) && p[p.size() - tail.size() - 1] == '/') {
      out.push_back(p.substr(0, p.size() - tail.size() - 1));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::map<std::string, FileEntry> History::Latest() const {
  std::map<std::string, FileEntry> out;
  for (const auto& g : Generations) {
    for (const auto& f : g.Body.Files) out[f.Path] = f;
  }
  return out;
}

std::map<std::string, std::vector<Hash>> History::Originals() const {
  std::map<std::string, std::vector<Hash>> out;
  for (const auto& g : Generations) {
    for (const auto& f : g.Body.Files) {
      auto& known = out[f.Path];
      for (const auto& h : f.Hashes) {
        if (h.Value.empty()) continue;
        const bool seen =
            std::any_of(known.begin(), known.end(), [&](const Hash& k) { return k.Algorithm == h.Algorithm; });
        if (!seen) known.push_back(h);
      }
    }
  }
  return out;
}

std::vector<std::string> History::NestedRoots() const {
  std::vector<std::string> out;
  const std::string inside = base::CleanPath(Root);
  const std::string tail = "/" + std::string(kFolder) + "/";
  for (const auto& g : Generations) {
    for (const auto& r : g.Body.References) {
      const size_t at = r.Path.rfind(tail);
      if (at == std::string::npos || at == 0 || r.Path.front() == '/' || !IsHistoryFile(r.Path)) continue;
      const std::string folder = base::CleanPath(base::JoinPath({Root, r.Path.substr(0, at)}));
      if (folder == inside || !base::PathWithin(folder, inside)) continue;
      if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    }
  }
  return out;
}

int64_t History::NextSequence() const {
  int64_t top = 0;
  for (const auto& g : Generations) top = std::max(top, g.Link.Sequence);
  return top + 1;
}

namespace {

// The history with its chain as read, keeping the chain's entries even for generations that could
// not be read, so that a new generation never reuses their numbers.
struct readState {
  History h;
  std::vector<ChainEntry> chain;
  // Manifests of generations whose writing stopped before the chain named them (see unfinished).
  std::vector<std::string> unfinished;
};

// Adding to one history from two threads at once (a backup's end, and a check listing what a cut
// backup left unlisted) would let each write the chain it read plus its own generation, and one
// generation would drop out of the chain. Each writer holds its history's folder meanwhile.
// writersMu guards beingWritten (the folders being written to) only; it is a leaf lock, held for one
// look-up or change. A writer on a drive that stopped answering holds its folder for the time-outs
// of its steps, never longer, and no other folder.
std::mutex writersMu;
std::condition_variable writersDone;
std::set<std::string> beingWritten;

class holdHistory {
 public:
  explicit holdHistory(const std::string& root) : root_(base::CleanPath(root)) {
    std::unique_lock lock(writersMu);
    writersDone.wait(lock, [&] { return !beingWritten.contains(root_); });
    beingWritten.insert(root_);
  }
  holdHistory(const holdHistory&) = delete;
  holdHistory& operator=(const holdHistory&) = delete;
  ~holdHistory() {
    {
      std::lock_guard lock(writersMu);
      beingWritten.erase(root_);
    }
    writersDone.notify_all();
  }

 private:
  std::string root_;
};

// A generation is written manifest first and chain second, so a write cut between the two (the
// power went, the program was killed) leaves a manifest the chain does not name, numbered above
// every generation the chain names: that is no generation yet, and not a manifest slipped into the
// history afterwards. One numbered at or below the chain's newest, or not numbered at all, is.
bool unfinished(std::string_view name, int64_t chain_top) {
  if (name.size() <= 4 || !name.ends_with(".mhl")) return false;
  const size_t digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || digits > 9 || name[digits] != '_') return false;
  return std::stoll(std::string(name.substr(0, digits))) > chain_top;
}

int64_t chainTop(const std::vector<ChainEntry>& chain) {
  int64_t top = 0;
  for (const auto& c : chain) top = std::max(top, c.Sequence);
  return top;
}

// Removes what unfinished generation writes left in the history's folder before a generation takes
// their place, so that none stands beside the chain once it names a generation of their number.
base::Status removeUnfinished(const std::string& dir, const std::vector<std::string>& names,
                              const std::string& within) {
  for (const auto& n : names) {
    const std::string path = base::JoinPath({dir, n});
    auto removed = fsprobe::DoTimeoutStatus(path, fsprobe::kProbeTimeout, [path, within]() -> base::Status {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
      return platform::RemoveOnDrive(path, within);
    });
    if (!removed) return removed;
  }
  return {};
}

// Reads each generation the chain names into s.h, and what keeps one from being read into its
// problems; the names of the folder's files the chain names.
std::set<std::string> readChained(readState& s, const std::string& dir, const std::string& chain_path,
                                  const std::string& within) {
  std::set<std::string> named;
  for (const auto& link : s.chain) {
    if (!plainName(link.FileName)) {
      s.h.Problems.push_back(
          {chain_path, std::string(kManifestUnreadable),
           fmt::format("generation {} names {}, which is not a file of this folder", link.Sequence, link.FileName)});
      continue;
    }
    named.insert(link.FileName);
    const std::string path = base::JoinPath({dir, link.FileName});
    auto file = readSmall(path, within);
    if (!file) {
      s.h.Problems.push_back({path, std::string(kManifestUnreadable), file.error().message()});
      continue;
    }
    if (file->missing) {
      s.h.Problems.push_back(
          {path, std::string(kManifestMissing), fmt::format("generation {} of the chain is missing", link.Sequence)});
      continue;
    }
    const std::string c4 = C4Id(file->bytes);
    if (c4 != link.C4) {
      s.h.Problems.push_back(
          {path, std::string(kManifestChanged),
           fmt::format("the manifest changed since it was written: C4 id {}, the chain says {}", c4, link.C4)});
    }
    auto body = ParseManifest(file->bytes);
    if (!body) {
      s.h.Problems.push_back({path, std::string(kManifestUnreadable), body.error().message()});
      continue;
    }
    s.h.Generations.push_back(Generation{link, std::move(*body), std::move(file->bytes)});
  }
  return named;
}

// Sorts the folder's manifests the chain does not name: an unfinished write's into s.unfinished;
// any other is a problem, and what it lists goes into s.h.Unchained.
void readUnchained(readState& s, const std::vector<std::string>& names, const std::set<std::string>& named,
                   const std::string& dir, const std::string& within) {
  const int64_t top = chainTop(s.chain);
  for (const auto& n : names) {
    if (n.size() > 4 && n.ends_with(".mhl") && !named.count(n)) {
      if (unfinished(n, top)) {
        s.unfinished.push_back(n);
        continue;
      }
      const std::string path = base::JoinPath({dir, n});
      s.h.Problems.push_back({path, std::string(kNotInChain), "the chain does not name this manifest"});
      // Its files are still looked at: whoever left it there left them to be checked.
      auto file = readSmall(path, within);
      if (!file || file->missing) continue;
      auto body = ParseManifest(file->bytes);
      if (!body) continue;
      s.h.Unchained.push_back(
          Generation{ChainEntry{0, n, C4Id(file->bytes)}, std::move(*body), std::move(file->bytes)});
    }
  }
}

base::Result<readState> readAll(const std::string& root, const std::string& within) {
  readState s;
  s.h.Root = root;
  const std::string dir = historyDir(root);
  const std::string chain_path = base::JoinPath({dir, kChainName});
  auto names = listDir(dir, within);
  if (!names) return base::Wrap(dir, names.error());
  auto chain_file = readSmall(chain_path, within);
  if (!chain_file) return std::unexpected(chain_file.error());
  if (!chain_file->missing) {
    auto chain = ParseChain(chain_file->bytes);
    if (!chain) return base::Wrap(chain_path, chain.error());
    s.chain = *chain;
    s.h.ChainBytes = std::move(chain_file->bytes);
  }
  const std::set<std::string> named = readChained(s, dir, chain_path, within);
  readUnchained(s, *names, named, dir, within);
  std::stable_sort(s.h.Generations.begin(), s.h.Generations.end(),
                   [](const Generation& a, const Generation& b) { return a.Link.Sequence < b.Link.Sequence; });
  return s;
}

// A nested history's generation that one of the history's generations refers to must still be the
// one referred to: its own chain could have been rewritten with it. Fails only with a device that
// does not answer.
base::Status checkReferences(History& h, const std::string& root, const std::string& within) {
  const std::string inside = base::CleanPath(root);
  for (const auto& g : h.Generations) {
    for (const auto& r : g.Body.References) {
      const std::string path = base::CleanPath(base::JoinPath({root, r.Path}));
      if (r.Path.empty() || r.Path.front() == '/' || !base::PathWithin(path, inside) || !IsHistoryFile(path)) {
        h.Problems.push_back({path, std::string(kManifestUnreadable),
                              fmt::format("generation {} refers to {}, which is not a manifest of a folder inside",
                                          g.Link.Sequence, r.Path)});
        continue;
      }
      auto file = readSmall(path, within);
      if (!file && base::Is(file.error(), fsprobe::ErrDriveNotResponding)) return std::unexpected(file.error());
      if (!file) {
        h.Problems.push_back({path, std::string(kManifestUnreadable), file.error().message()});
      } else if (file->missing) {
        h.Problems.push_back({path, std::string(kManifestMissing),
                              fmt::format("generation {} refers to it, it is missing", g.Link.Sequence)});
      } else if (const std::string c4 = C4Id(file->bytes); c4 != r.C4) {
        h.Problems.push_back(
            {path, std::string(kManifestChanged),
             fmt::format("the manifest changed since generation {} referred to it: C4 id {}, the reference says {}",
                         g.Link.Sequence, c4, r.C4)});
      }
    }
  }
  return {};
}

// The history's folder has no chain: the source's generations and chain are written as they are.
// Called with the history held.
base::Status copyHistory(const std::string& dir, const History& source, const std::string& within) {
  // Whatever an earlier write left without a chain was never a generation here.
  auto listed = listDir(dir, within);
  if (!listed) return base::Wrap(dir, listed.error());
  std::vector<std::string> left;
  for (const auto& n : *listed) {
    if (unfinished(n, 0)) left.push_back(n);
  }
  if (auto st = removeUnfinished(dir, left, within); !st) return st;
  // The manifests first: a chain in place names only files that are there.
  for (const auto& g : source.Generations) {
    if (!plainName(g.Link.FileName)) continue;
    if (auto st = writeAtomic(dir, g.Link.FileName, std::make_shared<const std::string>(g.Bytes), within); !st) {
      return st;
    }
  }
  return writeAtomic(dir, std::string(kChainName), std::make_shared<const std::string>(source.ChainBytes), within);
}

// The file name of a generation that takes place `seq` in this chain. The number is the
// generation's place in this chain: the rest of the name stays the source's.
std::string nameInChain(const Generation& g, int64_t seq, const std::set<std::string>& names) {
  std::string name = g.Link.FileName;
  if (g.Link.Sequence == seq && !names.count(name)) return name;
  const size_t digits = name.find_first_not_of("0123456789");
  std::string rest =
      digits != std::string::npos && digits > 0 && name[digits] == '_' ? name.substr(digits) : "_" + name;
  name = fmt::format("{:04d}{}", seq, rest);
  while (names.count(name)) name = fmt::format("{:04d}_{}", seq, name);
  return name;
}

// Adds to the chain each of the source's generations it does not hold (by C4 id), after its
// newest, then writes the chain; writes nothing when it holds them all. Called with the history
// held.
base::Status appendGenerations(const std::string& dir, std::vector<ChainEntry>& chain, const History& source,
                               const std::string& within) {
  std::set<std::string> have, names;
  int64_t top = 0;
  for (const auto& c : chain) {
    have.insert(c.C4);
    names.insert(c.FileName);
    top = std::max(top, c.Sequence);
  }
  auto listed = listDir(dir, within);
  if (!listed) return base::Wrap(dir, listed.error());
  std::vector<std::string> left;
  for (const auto& n : *listed) {
    if (!names.count(n) && unfinished(n, top)) {
      left.push_back(n);
    } else {
      names.insert(n);
    }
  }
  bool added = false;
  for (const auto& g : source.Generations) {
    if (have.count(g.Link.C4) || !plainName(g.Link.FileName)) continue;
    if (!added) {
      if (auto st = removeUnfinished(dir, left, within); !st) return st;
    }
    const int64_t seq = ++top;
    const std::string name = nameInChain(g, seq, names);
    if (auto st = writeAtomic(dir, name, std::make_shared<const std::string>(g.Bytes), within); !st) return st;
    names.insert(name);
    have.insert(g.Link.C4);
    chain.push_back(ChainEntry{seq, name, g.Link.C4});
    added = true;
  }
  if (!added) return {};
  return writeAtomic(dir, std::string(kChainName), std::make_shared<const std::string>(ChainXml(chain)), within);
}

}  // namespace

base::Result<History> ReadHistory(const std::string& root, const std::string& within) {
  auto s = readAll(root, within);
  if (!s) return std::unexpected(s.error());
  if (auto st = checkReferences(s->h, root, within); !st) return std::unexpected(st.error());
  return std::move(s->h);
}

base::Status MergeHistory(const std::string& root, const History& source, const std::string& within) {
  if (source.ChainBytes.empty()) return {};
  const holdHistory held(root);
  const std::string dir = historyDir(root);
  auto existing = readSmall(base::JoinPath({dir, kChainName}), within);
  if (!existing) return std::unexpected(existing.error());
  if (existing->missing) return copyHistory(dir, source, within);
  auto chain = ParseChain(existing->bytes);
  if (!chain) return base::Wrap(base::JoinPath({dir, kChainName}), chain.error());
  return appendGenerations(dir, *chain, source, within);
}

base::Result<std::string> WriteGeneration(const std::string& root, const std::vector<FileRecord>& files,
                                          const Creator& creator, std::chrono::system_clock::time_point now,
                                          const std::string& within) {
  auto w = WriteGeneration(root, files, {}, creator, now, within);
  if (!w) return std::unexpected(w.error());
  return w->Path;
}

base::Result<Written> WriteGeneration(const std::string& root, const std::vector<FileRecord>& files,
                                      const std::vector<Reference>& references, const Creator& creator,
                                      std::chrono::system_clock::time_point now, const std::string& within) {
  if (files.empty() && references.empty()) return Written{};
  const holdHistory held(root);
  auto s = readAll(root, within);
  if (!s) return std::unexpected(s.error());
  int64_t seq = 1;
  for (const auto& c : s->chain) seq = std::max(seq, c.Sequence + 1);
  // The manifest's text only is kept while it is written: the records it is made from, and the
  // earlier generations it is compared with, are as large again.
  std::shared_ptr<const std::string> xml;
  {
    const auto earlier = s->h.Originals();
    s->h = History();
    Manifest m;
    m.CreationDate = DateTimeText(now);
    m.Info = creator;
    m.Files.reserve(files.size());
    for (const auto& f : files) {
      FileEntry e;
      e.Path = f.Path;
      e.SizeBytes = f.SizeBytes;
      e.LastModified = DateTimeText(f.MTimeNs);
      auto it = earlier.find(f.Path);
      e.Hashes = recordHashes(f, it == earlier.end() ? nullptr : &it->second);
      m.Files.push_back(std::move(e));
    }
    std::sort(m.Files.begin(), m.Files.end(), [](const FileEntry& a, const FileEntry& b) { return a.Path < b.Path; });
    m.References = references;
    xml = std::make_shared<const std::string>(ManifestXml(m));
  }
  const std::string dir = historyDir(root);
  const std::string name = GenerationName(seq, base::BasePath(root), now);
  if (auto st = removeUnfinished(dir, s->unfinished, within); !st) return std::unexpected(st.error());
  if (auto st = writeAtomic(dir, name, xml, within); !st) return std::unexpected(st.error());
  auto chain = s->chain;
  const std::string c4 = C4Id(*xml);
  chain.push_back(ChainEntry{seq, name, c4});
  if (auto st = writeAtomic(dir, std::string(kChainName), std::make_shared<const std::string>(ChainXml(chain)), within);
      !st) {
    // Without its chain entry the manifest would stand as one the chain does not name.
    const std::string path = base::JoinPath({dir, name});
    (void)fsprobe::DoTimeoutStatus(path, fsprobe::kProbeTimeout,
                                   [path, within]() { return platform::RemoveOnDrive(path, within); });
    return std::unexpected(st.error());
  }
  return Written{base::JoinPath({dir, name}), name, c4};
}

}  // namespace mhl
