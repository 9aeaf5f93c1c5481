// Records of the backups list (part of the backup module's public header).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace backup {

// How fast one backup went: the card figures are its insertion's, shared by all its backups; the
// write and verify figures are this location's. Rates in decimal MB/s (10^6 bytes), 0 when the time
// they are measured over is zero.
struct BackupSpeed {
  double CardMBps = 0;
  double WriteMBps = 0;
  double VerifyMBps = 0;
  double CardBusy = 0;  // share of the insertion's wall time spent reading the card, at most 1
  double Seconds = 0;   // the insertion's wall time
};
base::Json ToJson(const BackupSpeed& s);

// One insertion of a card copied to one location.
struct Backup {
  int64_t ID = 0;
  int64_t IngestID = 0;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  std::string Owner;  // the card's owner in the event; "" when none
  std::string VolumeName;
  std::string VolumeUUID;
  int64_t LocationID = 0;
  std::string LocationLabel;
  std::string DestDir;  // the card folder on the location
  std::string ChosenBy;  // "manual" or "auto"
  std::string StartedAt;
  std::string FinishedAt;    // "" while the insertion runs
  std::string IngestStatus;  // "copying", "done", "failed" or "cancelled"
  std::string Status;        // "copying", "removed", "failed", "incomplete", "verified" or "up_to_date"
  bool Running = false;      // the insertion is registered as running
  // Counts over the copies that belong to this backup (the last backup that queued them).
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Verified = 0;
  int64_t VerifiedBytes = 0;
  int64_t Pending = 0;  // pending or copied
  int64_t Failed = 0;
  std::string LastError;  // the largest error text of the failed ones in byte order
  int64_t Removed = 0;
  std::string RemovedAt;  // "" unless removed to free space
  std::string RemovedBy;
  std::string RemovedReason;
  int64_t RemovedBytes = 0;
  std::optional<BackupSpeed> Speed;  // absent until the insertion stored its statistics
};
// owner, finishedAt, lastError, the removal keys and speed are left out when empty, zero or absent.
base::Json ToJson(const Backup& b);
// [] when empty.
base::Json ToJson(const std::vector<Backup>& list);

}  // namespace backup
