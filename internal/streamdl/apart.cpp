// Picture and sound fetched apart: yt-dlp first chooses the formats, then two yt-dlp processes
// fetch the picture and the sound side by side with the connections and the speed limit shared
// between them, and the main run joins the two finished parts.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/chan.hpp"
#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/task_set.hpp"
#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

namespace fs = std::filesystem;

// The picture gets two thirds, rounded down, and the sound the rest: 8 gives 5 and 3. Neither side
// goes below one, so a total of 1 becomes 1 and 1, more than was asked for.
std::pair<int64_t, int64_t> splitConnections(int64_t connections) {
  int64_t picture = std::max<int64_t>(connections * 2 / 3, 1);
  int64_t sound = std::max<int64_t>(connections - picture, 1);
  return {picture, sound};
}

// Changes o for the caller's main run: InfoFile names the saved choice and Format the chosen ids.
// With one format it stops there; with two it returns after both parts have ended.
base::Error stream::fetchApart(const base::Context& ctx, ytdlp::DownloadOptions& o) {
  std::string info = (fs::path(job_.WorkDir) / "zorv-choice.info.json").string();
  // Removed first, so that a choice left by an earlier run can't be taken for this one's.
  if (base::Error err = base::RemoveIfExists(info)) return err;
  FailureFunc fail = [this](const base::Error& err, const std::vector<std::string>& lines) {
    return failure(err, lines);
  };
  Handler titled = [this](const ytdlp::Line& line) {
    if (line.Kind == ytdlp::LineTitle) report_.Titled(line.Text);
  };
  if (base::Error err = exec(ctx, ytdlp::ChooseArgs(o), titled, fail)) return err;
  auto chosen = ytdlp::ReadChoice(info);
  if (!chosen) return chosen.error();
  for (const ytdlp::Format& f : *chosen) {
    if (base::Error err = checkShape(ctx, f)) return err;
  }
  o.InfoFile = info;
  std::string ids;
  for (const ytdlp::Format& f : *chosen) ids += (ids.empty() ? "" : "+") + f.FormatID;
  o.Format = ids;
  if (chosen->size() == 1) {
    const ytdlp::Format& f = chosen->front();
    countSize(counting_, lines_.estimate(), 6, f.Sound() ? "sound" : "video", f);
    return {};
  }
  if (chosen->size() != 2) return {};

  std::vector<ytdlp::Format> formats = *chosen;
  // From here index 0 is the picture, in the shares and in growing_ alike. o.Format was built
  // before the swap and keeps the chosen order.
  if (formats[0].Sound()) std::swap(formats[0], formats[1]);
  growing_->split(formats, parallel_);
  countSize(counting_, growing_->sideEstimate(0), 4, "picture", formats[0]);
  countSize(counting_, growing_->sideEstimate(1), 2, "sound", formats[1]);

  auto [shares_picture, shares_sound] = splitConnections(parallel_);
  const int64_t shares[2] = {shares_picture, shares_sound};
  auto [child, cancel_child] = base::WithCancel(ctx);
  base::Chan<base::Error> results(2);
  std::vector<std::function<void()>> sides;
  for (int i = 0; i < 2; i++) {
    ytdlp::DownloadOptions side_options = o;
    side_options.Part = true;
    side_options.Format = formats[static_cast<size_t>(i)].FormatID;
    side_options.Connections = static_cast<int>(std::min<int64_t>(shares[i], 1 << 10));
    if (o.LimitRate > 0) {
      // Divides by the sum of the shares, which can exceed parallel_: a limit of 3,000,000 with 5
      // and 3 gives 1,875,000 and 1,125,000. At least 1 is kept, so a tiny limit can't round down
      // to 0.
      side_options.LimitRate =
          std::max<int64_t>(o.LimitRate * shares[i] / (shares[0] + shares[1]), 1);
    }
    const size_t side = static_cast<size_t>(i);
    sides.push_back([this, side, side_options, &child, &cancel_child, &results, &fail] {
      base::Error err = exec(
          child, ytdlp::DownloadArgs(side_options),
          [this, side](const ytdlp::Line& line) { growing_->sideLine(side, line); }, fail);
      if (err) cancel_child();
      // Sent under a fresh context, because child may just have been cancelled and the result must
      // still arrive.
      results.Send(base::Context(), err);
    });
  }
  base::FanOut(&tasks_, sides);
  // Both have ended: their results are there, in the order they ended.
  base::Error held;
  for (int i = 0; i < 2; i++) {
    std::optional<base::Error> got = results.Recv();
    base::Error err = got ? *got : base::Error();
    if (!err) continue;
    // The side that was stopped may report first, so a real failure replaces a cancellation
    // already held.
    if (!held || base::Is(held, base::kCanceled)) held = err;
  }
  cancel_child();
  // When the caller itself cancelled, that outweighs whatever the sides reported.
  if (ctx.Done()) return ctx.Err();
  return held;
}

}  // namespace zorv::streamdl::detail
