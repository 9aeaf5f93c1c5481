// A service over a fresh in-memory library, with the notifications it sent.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "backup/backup.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/registry.h"
#include "backup/ingests/run_state.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/testing.h"
#include "store/schema.h"

namespace backup::testing {

// The tallies against a count from scratch: every group and tally the rows make, and no other. The
// tallies are the recount afterwards.
inline void ExpectTalliesRecount(store::DB& db, const std::string& when) {
  SCOPED_TRACE(when);
  auto kept = db.Query(
      "SELECT event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes FROM file_tallies"
      " WHERE files <> 0 OR bytes <> 0 ORDER BY 1, 2, 3, 4, 5, 6, 7");
  auto kept_copies = db.Query(
      "SELECT event_id, card_id, location_id, status, copies, bytes FROM copy_tallies"
      " WHERE copies <> 0 OR bytes <> 0 ORDER BY 1, 2, 3, 4");
  auto kept_sets = db.Query(
      "SELECT event_id, card_id, unsettled, removed, verified_at, files FROM verified_set_tallies"
      " WHERE files <> 0 ORDER BY 1, 2, 3, 4, 5");
  ASSERT_TRUE(db.Exec("DELETE FROM file_tallies"));
  ASSERT_TRUE(db.Exec("DELETE FROM copy_tallies"));
  ASSERT_TRUE(db.Exec("DELETE FROM verified_set_tallies"));
  ASSERT_TRUE(db.ExecScript(store::kTallyFill));
  auto fresh = db.Query(
      "SELECT event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes FROM file_tallies"
      " ORDER BY 1, 2, 3, 4, 5, 6, 7");
  auto fresh_copies =
      db.Query("SELECT event_id, card_id, location_id, status, copies, bytes FROM copy_tallies ORDER BY 1, 2, 3, 4");
  auto fresh_sets = db.Query(
      "SELECT event_id, card_id, unsettled, removed, verified_at, files FROM verified_set_tallies"
      " ORDER BY 1, 2, 3, 4, 5");
  auto text = [](const store::Rows& rows) {
    std::string out;
    for (const auto& r : rows) {
      for (size_t i = 0; i < r.size(); i++) out += r.Text(i) + "|";
      out += "\n";
    }
    return out;
  };
  EXPECT_EQ(text(*kept), text(*fresh));
  EXPECT_EQ(text(*kept_copies), text(*fresh_copies));
  EXPECT_EQ(text(*kept_sets), text(*fresh_sets));
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    svc = Service::New(db, [this](const std::string& name, const base::Json& payload) {
      std::lock_guard lock(mu);
      notes.push_back({name, payload});
    });
    // The drives are folders of one file system here; each stands for a disk of its own.
    SetDiskOf(*svc, [](const std::string& root) { return root; });
  }
  // Returns a copy made under the lock, so a test can compare it without holding mu.
  std::vector<std::string> NoteNames() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.first);
    return out;
  }
  // The handle the service's parts share.
  Library& lib() { return LibraryOf(*svc); }
  // The ingests being started or running.
  IngestRegistry& registry() { return RegistryOf(*svc); }
  // The query must yield a row, as count(*) does even over an empty table.
  int64_t Count(const std::string& sql, const store::Args& args = {}) { return db->QueryRow(sql, args)->Int(0); }
  std::vector<audit::Entry> Audit() { return audit::List(ctx, *db, "", 0).value(); }
  // Inserts the row directly instead of calling AddDriveLocation, so the root need not exist on
  // disk.
  int64_t AddLocationRow(const std::string& label = "Drive", const std::string& root = "/media/u/Drive/Brimstow") {
    auto r = db->Exec("INSERT INTO locations (kind, label, root_path, created_at) VALUES ('drive', ?, ?, ?)",
                      {label, root, store::Now()});
    // ASSERT does not compile in a function that returns a value.
    EXPECT_TRUE(r);
    return r->last_insert_id;
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<store::DB> db;
  std::shared_ptr<Service> svc;
  std::mutex mu;
  std::vector<std::pair<std::string, base::Json>> notes;
};

}  // namespace backup::testing
