// The ingests that are being started or are running, the card folders that are moving to a new
// owner, and whether the live progress task runs: what the service's parts ask before they start,
// change or report on a card. Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "base/error.h"

namespace backup {

// Why a card cannot be started while its backup is under way or being started.
inline constexpr std::string_view kCardBeingBackedUp = "this card is being backed up";
// Why a backup into an event, its deletion or a removal of its backups waits for a repair.
inline constexpr std::string_view kEventBeingRepaired =
    "copies of this event are being repaired; wait for that repair to end";

// The state a run shares with the live progress task; defined with the run.
struct runState;

// One registered ingest: from the end of its start until the last step of its run. Every field is
// read and written under the registry's mutex once the entry is registered.
struct runningIngest {
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string volumePath;        // the card's mount path as given at the start
  std::function<void()> cancel;  // cancels the run's own context
  Progress progress;
  std::chrono::steady_clock::time_point queuedAt;
  std::shared_ptr<runState> live;  // attached once the run holds a copying slot
};

class IngestRegistry {
 public:
  IngestRegistry() = default;
  IngestRegistry(const IngestRegistry&) = delete;
  IngestRegistry& operator=(const IngestRegistry&) = delete;

  // A start's hold on its card, from before the inspection until the start returns: by then its
  // run is registered (and later starts see it running) or the start failed. Destroying it gives
  // back whatever it holds, on every way out.
  class StartClaim {
   public:
    explicit StartClaim(IngestRegistry& reg) : reg_(reg) {}
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    ~StartClaim();
    // The card at its mount path, whichever event it is started for; kCardBeingBackedUp while
    // another start holds it.
    base::Status volume(const std::string& mount_path);
    // The known card in the event, once the inspection named it: held off by a move of its folders
    // to a new owner, and holding off such a move until the run is registered.
    base::Status card(int64_t event_id, int64_t card_id);

   private:
    IngestRegistry& reg_;
    std::optional<std::string> volume_;
    std::optional<std::pair<int64_t, int64_t>> card_;
  };

  // An owner change's hold on the card in the event while its folders move: no backup of the card
  // starts meanwhile. Destroying it lets starts go on.
  class OwnerMoveClaim {
   public:
    explicit OwnerMoveClaim(IngestRegistry& reg) : reg_(reg) {}
    OwnerMoveClaim(const OwnerMoveClaim&) = delete;
    OwnerMoveClaim& operator=(const OwnerMoveClaim&) = delete;
    ~OwnerMoveClaim();
    // Refused while the card is being started or backed up in the event, or its folders already
    // move: checking and holding are one step.
    base::Status claim(int64_t event_id, int64_t card_id);

   private:
    IngestRegistry& reg_;
    std::optional<std::pair<int64_t, int64_t>> key_;
  };

  // A hold on whole events by an operation that writes or removes their copies outside a backup:
  // a repair of their copies, or a deletion of an event or a removal of its backups. A repair and a
  // backup of a card into the event, or a repair and a removal, would write or delete the same
  // files at once. Checking and holding are one step under the registry's mutex; destroying the
  // claim gives back every event it holds.
  class EventClaim {
   public:
    enum class Kind { repair, removal };
    EventClaim(IngestRegistry& reg, Kind kind) : reg_(reg), kind_(kind) {}
    EventClaim(const EventClaim&) = delete;
    EventClaim& operator=(const EventClaim&) = delete;
    ~EventClaim();
    // Holds the event, or says in the user's words why not: a repair is refused while a backup
    // into the event is being started or runs, or the event is being deleted or its backups
    // removed; a removal while the event's copies are being repaired. Held once per claim.
    base::Status claim(int64_t event_id);

   private:
    IngestRegistry& reg_;
    Kind kind_;
    std::set<int64_t> held_;
  };

  void registerIngest(int64_t ingest_id, std::shared_ptr<runningIngest> entry);
  // Registers the entry unless the ingest, or another of its card in its event, is registered
  // already: a resumed cascade is started once, whoever asks.
  bool registerIfIdle(int64_t ingest_id, std::shared_ptr<runningIngest> entry);
  // The mount path a registered run reads its card at: "" once a cascade freed the card, so that
  // ejecting it neither asks nor stops anything; set again while the card is read once more.
  void setVolume(int64_t ingest_id, const std::string& mount_path);
  // Removes the entry and cancels its context (releasing it); unknown ids are ignored.
  void unregisterIngest(int64_t ingest_id);
  // Cancels the ingest's run; unknown ids are ignored. Never waits.
  void cancel(int64_t ingest_id);
  // Cancels every registered run.
  void cancelAll();

  // Applies change to the registered ingest's progress under the mutex; ignores unknown ids.
  // change must be quick and take no lock.
  void setProgress(int64_t ingest_id, const std::function<void(Progress&)>& change);
  // A copy of a registered ingest's progress.
  std::optional<Progress> progressOf(int64_t ingest_id) const;
  // A copy of the progress of a registered ingest of the card in the event.
  std::optional<Progress> cardProgress(int64_t event_id, int64_t card_id) const;
  // Gives the run's shared state to the live progress task.
  void attachLive(int64_t ingest_id, std::shared_ptr<runState> live);

  // The registered ingests whose card was mounted at exactly this path, with their card labels.
  std::map<int64_t, std::string> onVolume(const std::string& mount_path) const;
  bool isRegistered(int64_t ingest_id) const;
  std::set<int64_t> registeredIDs() const;
  int count() const;
  // Whether an ingest of the event is registered.
  bool isRunning(int64_t event_id) const;
  // Whether a registered ingest reads the card: at this mount path, or the known card (card_id > 0)
  // in the event.
  bool cardRunning(const std::string& mount_path, int64_t event_id, int64_t card_id) const;

  // What the live progress task shows in one tick.
  struct liveEntry {
    Progress progress;
    std::shared_ptr<runState> live;
    std::chrono::steady_clock::time_point queuedAt;
  };
  // Marks the live task as running; false when it already was (the caller then only wakes it).
  bool beginLive();
  // Every registered ingest, for one tick of the live task. None: the task is marked as stopped in
  // the same step, so that an ingest registered afterwards starts it again.
  std::vector<liveEntry> liveTick();

 private:
  // mu_ guards every field below. It is held only while they are read or changed: never through a
  // call to the library, a drive or the notifier, and no other lock (a run's mutex, the library's
  // connection) is ever taken while it is held. It is a leaf: whoever takes it holds nothing else.
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<runningIngest>> running_;
  // The cards whose backup is being started: by mount path from before the inspection, and by
  // (event, card) once the inspection named the card, until the run is registered. A start is
  // refused while another holds its card, and an owner change while a start does.
  std::set<std::string> startingVolumes_;
  std::set<std::pair<int64_t, int64_t>> startingCards_;
  // (event, card) pairs whose folders are moving to a new owner.
  std::set<std::pair<int64_t, int64_t>> ownerMoves_;
  // The events held by event claims, with how many claims hold each: whose copies a repair writes,
  // and which are being deleted or have backups removed. A backup into a repaired event is refused
  // at its card's claim.
  std::map<int64_t, int> repairing_;
  std::map<int64_t, int> removing_;
  bool liveOn_ = false;
};

}  // namespace backup
