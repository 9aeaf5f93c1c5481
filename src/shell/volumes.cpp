// Cards and drives: the volume watcher and the operations around inserted cards and external drives.
#include "shell/volumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "backup/cards/cards.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/log.h"
#include "shell/records.h"

namespace shell {

namespace {

// The device of the file system mounted on path itself (the last mount there), from the mount
// table; nullopt when nothing is mounted there or the table cannot be read. The table names mount
// points with their links resolved; only the folder holding path is resolved to compare, never
// path itself, which may be a dead volume.
std::optional<std::string> DeviceMountedOn(const std::string& path) {
  auto mounts = platform::Mounts();
  if (!mounts) return std::nullopt;
  const std::string clean = base::CleanPath(path);
  char buf[PATH_MAX];
  const std::string parent = base::DirPath(clean);
  const std::string resolved = ::realpath(parent.c_str(), buf) ? base::JoinPath({buf, base::BasePath(clean)}) : clean;
  std::optional<std::string> device;
  for (const auto& m : *mounts) {
    if (m.MountPoint == clean || m.MountPoint == resolved) device = m.Device;
  }
  return device;
}

}  // namespace

base::Json ToJson(const ExternalDrive& d) { return base::WriteRecord(d); }

void Volumes::watch(base::Channel<card::VolumeEvent>& queue) {
  for (;;) {
    auto ev = queue.Recv(app_.ctx());
    if (!ev) return;
    handleVolume(ev->Mounted, ev->Volume, ev->Device);
  }
}

void Volumes::handleVolume(bool is_mounted, const card::Volume& volume, const std::string& device) {
  if (!is_mounted) {
    bool was_card = false;
    std::vector<backup::Connected> gone;
    {
      std::lock_guard lock(mu_);
      was_card = cards_.erase(volume.Path) > 0;
      cardDevices_.erase(volume.Path);
      if (auto it = drives_.find(volume.Path); it != drives_.end()) {
        gone = std::move(it->second);
        drives_.erase(it);
      }
    }
    if (was_card) app_.desktop().Emit("card:removed", volume);
    for (const auto& c : gone) app_.desktop().Emit("location:disconnected", backup::ToJson(c));
    app_.desktop().Emit("data:changed", nullptr);
    return;
  }

  backup::RecognizeResult rec = app_.svc()->Locations().RecognizeVolume(app_.ctx(), volume);
  if (!rec.Err) LogLine(fmt::format("recognize volume: {} {}", volume.Path, rec.Err.error().message()));
  for (const auto& c : rec.Found) LogLine(fmt::format("location connected: {} at {}", c.Label, c.RootPath));
  if (!rec.Found.empty()) {
    std::lock_guard lock(mu_);
    drives_[volume.Path] = rec.Found;
  }
  for (const auto& c : rec.Found) {
    app_.desktop().Emit("location:connected", backup::ToJson(c));
    if (!c.ChecksOff) checkConnected(c);
  }
  // A cascade that waited for this drive (its primary, or one it makes copies on) goes on.
  if (!rec.Found.empty()) resumeCascades();

  if (rec.Found.empty() && isCameraCard(volume.Path)) {
    {
      std::lock_guard lock(mu_);
      cards_[volume.Path] = volume;
      cardDevices_[volume.Path] = device;
    }
    LogLine(fmt::format("card inserted: {} ({}, {} bytes)", volume.Path, volume.Name, volume.Capacity));
    app_.desktop().Emit("card:inserted", volume);
  }
  app_.desktop().Emit("data:changed", nullptr);
}

void Volumes::checkConnected(const backup::Connected& c) {
  // Checks of several locations run side by side, and may outlive their volume: the result is sent
  // whatever happened meanwhile.
  app_.spawnTask([this, id = c.LocationID] {
    auto found = app_.svc()->Locations().CheckLocation(app_.ctx(), std::string(backup::kSystemActor), id);
    base::Json payload = base::Json::object();
    payload["locationId"] = id;
    payload["discrepancies"] = found ? backup::ToJson(*found) : base::Json(nullptr);
    if (!found) payload["error"] = found.error().message();
    app_.desktop().Emit("location:checked", payload);
  });
}

void Volumes::resumeCascades() {
  app_.spawnTask([this] {
    for (int64_t id : app_.svc()->Ingests().ResumeCascades(app_.ctx(), std::string(backup::kSystemActor))) {
      LogLine(fmt::format("cascade of ingest {} resumed", id));
    }
  });
}

base::Result<card::Volume> Volumes::mounted(const std::string& path) const {
  card::Volume volume;
  std::string device;
  {
    std::lock_guard lock(mu_);
    auto it = cards_.find(path);
    if (it == cards_.end()) return base::Fail(fmt::format("card at {} is no longer inserted", path));
    volume = it->second;
    device = cardDevices_.at(path);
  }
  // The watcher notices a card that went only at its next look; until then its folder would be
  // read as an empty folder of the system disk, or another card's. The mount table says at once,
  // without touching the card.
  auto now = DeviceMountedOn(path);
  if (!now || (!device.empty() && *now != device)) {
    return base::Fail(fmt::format("card at {} is no longer inserted", path));
  }
  return volume;
}

bool Volumes::isCameraCard(const std::string& path) {
  auto r = fsprobe::DoTimeout<bool>(path, fsprobe::kProbeTimeout,
                                    [path]() -> base::Result<bool> { return card::IsCameraCard(path); });
  return r && *r;
}

base::Result<std::string> Volumes::mountPoint(const std::string& path) {
  // The mount table alone: the folder itself is not touched.
  auto point = platform::MountPointOf(path);
  if (!point) return std::unexpected(point.error());
  return *point;
}

base::Status Volumes::runEject(const std::string& mount_path) {
  std::string device;
  if (auto mounts = platform::Mounts()) {
    for (const auto& m : *mounts) {
      if (m.MountPoint == mount_path) device = m.Source;
    }
  }
  base::Result<std::string> out = base::Fail("");
  if (device.starts_with("/dev/") && RunCommand({"udisksctl", "help"})) {
    out = RunCommand({"udisksctl", "unmount", "--no-user-interaction", "-b", device});
    // Powering off is a courtesy for the drive; it fails for devices that cannot be (a card reader
    // slot), and the volume is already safe to remove once it is unmounted.
    if (out) (void)RunCommand({"udisksctl", "power-off", "--no-user-interaction", "-b", device});
  } else {
    out = RunCommand({"umount", mount_path});
    // udisks removes the folder it mounted a volume on; after a plain umount the empty folder stays
    // and would look like a volume still there. rmdir leaves a folder that is not empty alone.
    if (out && base::PathWithin(mount_path, fsprobe::VolumesDir())) ::rmdir(mount_path.c_str());
  }
  if (!out) return base::Fail("eject failed: " + base::TrimSpace(out.error().message()));
  return base::Ok();
}

std::vector<card::Volume> Volumes::MountedCards() const {
  std::vector<card::Volume> out;
  std::lock_guard lock(mu_);
  // The map is ordered by mount path, byte-wise.
  for (const auto& [path, v] : cards_) out.push_back(v);
  return out;
}

base::Result<backup::CardReport> Volumes::InspectCard(int64_t event_id, const std::string& path) {
  auto vol = mounted(path);
  if (!vol) return std::unexpected(vol.error());
  return app_.svc()->Cards().InspectCard(app_.ctx(), event_id, *vol);
}

base::Result<std::vector<backup::CardFrame>> Volumes::CardFrames(const std::string& path) {
  auto vol = mounted(path);
  if (!vol) return std::unexpected(vol.error());
  return app_.svc()->Cards().CardFrames(app_.ctx(), *vol);
}

base::Result<int64_t> Volumes::StartBackup(int64_t event_id, const std::string& path, bool auto_choice,
                                           const std::vector<int64_t>& location_ids, bool accept_fewer_copies,
                                           const std::string& owner, std::optional<bool> read_twice, bool cascade) {
  auto vol = mounted(path);
  if (!vol) return std::unexpected(vol.error());
  backup::IngestRequest req;
  req.EventID = event_id;
  req.Volume = *vol;
  req.Auto = auto_choice;
  req.LocationIDs = location_ids;
  req.AcceptFewerCopies = accept_fewer_copies;
  req.Owner = owner;
  req.ReadTwice = read_twice;
  req.Cascade = cascade;
  return app_.svc()->Ingests().StartBackup(app_.ctx(), app_.Actor(), req);
}

base::Status Volumes::EjectCard(const std::string& path) {
  auto busy = app_.track();
  if (auto vol = mounted(path); !vol) return std::unexpected(vol.error());
  const auto running = app_.svc()->Ingests().RunningOnVolume(path);
  if (!running.empty()) {
    MessageDialog d;
    d.Kind = "question";
    d.Title = running.begin()->second + " is being backed up";
    d.Message =
        "Ejecting it stops the backup. Files already copied stay backed up; insert the card again to copy the rest.";
    d.Buttons = {"Keep backing up", "Stop and eject"};
    d.DefaultButton = "Keep backing up";
    d.CancelButton = "Keep backing up";
    auto answer = app_.desktop().Message(app_.ctx(), d);
    if (!answer || *answer != "Stop and eject") return base::Fail("eject cancelled: the card is still being backed up");
    auto [stop_ctx, cancel] = base::WithTimeout(app_.ctx(), kStopForEjectTimeout);
    auto st = app_.svc()->Ingests().StopVolume(stop_ctx, path);
    cancel();
    if (!st) return base::Wrap("the backup did not stop in time; try again", st.error());
    LogLine("backup stopped to eject " + path);
  }
  // Unmounting waits on the card (its cached writes go out first): under the guard, so that a card
  // that does not answer holds neither this call nor a worker of the bridge. The command's thread
  // is left to wait for it, deliberately detached as every hung drive access is, and the card stays
  // marked stuck meanwhile, so that a second eject is refused at once.
  auto st = fsprobe::DoTimeoutStatus(path, app_.hooks_.eject_timeout,
                                     [eject = app_.hooks_.eject, path] { return eject(path); });
  if (!st && base::Is(st.error(), fsprobe::ErrDriveNotResponding)) {
    return std::unexpected(base::Error::WrapAs("eject failed: card not responding", st.error()));
  }
  return st;
}

base::Result<std::vector<ExternalDrive>> Volumes::ExternalDrives() {
  const std::string dir = fsprobe::VolumesDir();
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::OsError("open", dir, ec));
  std::sort(names.begin(), names.end());

  std::set<std::string> cards;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, v] : cards_) cards.insert(path);
  }

  struct Probe {
    location::Capacity space;
    std::optional<location::Marker> marker;
  };
  std::vector<ExternalDrive> out;
  for (const auto& name : names) {
    const std::string path = base::JoinPath({dir, name});
    if (cards.contains(path) || isCameraCard(path)) continue;
    auto vol = card::DescribeVolume(path);
    if (!vol || vol->Internal) continue;
    auto probe = fsprobe::DoTimeout<Probe>(path, fsprobe::kProbeTimeout, [path]() -> base::Result<Probe> {
      Probe p;
      if (auto space = location::Space(path)) p.space = *space;
      if (auto m = location::ReadMarker(base::JoinPath({path, location::kDriveFolder}))) p.marker = *m;
      return p;
    });
    if (!probe) continue;
    ExternalDrive d;
    d.Volume = *vol;
    d.Free = probe->space.free_bytes;
    d.Total = probe->space.total_bytes;
    d.InUse = probe->marker && app_.svc()->Locations().OwnsMarker(app_.ctx(), *probe->marker);
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<location::Location> Volumes::UseDrive(const std::string& path, const std::string& label) {
  // A drive is a file system mounted on an entry of the volumes folder itself. The path is cleaned
  // before the check, so "<volumes>/../etc" cannot pass for one, nor can a folder below a drive.
  const std::string vols = fsprobe::VolumesDir();
  const std::string drive = base::CleanPath(path);
  if (!path.starts_with("/") || drive == vols || base::DirPath(drive) != vols) {
    return base::Fail("not an external drive");
  }
  // Whether something is mounted there is the mount table's to say, which never touches a drive.
  // It names mount points with their links resolved: an entry that is a link to a drive mounted
  // elsewhere is not found, and a plain folder (a drive unmounted, its folder left) is not either.
  auto mounts = platform::Mounts();
  if (!mounts) return std::unexpected(mounts.error());
  char resolved[PATH_MAX];
  const std::string vols_real = ::realpath(vols.c_str(), resolved) ? std::string(resolved) : vols;
  const std::string name = base::BasePath(drive);
  const bool is_mount = std::any_of(mounts->begin(), mounts->end(), [&](const platform::Mount& m) {
    return m.MountPoint == drive || m.MountPoint == base::JoinPath({vols_real, name});
  });
  if (!is_mount) return base::Fail("not an external drive: nothing is mounted on " + drive);

  // The drive's folder is made under the guard, and on the drive itself: an entry that is a link,
  // or a link standing in for the folder, is refused instead of followed.
  const std::string folder = base::JoinPath({drive, location::kDriveFolder});
  auto made = fsprobe::DoTimeoutStatus(drive, fsprobe::kProbeTimeout, [folder]() -> base::Status {
    auto fd = platform::MakeFoldersOnDrive(folder);
    if (!fd) return std::unexpected(fd.error());
    ::fchmod(fd->get(), 0755);
    return base::Ok();
  });
  if (!made) return base::Wrap("cannot write to this drive", made.error());
  std::string shown = base::TrimSpace(label);
  if (shown.empty()) shown = name;
  return AddDriveLocation(shown, folder, false);
}

base::Result<location::Location> Volumes::AddDriveLocation(const std::string& label, const std::string& folder,
                                                           bool checks_off) {
  if (folder.empty()) return base::Fail("choose a folder");
  // A relative folder would be taken from wherever the program happens to run.
  if (!folder.starts_with("/")) return base::Fail("choose an absolute folder");
  // The folder the user chose is reached the ordinary way, under the guard; what becomes the
  // location is the folder itself, its links resolved, so that changing a link later cannot move
  // the location's copies elsewhere.
  auto real = fsprobe::DoTimeout<std::string>(folder, fsprobe::kProbeTimeout, [folder]() -> base::Result<std::string> {
    char buf[PATH_MAX];
    struct stat st {};
    if (::realpath(folder.c_str(), buf) == nullptr || ::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail("folder not found: " + base::CleanPath(folder));
    }
    return std::string(buf);
  });
  if (!real) return std::unexpected(real.error());
  card::Volume vol;
  if (auto mp = mountPoint(*real)) {
    if (auto info = card::DescribeVolume(*mp)) vol = *info;
    vol.Path = *mp;
  }
  return app_.svc()->Locations().AddDriveLocation(app_.ctx(), app_.Actor(), label, *real, vol, checks_off);
}

base::Result<std::string> Volumes::ChooseFolder() {
  return app_.desktop().ChooseFolder(app_.ctx(), fsprobe::VolumesDir(), "Choose a backup folder", true);
}

}  // namespace shell
