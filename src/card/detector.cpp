#include <dirent.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "card/card.h"
#include "fsprobe/fsprobe.h"

namespace card {
namespace {

// The entry names of dir in byte order; whatever could be read when listing fails part-way. The
// listing reads only the folder that holds the mount points, never a mounted volume.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class Poller {
 public:
  Poller(const PollDetector& d, const base::Context& ctx, base::Channel<VolumeEvent>& out)
      : d_(d), ctx_(ctx), out_(out) {}

  // One poll; false when a send was cut short and Run must return.
  bool Poll() {
    std::set<std::string> present;
    for (const auto& name : ListNames(d_.Dir)) {
      std::string path = base::JoinPath({d_.Dir, name});
      present.insert(path);
      if (known_.contains(path)) continue;
      auto vol = d_.Info(path);
      if (!vol) continue;  // not describable yet (still mounting, a plain folder): asked again next poll
      known_.emplace(path, *vol);
      if (!vol->Internal && !out_.Send(ctx_, VolumeEvent{true, *vol})) return false;
    }
    for (auto it = known_.begin(); it != known_.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      const Volume gone = std::move(it->second);
      it = known_.erase(it);
      if (!gone.Internal && !out_.Send(ctx_, VolumeEvent{false, gone})) return false;
    }
    return true;
  }

 private:
  const PollDetector& d_;
  const base::Context& ctx_;
  base::Channel<VolumeEvent>& out_;
  std::map<std::string, Volume> known_;  // mount path -> its description when it was first seen
};

}  // namespace

void PollDetector::Run(const base::Context& ctx, base::Channel<VolumeEvent>& out) const {
  using Clock = base::Context::Clock;
  Poller poller(*this, ctx, out);
  auto next = Clock::now() + Interval;
  if (!poller.Poll()) return;
  for (;;) {
    const auto now = Clock::now();
    if (now < next) {
      if (ctx.WaitFor(next - now)) return;
    } else if (ctx.Done()) {
      return;
    }
    if (!poller.Poll()) return;
    // Like a ticker with a slow reader: ticks missed during a long poll collapse into one.
    next += Interval;
    if (next < Clock::now()) next = Clock::now();
  }
}

PollDetector SystemPollDetector() { return PollDetector{fsprobe::VolumesDir(), kPollInterval, DescribeVolume}; }

}  // namespace card
