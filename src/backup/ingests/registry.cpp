#include "backup/ingests/registry.h"

#include <algorithm>

namespace backup {

IngestRegistry::StartClaim::~StartClaim() {
  std::lock_guard lock(reg_.mu_);
  // Only what this claim obtained is set, so a refused start does not release the hold of the
  // start that beat it.
  if (volume_) reg_.startingVolumes_.erase(*volume_);
  if (card_) reg_.startingCards_.erase(*card_);
}

base::Status IngestRegistry::StartClaim::volume(const std::string& mount_path) {
  std::lock_guard lock(reg_.mu_);
  // insert does the check and the hold in one step: for two starts on the same path, the second
  // gets false and is refused.
  if (!reg_.startingVolumes_.insert(mount_path).second) return base::Fail(std::string(kCardBeingBackedUp));
  volume_ = mount_path;
  return {};
}

base::Status IngestRegistry::StartClaim::card(int64_t event_id, int64_t card_id) {
  const std::pair<int64_t, int64_t> key{event_id, card_id};
  std::lock_guard lock(reg_.mu_);
  if (reg_.ownerMoves_.count(key)) {
    return base::Fail("the card's folders are moving to its new owner; try again when that has finished");
  }
  if (reg_.repairing_.count(event_id)) return base::Fail(std::string(kEventBeingRepaired));
  if (!reg_.startingCards_.insert(key).second) return base::Fail(std::string(kCardBeingBackedUp));
  card_ = key;
  return {};
}

IngestRegistry::OwnerMoveClaim::~OwnerMoveClaim() {
  // An empty key means that claim was refused or not called, and there is nothing to give back.
  if (!key_) return;
  std::lock_guard lock(reg_.mu_);
  reg_.ownerMoves_.erase(*key_);
}

base::Status IngestRegistry::OwnerMoveClaim::claim(int64_t event_id, int64_t card_id) {
  const std::pair<int64_t, int64_t> key{event_id, card_id};
  std::lock_guard lock(reg_.mu_);
  bool busy = reg_.ownerMoves_.count(key) > 0 || reg_.startingCards_.count(key) > 0;
  // Starting cards and running ingests are both checked because a start gives up its claim once
  // its run is registered; from then on only running_ shows the card as busy.
  for (const auto& [id, e] : reg_.running_) busy = busy || (e->eventID == event_id && e->cardID == card_id);
  if (busy) return base::Fail("the card is being backed up; change its owner when the backup has finished");
  reg_.ownerMoves_.insert(key);
  key_ = key;
  return {};
}

IngestRegistry::EventClaim::~EventClaim() {
  if (held_.empty()) return;
  std::lock_guard lock(reg_.mu_);
  auto& marks = kind_ == Kind::repair ? reg_.repairing_ : reg_.removing_;
  for (int64_t id : held_) {
    if (auto it = marks.find(id); it != marks.end() && --it->second <= 0) marks.erase(it);
  }
}

base::Status IngestRegistry::EventClaim::claim(int64_t event_id) {
  std::lock_guard lock(reg_.mu_);
  if (held_.count(event_id)) return {};
  if (kind_ == Kind::repair) {
    const bool backing_up = std::any_of(reg_.running_.begin(), reg_.running_.end(),
                                        [&](const auto& kv) { return kv.second->eventID == event_id; }) ||
                            std::any_of(reg_.startingCards_.begin(), reg_.startingCards_.end(),
                                        [&](const auto& key) { return key.first == event_id; });
    if (backing_up) return base::Fail("a card of this event is being backed up; wait for its backup to end");
    if (reg_.removing_.count(event_id)) {
      return base::Fail("this event is being deleted or its backups removed; try again when that has finished");
    }
    reg_.repairing_[event_id]++;
  } else {
    if (reg_.repairing_.count(event_id)) return base::Fail(std::string(kEventBeingRepaired));
    reg_.removing_[event_id]++;
  }
  held_.insert(event_id);
  return {};
}

void IngestRegistry::registerIngest(int64_t ingest_id, std::shared_ptr<runningIngest> entry) {
  std::lock_guard lock(mu_);
  running_[ingest_id] = std::move(entry);
}

bool IngestRegistry::registerIfIdle(int64_t ingest_id, std::shared_ptr<runningIngest> entry) {
  std::lock_guard lock(mu_);
  const std::pair<int64_t, int64_t> key{entry->eventID, entry->cardID};
  if (running_.count(ingest_id) || startingCards_.count(key) || ownerMoves_.count(key)) return false;
  for (const auto& [id, e] : running_) {
    if (e->eventID == entry->eventID && e->cardID == entry->cardID) return false;
  }
  running_[ingest_id] = std::move(entry);
  return true;
}

void IngestRegistry::setVolume(int64_t ingest_id, const std::string& mount_path) {
  std::lock_guard lock(mu_);
  if (auto it = running_.find(ingest_id); it != running_.end()) it->second->volumePath = mount_path;
}

void IngestRegistry::unregisterIngest(int64_t ingest_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(ingest_id);
    if (it == running_.end()) return;
    // Copied out before the erase, which may destroy the entry, so that it can be called without
    // mu_.
    cancel = it->second->cancel;
    running_.erase(it);
  }
  // Releases the run's context; nothing waits on it any more.
  if (cancel) cancel();
}

void IngestRegistry::cancel(int64_t ingest_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(ingest_id);
    if (it == running_.end()) return;
    // The copy stays callable even if the run unregisters itself between the unlock and the call.
    cancel = it->second->cancel;
  }
  // Cancelling only signals the run's context: it never waits and takes no lock of ours.
  if (cancel) cancel();
}

void IngestRegistry::cancelAll() {
  // Works on a copied set of ids, because cancel locks mu_ itself and the mutex is not recursive.
  // An ingest registered after the copy is not cancelled.
  for (int64_t id : registeredIDs()) cancel(id);
}

void IngestRegistry::setProgress(int64_t ingest_id, const std::function<void(Progress&)>& change) {
  std::lock_guard lock(mu_);
  auto it = running_.find(ingest_id);
  // change runs with mu_ held, so calling back into the registry from it would deadlock.
  if (it != running_.end()) change(it->second->progress);
}

std::optional<Progress> IngestRegistry::progressOf(int64_t ingest_id) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(ingest_id);
  if (it == running_.end()) return std::nullopt;
  return it->second->progress;
}

std::optional<Progress> IngestRegistry::cardProgress(int64_t event_id, int64_t card_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : running_) {
    // If several ingests match, the one with the lowest id is returned, as the map is ordered by
    // id.
    if (entry->eventID == event_id && entry->cardID == card_id) return entry->progress;
  }
  return std::nullopt;
}

void IngestRegistry::attachLive(int64_t ingest_id, std::shared_ptr<runState> live) {
  std::lock_guard lock(mu_);
  // If the ingest has already been unregistered, the state is not stored.
  if (auto it = running_.find(ingest_id); it != running_.end()) it->second->live = std::move(live);
}

std::map<int64_t, std::string> IngestRegistry::onVolume(const std::string& mount_path) const {
  std::map<int64_t, std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : running_) {
    if (entry->volumePath == mount_path) out.emplace(id, entry->progress.CardLabel);
  }
  return out;
}

bool IngestRegistry::isRegistered(int64_t ingest_id) const {
  std::lock_guard lock(mu_);
  return running_.count(ingest_id) > 0;
}

std::set<int64_t> IngestRegistry::registeredIDs() const {
  std::set<int64_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : running_) out.insert(id);
  return out;
}

int IngestRegistry::count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(running_.size());
}

bool IngestRegistry::isRunning(int64_t event_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(running_.begin(), running_.end(), [&](const auto& kv) { return kv.second->eventID == event_id; });
}

bool IngestRegistry::cardRunning(const std::string& mount_path, int64_t event_id, int64_t card_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(running_.begin(), running_.end(), [&](const auto& kv) {
    const runningIngest& e = *kv.second;
    // A card_id of 0 matches by mount path alone, so cards not yet known are not taken for one
    // another.
    return e.volumePath == mount_path || (e.eventID == event_id && card_id > 0 && e.cardID == card_id);
  });
}

bool IngestRegistry::beginLive() {
  std::lock_guard lock(mu_);
  // Test and set happen under one lock, so of two callers at once only one gets true and spawns
  // the task.
  if (liveOn_) return false;
  liveOn_ = true;
  return true;
}

std::vector<IngestRegistry::liveEntry> IngestRegistry::liveTick() {
  std::vector<liveEntry> out;
  std::lock_guard lock(mu_);
  if (running_.empty()) {
    // Cleared under the same lock that found the map empty. Otherwise an ingest registered in
    // between could see the task as running and merely wake a loop that is about to end.
    liveOn_ = false;
    return out;
  }
  // Progress is copied, while live is shared: the pointer keeps the run's state alive for the tick
  // even if the ingest is unregistered meanwhile.
  for (const auto& [id, e] : running_) out.push_back(liveEntry{e->progress, e->live, e->queuedAt});
  return out;
}

}  // namespace backup
