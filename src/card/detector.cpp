#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include "base/path.h"
#include "card/card.h"
#include "fsprobe/fsprobe.h"

namespace card {
namespace {

// The folder with its links resolved, as the mount table writes the mount points below it. It lies
// on the system disk, never on a volume.
std::string Resolved(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return dir;
  return buf;
}

class Poller {
 public:
  Poller(const PollDetector& d, const base::Context& ctx, base::Channel<VolumeEvent>& out)
      : d_(d), ctx_(ctx), out_(out), dir_(base::CleanPath(d.Dir)) {}

  // One poll; false when a send was cut short and Run must return.
  bool Poll() {
    auto table = d_.Mounts ? d_.Mounts() : platform::Mounts();
    if (!table) return true;
    // Mount point -> device, for the mounts directly below the folder; a later mount on a point
    // hides the earlier ones, and overwrites them here.
    std::map<std::string, std::string> present;
    const std::string real = Resolved(dir_);
    for (const auto& m : *table) {
      const std::string point = base::CleanPath(m.MountPoint);
      const std::string parent = base::DirPath(point);
      if (parent == point || (parent != dir_ && parent != real)) continue;
      present[base::JoinPath({dir_, base::BasePath(point)})] = m.Device;
    }
    for (auto it = known_.begin(); it != known_.end();) {
      auto now = present.find(it->first);
      if (now != present.end() && now->second == it->second.device) {
        ++it;
        continue;
      }
      const Known gone = std::move(it->second);
      it = known_.erase(it);
      if (!gone.volume.Internal && !out_.Send(ctx_, VolumeEvent{false, gone.volume, gone.device})) return false;
    }
    for (const auto& [path, device] : present) {
      if (known_.contains(path)) continue;
      auto vol = d_.Info(path);
      if (!vol) continue;  // not describable yet (still mounting): asked again next poll
      known_.emplace(path, Known{*vol, device});
      if (!vol->Internal && !out_.Send(ctx_, VolumeEvent{true, *vol, device})) return false;
    }
    return true;
  }

 private:
  struct Known {
    Volume volume;  // its description when it was first seen
    std::string device;
  };
  const PollDetector& d_;
  const base::Context& ctx_;
  base::Channel<VolumeEvent>& out_;
  const std::string dir_;
  std::map<std::string, Known> known_;  // by mount path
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
