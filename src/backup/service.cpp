// The service: builds the parts in the order their references need, hands them out, and does what
// spans parts.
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

// Callers tell these apart with base::Is, which still finds the sentinel once a message has been
// wrapped around it, so compare errors that way and not by their text. Inspecting a card for the
// unknown event 4242, for instance, must yield an error that base::Is matches to ErrNotFound.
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
      locations_(std::make_unique<backup::Locations>(*lib_)),
      events_(std::make_unique<backup::Events>(*lib_, *registry_, *locations_)),
      cards_(std::make_unique<backup::Cards>(*lib_, *registry_, *events_, *locations_)),
      pictures_(std::make_unique<backup::Pictures>(*lib_, *registry_)),
      ingests_(std::make_unique<backup::Ingests>(*lib_, *registry_, *cards_, *locations_)),
      repairs_(std::make_unique<backup::Repairs>(*lib_, *locations_, *registry_)) {}

// Defined here because unique_ptr can delete a part only where its type is complete, which the
// part headers included above ensure. Members go in reverse order of declaration, so Ingests is
// destroyed before the cards, registry and library it was given references to.
Service::~Service() = default;

std::shared_ptr<Service> Service::New(std::shared_ptr<store::DB> db, Notifier notify) {
  std::shared_ptr<Service> s(new Service(std::move(db), std::move(notify)));
  s->events_->setPictures(s->pictures_.get());
  return s;
}

Events& Service::Events() const { return *events_; }
Locations& Service::Locations() const { return *locations_; }
Cards& Service::Cards() const { return *cards_; }
Ingests& Service::Ingests() const { return *ingests_; }
Repairs& Service::Repairs() const { return *repairs_; }
Pictures& Service::Pictures() const { return *pictures_; }

// Hands out a borrowed reference, to be used only while the service lives. The method is const,
// yet the database can be changed through it, because constness does not pass through lib_.
store::DB& Service::DB() const { return lib_->db(); }

// The library handle is inner to the module: its settings are the service's.
void Service::SetLog(std::function<void(const std::string&)> log) { lib_->SetLog(std::move(log)); }
void Service::SetToolVersion(std::string version) { lib_->SetToolVersion(std::move(version)); }

base::Result<std::vector<CardFile>> Service::CardFiles(const base::Context& ctx, int64_t event_id, int64_t card_id) {
  auto ev = events_->GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  return pictures_->CardFiles(ctx, *ev, card_id);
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

}  // namespace backup
