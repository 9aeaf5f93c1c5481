// Backups onto a drive that loses its power at a random moment: the tests' FUSE file system keeps
// only what was synced (a file's bytes by its own sync, a folder's entries by the folder's sync)
// and, when the power goes, drops everything else and fails every later call. A card of small and
// big files goes to that drive and to a healthy one; after the cut the drive is unmounted and what
// survived is mounted again. Every copy the library calls verified must be whole there, every other
// copy on it pending or failed (and whole if its final name survived), and the healthy drive's
// copies all verified. The program then starts again on the same library: a deep check of the
// drive finds nothing missing or changed, its manifests hold and list every verified copy (see
// manifestsHold), and the card backs up whole onto it once more.
//
// The first run cuts the power only once the backup has ended (a drive whose power goes right
// after a backup keeps it all) and counts the drive calls a backup makes; every later run cuts it
// at a call drawn from that count. QUORVEL_POWER_RUNS sets the number of later runs
// (QUORVEL_POWER_DEFAULT_RUNS, from the build, when it is not set) and QUORVEL_POWER_SEED the seed
// of their cards and moments (printed, to replay a failure).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "backup/tests/fixture.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "base/hash.h"
#include "store/store.h"
#include "testing/testing.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::HangingFs;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::strtoll(v, nullptr, 10) : fallback;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Xxh128Of(const std::string& bytes) {
  base::Xxh128 h;
  h.Update(bytes);
  return h.Hex();
}

struct Tally {
  int runs = 0;
  int cutsDuring = 0;           // runs whose power went while the backup ran (the others: after it)
  int64_t checked = 0;          // copies on the drive the library called verified, held against the card
  int64_t lost = 0;             // of them, not whole after the cut
  int64_t unfinished = 0;       // copies on the drive pending or failed after the cut
  int unfinishedManifests = 0;  // manifests the cut left without their chain entry
};

// One backup with the power cut at the `cut_at`-th drive call after its start (0: only once it has
// ended). Returns the drive calls the backup made up to the cut.
int64_t OneRun(const std::string& when, uint64_t seed, int64_t cut_at, Tally& tally) {
  std::mt19937_64 rng(seed);
  const base::Context ctx = base::Context::Background();
  quorvel::testing::TempDir folder;
  const fs::path dir = folder.path();
  quorvel::testing::Mounts mounts;
  EXPECT_EQ(mounts.Tmpfs(dir.string(), "size=512m"), "");
  const std::string root_a = (dir / "A/Brimstow").string(), root_b = (dir / "B/Brimstow").string();
  fs::create_directories(root_a);
  fs::create_directories(root_b);

  // The library is a file, for the program to start again on.
  const std::string library = (dir / "library.db").string();
  std::shared_ptr<store::DB> db;
  std::shared_ptr<Service> svc;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, base::Json> finished;  // by ingest
  auto start = [&] {
    auto opened = store::Open(library);
    if (!opened) {
      ADD_FAILURE() << when << ": " << opened.error().message();
      return false;
    }
    db = *opened;
    svc = Service::New(db, [&](const std::string& name, const base::Json& payload) {
      if (name != "ingest:finished") return;
      std::lock_guard lock(mu);
      finished[payload["ingestId"].get<int64_t>()] = payload;
      cv.notify_all();
    });
    testing::SetDiskOf(*svc, [](const std::string& root) { return root; });
    return true;
  };
  auto waitFinished = [&](int64_t id) {
    std::unique_lock lock(mu);
    const bool ended = cv.wait_for(lock, std::chrono::minutes(3), [&] { return finished.contains(id); });
    EXPECT_TRUE(ended) << when << ": ingest " << id << " did not finish";
    lock.unlock();
    quorvel::testing::WaitUntil([&] { return svc->Ingests().RunningCount() == 0; });
    lock.lock();
    return ended ? finished[id] : base::Json();
  };
  if (!start()) return 0;
  auto loc_a = svc->Locations().AddDriveLocation(ctx, "ana", "Alpha", root_a, {}, false);
  auto loc_b = svc->Locations().AddDriveLocation(ctx, "ana", "Beta", root_b, {}, false);
  EXPECT_TRUE(loc_a && loc_b) << when << ": " << (loc_a ? loc_b : loc_a).error().message();
  if (!loc_a || !loc_b) return 0;
  const int64_t a = loc_a->ID, b = loc_b->ID;
  // From here on the drives are mounts in the volumes folder: A a healthy one (its folder bound
  // onto itself), B the one that loses its power.
  ::setenv("QUORVEL_VOLUMES_DIR", dir.c_str(), 1);
  EXPECT_EQ(mounts.Bind((dir / "A").string(), (dir / "A").string()), "");
  auto ev = svc->Events().CreateEvent(ctx, "ana", "Power Cut", "2026-06-01", 2, {a, b});
  EXPECT_TRUE(ev);
  if (!ev) return 0;

  // Small files, which go through the run's lanes and are made durable in groups, and a few bigger
  // than the copier's chunk, copied one by one, in a random order.
  card::Volume vol;
  vol.Path = (dir / "EOS_DIGITAL").string();
  vol.Name = "EOS_DIGITAL";
  vol.UUID = "1234-ABCD";
  std::map<std::string, std::string> card;
  std::vector<size_t> sizes;
  for (int i = 0; i < 12; i++) sizes.push_back(std::uniform_int_distribution<size_t>(4 << 10, 900 << 10)(rng));
  for (int i = 0; i < 3; i++) sizes.push_back(std::uniform_int_distribution<size_t>(3 << 19, 6 << 20)(rng));
  std::shuffle(sizes.begin(), sizes.end(), rng);
  for (size_t i = 0; i < sizes.size(); i++) {
    const std::string rel = fmt::format("DCIM/100EOS/IMG_{:04d}.JPG", i + 1);
    std::string data(sizes[i], '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string p = vol.Path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes(p.c_str(), tv);
    card[rel] = std::move(data);
  }

  // B becomes the drive that loses its power.
  const std::string backing = (dir / "B.backing").string();
  fs::rename(dir / "B", backing);
  fs::create_directory(dir / "B");
  auto drive =
      std::make_unique<HangingFs>((dir / "B").string(), HangingFs::PowerLoss{backing, (dir / "B.state").string()});
  EXPECT_EQ(drive->skip(), "");
  if (!drive->skip().empty()) return 0;

  IngestRequest req;
  req.EventID = ev->ID;
  req.Volume = vol;
  req.LocationIDs = {a, b};
  req.Owner = "Anna";
  const int64_t calls_before = drive->PowerState().calls;
  if (cut_at > 0) drive->CutPowerAt(cut_at);
  auto id = svc->Ingests().StartBackup(ctx, "ana", req);
  const base::Json fin = id ? waitFinished(*id) : base::Json();
  HangingFs::Power power = drive->PowerState();
  const int64_t calls = power.calls - calls_before;
  // Cut while the start looked at the drive, the backup is refused.
  EXPECT_TRUE(id || power.cut) << when << ": " << id.error().message();
  if (power.cut) {
    tally.cutsDuring++;
  } else {
    EXPECT_EQ(fin["status"], "done") << when << ": " << fin.dump();
    drive->CutPower();
    power = drive->PowerState();
  }
  EXPECT_TRUE(power.cut) << when;

  // What survived is mounted again where the drive was.
  drive.reset();
  EXPECT_EQ(mounts.Bind(backing, (dir / "B").string()), "") << when;

  // The library against the drives: every file was read whole from the card and hashed, every copy
  // on A is verified and whole, every copy on B is whole or was never called verified.
  auto rows = db->Query(
      "SELECT f.rel_path, f.hash, c.location_id, c.status, c.verified_hash, c.dest_path, c.error FROM copies c"
      " JOIN files f ON f.id = c.file_id ORDER BY f.rel_path, c.location_id");
  EXPECT_TRUE(rows);
  if (!rows) return calls;
  if (id) {
    EXPECT_EQ(rows->size(), 2 * card.size()) << when;
  }
  int64_t verified_on_b = 0;
  for (const auto& r : *rows) {
    const std::string rel = r.Text(0), status = r.Text(3), dest = r.Text(5);
    const auto src = card.find(rel);
    if (src == card.end()) {
      ADD_FAILURE() << when << ": a file the card never held: " << rel;
      continue;
    }
    // The file's hash is recorded once all its copies of a run were written; a verified copy
    // carries the hash it was read back with either way.
    const std::string want = Xxh128Of(src->second);
    if (!r.Text(1).empty()) {
      EXPECT_EQ(r.Text(1), want) << when << ": " << rel;
    }
    if (status == "verified") {
      EXPECT_EQ(r.Text(4), want) << when << ": " << dest;
    }
    if (r.Int(2) == a) {
      EXPECT_EQ(status, "verified") << when << ": " << dest << " (" << r.Text(6) << ")";
      EXPECT_TRUE(ReadFile(dest) == src->second) << when << ": " << dest << " is not the card's file";
      continue;
    }
    if (status != "verified") {
      EXPECT_TRUE(status == "pending" || status == "failed") << when << ": " << dest << " is " << status;
      tally.unfinished++;
      // A copy gets its final name only once its bytes are durable: one the cut left there is whole.
      if (fs::exists(dest)) {
        EXPECT_TRUE(ReadFile(dest) == src->second)
            << when << ": " << dest << " (" << status << ") is not the card's file";
      }
      continue;
    }
    verified_on_b++;
    tally.checked++;
    const std::string there = ReadFile(dest);
    if (!fs::exists(dest) || Xxh128Of(there) != want) {
      tally.lost++;
      ADD_FAILURE() << when << ": " << dest << " is called verified, and after the cut it "
                    << (fs::exists(dest)
                            ? fmt::format("holds {} bytes that are not the card's {}", there.size(), src->second.size())
                            : std::string("is gone"));
    }
  }

  // The program starts again on the library with the drive as it came back.
  svc.reset();
  db.reset();
  if (!start()) return calls;
  EXPECT_TRUE(svc->Ingests().Recover(ctx)) << when;
  auto found = svc->Locations().DeepCheckLocation(ctx, "ana", b);
  EXPECT_TRUE(found) << when << ": " << (found ? "" : found.error().message());
  if (found) {
    for (const auto& d : *found) {
      // A copy cut short may be left under its temporary name, or whole under its final one while
      // the library calls it failed: those are the drive's leftovers, not lost copies.
      EXPECT_EQ(d.Kind, "unexpected") << when << ": " << d.Path << " " << d.Detail;
    }
  }
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM copies WHERE location_id = ? AND status = 'verified'", {b})->Int(0),
            verified_on_b)
      << when;
  // What the manifests tell of the cut: nothing. A generation cut between its manifest and its
  // chain is no generation yet, and the copies the run verified before the cut, which it never
  // listed, are listed by the verification itself (and by the next backup) before it reads them.
  // Every finding is a fault.
  const auto manifestsHold = [&](const std::string& stage) {
    auto check = svc->Locations().VerifyManifests(ctx, "ana", b);
    EXPECT_TRUE(check) << when << stage << ": " << (check ? "" : check.error().message());
    if (!check) return;
    for (const auto& f : check->Findings) {
      ADD_FAILURE() << when << stage << ": manifest " << f.Path << ": " << f.Kind << " " << f.Detail;
    }
    // It read every copy the library holds verified there: each is listed.
    EXPECT_EQ(check->Files, verified_on_b) << when << stage;
  };
  // How many generations the cut left unfinished (a manifest the chain does not name yet).
  for (const auto& e : fs::recursive_directory_iterator(root_b)) {
    if (e.path().extension() != ".mhl" || e.path().parent_path().filename() != "ascmhl") continue;
    const std::string chain = ReadFile((e.path().parent_path() / "ascmhl_chain.xml").string());
    if (chain.find(e.path().filename().string()) == std::string::npos) tally.unfinishedManifests++;
  }
  manifestsHold("");

  // The card again: everything not yet on B is copied there, and every copy verifies.
  const bool all_there = verified_on_b == static_cast<int64_t>(card.size());
  auto again = all_there ? base::Result<int64_t>(0) : svc->Ingests().StartBackup(ctx, "ana", req);
  EXPECT_TRUE(again) << when << ": " << (again ? "" : again.error().message());
  if (again && !all_there) {
    const base::Json fin2 = waitFinished(*again);
    EXPECT_EQ(fin2["status"], "done") << when << " (the card again): " << fin2.dump();
    auto statuses = db->Query("SELECT c.dest_path, c.status, c.error FROM copies c");
    for (const auto& r : *statuses) {
      EXPECT_EQ(r.Text(1), "verified") << when << " (the card again): " << r.Text(0) << " " << r.Text(2);
      const std::string rel = r.Text(0).substr(r.Text(0).find("DCIM/"));
      EXPECT_TRUE(ReadFile(r.Text(0)) == card[rel]) << when << " (the card again): " << r.Text(0);
    }
    // The history written now stands whole, whatever the cut left of the one before.
    verified_on_b = static_cast<int64_t>(card.size());
    manifestsHold(" (the card again)");
  }
  svc.reset();
  db.reset();
  ::unsetenv("QUORVEL_VOLUMES_DIR");
  tally.runs++;
  return calls;
}

TEST(PowerLoss, everyCopyCalledVerifiedIsWholeAfterTheDrivesPowerIsCut) {
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
  const int64_t runs = EnvInt("QUORVEL_POWER_RUNS", QUORVEL_POWER_DEFAULT_RUNS);
  const auto seed = static_cast<uint64_t>(EnvInt("QUORVEL_POWER_SEED", static_cast<int64_t>(std::random_device{}())));
  std::cout << fmt::format("power cuts: {} from seed {} (QUORVEL_POWER_SEED replays them)\n", runs, seed);
  Tally tally;
  // The first run, cut only once the backup has ended, tells how many drive calls a backup makes.
  const int64_t calls = OneRun(fmt::format("the run cut after its end (seed {})", seed), seed, 0, tally);
  ASSERT_GT(calls, 0);
  for (int64_t run = 1; run <= runs && !::testing::Test::HasFatalFailure(); ++run) {
    const uint64_t run_seed = seed + static_cast<uint64_t>(run);
    std::mt19937_64 rng(run_seed ^ 0x9e3779b97f4a7c15ULL);
    const int64_t cut_at = std::uniform_int_distribution<int64_t>(1, calls)(rng);
    OneRun(fmt::format("run {} (seed {}, cut at drive call {} of about {})", run, run_seed, cut_at, calls), run_seed,
           cut_at, tally);
  }
  std::cout << fmt::format(
      "power cuts: {} runs ({} cut while the backup ran), copies checked: {}, copies lost: {}, copies left pending or "
      "failed: {}, manifests left without their chain entry: {}\n",
      tally.runs, tally.cutsDuring, tally.checked, tally.lost, tally.unfinished, tally.unfinishedManifests);
  ::unsetenv("QUORVEL_VOLUMES_DIR");  // also after a run that stopped short
  EXPECT_EQ(tally.runs, runs + 1);
  EXPECT_EQ(tally.lost, 0);
}

}  // namespace
}  // namespace backup
