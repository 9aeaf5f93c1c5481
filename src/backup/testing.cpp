#include "backup/testing.h"

#include <memory>

#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/registry.h"
#include "backup/locations/locations.h"
#include "backup/repairs/repairs.h"

namespace backup::testing {

// The service's friend: the one place that reaches its parts.
struct Access {
  static Library& lib(Service& s) { return *s.lib_; }
  static IngestRegistry& registry(Service& s) { return *s.registry_; }
  static base::Semaphore& cardSlots(Service& s) { return s.ingests_->cardSlot_; }
  static void setStallTimeout(Service& s, std::chrono::nanoseconds timeout) {
    s.ingests_->stall_ = timeout;
    s.events_->stall_ = timeout;
    s.repairs_->stall_ = timeout;
  }
  static void setBeforeRepairWrite(Service& s, std::function<void(const std::string&)> hook) {
    s.repairs_->beforeWrite_ = std::move(hook);
  }
  static void setRunHooks(Service& s, RunHooks hooks) {
    s.events_->beforeVerify_ = hooks.beforeVerify;
    s.ingests_->hooks_ = {std::move(hooks.afterChunk), std::move(hooks.beforeVerify)};
  }
};

Library& LibraryOf(Service& s) { return Access::lib(s); }
IngestRegistry& RegistryOf(Service& s) { return Access::registry(s); }
base::Semaphore& CardSlots(Service& s) { return Access::cardSlots(s); }
void SetDiskOf(Service& s, std::function<std::string(const std::string& root)> disk_of) {
  s.Locations().setDiskOf(std::move(disk_of));
}
void SetStatusOf(Service& s, std::function<location::Status(const location::Location&)> status_of) {
  s.Locations().setStatusOf(std::move(status_of));
}
void SetRunHooks(Service& s, RunHooks hooks) { Access::setRunHooks(s, std::move(hooks)); }
void SetStallTimeout(Service& s, std::chrono::nanoseconds timeout) { Access::setStallTimeout(s, timeout); }
void SetBeforeRepairWrite(Service& s, std::function<void(const std::string& copy_path)> hook) {
  Access::setBeforeRepairWrite(s, std::move(hook));
}

void RegisterFakeIngest(Service& s, int64_t ingest_id, const FakeIngest& ingest) {
  auto entry = std::make_shared<runningIngest>();
  entry->eventID = ingest.EventID;
  entry->cardID = ingest.CardID;
  entry->volumePath = ingest.VolumePath;
  // A callback that does nothing, rather than none at all, so that code cancelling this entry has
  // something to call.
  entry->cancel = [] {};
  entry->progress.IngestID = ingest_id;
  entry->progress.EventID = ingest.EventID;
  entry->progress.CardID = ingest.CardID;
  entry->progress.CardLabel = ingest.CardLabel;
  RegistryOf(s).registerIngest(ingest_id, std::move(entry));
}

void UnregisterIngest(Service& s, int64_t ingest_id) { RegistryOf(s).unregisterIngest(ingest_id); }

}  // namespace backup::testing
