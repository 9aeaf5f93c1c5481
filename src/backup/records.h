// The JSON forms of the records in backup/backup.h (see base/record.h), as the front end receives
// them: keys in the order written here, fields left out or null where the tables say so. The
// front end's types (frontend/src/lib/api/types.ts) are checked against these tables.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "backup/backup.h"
#include "base/record.h"
#include "card/records.h"
#include "location/records.h"
#include "media/media.h"

namespace backup {

// Standard base64 with padding: a card frame's JPEG as the front end puts it in a data: address.
std::string Base64(std::string_view bytes);

}  // namespace backup

namespace base {

// --- events ---

template <>
struct Record<backup::Event> {
  using E = backup::Event;
  static constexpr std::string_view kName = "Event";
  static constexpr auto kFields = std::tuple{
      Plain("id", &E::ID),
      Plain("name", &E::Name),
      Plain("date", &E::Date),
      Plain("status", &E::Status),
      Plain("minCopies", &E::MinCopies),
      Plain("createdAt", &E::CreatedAt),
      OmitEmpty("closedAt", &E::ClosedAt),
      OmitEmpty("overrideReason", &E::OverrideReason),
      NullEmpty("locationIds", &E::LocationIDs),
      Plain("layout", &E::Layout),
  };
};

// --- locations ---

// The location's own keys first; the disk is never sent.
template <>
struct Record<backup::LocationView> {
  using V = backup::LocationView;
  static constexpr std::string_view kName = "LocationView";
  static constexpr auto kFields = std::tuple{
      Inline(&V::Location),
      Plain("status", &V::Status),
      Plain("verifiedFiles", &V::VerifiedFiles),
      Plain("pendingBytes", &V::PendingBytes),
      Plain("failedCopies", &V::FailedCopies),
      Plain("unackedDiscrepancies", &V::Unacked),
      Plain("lowSpace", &V::LowSpace),
      OmitEmpty("sameDisk", &V::SameDisk),
  };
  static constexpr bool kListNullWhenEmpty = true;
};

template <>
struct Record<backup::Connected> {
  using C = backup::Connected;
  static constexpr std::string_view kName = "Connected";
  static constexpr auto kFields = std::tuple{
      Plain("locationId", &C::LocationID), Plain("label", &C::Label),       Plain("moved", &C::Moved),
      Plain("checksOff", &C::ChecksOff),   Plain("rootPath", &C::RootPath),
  };
  static constexpr bool kListNullWhenEmpty = true;
};

template <>
struct Record<backup::Discrepancy> {
  using D = backup::Discrepancy;
  static constexpr std::string_view kName = "Discrepancy";
  static constexpr auto kFields = std::tuple{
      Plain("id", &D::ID),
      Plain("locationId", &D::LocationID),
      Plain("locationLabel", &D::LocationLabel),
      OmitEmpty("eventId", &D::EventID),
      OmitEmpty("eventName", &D::EventName),
      OmitEmpty("fileId", &D::FileID),
      Plain("path", &D::Path),
      Plain("kind", &D::Kind),
      Plain("detail", &D::Detail),
      Plain("foundAt", &D::FoundAt),
      OmitEmpty("acknowledgedBy", &D::AcknowledgedBy),
      OmitEmpty("acknowledgedAt", &D::AcknowledgedAt),
      OmitEmpty("note", &D::Note),
  };
};

template <>
struct Record<backup::ManifestFinding> {
  using F = backup::ManifestFinding;
  static constexpr std::string_view kName = "ManifestFinding";
  static constexpr auto kFields =
      std::tuple{Plain("path", &F::Path), Plain("kind", &F::Kind), Plain("detail", &F::Detail)};
};

template <>
struct Record<backup::ManifestCheck> {
  using C = backup::ManifestCheck;
  static constexpr std::string_view kName = "ManifestCheck";
  static constexpr auto kFields = std::tuple{
      Plain("locationId", &C::LocationID), Plain("locationLabel", &C::LocationLabel),
      Plain("folders", &C::Folders),       Plain("generations", &C::Generations),
      Plain("files", &C::Files),           Plain("bytes", &C::Bytes),
      Plain("removed", &C::Removed),       Plain("findings", &C::Findings),
  };
};

template <>
struct Record<backup::RepairOutcome> {
  using O = backup::RepairOutcome;
  static constexpr std::string_view kName = "RepairOutcome";
  static constexpr auto kFields = std::tuple{
      Plain("id", &O::ID),         Plain("locationId", &O::LocationID), Plain("locationLabel", &O::LocationLabel),
      Plain("path", &O::Path),     Plain("status", &O::Status),         OmitEmpty("source", &O::Source),
      OmitEmpty("hash", &O::Hash), OmitEmpty("error", &O::Error),
  };
};

template <>
struct Record<backup::SpaceCandidate> {
  using C = backup::SpaceCandidate;
  static constexpr std::string_view kName = "SpaceCandidate";
  static constexpr auto kFields = std::tuple{
      Plain("backupId", &C::BackupID),
      Plain("ingestId", &C::IngestID),
      Plain("eventId", &C::EventID),
      Plain("eventName", &C::EventName),
      Plain("eventDate", &C::EventDate),
      Plain("closedAt", &C::ClosedAt),
      Plain("cardLabel", &C::CardLabel),
      Plain("startedAt", &C::StartedAt),
      Plain("files", &C::Files),
      Plain("bytes", &C::Bytes),
      Plain("lastCopyFiles", &C::LastCopyFiles),
      NullEmpty("otherLocations", &C::OtherLocations),
      Plain("suggested", &C::Suggested),
  };
};

template <>
struct Record<backup::SpacePlan> {
  using P = backup::SpacePlan;
  static constexpr std::string_view kName = "SpacePlan";
  static constexpr auto kFields = std::tuple{
      Plain("locationId", &P::LocationID),
      Plain("locationLabel", &P::LocationLabel),
      Plain("status", &P::Status),
      Plain("candidates", &P::Candidates),
      Plain("suggestedBytes", &P::SuggestedBytes),
      Plain("openEventBytes", &P::OpenEventBytes),
  };
};

template <>
struct Record<backup::RemoveResult> {
  using R = backup::RemoveResult;
  static constexpr std::string_view kName = "RemoveResult";
  static constexpr auto kFields = std::tuple{
      Plain("backups", &R::Backups), Plain("files", &R::Files),
      Plain("bytes", &R::Bytes),     Plain("lastCopyFiles", &R::LastCopyFiles),
      Plain("errors", &R::Errors),   OmitEmpty("error", &R::Error),
  };
};

// --- cards ---

template <>
struct Record<backup::EventRef> {
  using E = backup::EventRef;
  static constexpr std::string_view kName = "EventRef";
  static constexpr auto kFields = std::tuple{Plain("id", &E::ID), Plain("name", &E::Name), Plain("status", &E::Status)};
};

// The location's view, then what the card would add to it.
template <>
struct Record<backup::LocationOption> {
  using O = backup::LocationOption;
  static constexpr std::string_view kName = "LocationOption";
  static constexpr auto kFields = std::tuple{
      Inline(&O::View),
      Plain("needBytes", &O::NeedBytes),
      Plain("enough", &O::Enough),
  };
};

// The card's id and label are the report's own; only the file and what differed are sent.
template <>
struct Record<backup::CardHistoryProblem> {
  using P = backup::CardHistoryProblem;
  static constexpr std::string_view kName = "CardHistoryProblem";
  static constexpr auto kFields = std::tuple{Plain("path", &P::Path), Plain("detail", &P::Detail)};
};

template <>
struct Record<backup::CameraOwner> {
  using O = backup::CameraOwner;
  static constexpr std::string_view kName = "CameraOwner";
  static constexpr auto kFields = std::tuple{
      Plain("owner", &O::Owner),
      Plain("eventId", &O::EventID),
      Plain("eventName", &O::EventName),
      Plain("text", &O::Text),
  };
};

// The camera a card's photos name, with its name as people say it (media::CameraText).
template <>
struct Record<media::Camera> {
  using C = media::Camera;
  static constexpr std::string_view kName = "Camera";
  static constexpr auto kFields = std::tuple{
      Plain("make", &C::Make),
      Plain("model", &C::Model),
      Plain("serial", &C::Serial),
      Plain<C>("text", [](const C& c) { return media::CameraText(c); }),
  };
};

template <>
struct Record<backup::CardFile> {
  using F = backup::CardFile;
  static constexpr std::string_view kName = "CardFile";
  static constexpr auto kFields = std::tuple{
      Plain("fileId", &F::FileID), Plain("path", &F::Path),         Plain("size", &F::Size),
      Plain("kind", &F::Kind),     Plain("verified", &F::Verified), Plain("state", &F::State),
  };
};

template <>
struct Record<backup::CardFrame> {
  using F = backup::CardFrame;
  static constexpr std::string_view kName = "CardFrame";
  static constexpr auto kFields = std::tuple{
      Plain("path", &F::Path),
      Plain<F>("jpeg", [](const F& f) { return backup::Base64(f.Jpeg); }),
  };
};

template <>
struct Record<backup::CardReport> {
  using R = backup::CardReport;
  static constexpr std::string_view kName = "CardReport";
  static constexpr auto kFields = std::tuple{
      Plain("eventId", &R::EventID),
      Plain("eventStatus", &R::EventStatus),
      Plain("volume", &R::Volume),
      Plain("isCamera", &R::IsCamera),
      Plain("cardId", &R::CardID),
      Plain("label", &R::Label),
      Plain("state", &R::State),
      Plain("files", &R::Files),
      Plain("bytes", &R::Bytes),
      Plain("newFiles", &R::NewFiles),
      Plain("remainingFiles", &R::RemainingFiles),
      Plain("remainingBytes", &R::RemainingBytes),
      Plain("otherEvents", &R::OtherEvents),
      NullEmpty("locations", &R::Locations),
      Plain("auto", &R::Auto),
      Plain("minCopies", &R::MinCopies),
      Plain("canBackup", &R::CanBackup),
      OmitEmpty("reason", &R::Reason),
      Plain("running", &R::Running),
      Plain("needsOwner", &R::NeedsOwner),
      Plain("owner", &R::Owner),
      Plain("ownerLocked", &R::OwnerLocked),
      Plain("readTwice", &R::ReadTwice),
      OmitEmpty("historyProblems", &R::HistoryProblems),
      OmitEmpty("camera", &R::Camera),
      OmitEmpty("proposedOwner", &R::ProposedOwner),
  };
};

// --- ingests ---

template <>
struct Record<backup::LiveLocation> {
  using L = backup::LiveLocation;
  static constexpr std::string_view kName = "LiveLocation";
  static constexpr auto kFields =
      std::tuple{Plain("locationId", &L::LocationID), Plain("label", &L::Label), Plain("busy", &L::Busy)};
};

template <>
struct Record<backup::CascadeTarget> {
  using T = backup::CascadeTarget;
  static constexpr std::string_view kName = "CascadeTarget";
  static constexpr auto kFields = std::tuple{
      Plain("locationId", &T::LocationID), Plain("label", &T::Label),         Plain("filesDone", &T::FilesDone),
      Plain("filesTotal", &T::FilesTotal), Plain("bytesDone", &T::BytesDone), Plain("bytesTotal", &T::BytesTotal),
  };
};

template <>
struct Record<backup::CascadeProgress> {
  using C = backup::CascadeProgress;
  static constexpr std::string_view kName = "CascadeProgress";
  static constexpr auto kFields = std::tuple{
      Plain("primaryId", &C::PrimaryID),   Plain("primary", &C::Primary),         Plain("cardFree", &C::CardFree),
      Plain("copiesLeft", &C::CopiesLeft), Plain("secondaries", &C::Secondaries),
  };
};

template <>
struct Record<backup::Progress> {
  using P = backup::Progress;
  static constexpr std::string_view kName = "Progress";
  static constexpr auto kFields = std::tuple{
      Plain("ingestId", &P::IngestID),     Plain("eventId", &P::EventID),
      Plain("cardId", &P::CardID),         Plain("cardLabel", &P::CardLabel),
      Plain("phase", &P::Phase),           Plain("queue", &P::Queue),
      Plain("filesDone", &P::FilesDone),   Plain("filesTotal", &P::FilesTotal),
      Plain("bytesDone", &P::BytesDone),   Plain("bytesFinished", &P::BytesFinished),
      Plain("bytesTotal", &P::BytesTotal), Plain("currentFile", &P::CurrentFile),
      Plain("failed", &P::Failed),         Plain("rateMBps", &P::RateMBps),
      Plain("cardMBps", &P::CardMBps),     Plain("etaSeconds", &P::EtaSeconds),
      Plain("limitedBy", &P::LimitedBy),   NullEmpty("locations", &P::Locations),
      OmitEmpty("cascade", &P::Cascade),
  };
};

// --- the event overview, the events list, the final check, the backups list, deleting ---

// verifiedAt and removedAt: objects keyed by the decimal location ids, in text order.
template <>
struct Record<backup::CardSummary> {
  using C = backup::CardSummary;
  static constexpr std::string_view kName = "CardSummary";
  static constexpr auto kFields = std::tuple{
      Plain("cardId", &C::CardID),
      Plain("label", &C::Label),
      OmitEmpty("owner", &C::Owner),
      Plain("files", &C::Files),
      Plain("bytes", &C::Bytes),
      Plain("backedUpFiles", &C::BackedUpFiles),
      Plain("pendingCopies", &C::PendingCopies),
      Plain("failedCopies", &C::FailedCopies),
      Plain("verifiedAt", &C::VerifiedAt),
      Plain("removedAt", &C::RemovedAt),
      Plain("freedFiles", &C::FreedFiles),
      Plain("state", &C::State),
      OmitEmpty("progress", &C::Progress),
      OmitEmpty("lastError", &C::LastError),
      OmitEmpty("camera", &C::Camera),
  };
};

template <>
struct Record<backup::CloseCard> {
  using C = backup::CloseCard;
  static constexpr std::string_view kName = "CloseCard";
  static constexpr auto kFields = std::tuple{
      Plain("cardId", &C::CardID), Plain("label", &C::Label),           Plain("files", &C::Files),
      Plain("bytes", &C::Bytes),   Plain("verifiedAt", &C::VerifiedAt), Plain("meetsMinFiles", &C::MeetsMinFiles),
      Plain("ok", &C::OK),
  };
};

// The summary's hash is computed over these bytes: the order of its keys is part of it.
template <>
struct Record<backup::CloseSummary> {
  using S = backup::CloseSummary;
  static constexpr std::string_view kName = "CloseSummary";
  static constexpr auto kFields = std::tuple{
      Plain("eventId", &S::EventID), Plain("checkedAt", &S::CheckedAt),     Plain("duration", &S::Duration),
      NullEmpty("cards", &S::Cards), NullEmpty("locations", &S::Locations), Plain("problems", &S::Problems),
      Plain("allGood", &S::AllGood), Plain("reverified", &S::Reverified),   Plain("summaryHash", &S::SummaryHash),
  };
};

template <>
struct Record<backup::EventOverview> {
  using O = backup::EventOverview;
  static constexpr std::string_view kName = "EventOverview";
  static constexpr auto kFields = std::tuple{
      Plain("event", &O::Event),       Plain("cards", &O::Cards),   Plain("locations", &O::Locations),
      Plain("problems", &O::Problems), Plain("health", &O::Health), OmitEmpty("lastCheck", &O::LastCheck),
  };
};

// The event's own keys, then its counts and health.
template <>
struct Record<backup::EventListItem> {
  using I = backup::EventListItem;
  static constexpr std::string_view kName = "EventListItem";
  static constexpr auto kFields = std::tuple{
      Inline(&I::Event),         Plain("cards", &I::Cards),   Plain("files", &I::Files),
      Plain("bytes", &I::Bytes), Plain("health", &I::Health), Plain("problems", &I::Problems),
  };
};

template <>
struct Record<backup::BackupSpeed> {
  using S = backup::BackupSpeed;
  static constexpr std::string_view kName = "BackupSpeed";
  static constexpr auto kFields = std::tuple{
      Plain("cardMBps", &S::CardMBps), Plain("writeMBps", &S::WriteMBps), Plain("verifyMBps", &S::VerifyMBps),
      Plain("cardBusy", &S::CardBusy), Plain("seconds", &S::Seconds),
  };
};

// A cascade's secondary names its source, id and label together.
template <>
struct Record<backup::Backup> {
  using B = backup::Backup;
  static constexpr std::string_view kName = "Backup";
  static constexpr auto kFields = std::tuple{
      Plain("id", &B::ID),
      Plain("ingestId", &B::IngestID),
      Plain("eventId", &B::EventID),
      Plain("cardId", &B::CardID),
      Plain("cardLabel", &B::CardLabel),
      OmitEmpty("owner", &B::Owner),
      Plain("volumeName", &B::VolumeName),
      Plain("volumeUuid", &B::VolumeUUID),
      Plain("locationId", &B::LocationID),
      Plain("locationLabel", &B::LocationLabel),
      Plain("destDir", &B::DestDir),
      Plain("chosenBy", &B::ChosenBy),
      Plain("startedAt", &B::StartedAt),
      OmitEmpty("finishedAt", &B::FinishedAt),
      Plain("ingestStatus", &B::IngestStatus),
      Plain("status", &B::Status),
      Plain("running", &B::Running),
      Plain("files", &B::Files),
      Plain("bytes", &B::Bytes),
      Plain("verified", &B::Verified),
      Plain("verifiedBytes", &B::VerifiedBytes),
      Plain("pending", &B::Pending),
      Plain("failed", &B::Failed),
      OmitEmpty("lastError", &B::LastError),
      Plain("removed", &B::Removed),
      OmitEmpty("removedAt", &B::RemovedAt),
      OmitEmpty("removedBy", &B::RemovedBy),
      OmitEmpty("removedReason", &B::RemovedReason),
      OmitEmpty("removedBytes", &B::RemovedBytes),
      OmitEmpty("speed", &B::Speed),
      OmitEmpty("sourceLocationId", &B::SourceLocationID),
      Plain("sourceLabel", &B::SourceLabel).When([](const B& b) { return b.SourceLocationID != 0; }),
  };
};

template <>
struct Record<backup::DeleteSummary> {
  using S = backup::DeleteSummary;
  static constexpr std::string_view kName = "DeleteSummary";
  static constexpr auto kFields = std::tuple{
      Plain("cards", &S::Cards), Plain("cardsKept", &S::CardsKept), Plain("backups", &S::Backups),
      Plain("files", &S::Files), Plain("copies", &S::Copies),       Plain("differences", &S::Differences),
  };
};

}  // namespace base
