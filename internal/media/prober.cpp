#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "base/blocking.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/task_set.hpp"
#include "media/media.hpp"

namespace zorv::media {

base::Result<Prober::FileStamp> Prober::StampOf(const std::string& path) {
  auto st = base::Stat(path);
  if (!st) return base::Fail(st.error());
  return FileStamp{static_cast<int64_t>(st->st_size),
                   static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
}

base::Result<media::Info> Prober::Info(const base::Context& ctx, const std::string& path) {
  base::Result<FileStamp> stamp = StampOf(path);
  if (!stamp) return base::Fail(stamp.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = infos_.find(path); it != infos_.end() && it->second.stamp == *stamp) {
      if (it->second.err) return base::Fail(it->second.err);
      return it->second.info;
    }
  }
  base::Result<media::Info> probed = Probe(ctx, FFprobe, path);
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  if (infos_.size() >= detail::kMaxKept) infos_.clear();
  KeptInfo& kept = infos_[path];
  kept.stamp = *stamp;
  kept.info = probed ? *probed : media::Info{};
  kept.err = probed ? base::Error{} : probed.error();
  return probed;
}

Stop Prober::StopsAt(const base::Context& ctx, const std::string& path, const media::Info& info) {
  base::Result<FileStamp> stamp = StampOf(path);
  if (!stamp) return {};
  {
    std::lock_guard lock(mu_);
    if (auto it = stops_.find(path); it != stops_.end() && it->second.stamp == *stamp) {
      return it->second.stop;
    }
  }
  Stop stop = media::StopsAt(ctx, FFprobe, path, info);
  if (ctx.Done()) return {};
  std::lock_guard lock(mu_);
  if (stops_.size() >= detail::kMaxKept) stops_.clear();
  stops_[path] = KeptStop{*stamp, stop};
  return stop;
}

base::Error Prober::All(const base::Context& ctx, const std::vector<std::string>& paths,
                        const Callback& callback) {
  std::mutex callback_mu;  // serialises the callbacks, which may block
  base::FanOut(&tasks_, paths.size(), kAllAtOnce, [&](size_t position) {
    if (ctx.Done()) return;
    base::Result<media::Info> info = Info(ctx, paths[position]);
    std::lock_guard lock(callback_mu);
    if (ctx.Done()) return;
    callback(position, info ? *info : media::Info{}, info ? base::Error{} : info.error());
  });
  return ctx.Err();
}

}  // namespace zorv::media
