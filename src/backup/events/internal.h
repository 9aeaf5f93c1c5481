// What the events part's files share: the report's contact sheets and texts, and a backup's status
// and speeds. Inner to the backup module (its tests reach it through quorvel_backup_internals).
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/events/events.h"

namespace backup {

// The most pictures of one card on the report's contact sheet: four rows of six; the rest are
// counted ("and 120 more").
inline constexpr size_t kSheetTiles = 24;

// Sizes in powers of 1000 as the screens show them ("1.5 MB"); a library timestamp as
// "2024-06-01 14:03:12 UTC" (another text unchanged).
std::string reportBytes(int64_t bytes);
std::string reportTime(const std::string& ts);

// The status of a backup from its counts, running state and removal.
std::string backupStatus(const Backup& b);

// The speed figures from stored statistics: bytes and nanoseconds.
BackupSpeed speedOf(int64_t bytes_written, int64_t write_ns, int64_t verify_bytes, int64_t verify_ns,
                    int64_t source_bytes, int64_t source_ns, int64_t wall_ns);

}  // namespace backup
