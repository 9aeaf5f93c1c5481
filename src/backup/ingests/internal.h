// What the ingests part's runs share among their files and with the final check: a copy's
// outcome and how it is stored, the card's own ASC MHL histories, and the naming of copies. Inner
// to the backup module (its tests reach it through quorvel_backup_internals).
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/ingests/ingests.h"
#include "base/error.h"
#include "mhl/mhl.h"
#include "store/store.h"

namespace backup {

// What reading one copy back found.
struct copyOutcome {
  int64_t fileID = 0;
  int64_t locID = 0;
  std::string status;  // "verified" or "failed"
  std::string hash;    // read back from the copy; "" when none
  std::string err;     // "" for verified
};

// A card file that reads otherwise than the card's own ASC MHL history records it.
struct historyMismatch {
  int64_t fileID = 0;
  std::string path;    // on the card
  std::string detail;  // which hash differs, as recorded and as read
};

// The card's own ASC MHL histories: the original hashes they give each file, by its path on the
// card, and what the run's reads found against them.
struct cardHistory {
  std::map<std::string, std::vector<mhl::Hash>> expected;
  // The history at the card's root, as read: it describes the very folder the card's files go to,
  // so each card folder's history on a drive begins with it.
  mhl::History root;
  // The histories nested in the card's folders, as read, by their folder's path on the card
  // ("DCIM/100CANON"): the same folder in each card folder on a drive has a history that begins
  // with it, and lists that folder's files.
  std::map<std::string, mhl::History> nested;
  // The algorithms besides XXH3-128 and XXH64 (which every read makes) that the card's history
  // gives the file in, to be computed by the same read; none for a file it does not list.
  std::vector<std::string> furtherAlgorithms(const std::string& rel_path) const;
  // Why the file read with these hashes (`further` in the algorithms furtherAlgorithms named) is
  // not what the card's history says: every algorithm it gives the file in is compared, and one
  // that was not computed is a mismatch too, never passed over. "" when all are the same, or when
  // the history does not list the file.
  std::string mismatch(const std::string& rel_path, const std::string& xxh128, const std::string& xxh64,
                       const std::vector<mhl::Hash>& further) const;

  // Filled by the run's readers, under the run's lock for them. The further hashes of each file
  // read whole (by file id), which its drives' generations list beside the card's; and the files
  // that differ from the card's history.
  std::map<int64_t, std::vector<mhl::Hash>> further;
  std::vector<historyMismatch> problems;
};

// Stores the outcome on the copy: the one statement of every verification, a run's and the final
// check's.
base::Status storeOutcome(store::Querier& q, const copyOutcome& o, const std::string& now);

// The collision rule for a card path already used in the card's folder: "IMG_0001.JPG" becomes
// "IMG_0001 (2).JPG", then " (3)", and so on; the extension starts at the name's last ".".
std::string uniqueRel(const std::string& rel, const std::set<std::string>& used);

}  // namespace backup
