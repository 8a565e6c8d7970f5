/*
 * Runs a download job whose real address has to be found on a web page first. Run hands a job
 * without Resolve straight to Next; otherwise it asks Resolver within a time limit, copies the
 * answer's address, headers and cookies into the job and passes that on. BrowserError sorts
 * failures of such a search into cancellations, returned as they are, and unfound errors.
 */
#include "pagedl/pagedl.hpp"

#include <filesystem>

#include "base/format.hpp"

namespace zorv::pagedl {

namespace detail {

// Prefers the last part of Path, so "/tmp/a/clip.mp4" gives "clip.mp4", then Filename, then Title.
std::string nameOf(const engine::Job& job) {
  if (!job.Path.empty()) return std::filesystem::path(job.Path).filename().string();
  if (!job.Filename.empty()) return job.Filename;
  return job.Title;
}

}  // namespace detail

base::Error Runner::Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) {
  if (!job.Resolve) return Next->Run(ctx, std::move(job), reporter);
  if (!Resolver) return engine::NewUnfound(ErrNoBrowser);

  std::string stage = "Finding the stream";
  base::Duration limit = Limits.Find;
  if (job.Show) {
    stage = Files ? "Waiting for its link to be clicked in your browser"
                  : "Waiting for the video to play in your browser";
    limit = Limits.Show;
  }
  reporter.Stage(stage);

  Request request{
      .Page = job.URL,
      .Fallback = job.Fallback,
      .Show = job.Show,
      .File = Files,
      .Name = detail::nameOf(job),
      .Tags = job.Meta.Tags,
      .Length =
          std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(job.Length)),
  };
  base::Result<Source> answer;
  {
    auto [limited, cancel] = base::WithTimeout(ctx, limit);
    answer = Resolver->Resolve(limited, request);
    cancel();
  }
  reporter.Stage("");
  // Tests the caller's ctx, not the limited one: when just the limit runs out, the resolver's own
  // error is returned below.
  if (ctx.Done()) return ctx.Err();
  if (!answer) return answer.error();

  if (answer->Caught) {
    reporter.Relinked({.URL = answer->URL, .Headers = answer->Headers, .Cookies = answer->Cookies});
  }
  job.Resolve = false;
  job.Show = false;
  job.URL = answer->URL;
  job.Headers = answer->Headers;
  job.Cookies = answer->Cookies;
  job.Meta.Tags = job.Meta.Tags.Or(answer->Tags);
  // Skipped when a subtitle address or text is already set. A failed pick leaves both empty and
  // the download goes on without them.
  if (!job.Choice.Subs.empty() && job.Choice.SubURL.empty() && job.Choice.SubText.empty()) {
    auto picked =
        subs::Pick(ctx, answer->Captions, job.Choice.Subs, answer->Headers, answer->Cookies);
    job.Choice.SubURL = picked ? picked->URL : "";
    job.Choice.SubText = picked ? picked->Text : "";
  }
  return Next->Run(ctx, std::move(job), reporter);
}

base::Error BrowserError(const base::Error& err, const Request& request) {
  if (!err) return {};
  if (base::Is(err, base::kCanceled)) return err;
  if (base::Is(err, ErrNoBrowser)) return engine::NewUnfound(err);
  if (request.Show && base::Is(err, base::kDeadlineExceeded)) {
    return engine::NewUnfound(
        base::Errorf(request.File ? "its link wasn't clicked on the page within %d minutes"
                                  : "the video didn't play on its page within %d minutes",
                     10));
  }
  // Without Show the details are dropped, a passed deadline included.
  if (!request.Show) return engine::NewUnfound(ErrNotPlayed);
  return engine::NewUnfound(err);
}

}  // namespace zorv::pagedl
