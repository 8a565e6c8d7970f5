// The Tools page's conversion: the encoders at hand, the plans of a request, and the conversion
// run as the job "convert".
#include "toolspages/convert.hpp"

#include <chrono>
#include <optional>

#include "base/file.hpp"
#include "bind/bind.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {

namespace {

using namespace std::chrono_literals;

// How long the page may wait for the encoders or the plans.
constexpr base::Duration kPlanLimit = 60s;
// The least time between two progress events of one file.
constexpr base::Duration kProgressEvery = 250ms;

// The encoder a conversion used, as the log names it.
std::string EncoderOf(const convert::Plan& plan, const convert::Options& options,
                      const convert::Encoders& encoders) {
  if (plan.Repack) return "copy";
  if (options.Preset == convert::kAudio) return "audio";
  if (options.Preset == convert::kSmaller) return encoders.Smaller;
  return encoders.H264;
}

}  // namespace

void convertTool::addMethods(bind::Table& t) {
  using bind::Svc;
  t.Served("Encoders", [this](const base::Context&, const Svc& svc) { return Encoders(*svc); });
  t.Served("PlanConvert", [this](const base::Context&, const Svc& svc, ConvertRequest request) {
    // An empty list, never null.
    return std::optional(PlanConvert(*svc, request));
  });
  t.Served("Convert", [this](const base::Context&, const Svc& svc, ConvertRequest request) {
    return Convert(svc, std::move(request));
  });
  t.Served("StopConvert", [this](const base::Context&, const Svc&) { StopConvert(); });
}

convert::Encoders convertTool::Encoders(const ::zorv::service::Service& svc) {
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kPlanLimit);
  convert::Encoders found = convert::Find(ctx, svc.Tools().FFmpeg);
  release();
  return found;
}

std::vector<convert::Plan> convertTool::PlanConvert(const ::zorv::service::Service& svc,
                                                    const ConvertRequest& request) {
  // The encoders are found under their own limit, and the files' probes get the whole of theirs:
  // on a busy machine a slow encoder test must not leave a readable file "It can't be read".
  convert::Encoders encoders = Encoders(svc);
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kPlanLimit);
  std::vector<convert::Plan> planned = plans(ctx, svc, request.Paths, request.Options, encoders);
  release();
  return planned;
}

std::vector<convert::Plan> convertTool::plans(const base::Context& ctx,
                                              const ::zorv::service::Service& svc,
                                              const std::vector<std::string>& paths,
                                              const convert::Options& options,
                                              const convert::Encoders& encoders) {
  std::shared_ptr<media::Prober> probe = tools_.prober(svc);
  std::vector<convert::Plan> planned;
  for (const std::string& path : paths) {
    if (!media::KindOf(path) || !path.starts_with('/')) continue;
    auto st = base::Stat(path);
    if (!st) continue;
    int64_t size = st->st_size;
    auto info = probe->Info(ctx, path);
    if (!info) {
      planned.push_back({.Path = path, .Why = "It can't be read", .Size = size});
      continue;
    }
    planned.push_back(convert::PlanFile(path, size, options, *info, encoders));
  }
  return planned;
}

base::Error convertTool::Convert(const std::shared_ptr<::zorv::service::Service>& svc,
                                 ConvertRequest request) {
  return tools_.runs().start("convert", false,
                             [this, svc, request = std::move(request)](const base::Context& ctx) {
                               convertRun(ctx, *svc, request);
                             });
}

void convertTool::StopConvert() { tools_.runs().cancel("convert"); }

void convertTool::convertRun(const base::Context& ctx, const ::zorv::service::Service& svc,
                             const ConvertRequest& request) {
  const std::string& ffmpeg = svc.Tools().FFmpeg;
  const convert::Options& options = request.Options;
  convert::Encoders encoders = convert::Find(ctx, ffmpeg);
  for (const convert::Plan& plan : plans(ctx, svc, request.Paths, options, encoders)) {
    if (ctx.Err()) break;
    if (!plan.Do) {
      tools_.emit<"convert:file">(
          Converting{.path = plan.Path, .status = "skipped", .error = plan.Why});
      continue;
    }
    Converting working{.path = plan.Path, .status = "working", .out = plan.Out};
    tools_.emit<"convert:file">(working);
    // The progress callback runs on this task only: its timer needs no lock.
    std::optional<base::MonoClock::time_point> last;
    auto progress = [&](double done) {
      auto now = base::MonoClock::now();
      if (last && now - *last < kProgressEvery) return;
      last = now;
      working.done = done;
      tools_.emit<"convert:file">(working);
    };
    auto size = convert::Run(ctx, ffmpeg, progress, plan, options, encoders);
    if (size) {
      seam_.log.Info("converted a file", {{"path", plan.Path},
                                          {"out", plan.Out},
                                          {"preset", options.Preset},
                                          {"encoder", EncoderOf(plan, options, encoders)},
                                          {"size", *size}});
      tools_.emit<"convert:file">(Converting{
          .path = plan.Path, .status = "done", .done = 1, .out = plan.Out, .size = *size});
      continue;
    }
    // A stop is the user's doing, not a failure worth a log line.
    if (!(ctx.Err() && base::Is(size.error(), ctx.Err()))) {
      seam_.log.Warn("couldn't convert a file",
                     {{"path", plan.Path}, {"preset", options.Preset}, {"err", size.error()}});
    }
    tools_.emit<"convert:file">(Converting{.path = plan.Path,
                                           .status = "failed",
                                           .done = 1,
                                           .out = plan.Out,
                                           .error = size.error().Message()});
  }
  tools_.emit<"convert:done">(ToolDone{});
}

}  // namespace zorv::toolspages
