#include <cerrno>

#include "base/oserror.hpp"
#include "httpdl/download.hpp"
#include "httpdl/httpdl.hpp"
#include "platform/rename.hpp"

namespace zorv::httpdl {
namespace {

// Without watch links the part file simply moves to the final path: renamed, or copied and
// deleted when the two lie on different file systems.
base::Error MovePart(const std::string& final_path, const std::string& part_path, bool) {
  base::Error err = platform::Rename(part_path, final_path);
  if (!err) return {};
  if (base::ErrnoOf(err) != EXDEV) return err;
  if (base::Error copied = platform::CopyFile(part_path, final_path)) return copied;
  return platform::Remove(part_path);
}

Seams WithDefaults(Seams seams) {
  if (!seams.MakeLink)
    seams.MakeLink = [](const std::string&, const std::string&) { return false; };
  if (!seams.FinishLink) seams.FinishLink = MovePart;
  return seams;
}

std::shared_ptr<net::Client> DefaultClient() {
  net::Options options;
  options.header_timeout = std::chrono::seconds(30);
  options.max_idle_connections = 32;
  return std::make_shared<net::Client>(options);
}

}  // namespace

Runner::Runner(Options options) {
  auto shared = std::make_shared<Shared>();
  shared->client = options.Client ? options.Client : DefaultClient();
  shared->backoff = options.Backoff ? options.Backoff : detail::exponentialBackoff;
  shared->stall = options.Stall;
  shared->progress_every = options.ProgressEvery;
  shared->save_every = options.SaveEvery;
  shared->seams = WithDefaults(std::move(options.Seams));
  shared->log = options.Log ? *options.Log : base::Logger::Default();
  shared_ = std::move(shared);
}

base::Error Runner::Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) {
  auto d = std::make_shared<detail::download>(shared_, std::move(job), reporter);
  base::Error err = d->run(ctx);
  if (const StatusError* status = base::As<StatusError>(err)) {
    switch (status->Code) {
      case 401:
      case 403:
      case 404:
      case 410: {
        return engine::NewRefused(status->Code, d->doneCount() > 0, err.Message());
      }
      default:
        break;
    }
  }
  return err;
}

std::shared_ptr<Runner> New(Options options) {
  return std::make_shared<Runner>(std::move(options));
}

}  // namespace zorv::httpdl
