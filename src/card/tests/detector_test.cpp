#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "card/card.h"

namespace card {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A volumes folder whose entries are plain folders, described by a fake InfoFunc; the detector runs
// on a thread of the fixture's own.
class Detector : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("card-detector-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  void Start(std::chrono::nanoseconds interval, size_t queue = kVolumeQueueCapacity) {
    out_ = std::make_unique<base::Channel<VolumeEvent>>(queue);
    detector_ = PollDetector{dir_.string(), interval, [this](const std::string& path) { return Describe(path); }};
    thread_ = std::thread([this] {
      detector_.Run(ctx_, *out_);
      returned_ = true;
    });
  }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // The fake description: fails while failures_[name] is above zero; "Boot" is internal.
  base::Result<Volume> Describe(const std::string& path) {
    std::lock_guard lock(mu_);
    const std::string name = fs::path(path).filename().string();
    ++calls_[name];
    if (failures_[name] > 0) {
      --failures_[name];
      return base::Fail("not mounted yet");
    }
    return Volume{path, name, uuid_[name], 1000, true, name == "Boot", false};
  }

  std::optional<VolumeEvent> Next(std::chrono::milliseconds deadline = 5s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
    auto ev = out_->Recv(ctx);
    cancel();
    return ev;
  }

  // Adds an entry and waits for its mount event: proof that at least one whole poll ran since.
  void Barrier(const std::string& name) {
    fs::create_directory(dir_ / name);
    auto ev = Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Volume.Name, name);
  }

  int Calls(const std::string& name) {
    std::lock_guard lock(mu_);
    return calls_[name];
  }

  fs::path dir_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::unique_ptr<base::Channel<VolumeEvent>> out_;
  PollDetector detector_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  std::mutex mu_;  // guards calls_, failures_ and uuid_ (the fake InfoFunc's state); nothing is taken under it
  std::map<std::string, int> calls_;
  std::map<std::string, int> failures_;
  std::map<std::string, std::string> uuid_;
};

TEST_F(Detector, reportsVolumesAlreadyMountedAtOnceInNameOrderButNotInternalOnes) {
  for (const char* name : {"Boot", "NIKON", "EOS_DIGITAL"}) fs::create_directory(dir_ / name);
  Start(1h);  // only the first poll, which happens at once, can report anything
  auto first = Next();
  auto second = Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first,
            (VolumeEvent{true, Volume{(dir_ / "EOS_DIGITAL").string(), "EOS_DIGITAL", "", 1000, true, false, false}}));
  EXPECT_EQ(second->Volume.Name, "NIKON");
  EXPECT_TRUE(second->Mounted);
  Stop();
  EXPECT_EQ(out_->Size(), 0u);
  EXPECT_EQ(Calls("Boot"), 1);
}

TEST_F(Detector, describesEachMountOnceAndReportsItsRemovalWithTheRememberedVolume) {
  fs::create_directory(dir_ / "Boot");
  fs::create_directory(dir_ / "CARD");
  {
    std::lock_guard lock(mu_);
    uuid_["CARD"] = "first";
  }
  Start(5ms);
  auto mounted = Next();
  ASSERT_TRUE(mounted.has_value());
  EXPECT_EQ(mounted->Volume.UUID, "first");
  // Another card now sits under the same mount name; the entry never left the listing.
  {
    std::lock_guard lock(mu_);
    uuid_["CARD"] = "second";
  }
  Barrier("M1");
  Barrier("M2");
  EXPECT_EQ(Calls("CARD"), 1);
  EXPECT_EQ(Calls("Boot"), 1);

  // The internal volume goes first: an event for it would come before the card's.
  fs::remove(dir_ / "Boot");
  fs::remove(dir_ / "CARD");
  auto gone = Next();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, (VolumeEvent{false, mounted->Volume}));
  Stop();
  EXPECT_EQ(out_->Size(), 0u);
}

TEST_F(Detector, retriesAVolumeThatCannotBeDescribedYetAndReportsItOnce) {
  fs::create_directory(dir_ / "CARD");
  {
    std::lock_guard lock(mu_);
    failures_["CARD"] = 3;
  }
  Start(5ms);
  auto ev = Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Volume.Name, "CARD");
  EXPECT_EQ(Calls("CARD"), 4);
  Barrier("M1");
  Barrier("M2");
  EXPECT_EQ(Calls("CARD"), 4);
}

TEST_F(Detector, endsWithoutSendingWhenCancelledWhileTheQueueIsFull) {
  Start(5ms, 1);
  ASSERT_TRUE(out_->TrySend(VolumeEvent{false, Volume{"/earlier", "EARLIER"}}));
  fs::create_directory(dir_ / "CARD");
  // Wait until the detector described the card: it is now waiting for room at its send.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Calls("CARD") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Calls("CARD"), 1);
  cancel_();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!returned_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  if (!returned_) (void)out_->Recv();  // let a stuck detector go so the fixture can join it
  ASSERT_TRUE(returned_);
  thread_.join();
  ASSERT_EQ(out_->Size(), 1u);
  EXPECT_EQ(out_->Recv()->Volume.Name, "EARLIER");
}

}  // namespace
}  // namespace card
