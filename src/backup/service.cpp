// The facade: builds the parts, in the order their references need, and hands each operation to
// the part that does it.
#include "backup/backup.h"

#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/pictures/pictures.h"
#include "backup/repairs/repairs.h"

namespace backup {

const base::Error ErrNotFound = base::Error::Sentinel("not found");
const base::Error ErrChecksOff = base::Error::Sentinel("checks are turned off for this location");
const base::Error ErrNotEnoughSpace = base::Error::Sentinel("not enough free space");
const base::Error ErrNoOtherCopy = base::Error::Sentinel("some files have no verified copy on any other location");

Service::Service(std::shared_ptr<store::DB> db, Notifier notify)
    : lib_(std::make_unique<Library>(
          std::move(db),
          [this, notify = std::move(notify)](const std::string& name, const base::Json& payload) {
            // A finished backup's card gets its camera and thumbnails from its verified copies.
            if (name == "ingest:finished" && pictures_ && payload.is_object() && payload.contains("ingestId") &&
                payload["ingestId"].is_number_integer()) {
              pictures_->ingestFinished(payload["ingestId"].get<int64_t>());
            }
            if (notify) notify(name, payload);
          })),
      registry_(std::make_unique<IngestRegistry>()),
      locations_(std::make_unique<Locations>(*lib_)),
      events_(std::make_unique<Events>(*lib_, *registry_, *locations_)),
      cards_(std::make_unique<Cards>(*lib_, *registry_, *events_, *locations_)),
      pictures_(std::make_unique<Pictures>(*lib_, *registry_)),
      ingests_(std::make_unique<Ingests>(*lib_, *registry_, *cards_, *locations_)),
      repairs_(std::make_unique<Repairs>(*lib_, *locations_, *registry_)) {}

Service::~Service() = default;

std::shared_ptr<Service> Service::New(std::shared_ptr<store::DB> db, Notifier notify) {
  std::shared_ptr<Service> s(new Service(std::move(db), std::move(notify)));
  s->events_->setPictures(s->pictures_.get());
  return s;
}

store::DB& Service::DB() const { return lib_->db(); }

void Service::SetLog(std::function<void(const std::string&)> log) { lib_->SetLog(std::move(log)); }
void Service::SetToolVersion(std::string version) { lib_->SetToolVersion(std::move(version)); }
void Service::SetThumbnailFolder(std::string folder) { pictures_->SetThumbnailFolder(std::move(folder)); }
base::Result<std::optional<std::string>> Service::Thumbnail(const base::Context& ctx, int64_t file_id) {
  return pictures_->Thumbnail(ctx, file_id);
}
base::Result<std::vector<CardFrame>> Service::CardFrames(const base::Context& ctx, const card::Volume& volume) {
  return cards_->CardFrames(ctx, volume);
}
base::Result<std::vector<CardFile>> Service::CardFiles(const base::Context& ctx, int64_t event_id, int64_t card_id) {
  auto ev = events_->GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  return pictures_->CardFiles(ctx, *ev, card_id);
}

// --- events ---

base::Result<Event> Service::CreateEvent(const base::Context& ctx, const std::string& actor, const std::string& name,
                                         const std::string& date, int min_copies,
                                         const std::vector<int64_t>& location_ids) {
  return events_->CreateEvent(ctx, actor, name, date, min_copies, location_ids);
}

base::Status Service::AddEventLocation(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                       int64_t location_id) {
  return events_->AddEventLocation(ctx, actor, event_id, location_id);
}

base::Result<Event> Service::GetEvent(const base::Context& ctx, int64_t id) { return events_->GetEvent(ctx, id); }

base::Status Service::SeedExamples(const base::Context& ctx) { return events_->SeedExamples(ctx); }

base::Result<backup::EventOverview> Service::GetEventOverview(const base::Context& ctx, int64_t event_id) {
  return events_->GetEventOverview(ctx, event_id);
}

base::Result<std::vector<EventListItem>> Service::ListEvents(const base::Context& ctx) {
  return events_->ListEvents(ctx);
}

base::Status Service::RequestClose(const base::Context& ctx, const std::string& actor, int64_t event_id) {
  return events_->RequestClose(ctx, actor, event_id);
}

base::Status Service::CancelClose(const base::Context& ctx, const std::string& actor, int64_t event_id) {
  return events_->CancelClose(ctx, actor, event_id);
}

base::Result<CloseSummary> Service::FinalCheck(const base::Context& ctx, const std::string& actor, int64_t event_id) {
  return events_->FinalCheck(ctx, actor, event_id);
}

base::Status Service::ConfirmClose(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                   bool close_with_problems, const std::string& reason) {
  return events_->ConfirmClose(ctx, actor, event_id, close_with_problems, reason);
}

base::Result<std::vector<Backup>> Service::ListBackups(const base::Context& ctx, int64_t event_id) {
  return events_->ListBackups(ctx, event_id);
}

base::Result<std::string> Service::ExportReport(const base::Context& ctx, int64_t event_id, const std::string& format) {
  return events_->ExportReport(ctx, event_id, format);
}

base::Result<DeleteSummary> Service::EventDeleteSummary(const base::Context& ctx, int64_t event_id) {
  return events_->EventDeleteSummary(ctx, event_id);
}

base::Result<DeleteSummary> Service::DeleteEvent(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                                 const std::string& reason) {
  return events_->DeleteEvent(ctx, actor, event_id, reason);
}

// --- locations ---

base::Result<location::Location> Service::AddDriveLocation(const base::Context& ctx, const std::string& actor,
                                                           const std::string& label, const std::string& folder,
                                                           const card::Volume& volume, bool checks_off) {
  return locations_->AddDriveLocation(ctx, actor, label, folder, volume, checks_off);
}

bool Service::OwnsMarker(const base::Context& ctx, const location::Marker& marker) {
  return locations_->OwnsMarker(ctx, marker);
}

std::vector<audit::Head> Service::AuditHeads(const base::Context& ctx) { return locations_->AuditHeads(ctx); }

base::Result<std::vector<LocationView>> Service::ListLocations(const base::Context& ctx, int64_t event_id) {
  return locations_->ListLocations(ctx, event_id);
}

RecognizeResult Service::RecognizeVolume(const base::Context& ctx, const card::Volume& volume) {
  return locations_->RecognizeVolume(ctx, volume);
}

base::Result<std::vector<Discrepancy>> Service::CheckLocation(const base::Context& ctx, const std::string& actor,
                                                              int64_t location_id) {
  return locations_->CheckLocation(ctx, actor, location_id);
}

base::Result<std::vector<Discrepancy>> Service::DeepCheckLocation(const base::Context& ctx, const std::string& actor,
                                                                  int64_t location_id) {
  return locations_->DeepCheckLocation(ctx, actor, location_id);
}

void Service::CancelDeepCheck(int64_t location_id) { locations_->CancelDeepCheck(location_id); }

base::Result<ManifestCheck> Service::VerifyManifests(const base::Context& ctx, const std::string& actor,
                                                     int64_t location_id) {
  return locations_->VerifyManifests(ctx, actor, location_id);
}

void Service::CancelVerifyManifests(int64_t location_id) { locations_->CancelVerifyManifests(location_id); }

base::Result<std::vector<RepairOutcome>> Service::RepairCopies(const base::Context& ctx, const std::string& actor,
                                                               const std::vector<int64_t>& ids,
                                                               const std::vector<card::Volume>& cards) {
  return repairs_->RepairCopies(ctx, actor, ids, cards);
}

void Service::CancelRepair() { repairs_->CancelRepair(); }

base::Result<std::vector<Discrepancy>> Service::RecordFailedCopies(const base::Context& ctx, const std::string& actor,
                                                                   int64_t event_id) {
  return repairs_->RecordFailedCopies(ctx, actor, event_id);
}

base::Result<std::vector<Discrepancy>> Service::ListDiscrepancies(const base::Context& ctx,
                                                                  const DiscrepancyFilter& filter) {
  return locations_->ListDiscrepancies(ctx, filter);
}

base::Result<int64_t> Service::AcknowledgeDiscrepancies(const base::Context& ctx, const std::string& actor,
                                                        const std::vector<int64_t>& ids, const std::string& note) {
  return locations_->AcknowledgeDiscrepancies(ctx, actor, ids, note);
}

base::Status Service::AcknowledgeDiscrepancy(const base::Context& ctx, const std::string& actor, int64_t id,
                                             const std::string& note) {
  return locations_->AcknowledgeDiscrepancy(ctx, actor, id, note);
}

base::Result<SpacePlan> Service::SpacePlan(const base::Context& ctx, int64_t location_id) {
  return locations_->SpacePlan(ctx, location_id);
}

base::Result<RemoveResult> Service::RemoveBackups(const base::Context& ctx, const std::string& actor,
                                                  int64_t location_id, const std::vector<int64_t>& backup_ids,
                                                  const std::string& reason, bool confirm) {
  // The backups' events are held while their files are deleted: a repair running meanwhile would
  // write a copy again after it was removed.
  IngestRegistry::EventClaim events(*registry_, IngestRegistry::EventClaim::Kind::removal);
  for (int64_t id : backup_ids) {
    auto ev = lib_->db().QueryRow(
        "SELECT i.event_id FROM backups b JOIN ingests i ON i.id = b.ingest_id WHERE b.id = ?", {id});
    if (!ev) {
      if (base::Is(ev.error(), store::ErrNoRows)) continue;  // the removal names it
      return std::unexpected(ev.error());
    }
    if (auto st = events.claim(ev->Int(0)); !st) return std::unexpected(st.error());
  }
  return locations_->RemoveBackups(ctx, actor, location_id, backup_ids, reason, confirm);
}

// --- cards ---

base::Result<CardReport> Service::InspectCard(const base::Context& ctx, int64_t event_id, const card::Volume& volume) {
  return cards_->InspectCard(ctx, event_id, volume);
}

base::Result<std::vector<std::string>> Service::ListOwners(const base::Context& ctx) { return cards_->ListOwners(ctx); }

base::Status Service::SetCardOwner(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                   int64_t card_id, const std::string& new_owner) {
  return cards_->SetCardOwner(ctx, actor, event_id, card_id, new_owner);
}

// --- ingests ---

base::Status Service::Recover(const base::Context& ctx) { return ingests_->Recover(ctx); }

std::vector<int64_t> Service::ResumeCascades(const base::Context& ctx, const std::string& actor) {
  return ingests_->ResumeCascades(ctx, actor);
}

base::Result<int64_t> Service::StartBackup(const base::Context& ctx, const std::string& actor,
                                           const IngestRequest& req) {
  return ingests_->StartBackup(ctx, actor, req);
}

void Service::CancelBackup(int64_t ingest_id) { ingests_->CancelBackup(ingest_id); }

std::map<int64_t, std::string> Service::RunningOnVolume(const std::string& mount_path) const {
  return ingests_->RunningOnVolume(mount_path);
}

base::Status Service::StopVolume(const base::Context& ctx, const std::string& mount_path) {
  return ingests_->StopVolume(ctx, mount_path);
}

int Service::RunningCount() const { return ingests_->RunningCount(); }

}  // namespace backup
