// The Tools page's conversion: the encoders at hand, the plans of a request, and the conversion
// run as the job "convert".
#include "app/tools_convert.hpp"

#include <chrono>
#include <optional>

#include "app/tools.hpp"
#include "base/file.hpp"

namespace zorv::app {

namespace {

using namespace std::chrono_literals;

// How long the page may wait for the encoders or the plans.
constexpr base::Duration kPlanLimit = 60s;
// The least time between two progress events of one file.
constexpr base::Duration kProgressEvery = 250ms;

// The encoder a conversion used, as the log names it.
std::string EncoderOf(const convert::Plan& plan, const convert::Options& options,
                      const convert::Encoders& encoders) {
  // A repack is logged as "copy" whatever the preset, so this test has to come first. A preset
  // other than kAudio and kSmaller falls through to the H264 encoder.
  if (plan.Repack) return "copy";
  if (options.Preset == convert::kAudio) return "audio";
  if (options.Preset == convert::kSmaller) return encoders.Smaller;
  return encoders.H264;
}

}  // namespace

convert::Encoders ToolsService::Encoders(const ::zorv::service::Service& svc) {
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kPlanLimit);
  convert::Encoders found = convert::Find(ctx, svc.Tools().FFmpeg);
  release();
  return found;
}

std::vector<convert::Plan> ToolsService::PlanConvert(const ::zorv::service::Service& svc,
                                                     const ConvertRequest& request) {
  // One deadline covers the encoder search and all the probes together, so a long list of files
  // shares the 60 seconds.
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kPlanLimit);
  std::vector<convert::Plan> planned = plans(ctx, svc, request.Paths, request.Options);
  release();
  return planned;
}

// The answer can be shorter than paths, since some entries are dropped without a plan, so match
// plans to files by Path and not by position.
std::vector<convert::Plan> ToolsService::plans(const base::Context& ctx,
                                               const ::zorv::service::Service& svc,
                                               const std::vector<std::string>& paths,
                                               const convert::Options& options) {
  convert::Encoders encoders = convert::Find(ctx, svc.Tools().FFmpeg);
  std::shared_ptr<media::Prober> probe = prober(svc);
  std::vector<convert::Plan> planned;
  for (const std::string& path : paths) {
    // A relative path would be looked up from the program's own working folder, so only absolute
    // ones go on to Stat and the prober.
    if (!media::KindOf(path) || !path.starts_with('/')) continue;
    auto st = base::Stat(path);
    if (!st) continue;
    int64_t size = st->st_size;
    auto info = probe->Info(ctx, path);
    if (!info) {
      // A file that is there but fails its probe keeps a place in the answer, with the reason in
      // Why; one that can't be stat'ed is left out.
      planned.push_back({.Path = path, .Why = "It can't be read", .Size = size});
      continue;
    }
    planned.push_back(convert::PlanFile(path, size, options, *info, encoders));
  }
  return planned;
}

base::Error ToolsService::Convert(const std::shared_ptr<::zorv::service::Service>& svc,
                                  ConvertRequest request) {
  // The job holds its own reference to svc and owns the request, because its body outlives this
  // call.
  return jobs_.start("convert", false,
                     [this, svc, request = std::move(request)](const base::Context& ctx) {
                       convertRun(ctx, *svc, request);
                     });
}

// Doesn't wait: the run notices through its ctx, starts no further file and still sends
// "convert:done".
void ToolsService::StopConvert() { jobs_.cancel("convert"); }

void ToolsService::convertRun(const base::Context& ctx, const ::zorv::service::Service& svc,
                              const ConvertRequest& request) {
  const std::string& ffmpeg = svc.Tools().FFmpeg;
  const convert::Options& options = request.Options;
  convert::Encoders encoders = convert::Find(ctx, ffmpeg);
  // Every file is planned before the first is converted, so no "convert:file" goes out until all
  // the probes are over.
  for (const convert::Plan& plan : plans(ctx, svc, request.Paths, options)) {
    if (ctx.Err()) break;
    if (!plan.Do) {
      emit("convert:file", Converting{.path = plan.Path, .status = "skipped", .error = plan.Why});
      continue;
    }
    Converting working{.path = plan.Path, .status = "working", .out = plan.Out};
    emit("convert:file", working);
    // The progress callback runs on this task only: its timer needs no lock.
    std::optional<base::MonoClock::time_point> last;
    auto progress = [&](double done) {
      auto now = base::MonoClock::now();
      // The first call passes because last is empty. After an event at 1000 ms, a call at 1200 ms
      // is dropped and one at 1250 ms is sent. A dropped final call costs nothing, as the closing
      // event carries a done of 1.
      if (last && now - *last < kProgressEvery) return;
      last = now;
      working.done = done;
      emit("convert:file", working);
    };
    auto size = convert::Run(ctx, ffmpeg, progress, plan, options, encoders);
    if (size) {
      seam_.log.Info("converted a file", {{"path", plan.Path},
                                          {"out", plan.Out},
                                          {"preset", options.Preset},
                                          {"encoder", EncoderOf(plan, options, encoders)},
                                          {"size", *size}});
      emit("convert:file",
           Converting{
               .path = plan.Path, .status = "done", .done = 1, .out = plan.Out, .size = *size});
      continue;
    }
    // A stop is the user's doing, not a failure worth a log line.
    if (!(ctx.Err() && base::Is(size.error(), ctx.Err()))) {
      // An error other than the context's own is still logged, even when a stop came at the same
      // time.
      seam_.log.Warn("couldn't convert a file",
                     {{"path", plan.Path}, {"preset", options.Preset}, {"err", size.error()}});
    }
    // A file cut short by a stop is reported here too, which closes the "working" state sent
    // earlier.
    emit("convert:file", Converting{.path = plan.Path,
                                    .status = "failed",
                                    .done = 1,
                                    .out = plan.Out,
                                    .error = size.error().Message()});
  }
  emit("convert:done", ToolDone{});
}

}  // namespace zorv::app
