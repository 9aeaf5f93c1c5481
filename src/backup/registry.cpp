/*
 * Keeps the table of ingests that are registered as running, keyed by ingest id, and lets other
 * threads watch or stop them. An ingest is added once, has its progress changed in place while it
 * runs, and is erased at its end. The table and its entries are guarded by mu_, and cancel
 * callbacks are copied out and called after the lock is released. Stopping is a request followed
 * by waiting: cancelling leaves the entry, and its disappearance shows that the run has ended.
 */
#include <algorithm>
#include <thread>

#include "backup/backup.h"
#include "backup/library/library.h"

namespace backup {

base::Json ToJson(const LiveLocation& l) {
  base::Json j = base::Json::object();
  j["locationId"] = l.LocationID;
  j["label"] = l.Label;
  j["busy"] = l.Busy;
  return j;
}

base::Json ToJson(const Progress& p) {
  base::Json j = base::Json::object();
  j["ingestId"] = p.IngestID;
  j["eventId"] = p.EventID;
  j["cardId"] = p.CardID;
  j["cardLabel"] = p.CardLabel;
  j["phase"] = p.Phase;
  j["queue"] = p.Queue;
  j["filesDone"] = p.FilesDone;
  j["filesTotal"] = p.FilesTotal;
  j["bytesDone"] = p.BytesDone;
  j["bytesFinished"] = p.BytesFinished;
  j["bytesTotal"] = p.BytesTotal;
  j["currentFile"] = p.CurrentFile;
  j["failed"] = p.Failed;
  j["rateMBps"] = p.RateMBps;
  j["cardMBps"] = p.CardMBps;
  j["etaSeconds"] = p.EtaSeconds;
  j["limitedBy"] = p.LimitedBy;
  if (p.Locations.empty()) {
    j["locations"] = nullptr;
  } else {
    base::Json locs = base::Json::array();
    for (const auto& l : p.Locations) locs.push_back(ToJson(l));
    j["locations"] = locs;
  }
  return j;
}

base::Json ToJson(const std::vector<Progress>& list) {
  base::Json j = base::Json::array();
  for (const auto& p : list) j.push_back(ToJson(p));
  return j;
}

void Service::registerIngest(int64_t ingest_id, std::shared_ptr<runningIngest> entry) {
  std::lock_guard lock(mu_);
  running_[ingest_id] = std::move(entry);
}

void Service::unregisterIngest(int64_t ingest_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(ingest_id);
    if (it == running_.end()) return;
    // Copied before the erase, which may destroy the entry that owns the callback.
    cancel = it->second->cancel;
    running_.erase(it);
  }
  // Releases the run's context; nothing waits on it any more.
  if (cancel) cancel();
}

// The change runs while mu_ is held, so it must be brief and must not take a run's own mu, which
// has to be locked before mu_. For an unregistered id it is not called.
void Service::setProgress(int64_t ingest_id, const std::function<void(Progress&)>& change) {
  std::lock_guard lock(mu_);
  auto it = running_.find(ingest_id);
  if (it != running_.end()) change(it->second->progress);
}

std::optional<Progress> Service::progressOf(int64_t ingest_id) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(ingest_id);
  if (it == running_.end()) return std::nullopt;
  return it->second->progress;
}

void Service::CancelIngest(int64_t ingest_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(ingest_id);
    if (it == running_.end()) return;
    cancel = it->second->cancel;
  }
  // Cancelling only signals the run's context: it never waits and takes no lock of ours.
  if (cancel) cancel();
}

// Paths are compared as exact text, so "/a" does not match "/a/".
std::map<int64_t, std::string> Service::RunningOnVolume(const std::string& mount_path) const {
  std::map<int64_t, std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : running_) {
    if (entry->volumePath == mount_path) out.emplace(id, entry->progress.CardLabel);
  }
  return out;
}

base::Status Service::StopVolume(const base::Context& ctx, const std::string& mount_path) {
  // A snapshot: ingests registered on the volume later are neither cancelled nor waited for. With
  // none found, the first pass returns success.
  const auto ingests = RunningOnVolume(mount_path);
  for (const auto& [id, label] : ingests) CancelIngest(id);
  for (;;) {
    {
      // The lock covers just the look at the table; held during the wait, it would keep runs from
      // unregistering.
      std::lock_guard lock(mu_);
      const bool any = std::any_of(ingests.begin(), ingests.end(),
                                   [&](const auto& kv) { return running_.count(kv.first) > 0; });
      if (!any) return {};
    }
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
  }
}

int Service::RunningCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(running_.size());
}

bool Service::isRunning(int64_t event_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(running_.begin(), running_.end(), [&](const auto& kv) { return kv.second->eventID == event_id; });
}

// The kick carries no data and its result is ignored, so the caller does not retry.
void Service::kickLive() { (void)liveKick_.TrySend(std::monostate{}); }

}  // namespace backup
