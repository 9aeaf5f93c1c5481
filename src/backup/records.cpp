// The JSON forms of the records in backup/backup.h, as the front end receives them: keys in the
// order written here, fields left out or null where the records say so.
#include <map>
#include <string>

#include "backup/backup.h"

namespace backup {
namespace {

// A map of location ids as a JSON object: keys in decimal, in text order ("10" before "9").
base::Json IdMap(const std::map<int64_t, int64_t>& m) {
  base::Json j = base::Json::object();
  for (const auto& [id, n] : m) j[std::to_string(id)] = n;
  return base::SortedKeys(j);
}

base::Json CandidateJson(const SpaceCandidate& c) {
  base::Json j = base::Json::object();
  j["backupId"] = c.BackupID;
  j["ingestId"] = c.IngestID;
  j["eventId"] = c.EventID;
  j["eventName"] = c.EventName;
  j["eventDate"] = c.EventDate;
  j["closedAt"] = c.ClosedAt;
  j["cardLabel"] = c.CardLabel;
  j["startedAt"] = c.StartedAt;
  j["files"] = c.Files;
  j["bytes"] = c.Bytes;
  j["lastCopyFiles"] = c.LastCopyFiles;
  j["otherLocations"] = c.OtherLocations.empty() ? base::Json(nullptr) : base::Json(c.OtherLocations);
  j["suggested"] = c.Suggested;
  return j;
}

}  // namespace

// --- events ---

base::Json ToJson(const Event& e) {
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  j["name"] = e.Name;
  j["date"] = e.Date;
  j["status"] = e.Status;
  j["minCopies"] = e.MinCopies;
  j["createdAt"] = e.CreatedAt;
  if (!e.ClosedAt.empty()) j["closedAt"] = e.ClosedAt;
  if (!e.OverrideReason.empty()) j["overrideReason"] = e.OverrideReason;
  j["locationIds"] = e.LocationIDs ? base::Json(*e.LocationIDs) : base::Json(nullptr);
  j["layout"] = e.Layout;
  return j;
}

// --- locations ---

base::Json ToJson(const LocationView& v) {
  base::Json j = location::ToJson(v.Location);
  j["status"] = location::ToJson(v.Status);
  j["verifiedFiles"] = v.VerifiedFiles;
  j["pendingBytes"] = v.PendingBytes;
  j["failedCopies"] = v.FailedCopies;
  j["unackedDiscrepancies"] = v.Unacked;
  j["lowSpace"] = v.LowSpace;
  if (!v.SameDisk.empty()) j["sameDisk"] = v.SameDisk;
  return j;
}

base::Json ToJson(const std::vector<LocationView>& views) {
  if (views.empty()) return nullptr;
  base::Json j = base::Json::array();
  for (const auto& v : views) j.push_back(ToJson(v));
  return j;
}

base::Json ToJson(const Connected& c) {
  base::Json j = base::Json::object();
  j["locationId"] = c.LocationID;
  j["label"] = c.Label;
  j["moved"] = c.Moved;
  j["checksOff"] = c.ChecksOff;
  j["rootPath"] = c.RootPath;
  return j;
}

base::Json ToJson(const std::vector<Connected>& list) {
  if (list.empty()) return nullptr;
  base::Json j = base::Json::array();
  for (const auto& c : list) j.push_back(ToJson(c));
  return j;
}

base::Json ToJson(const Discrepancy& d) {
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  j["locationId"] = d.LocationID;
  j["locationLabel"] = d.LocationLabel;
  if (d.EventID != 0) j["eventId"] = d.EventID;
  if (!d.EventName.empty()) j["eventName"] = d.EventName;
  if (d.FileID != 0) j["fileId"] = d.FileID;
  j["path"] = d.Path;
  j["kind"] = d.Kind;
  j["detail"] = d.Detail;
  j["foundAt"] = d.FoundAt;
  if (!d.AcknowledgedBy.empty()) j["acknowledgedBy"] = d.AcknowledgedBy;
  if (!d.AcknowledgedAt.empty()) j["acknowledgedAt"] = d.AcknowledgedAt;
  if (!d.Note.empty()) j["note"] = d.Note;
  return j;
}

base::Json ToJson(const RepairOutcome& r) {
  base::Json j = base::Json::object();
  j["id"] = r.ID;
  j["locationId"] = r.LocationID;
  j["locationLabel"] = r.LocationLabel;
  j["path"] = r.Path;
  j["status"] = r.Status;
  if (!r.Source.empty()) j["source"] = r.Source;
  if (!r.Hash.empty()) j["hash"] = r.Hash;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

base::Json ToJson(const std::vector<RepairOutcome>& list) {
  base::Json j = base::Json::array();
  for (const auto& r : list) j.push_back(ToJson(r));
  return j;
}

base::Json ToJson(const ManifestCheck& c) {
  base::Json j = base::Json::object();
  j["locationId"] = c.LocationID;
  j["locationLabel"] = c.LocationLabel;
  j["folders"] = c.Folders;
  j["generations"] = c.Generations;
  j["files"] = c.Files;
  j["bytes"] = c.Bytes;
  j["removed"] = c.Removed;
  base::Json findings = base::Json::array();
  for (const auto& f : c.Findings) {
    base::Json o = base::Json::object();
    o["path"] = f.Path;
    o["kind"] = f.Kind;
    o["detail"] = f.Detail;
    findings.push_back(std::move(o));
  }
  j["findings"] = std::move(findings);
  return j;
}

base::Json ToJson(const std::vector<Discrepancy>& list) {
  base::Json j = base::Json::array();
  for (const auto& d : list) j.push_back(ToJson(d));
  return j;
}

base::Json ToJson(const SpacePlan& p) {
  base::Json j = base::Json::object();
  j["locationId"] = p.LocationID;
  j["locationLabel"] = p.LocationLabel;
  j["status"] = location::ToJson(p.Status);
  base::Json list = base::Json::array();
  for (const auto& c : p.Candidates) list.push_back(CandidateJson(c));
  j["candidates"] = list;
  j["suggestedBytes"] = p.SuggestedBytes;
  j["openEventBytes"] = p.OpenEventBytes;
  return j;
}

base::Json ToJson(const RemoveResult& r) {
  base::Json j = base::Json::object();
  j["backups"] = r.Backups;
  j["files"] = r.Files;
  j["bytes"] = r.Bytes;
  j["lastCopyFiles"] = r.LastCopyFiles;
  j["errors"] = r.Errors;
  if (r.Errors.empty()) j["errors"] = base::Json::array();
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

// --- cards ---

base::Json ToJson(const LocationOption& o) {
  base::Json j = ToJson(o.View);
  j["needBytes"] = o.NeedBytes;
  j["enough"] = o.Enough;
  return j;
}

namespace {
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; k++) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; k++) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}
}  // namespace

base::Json ToJson(const CardFrame& f) {
  base::Json j = base::Json::object();
  j["path"] = f.Path;
  j["jpeg"] = Base64(f.Jpeg);
  return j;
}

base::Json ToJson(const std::vector<CardFrame>& list) {
  base::Json j = base::Json::array();
  for (const auto& f : list) j.push_back(ToJson(f));
  return j;
}

base::Json ToJson(const CardFile& f) {
  base::Json j = base::Json::object();
  j["fileId"] = f.FileID;
  j["path"] = f.Path;
  j["size"] = f.Size;
  j["kind"] = f.Kind;
  j["verified"] = f.Verified;
  j["state"] = f.State;
  return j;
}

base::Json ToJson(const std::vector<CardFile>& list) {
  base::Json j = base::Json::array();
  for (const auto& f : list) j.push_back(ToJson(f));
  return j;
}

base::Json ToJson(const CardReport& r) {
  base::Json j = base::Json::object();
  j["eventId"] = r.EventID;
  j["eventStatus"] = r.EventStatus;
  j["volume"] = r.Volume;
  j["isCamera"] = r.IsCamera;
  j["cardId"] = r.CardID;
  j["label"] = r.Label;
  j["state"] = r.State;
  j["files"] = r.Files;
  j["bytes"] = r.Bytes;
  j["newFiles"] = r.NewFiles;
  j["remainingFiles"] = r.RemainingFiles;
  j["remainingBytes"] = r.RemainingBytes;
  base::Json others = base::Json::array();
  for (const auto& e : r.OtherEvents)
    others.push_back(base::Json{{"id", e.ID}, {"name", e.Name}, {"status", e.Status}});
  j["otherEvents"] = others;
  if (r.Locations) {
    base::Json locs = base::Json::array();
    for (const auto& o : *r.Locations) locs.push_back(ToJson(o));
    j["locations"] = locs;
  } else {
    j["locations"] = nullptr;
  }
  j["auto"] = location::ToJson(r.Auto);
  j["minCopies"] = r.MinCopies;
  j["canBackup"] = r.CanBackup;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  j["running"] = r.Running;
  j["needsOwner"] = r.NeedsOwner;
  j["owner"] = r.Owner;
  j["ownerLocked"] = r.OwnerLocked;
  j["readTwice"] = r.ReadTwice;
  if (!r.HistoryProblems.empty()) {
    base::Json list = base::Json::array();
    for (const auto& p : r.HistoryProblems) list.push_back(base::Json{{"path", p.Path}, {"detail", p.Detail}});
    j["historyProblems"] = std::move(list);
  }
  if (!r.Camera.Empty()) {
    j["camera"] = base::Json{{"make", r.Camera.Make},
                             {"model", r.Camera.Model},
                             {"serial", r.Camera.Serial},
                             {"text", media::CameraText(r.Camera)}};
  }
  if (r.ProposedOwner) {
    j["proposedOwner"] = base::Json{{"owner", r.ProposedOwner->Owner},
                                    {"eventId", r.ProposedOwner->EventID},
                                    {"eventName", r.ProposedOwner->EventName},
                                    {"text", r.ProposedOwner->Text}};
  }
  return j;
}

// --- ingests ---

base::Json ToJson(const LiveLocation& l) {
  base::Json j = base::Json::object();
  j["locationId"] = l.LocationID;
  j["label"] = l.Label;
  j["busy"] = l.Busy;
  return j;
}

base::Json ToJson(const CascadeTarget& t) {
  base::Json j = base::Json::object();
  j["locationId"] = t.LocationID;
  j["label"] = t.Label;
  j["filesDone"] = t.FilesDone;
  j["filesTotal"] = t.FilesTotal;
  j["bytesDone"] = t.BytesDone;
  j["bytesTotal"] = t.BytesTotal;
  return j;
}

base::Json ToJson(const CascadeProgress& c) {
  base::Json j = base::Json::object();
  j["primaryId"] = c.PrimaryID;
  j["primary"] = c.Primary;
  j["cardFree"] = c.CardFree;
  j["copiesLeft"] = c.CopiesLeft;
  base::Json list = base::Json::array();
  for (const auto& t : c.Secondaries) list.push_back(ToJson(t));
  j["secondaries"] = list;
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
  if (p.Cascade) j["cascade"] = ToJson(*p.Cascade);
  return j;
}

base::Json ToJson(const std::vector<Progress>& list) {
  base::Json j = base::Json::array();
  for (const auto& p : list) j.push_back(ToJson(p));
  return j;
}

// --- the event overview, the events list, the final check, the backups list, deleting ---

base::Json ToJson(const CardSummary& c) {
  base::Json j = base::Json::object();
  j["cardId"] = c.CardID;
  j["label"] = c.Label;
  if (!c.Owner.empty()) j["owner"] = c.Owner;
  j["files"] = c.Files;
  j["bytes"] = c.Bytes;
  j["backedUpFiles"] = c.BackedUpFiles;
  j["pendingCopies"] = c.PendingCopies;
  j["failedCopies"] = c.FailedCopies;
  j["verifiedAt"] = IdMap(c.VerifiedAt);
  j["removedAt"] = IdMap(c.RemovedAt);
  j["freedFiles"] = c.FreedFiles;
  j["state"] = c.State;
  if (c.Progress) j["progress"] = ToJson(*c.Progress);
  if (!c.LastError.empty()) j["lastError"] = c.LastError;
  if (!c.Camera.empty()) j["camera"] = c.Camera;
  return j;
}

base::Json ToJson(const CloseCard& c) {
  base::Json j = base::Json::object();
  j["cardId"] = c.CardID;
  j["label"] = c.Label;
  j["files"] = c.Files;
  j["bytes"] = c.Bytes;
  j["verifiedAt"] = IdMap(c.VerifiedAt);
  j["meetsMinFiles"] = c.MeetsMinFiles;
  j["ok"] = c.OK;
  return j;
}

base::Json ToJson(const CloseSummary& s) {
  base::Json j = base::Json::object();
  j["eventId"] = s.EventID;
  j["checkedAt"] = s.CheckedAt;
  j["duration"] = s.Duration;
  if (s.Cards) {
    base::Json cards = base::Json::array();
    for (const auto& c : *s.Cards) cards.push_back(ToJson(c));
    j["cards"] = cards;
  } else {
    j["cards"] = nullptr;
  }
  j["locations"] = s.Locations ? ToJson(*s.Locations) : base::Json(nullptr);
  j["problems"] = s.Problems;
  j["allGood"] = s.AllGood;
  j["reverified"] = s.Reverified;
  j["summaryHash"] = s.SummaryHash;
  return j;
}

base::Json ToJson(const EventOverview& o) {
  base::Json j = base::Json::object();
  j["event"] = ToJson(o.Event);
  base::Json cards = base::Json::array();
  for (const auto& c : o.Cards) cards.push_back(ToJson(c));
  j["cards"] = cards;
  j["locations"] = ToJson(o.Locations);
  j["problems"] = o.Problems;
  j["health"] = o.Health;
  if (o.LastCheck) j["lastCheck"] = ToJson(*o.LastCheck);
  return j;
}

base::Json ToJson(const EventListItem& i) {
  base::Json j = ToJson(i.Event);
  j["cards"] = i.Cards;
  j["files"] = i.Files;
  j["bytes"] = i.Bytes;
  j["health"] = i.Health;
  j["problems"] = i.Problems;
  return j;
}

base::Json ToJson(const std::vector<EventListItem>& list) {
  base::Json j = base::Json::array();
  for (const auto& i : list) j.push_back(ToJson(i));
  return j;
}

base::Json ToJson(const BackupSpeed& s) {
  base::Json j = base::Json::object();
  j["cardMBps"] = s.CardMBps;
  j["writeMBps"] = s.WriteMBps;
  j["verifyMBps"] = s.VerifyMBps;
  j["cardBusy"] = s.CardBusy;
  j["seconds"] = s.Seconds;
  return j;
}

base::Json ToJson(const Backup& b) {
  base::Json j = base::Json::object();
  j["id"] = b.ID;
  j["ingestId"] = b.IngestID;
  j["eventId"] = b.EventID;
  j["cardId"] = b.CardID;
  j["cardLabel"] = b.CardLabel;
  if (!b.Owner.empty()) j["owner"] = b.Owner;
  j["volumeName"] = b.VolumeName;
  j["volumeUuid"] = b.VolumeUUID;
  j["locationId"] = b.LocationID;
  j["locationLabel"] = b.LocationLabel;
  j["destDir"] = b.DestDir;
  j["chosenBy"] = b.ChosenBy;
  j["startedAt"] = b.StartedAt;
  if (!b.FinishedAt.empty()) j["finishedAt"] = b.FinishedAt;
  j["ingestStatus"] = b.IngestStatus;
  j["status"] = b.Status;
  j["running"] = b.Running;
  j["files"] = b.Files;
  j["bytes"] = b.Bytes;
  j["verified"] = b.Verified;
  j["verifiedBytes"] = b.VerifiedBytes;
  j["pending"] = b.Pending;
  j["failed"] = b.Failed;
  if (!b.LastError.empty()) j["lastError"] = b.LastError;
  j["removed"] = b.Removed;
  if (!b.RemovedAt.empty()) j["removedAt"] = b.RemovedAt;
  if (!b.RemovedBy.empty()) j["removedBy"] = b.RemovedBy;
  if (!b.RemovedReason.empty()) j["removedReason"] = b.RemovedReason;
  if (b.RemovedBytes != 0) j["removedBytes"] = b.RemovedBytes;
  if (b.Speed) j["speed"] = ToJson(*b.Speed);
  if (b.SourceLocationID != 0) {
    j["sourceLocationId"] = b.SourceLocationID;
    j["sourceLabel"] = b.SourceLabel;
  }
  return j;
}

base::Json ToJson(const std::vector<Backup>& list) {
  base::Json j = base::Json::array();
  for (const auto& b : list) j.push_back(ToJson(b));
  return j;
}

base::Json ToJson(const DeleteSummary& s) {
  base::Json j = base::Json::object();
  j["cards"] = s.Cards;
  j["cardsKept"] = s.CardsKept;
  j["backups"] = s.Backups;
  j["files"] = s.Files;
  j["copies"] = s.Copies;
  j["differences"] = s.Differences;
  return j;
}

}  // namespace backup
