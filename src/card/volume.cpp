#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "base/hash.h"
#include "base/path.h"
#include "card/card.h"
#include "card/records.h"

namespace card {

void to_json(base::Json& j, const Volume& v) { j = base::WriteRecord(v); }

void to_json(base::Json& j, const Entry& e) {
  j = base::Json{{"relPath", e.RelPath}, {"size", e.Size}, {"mtime", e.MTime}};
}

void to_json(base::Json& j, const VolumeEvent& e) {
  // The volume is converted by the Volume overload above, so both forms stay the same.
  j = base::Json{{"mounted", e.Mounted}, {"volume", e.Volume}, {"device", e.Device}};
}

namespace {

// Reads one member into out; an absent or null member leaves it as it is.
template <typename T>
base::Status Member(const base::Json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else {
    // An unsigned value above INT64_MAX would turn negative when read as signed:
    // 9223372036854775808 is refused, 5000000000 passes. A number with a fraction part is no
    // integer and fails too.
    ok = it->is_number_integer() && (!it->is_number_unsigned() || it->template get<uint64_t>() <= INT64_MAX);
  }
  if (!ok) return base::Fail(fmt::format("invalid volume: {} has the wrong type", key));
  out = it->template get<T>();
  return base::Ok();
}

}  // namespace

base::Result<Volume> VolumeFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("invalid volume: not an object");
  Volume v;
  // All seven members are read before the loop looks at any status; the first failure in this
  // order is the one reported, and the partly filled volume is dropped.
  for (auto st : {Member(j, "path", v.Path), Member(j, "name", v.Name), Member(j, "uuid", v.UUID),
                  Member(j, "capacity", v.Capacity), Member(j, "removable", v.Removable),
                  Member(j, "internal", v.Internal), Member(j, "solidState", v.SolidState)}) {
    if (!st) return std::unexpected(st.error());
  }
  return v;
}

Volume VolumeFromFacts(const platform::VolumeFacts& facts, std::string_view path) {
  Volume v;
  v.Path = !facts.MountPoint.empty() ? facts.MountPoint : std::string(path);
  v.Name = facts.VolumeName;
  v.UUID = !facts.VolumeUUID.empty() ? facts.VolumeUUID : facts.DiskUUID;
  // Zero counts as unknown: a total of 0 with a size of 20 gives 20, and two zeros give 0.
  v.Capacity = facts.TotalSize != 0 ? facts.TotalSize : facts.Size;
  v.Removable = facts.RemovableMedia || facts.Removable || facts.Ejectable;
  // Being ejectable says how the volume is mounted, not what the disk is; it does not make a disk external.
  v.Internal = facts.Internal && !facts.RemovableMedia && !facts.Removable;
  v.SolidState = facts.SolidState;
  return v;
}

base::Result<Volume> DescribeVolume(const std::string& path) {
  auto facts = platform::ReadVolumeFacts(path);
  if (!facts) return std::unexpected(facts.error());
  return VolumeFromFacts(*facts, path);
}

bool IsCameraCard(std::string_view root) {
  return std::any_of(kCameraFolders.begin(), kCameraFolders.end(), [&](std::string_view folder) {
    struct stat st {};
    // stat follows links, so a link to a folder counts. Any failure, a missing root included, just
    // means that this folder is not there.
    return stat(base::JoinPath({root, folder}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
}

std::string Key(const Entry& e) {
  std::string key = e.RelPath;
  // A path cannot contain a zero byte, so the fields cannot run together: without it, path "a1"
  // with size 2 and path "a" with size 12 would begin alike.
  key.push_back('\0');
  key += std::to_string(e.Size);
  key.push_back('\0');
  key += std::to_string(e.MTime);
  return key;
}

std::string Fingerprint(std::span<const Entry> entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(Key(e));
  // Sorting makes the result independent of the order of the entries; duplicates are kept and
  // hashed each time.
  std::sort(keys.begin(), keys.end());  // std::string compares bytes as unsigned: byte order
  base::Sha256 sha;
  for (const auto& k : keys) {
    sha.Update(k);
    sha.Update("\n");
  }
  return sha.FinishHex();
}

}  // namespace card
