// The program killed (SIGKILL, as a crash or a power cut of the process would) at random moments of
// a backup of a card of many files to two ext4 drives, started again and given the card again: the
// library stays sound, its audit chain verifies, a file under its final name on a drive is always a
// whole copy, every copy the library calls verified is the card's file, and once the card has been
// backed up again every copy is verified.
//
// QUORVEL_CRASH_RUNS sets the number of runs (QUORVEL_CRASH_DEFAULT_RUNS, from the build, when it
// is not set) and QUORVEL_CRASH_SEED the seed of their moments (printed, to replay a failure).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <set>

#include <fmt/format.h>

#include "shell/tests/system.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

// Mostly small files, which are written in one call, and a few larger than the copier's chunk,
// which take several: a kill can cut those short on the drive.
constexpr int kSmallFiles = 120;
constexpr int kLargeFiles = 3;
constexpr int kFiles = kSmallFiles + kLargeFiles;

Card::Files CardFiles(uint64_t seed) {
  Card::Files files = MakeCardFiles(kSmallFiles, 4 << 10, 300 << 10, seed);
  files.merge(MakeCardFiles(kLargeFiles, 9 << 19, 6 << 20, seed + 1, kSmallFiles + 1));
  return files;
}

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::strtoll(v, nullptr, 10) : fallback;
}

// Final files (not ".part") on the drive below root, without reading them.
int CountFinals(const std::string& root) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    if (p.ends_with(".JPG")) n++;
  }
  return n;
}

// Where in the backup the program is killed.
enum class Moment { starting, copying, ending };

struct Tally {
  int runs = 0;
  int64_t checked = 0;    // copies the library called verified, held against the card
  int64_t lost = 0;       // of them, or of the copies after the card came back, not the card's file
  int64_t leftParts = 0;  // ".part" files a kill left behind (removed by the next backup)
  std::map<Moment, int> moments;
};

// Holds what the library and the drives say against the card's files. `whole`: every copy must be
// verified by now. Returns the copies checked; counts lost copies into tally.
int64_t CheckCopies(const std::string& when, const std::string& library, const Card& card,
                    const std::vector<const LoopDrive*>& drives, bool whole, Tally& tally) {
  const Library lib = ReadLibrary(library);
  if (!lib.error.empty() && !fs::exists(library)) {
    // Killed before the library was made: nothing can have been copied.
    EXPECT_FALSE(whole) << when << ": " << lib.error;
    return 0;
  }
  EXPECT_EQ(lib.error, "") << when;
  EXPECT_EQ(lib.integrity, "ok") << when;
  std::map<std::string, const CopyRow*> by_dest;
  int64_t checked = 0;
  for (const auto& c : lib.copies) {
    by_dest[c.destPath] = &c;
    const auto src = card.files().find(c.relPath);
    if (src == card.files().end()) {
      ADD_FAILURE() << when << ": the library has a file the card never held: " << c.relPath;
      continue;
    }
    if (whole && c.status != "verified") {
      ADD_FAILURE() << when << ": " << c.destPath << " is " << c.status << " (" << c.error << ")";
      tally.lost++;
      continue;
    }
    if (c.status != "verified") continue;
    checked++;
    const std::string want = Xxh128Of(src->second);
    const bool same = ReadFile(c.destPath) == src->second && fs::exists(c.destPath);
    EXPECT_TRUE(same) << when << ": verified copy " << c.destPath << " is not the card's file";
    EXPECT_EQ(c.verifiedHash, want) << when << ": " << c.destPath;
    EXPECT_EQ(c.fileHash, want) << when << ": " << c.relPath;
    if (!same) tally.lost++;
  }
  if (whole) {
    EXPECT_EQ(lib.copies.size(), card.files().size() * drives.size()) << when;
  }
  for (const LoopDrive* d : drives) {
    const DriveFiles on = ReadDrive(d->path());
    for (const auto& [path, content] : on.finals) {
      const auto row = by_dest.find(path);
      if (row == by_dest.end()) {
        ADD_FAILURE() << when << ": a file the library does not know: " << path;
        continue;
      }
      // A final name is given only to a whole, synced copy: never to one cut short by the kill.
      const std::string& want = card.files().at(row->second->relPath);
      EXPECT_TRUE(content == want) << when << ": " << path << " holds " << content.size()
                                   << " bytes that are not the card's " << want.size() << " (" << row->second->status
                                   << ")";
    }
    if (whole) {
      EXPECT_EQ(on.parts, std::vector<std::string>{}) << when;
    } else {
      tally.leftParts += static_cast<int64_t>(on.parts.size());
    }
  }
  return checked;
}

int64_t ListedCards(Program& prog) {
  const auto a = prog.Call("MountedCards", "[]");
  return a.json.is_array() ? static_cast<int64_t>(a.json.size()) : -1;
}

void OneRun(int run, uint64_t seed, Tally& tally) {
  std::mt19937_64 rng(seed);
  const Scratch dir;
  LoopDrive a(dir / "a.img", dir / "vols/DRIVE_A", 96);
  LoopDrive b(dir / "b.img", dir / "vols/DRIVE_B", 96);
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(b.error(), "");
  Card card(dir / "staging", dir / "vols/EOS_DIGITAL", CardFiles(seed), 96);
  ASSERT_EQ(card.error(), "");
  const std::vector<const LoopDrive*> drives{&a, &b};
  const int copies = kFiles * 2;

  auto prog = std::make_unique<Program>(dir.path());
  ASSERT_EQ(prog->error(), "");
  const int64_t loc_a = prog->Ok("UseDrive", fmt::format(R"(["{}", "Drive A"])", a.path())).value("id", int64_t{0});
  const int64_t loc_b = prog->Ok("UseDrive", fmt::format(R"(["{}", "Drive B"])", b.path())).value("id", int64_t{0});
  ASSERT_GT(loc_a, 0);
  ASSERT_GT(loc_b, 0);
  const int64_t event =
      prog->Ok("CreateEvent", fmt::format(R"(["Crash run {}", "2026-06-01", 2, [{}, {}]])", run, loc_a, loc_b))
          .value("id", int64_t{0});
  ASSERT_GT(event, 0);
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(Eventually([&] { return ListedCards(*prog) == 1; }));
  const std::string start_args =
      fmt::format(R"([{}, "{}", false, [{}, {}], false, "Anna"])", event, card.path(), loc_a, loc_b);

  // The moment: mostly while copies are made and verified, sometimes while the backup is being
  // recorded, sometimes in its last steps (the end's record, the markers).
  const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
  const Moment moment = pick == 0 ? Moment::starting : pick == 9 ? Moment::ending : Moment::copying;
  tally.moments[moment]++;
  auto started = std::async(std::launch::async, [&] { return prog->Call("StartBackup", start_args); });
  if (moment == Moment::starting) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
  } else {
    started.wait();
    const auto answer = started.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (moment == Moment::copying) {
      const int target = std::uniform_int_distribution<int>(0, copies - 1)(rng);
      Eventually([&] { return CountFinals(a.path()) + CountFinals(b.path()) >= target; }, 60s);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    } else {
      // Every copy is in place: what is left is reading the last ones back, storing the outcomes
      // and the end, and writing the markers.
      Eventually([&] { return CountFinals(a.path()) + CountFinals(b.path()) >= copies; }, 60s);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300000)(rng)));
    }
  }
  const std::string library = prog->library();
  prog->Kill();
  if (started.valid()) started.wait();
  prog.reset();

  const std::string when = fmt::format("run {} (seed {}) after the kill", run, seed);
  tally.checked += CheckCopies(when, library, card, drives, false, tally);

  // The card comes out, the program starts again, the card goes back in.
  ASSERT_TRUE(card.Remove());
  prog = std::make_unique<Program>(dir.path());
  ASSERT_EQ(prog->error(), "");
  EXPECT_EQ(prog->Ok("VerifyAudit", "[]"), "") << when;
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(Eventually([&] { return ListedCards(*prog) == 1; }));
  const auto report = prog->Ok("InspectCard", fmt::format(R"([{}, "{}"])", event, card.path()));
  if (report.value("canBackup", false)) {
    const auto again = prog->Ok("StartBackup", start_args);
    ASSERT_TRUE(again.is_number_integer()) << again.dump();
    const auto finished = prog->WaitFinished(again.get<int64_t>());
    ASSERT_TRUE(finished.has_value()) << when << ": the second backup did not finish";
    EXPECT_EQ(finished->value("status", ""), "done") << when << ": " << finished->dump();
  } else {
    EXPECT_EQ(report.value("state", ""), "full") << when << ": " << report.dump();
  }
  EXPECT_EQ(prog->Ok("VerifyAudit", "[]"), "") << when;
  EXPECT_EQ(prog->Stop(), 0);
  tally.checked += CheckCopies(fmt::format("run {} (seed {}) after the card came back", run, seed), library, card,
                               drives, true, tally);
  prog.reset();
  tally.runs++;
}

TEST(Crash, aKilledBackupLosesNoCopyAndTheCardBacksUpWholeAfterwards) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting loop drives and cards needs root";
  const int64_t runs = EnvInt("QUORVEL_CRASH_RUNS", QUORVEL_CRASH_DEFAULT_RUNS);
  const auto seed = static_cast<uint64_t>(EnvInt("QUORVEL_CRASH_SEED", static_cast<int64_t>(std::random_device{}())));
  std::cout << fmt::format("crash runs: {} from seed {} (QUORVEL_CRASH_SEED replays them)\n", runs, seed);
  Tally tally;
  for (int64_t run = 0; run < runs; ++run) {
    const uint64_t run_seed = seed + static_cast<uint64_t>(run);
    SCOPED_TRACE(fmt::format("run {} seed {}", run, run_seed));
    OneRun(static_cast<int>(run), run_seed, tally);
    if (::testing::Test::HasFatalFailure()) break;
  }
  std::cout << fmt::format(
      "crash runs: {}, copies checked: {}, copies lost: {}, .part files left by kills: {}, killed while starting {}, "
      "copying {}, ending {}\n",
      tally.runs, tally.checked, tally.lost, tally.leftParts, tally.moments[Moment::starting],
      tally.moments[Moment::copying], tally.moments[Moment::ending]);
  EXPECT_EQ(tally.runs, runs);
  EXPECT_EQ(tally.lost, 0);
}

}  // namespace
}  // namespace systest
