// Cards and drives as folders under a temporary folder, an event with two drive locations, and a
// way to wait for an ingest to end.
#pragma once

#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "copier/copier.h"
#include "fixture.h"
#include "testing/testing.h"

namespace backup::testing {

namespace fs = std::filesystem;

// The stall time-out of the tests' stalled runs: seconds, so that a call that does not hang comes
// back within it under ThreadSanitizer on a loaded machine too, and a healthy drive is never given
// up. What such a run may take beyond it stays short of the default stall time-out, so that a run
// that waited out the default instead of its own is told apart.
inline constexpr std::chrono::seconds kStall{2};
inline constexpr std::chrono::seconds kSlack{20};
static_assert(kStall + kSlack < copier::kStallTimeout);
// How a run tells of a drive that stopped answering.
inline const std::string kDriveWords = "drive not responding \u2014 eject it and plug it in again";

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Open(":memory:");
    ASSERT_TRUE(opened);
    db = *opened;
    svc = Service::New(db, [this](const std::string& name, const base::Json& payload) {
      if (onNote) onNote(name, payload);
      std::lock_guard lock(mu);
      notes.push_back({name, payload});
      cv.notify_all();
    });
    // The drives are folders of one file system here; each stands for a disk of its own.
    SetDiskOf(*svc, [](const std::string& root) { return root; });
    root_a = Mkdir("A/Brimstow");
    root_b = Mkdir("B/Brimstow");
    a = svc->Locations().AddDriveLocation(ctx, "ana", "Alpha", root_a, {}, false).value().ID;
    b = svc->Locations().AddDriveLocation(ctx, "ana", "Beta", root_b, {}, false).value().ID;
    auto ev = svc->Events().CreateEvent(ctx, "ana", "Smith Wedding", "2026-06-01", 2, {a, b});
    ASSERT_TRUE(ev);
    event = *ev;
    vol.Path = Mkdir("EOS_DIGITAL");
    vol.Name = "EOS_DIGITAL";
    vol.UUID = "1234-ABCD";
  }
  // The runs are joined before the mounts and the folder go (the members after it).
  void TearDown() override { svc.reset(); }

  std::string Mkdir(const std::string& rel) {
    const std::string p = (dir / rel).string();
    fs::create_directories(p);
    return p;
  }
  // Writes a card file of `size` bytes with content derived from `seed`, and a fixed time.
  void Photo(const std::string& rel, size_t size, int seed = 0, time_t mtime = 1700000000) {
    const std::string p = vol.Path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 31 + seed * 7 + i / 4096) & 0xFF);
    std::ofstream(p, std::ios::binary) << data;
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
  }
  IngestRequest Request(std::vector<int64_t> locs, std::string owner = "Anna") {
    IngestRequest r;
    r.EventID = event.ID;
    r.Volume = vol;
    r.LocationIDs = std::move(locs);
    r.Owner = std::move(owner);
    return r;
  }
  // Waits for the ingest's "ingest:finished", for its run to leave the registry and for the
  // "data:changed" its run sends last, so that a test clearing the notes next hears nothing more of
  // this run. The limit is for a run under ThreadSanitizer on a loaded machine; a run that ends waits
  // only as long as it takes.
  base::Json WaitFinished(int64_t ingest_id, std::chrono::seconds limit = std::chrono::seconds(180)) {
    std::unique_lock lock(mu);
    base::Json found;
    const bool ok = cv.wait_for(lock, limit, [&] {
      bool finished = false;
      for (const auto& [name, payload] : notes) {
        if (!finished && name == "ingest:finished" && payload["ingestId"] == ingest_id) {
          found = payload;
          finished = true;
        } else if (finished && name == "data:changed") {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "ingest " << ingest_id << (found.is_null() ? " did not finish" : " did not tell it had ended");
    lock.unlock();
    quorvel::testing::WaitUntil([&] { return svc->Ingests().RunningOnVolume(vol.Path).empty(); }, limit);
    return found;
  }
  // The notifier runs on the service's threads: touch the notes only under mu.
  void ClearNotes() {
    std::lock_guard lock(mu);
    notes.clear();
  }
  std::vector<std::string> NoteNames() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.first);
    return out;
  }
  std::string CardFolder(const std::string& root, const std::string& owner, const std::string& label) {
    return location::CardDir(location::EventDir(root, event.ID, event.Date, event.Name), 2, owner, label);
  }
  static std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The handle the service's parts share.
  Library& lib() { return LibraryOf(*svc); }
  // The ingests being started or running.
  IngestRegistry& registry() { return RegistryOf(*svc); }
  int64_t Count(const std::string& sql, const store::Args& args = {}) { return db->QueryRow(sql, args)->Int(0); }
  std::vector<std::string> CopyStatuses(const std::string& rel) {
    auto rows = db->Query(
        "SELECT c.status || ':' || c.error FROM copies c JOIN files f ON f.id = c.file_id WHERE f.rel_path = ?"
        " ORDER BY c.location_id",
        {rel});
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.Text(0));
    return out;
  }
  std::vector<audit::Entry> Audit(const std::string& prefix = "") { return audit::List(ctx, *db, prefix, 0).value(); }
  bool PartFilesLeft() {
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().string().ends_with(".part")) return true;
    return false;
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<store::DB> db;
  std::shared_ptr<Service> svc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, base::Json>> notes;
  // Called with every notification, on the thread that sends it and before it is kept; set it
  // before starting what sends them.
  std::function<void(const std::string&, const base::Json&)> onNote;
  quorvel::testing::TempDir folder;
  fs::path dir = folder.path();
  std::string root_a, root_b;
  int64_t a = 0, b = 0;
  Event event;
  card::Volume vol;
  quorvel::testing::Mounts mounts;  // after folder: unmounted before it is removed
};

}  // namespace backup::testing
