#include <algorithm>

#include "backup/ingests/registry.h"
#include "backup/ingests/run_state.h"
#include "backup/library/library.h"

namespace backup {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr auto kBusyWindow = std::chrono::seconds(5);
// One second longer than kRateWindow, so trimming to it leaves the samples the rate window needs.
constexpr auto kSampleHorizon = std::chrono::seconds(11);
constexpr auto kEtaAfter = std::chrono::seconds(3);

// The oldest sample at most `window` before the newest (the newest itself at worst).
const liveSample& WindowStart(const std::vector<liveSample>& samples, Clock::duration window) {
  // Samples are in time order, so the first one inside the window is the oldest. The list must not
  // be empty.
  const liveSample& newest = samples.back();
  for (const auto& s : samples) {
    if (newest.at - s.at <= window) return s;
  }
  return newest;
}

}  // namespace

void liveProgress(Progress& p, const std::vector<liveSample>& samples, const std::map<int64_t, std::string>& labels) {
  p.EtaSeconds = -1;
  if (samples.size() < 2) return;
  const liveSample& n = samples.back();

  const liveSample& a = WindowStart(samples, kRateWindow);
  const double t = std::chrono::duration<double>(n.at - a.at).count();
  if (t > 0) {
    auto done = [](const liveSample& s) {
      return (static_cast<double>(s.read) + static_cast<double>(s.finished)) * 0.5;
    };
    p.RateMBps = (done(n) - done(a)) / 1e6 / t;
    p.CardMBps = static_cast<double>(n.read - a.read) / 1e6 / t;
    if (n.at - a.at >= kEtaAfter && p.RateMBps > 0) {
      p.EtaSeconds = (static_cast<double>(p.BytesTotal) - done(n)) / 1e6 / p.RateMBps;
    }
  }

  const liveSample& b = WindowStart(samples, kBusyWindow);
  const double m = static_cast<double>(std::chrono::duration_cast<nanoseconds>(n.at - b.at).count());
  if (m <= 0) return;
  double best = 0;
  std::string best_label;
  p.Locations.clear();
  for (const auto& [loc, total] : n.drive) {
    const auto before = b.drive.find(loc);
    const double was = before == b.drive.end() ? 0 : static_cast<double>(before->second.count());
    const double share = std::min(1.0, (static_cast<double>(total.count()) - was) / m);
    const auto label = labels.find(loc);
    p.Locations.push_back(LiveLocation{loc, label == labels.end() ? "" : label->second, share});
    if (share > best) {
      best = share;
      best_label = p.Locations.back().Label;
    }
  }
  std::sort(p.Locations.begin(), p.Locations.end(), [](const auto& x, const auto& y) { return x.Label < y.Label; });
  if (n.read == b.read && n.finished == b.finished) return;
  const double w = static_cast<double>((n.wait - b.wait).count()) / m;
  if (w < 0.25) {
    p.LimitedBy = "card";
  } else if (best >= 0.5) {
    p.LimitedBy = best_label;
  }
}

void Ingests::kickLive() { (void)liveKick_.TrySend(std::monostate{}); }

void Ingests::startLive() {
  if (!registry_.beginLive()) {
    // Already running: wake it so the new ingest shows at once.
    kickLive();
    return;
  }
  spawn([this] { liveLoop(); });
}

namespace {

using Entry = IngestRegistry::liveEntry;

// What the live progress task keeps of the runs from one tick to the next.
struct liveTrack {
  std::map<int64_t, std::vector<liveSample>> history;
  std::map<int64_t, std::string> phases;  // of each ingest at its last sample: its speeds restart with a new phase
  std::map<int64_t, std::string> labels;

  // The progress of every registered ingest, oldest queued first, with the speeds of the runs.
  std::vector<Progress> tick(std::vector<Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& x, const Entry& y) { return x.queuedAt < y.queuedAt; });
    std::vector<Progress> out;
    std::set<int64_t> seen;
    int waiting = 0;
    for (auto& e : entries) {
      seen.insert(e.progress.IngestID);
      if (e.live) {
        sampleRun(e);
      } else {
        if (e.progress.Phase == "waiting") e.progress.Queue = ++waiting;
        e.progress.EtaSeconds = -1;
      }
      out.push_back(std::move(e.progress));
    }
    for (auto it = history.begin(); it != history.end();) {
      it = seen.count(it->first) ? std::next(it) : history.erase(it);
    }
    for (auto it = phases.begin(); it != phases.end();) {
      it = seen.count(it->first) ? std::next(it) : phases.erase(it);
    }
    return out;
  }

  // Takes a sample of the run and fills its speeds from its samples.
  void sampleRun(Entry& e) {
    {
      std::lock_guard lock(e.live->mu);
      for (const auto& [id, label] : e.live->labels) labels[id] = label;
    }
    auto& samples = history[e.progress.IngestID];
    if (auto& phase = phases[e.progress.IngestID]; phase != e.progress.Phase) {
      samples.clear();
      phase = e.progress.Phase;
    }
    samples.push_back(e.live->sample(e.progress));
    while (samples.size() > 1 && samples.back().at - samples.front().at > kSampleHorizon) {
      samples.erase(samples.begin());
    }
    if (e.progress.Phase == "cascading") {
      cascadeSpeeds(e, samples);
    } else {
      liveProgress(e.progress, samples, labels);
    }
  }

  // The card is free: the speeds are the cascade's, over the secondaries' copies, and what
  // limits it is the busiest drive, never the card.
  void cascadeSpeeds(Entry& e, const std::vector<liveSample>& samples) {
    Progress c = e.progress;
    {
      std::lock_guard lock(e.live->mu);
      c.BytesTotal = e.live->cascadeTotal;
    }
    liveProgress(c, samples, labels);
    e.progress.RateMBps = c.RateMBps;
    e.progress.CardMBps = 0;
    e.progress.EtaSeconds = c.EtaSeconds;
    e.progress.Locations = c.Locations;
    e.progress.LimitedBy.clear();
    double best = 0.5;
    for (const auto& l : c.Locations) {
      if (l.Busy >= best && !c.LimitedBy.empty()) {
        best = l.Busy;
        e.progress.LimitedBy = l.Label;
      }
    }
  }
};

}  // namespace

void Ingests::liveLoop() {
  liveTrack track;
  auto next_tick = Clock::now() + liveEvery_;
  for (bool first = true;; first = false) {
    if (!first) {
      // Until the ticker fires or a wake-up arrives, whichever is first.
      const auto left = next_tick - Clock::now();
      if (left > Clock::duration::zero()) {
        auto [tick_ctx, cancel] = base::WithTimeout(base::Context::Background(), left);
        (void)liveKick_.Recv(tick_ctx);
        cancel();
      }
      const auto now = Clock::now();
      while (next_tick <= now) next_tick += liveEvery_;
    }
    std::vector<Entry> entries = registry_.liveTick();
    if (entries.empty()) break;
    lib_.notify("ingests:progress", ToJson(track.tick(std::move(entries))));
  }
  lib_.notify("ingests:progress", base::Json::array());
}

}  // namespace backup
