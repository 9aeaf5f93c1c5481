#include "location/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "location/records.h"
#include "platform/platform.h"

namespace location {

namespace {

base::Result<std::string> ReadWhole(const std::string& path) {
  auto opened = platform::OpenOnDrive(path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  const base::Fd fd = std::move(*opened);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool SlugChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

// The ID alone is not enough, the library has to match too. A marker naming no library belongs to
// a location that has one only when AcceptLegacy is set; when both are empty they are equal and
// AcceptLegacy plays no part.
bool Location::Owns(const Marker& m) const {
  if (m.LocationID != ID) return false;
  return m.Library == Library || (m.Library.empty() && AcceptLegacy);
}

base::Json ToJson(const Location& l) { return base::WriteRecord(l); }
base::Json ToJson(const Marker& m) { return base::WriteRecord(m); }
base::Json ToJson(const Status& s) { return base::WriteRecord(s); }
base::Json ToJson(const AutoResult& r) { return base::WriteRecord(r); }

std::string MarkerPath(std::string_view root) { return base::JoinPath({root, kMarkerDir, kMarkerFile}); }

std::string EncodeMarker(const Marker& m) {
  // Only numbers that are not finite can fail to encode, and a marker holds none.
  return base::EncodeJSONIndent(ToJson(m), "", "  ").value();
}

base::Result<Marker> DecodeMarker(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Fail("marker is not a JSON object");
  Marker m;
  if (auto it = j.find("locationId"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      // nlohmann keeps non-negative integers unsigned; only those beyond int64 do not fit.
      const auto u = it->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return base::Fail("marker locationId out of range");
      m.LocationID = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
      m.LocationID = it->get<int64_t>();
    } else {
      return base::Fail("marker locationId is not an integer");
    }
  }
  if (auto it = j.find("label"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("marker label is not a string");
    m.Label = it->get<std::string>();
  }
  if (auto it = j.find("library"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("marker library is not a string");
    m.Library = it->get<std::string>();
  }
  if (auto it = j.find("auditSeq"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return base::Fail("marker auditSeq is not an integer");
    }
    m.AuditSeq = it->get<int64_t>();
  }
  if (auto it = j.find("auditHash"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("marker auditHash is not a string");
    m.AuditHash = it->get<std::string>();
  }
  return m;
}

// Sets no AuditSeq or AuditHash, and the file is replaced as a whole, so values in an earlier
// marker are not carried over. To keep them, pass a Marker that holds them.
base::Status WriteMarker(std::string_view root, const Location& loc) {
  return WriteMarker(root, Marker{loc.ID, loc.Label, loc.Library});
}

base::Status WriteMarker(std::string_view root, const Marker& m) {
  const std::string dir = base::JoinPath({root, kMarkerDir});
  auto folder = platform::MakeFoldersOnDrive(dir);
  if (!folder) return std::unexpected(folder.error());
  const std::string path = MarkerPath(root);
  // The marker's own name is opened first, as the marker would be written in place, so that a link
  // or a folder there is refused in the same words; what the name holds is then replaced whole.
  {
    auto target = platform::OpenBeneath(*folder, dir, kMarkerFile, O_WRONLY | O_CREAT, 0644);
    if (!target) return std::unexpected(target.error());
  }
  // The new content goes into a name of its own, synced, renamed over the marker and the folder
  // synced: a drive that loses its power (or is pulled) meanwhile keeps the old marker or the new
  // one, never an empty or half-written file that would leave the drive unrecognised. The name is
  // unique per write, as two writes may meet (a drive's connection and a check ending together).
  static std::atomic<uint64_t> writes{0};
  const std::string tmp = fmt::format("{}.{}.{}.tmp", kMarkerFile, ::getpid(), writes.fetch_add(1));
  const std::string tmp_path = base::JoinPath({dir, tmp});
  auto opened = platform::OpenBeneath(*folder, dir, tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!opened) return std::unexpected(opened.error());
  base::Fd fd = std::move(*opened);
  auto fail = [&](base::Error e) -> base::Status {
    ::unlinkat(folder->get(), tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  const std::string bytes = EncodeMarker(m);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::OsError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(base::OsError("sync", path, errno));
  // Some file systems report a failed write only when the file is closed.
  if (const int err = fd.Close(); err != 0) return fail(base::OsError("close", path, err));
  if (::renameat(folder->get(), tmp.c_str(), folder->get(), std::string(kMarkerFile).c_str()) != 0) {
    return fail(base::OsError("rename", tmp_path + " " + path, errno));
  }
  if (::fsync(folder->get()) != 0) return base::Fail(base::OsError("sync", dir, errno));
  return base::Ok();
}

base::Result<Marker> ReadMarker(std::string_view root) {
  auto text = ReadWhole(MarkerPath(root));
  if (!text) return std::unexpected(text.error());
  return DecodeMarker(*text);
}

// The root is copied into a string because the view may point to memory that is gone while a hung
// read still runs.
base::Result<Marker> ReadMarkerTimeout(std::string_view root, std::chrono::nanoseconds timeout) {
  return fsprobe::DoTimeout<Marker>(root, timeout, [r = std::string(root)] { return ReadMarker(r); });
}

// A time-out does not cancel the write: it may still complete after the caller has been told that
// it failed.
base::Status WriteMarkerTimeout(std::string_view root, const Location& loc, std::chrono::nanoseconds timeout) {
  return fsprobe::DoTimeoutStatus(root, timeout, [r = std::string(root), loc] { return WriteMarker(r, loc); });
}

base::Status WriteMarkerTimeout(std::string_view root, const Marker& m, std::chrono::nanoseconds timeout) {
  return fsprobe::DoTimeoutStatus(root, timeout, [r = std::string(root), m] { return WriteMarker(r, m); });
}

std::string Slug(std::string_view name) {
  const std::string trimmed = base::TrimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  for (char c : trimmed) {
    if (SlugChar(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      // Every byte outside the set, each byte of a non-ASCII character included, belongs to the run.
      out.push_back('-');
      in_run = true;
    }
  }
  const size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return "untitled";
  const size_t end = out.find_last_not_of("-.");
  return out.substr(begin, end - begin + 1);
}

std::string CutSlug(std::string slug, size_t max_bytes) {
  if (slug.size() <= max_bytes) return slug;
  // A slug is ASCII: any cut falls between two characters.
  slug.resize(max_bytes);
  while (!slug.empty() && (slug.back() == '-' || slug.back() == '.')) slug.pop_back();
  return slug;
}

std::string EventDir(std::string_view root, int64_t event_id, std::string_view event_date,
                     std::string_view event_name) {
  std::string date = Slug(event_date);
  std::string name = Slug(event_name);
  const std::string id = fmt::format("_e{}", event_id);
  // Names that fit keep the folder they have always had: the drives hold folders by these names and
  // the library the paths of the copies in them. Only a longer one is cut: the name, and the date
  // too beyond 32 bytes (a valid one has 10), so that part of the name stays however the row came
  // to be.
  constexpr size_t kDateRoom = 32;
  if (date.size() + 1 + name.size() + id.size() > kMaxNameBytes) {
    date = CutSlug(std::move(date), kDateRoom);
    name = CutSlug(std::move(name), kMaxNameBytes - date.size() - 1 - id.size());
  }
  return base::JoinPath({root, fmt::format("{}_{}{}", date, name, id)});
}

std::string CardDir(std::string_view event_dir, int layout, std::string_view owner, std::string_view card_label) {
  const std::string label = CutSlug(Slug(card_label), kMaxNameBytes);
  if (layout == 1) return base::JoinPath({event_dir, label});
  return base::JoinPath({event_dir, "raw", CutSlug(Slug(owner), kMaxNameBytes), label});
}

base::Result<std::string> DestPath(std::string_view card_dir, std::string_view rel) {
  const std::string clean = base::CleanPath(rel);
  // A NUL byte would end the path early for the system and could leave a ".." that cleaning never saw.
  const bool unsafe =
      clean.starts_with('/') || clean == ".." || clean.starts_with("../") || rel.find('\0') != std::string_view::npos;
  if (unsafe) return base::Fail("unsafe relative path: " + std::string(rel));
  return base::JoinPath({card_dir, clean});
}

// Holds back a fiftieth of the total, at most 256 MiB, a cap reached at 12.5 GiB. With a total of
// 5000 and 300 free, 100 is reserved and 200 usable; with 60 free the result is 0, not negative.
int64_t UsableBytes(int64_t free_bytes, int64_t total_bytes) {
  constexpr int64_t kMaxReserveBytes = 256LL << 20;
  const int64_t reserve = std::min(total_bytes / 50, kMaxReserveBytes);
  return std::max<int64_t>(free_bytes - reserve, 0);
}

base::Result<Capacity> Space(std::string_view path) {
  struct statvfs st {};
  if (statvfs(std::string(path).c_str(), &st) != 0) return base::Fail(base::ErrnoText(errno));
  return Capacity{static_cast<int64_t>(st.f_bavail * st.f_frsize), static_cast<int64_t>(st.f_blocks * st.f_frsize)};
}

namespace {

Status Offline(std::string_view reason) {
  Status s;
  s.Reason = reason;
  return s;
}

// The status probe itself; runs on the guard's thread and touches the drive.
Status Probe(const Location& loc) {
  // The first check that fails gives the reason. The kind is tested before the drive is touched,
  // and the space last, so the figures belong to the drive whose marker matched.
  if (loc.Kind != kKindDrive) return Offline(kReasonKindUnsupported);
  struct stat st {};
  if (stat(loc.RootPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Offline(kReasonNotMounted);
  auto marker = ReadMarker(loc.RootPath);
  // An unplugged drive's folder left behind in the volumes folder is no drive, marker or not.
  if (!marker) return Offline(marker.error().Is(platform::ErrNotMounted) ? kReasonNotMounted : kReasonMarkerMissing);
  if (!loc.Owns(*marker)) {
    return Offline(fmt::format("a different drive ({}) is mounted at this path", base::Quote(marker->Label)));
  }
  auto space = Space(loc.RootPath);
  if (!space) return Offline(space.error().message());
  Status s;
  s.Online = true;
  s.Free = space->free_bytes;
  s.Total = space->total_bytes;
  s.Usable = UsableBytes(s.Free, s.Total);
  return s;
}

}  // namespace

Status Check(const Location& loc, std::chrono::nanoseconds timeout) {
  // Probe puts its own failures into the Status it returns, so an error here comes from the guard:
  // a time-out, a refusal, a thread that could not start or an exception.
  auto r = fsprobe::DoTimeout<Status>(loc.RootPath, timeout, [loc]() -> base::Result<Status> { return Probe(loc); });
  if (r) return *r;
  if (base::Is(r.error(), fsprobe::ErrDriveNotResponding)) return Offline(kReasonNotResponding);
  return Offline(r.error().message());
}

AutoResult SelectAuto(const std::vector<Candidate>& candidates, int64_t needed_bytes, int min_copies) {
  std::vector<Candidate> kept;
  for (const auto& c : candidates) {
    if (c.Online && c.Free >= needed_bytes) kept.push_back(c);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.SolidState != b.SolidState) return a.SolidState;
    return a.Free > b.Free;
  });
  AutoResult r;
  // The chosen locations of each disk, in the order chosen; a location of no known disk is its own.
  std::vector<std::pair<std::string, std::vector<std::string>>> disks;
  for (const auto& c : kept) {
    r.LocationIDs.push_back(c.ID);
    auto it = c.Disk.empty()
                  ? disks.end()
                  : std::find_if(disks.begin(), disks.end(), [&](const auto& d) { return d.first == c.Disk; });
    if (it == disks.end()) {
      disks.push_back({c.Disk, {c.Label}});
    } else {
      it->second.push_back(c.Label);
    }
  }
  std::vector<std::string> warnings;
  if (kept.empty()) {
    warnings.push_back("no location is online with enough free space");
  } else if (static_cast<int64_t>(disks.size()) < min_copies) {
    warnings.push_back(fmt::format("only {} of the required {} copies can be made", disks.size(), min_copies));
  }
  for (const auto& d : disks) {
    if (d.second.size() > 1) warnings.push_back(SameDiskNote(d.second));
  }
  r.Warning = fmt::format("{}", fmt::join(warnings, "; "));
  return r;
}

std::string SameDiskNote(const std::vector<std::string>& labels) {
  std::string names;
  for (size_t i = 0; i < labels.size(); i++) {
    // Two labels read "A and B", three read "A, B and C".
    if (i > 0) names += i + 1 == labels.size() ? " and " : ", ";
    names += labels[i];
  }
  return names + " are on the same disk: they count as one copy";
}

}  // namespace location
