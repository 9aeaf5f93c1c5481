// The JSON forms of the records in backup/backup.h, as the front end receives them: keys in the
// order written here, fields left out or null where the records say so.
#include <map>
#include <string>

#include "backup/backup.h"

namespace backup {
namespace {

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

// --- locations ---

base::Json ToJson(const LocationView& v) {
  base::Json j = location::ToJson(v.Location);
  j["status"] = location::ToJson(v.Status);
  j["verifiedFiles"] = v.VerifiedFiles;
  j["pendingBytes"] = v.PendingBytes;
  j["failedCopies"] = v.FailedCopies;
  j["unackedDiscrepancies"] = v.Unacked;
  j["lowSpace"] = v.LowSpace;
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

}  // namespace backup
