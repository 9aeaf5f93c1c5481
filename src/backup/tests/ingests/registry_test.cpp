#include <thread>

#include "backup/tests/fixture.h"
#include "backup/ingests/ingests.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;

class Registry : public ServiceTest {
 protected:
  // Registers an ingest whose cancel function only records the call.
  std::shared_ptr<runningIngest> Add(int64_t id, int64_t event, int64_t card, const std::string& path,
                                     std::atomic<int>* cancels = nullptr) {
    auto e = std::make_shared<runningIngest>();
    e->eventID = event;
    e->cardID = card;
    e->volumePath = path;
    e->progress.IngestID = id;
    e->progress.CardLabel = "card-" + std::to_string(id);
    // The pointer is captured by value, so the caller's counter must outlive every later cancel,
    // including the one made by unregisterIngest.
    e->cancel = [cancels] {
      if (cancels) (*cancels)++;
    };
    registry().registerIngest(id, e);
    return e;
  }
};

TEST_F(Registry, findsIngestsByTheExactMountPath) {
  Add(1, 10, 100, "/media/u/EOS");
  Add(2, 10, 101, "/media/u/EOS");
  Add(3, 11, 102, "/media/u/Other");
  EXPECT_EQ(svc->Ingests().RunningOnVolume("/media/u/EOS"),
            (std::map<int64_t, std::string>{{1, "card-1"}, {2, "card-2"}}));
  EXPECT_TRUE(svc->Ingests().RunningOnVolume("/media/u/EOS/").empty());
  EXPECT_TRUE(svc->Ingests().RunningOnVolume("/media/u/eos").empty());
  EXPECT_EQ(svc->Ingests().RunningCount(), 3);
  EXPECT_TRUE(registry().isRunning(10));
  EXPECT_FALSE(registry().isRunning(12));
}

TEST_F(Registry, progressAndCancelIgnoreUnknownIngests) {
  std::atomic<int> cancels{0};
  auto e = Add(1, 10, 100, "/m", &cancels);
  registry().setProgress(1, [](Progress& p) { p.FilesDone = 3; });
  registry().setProgress(9, [](Progress& p) { p.FilesDone = 99; });
  EXPECT_EQ(e->progress.FilesDone, 3);
  svc->Ingests().CancelBackup(9);
  svc->Ingests().CancelBackup(1);
  svc->Ingests().CancelBackup(1);
  EXPECT_EQ(cancels, 2);  // harmless twice; the run decides what a cancel means
  registry().unregisterIngest(1);
  EXPECT_EQ(cancels, 3);  // leaving the registry releases the context
  svc->Ingests().CancelBackup(1);
  EXPECT_EQ(cancels, 3);
  EXPECT_EQ(svc->Ingests().RunningCount(), 0);
}

TEST_F(Registry, stopVolumeWaitsForEveryRunToLeave) {
  auto [run_ctx, run_cancel] = base::WithCancel(base::Context::Background());
  auto e1 = Add(1, 10, 100, "/m");
  auto e2 = Add(2, 10, 101, "/m");
  Add(3, 10, 102, "/elsewhere");
  e1->cancel = run_cancel;
  e2->cancel = run_cancel;
  // A "run" that leaves the registry a while after it was cancelled.
  std::thread run([&, c = run_ctx] {
    c.Wait();
    std::this_thread::sleep_for(120ms);
    registry().unregisterIngest(1);
    std::this_thread::sleep_for(60ms);
    registry().unregisterIngest(2);
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->Ingests().StopVolume(ctx, "/m"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 170ms);
  EXPECT_EQ(svc->Ingests().RunningCount(), 1);
  run.join();
  EXPECT_TRUE(svc->Ingests().StopVolume(ctx, "/nothing-here"));
}

TEST_F(Registry, stopVolumeGivesUpWithTheContextsError) {
  Add(1, 10, 100, "/m");
  auto [short_ctx, c] = base::WithTimeout(ctx, 50ms);
  auto st = svc->Ingests().StopVolume(short_ctx, "/m");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(svc->Ingests().RunningCount(), 1);  // still registered; it ends by itself later
}

TEST(ProgressJson, keysAndEmptyLocations) {
  Progress p;
  p.IngestID = 4;
  p.Phase = "waiting";
  p.Queue = 2;
  // The whole text is compared, so key order counts too; an empty list is written as null, not [].
  EXPECT_EQ(base::EncodeJSON(ToJson(p)).value(),
            R"({"ingestId":4,"eventId":0,"cardId":0,"cardLabel":"","phase":"waiting","queue":2,"filesDone":0,)"
            R"("filesTotal":0,"bytesDone":0,"bytesFinished":0,"bytesTotal":0,"currentFile":"","failed":0,)"
            R"("rateMBps":0,"cardMBps":0,"etaSeconds":-1,"limitedBy":"","locations":null})");
  p.Locations.push_back({1, "A", 0.5});
  EXPECT_NE(base::EncodeJSON(ToJson(p)).value().find(R"("locations":[{"locationId":1,"label":"A","busy":0.5}])"),
            std::string::npos);
}

}  // namespace
}  // namespace backup
