// Cards and drives: what the volume watcher reports (a camera card inserted, a drive location
// connected, either one gone), the cards inserted now and the drive locations connected now, and
// the operations the front end calls on them. Part of the App, which owns one for its whole life:
// it reaches the service, the desktop, the application context and the actor through it.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/channel.h"
#include "base/error.h"
#include "card/card.h"
#include "location/location.h"

namespace shell {

class App;
struct ExternalDrive;

// Safe to use from any thread.
class Volumes {
 public:
  explicit Volumes(App& app) : app_(app) {}
  Volumes(const Volumes&) = delete;
  Volumes& operator=(const Volumes&) = delete;

  // --- bound operations ---
  // The inserted cards, by mount path in byte order.
  std::vector<card::Volume> MountedCards() const;
  base::Result<backup::CardReport> InspectCard(int64_t event_id, const std::string& path);
  // The small pictures of the inserted card's first photos (backup::Cards::CardFrames).
  base::Result<std::vector<backup::CardFrame>> CardFrames(const std::string& path);
  base::Result<int64_t> StartBackup(int64_t event_id, const std::string& path, bool auto_choice,
                                    const std::vector<int64_t>& location_ids, bool accept_fewer_copies,
                                    const std::string& owner, std::optional<bool> read_twice = std::nullopt,
                                    bool cascade = false);
  base::Status EjectCard(const std::string& path);
  base::Result<std::vector<ExternalDrive>> ExternalDrives();
  base::Result<location::Location> UseDrive(const std::string& path, const std::string& label);
  base::Result<location::Location> AddDriveLocation(const std::string& label, const std::string& folder,
                                                    bool checks_off);
  base::Result<std::string> ChooseFolder();

  // --- the volume watcher's ---
  // Hands each event of the queue to handleVolume until the application context ends.
  void watch(base::Channel<card::VolumeEvent>& queue);
  // One volume event, as the watcher hands it over.
  // `device` is the file system's device number as the mount table has it ("" when unknown): a
  // card counts as inserted only while that device stays mounted on its path.
  void handleVolume(bool mounted, const card::Volume& volume, const std::string& device = "");
  // The automatic check of a location that came online, reported with "location:checked".
  void checkConnected(const backup::Connected& c);
  // Starts, on a task of its own (the drives are probed), the cascades whose drives are online.
  void resumeCascades();
  // The card inserted at path while it is still mounted there (the mount table is asked), or "card
  // at <path> is no longer inserted".
  base::Result<card::Volume> mounted(const std::string& path) const;
  // Whether the volume at path looks like a camera card, asked under the drive guard.
  static bool isCameraCard(const std::string& path);
  // The mount point of the file system holding path, an absolute path with its links resolved,
  // from the mount table alone (platform::MountPointOf).
  static base::Result<std::string> mountPoint(const std::string& path);
  // Ejects the volume: udisks when it is there, else umount; "eject failed: <output>".
  static base::Status runEject(const std::string& mount_path);

 private:
  App& app_;

  // mu_ guards cards_, cardDevices_ and drives_ only; it is held for the map operation itself,
  // never while the service, the desktop or the file system is called.
  mutable std::mutex mu_;
  std::map<std::string, card::Volume> cards_;
  std::map<std::string, std::string> cardDevices_;  // the device of each of cards_, "" when unknown
  std::map<std::string, std::vector<backup::Connected>> drives_;
};

}  // namespace shell
