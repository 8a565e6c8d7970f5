#include "base/tasks.hpp"
#include "httpdl/errors.hpp"
#include "httpdl/httpdl.hpp"
#include "httpdl/transfer.hpp"

namespace zorv::httpdl {
namespace {

// The most connections of all runs at once; more wait for one to end. Nothing a connection waits
// for waits for another connection to start, so waiting is only slower, never stuck.
constexpr size_t kConnections = 64;
// The most watches of larger files' fetches at once; more wait for one to end. A watch waits
// only for its own connections, which never wait for a watch.
constexpr size_t kWatches = 64;

std::shared_ptr<net::Client> DefaultClient() {
  net::Options options;
  options.header_timeout = std::chrono::seconds(30);
  options.max_idle_connections = 32;
  return std::make_shared<net::Client>(options);
}

}  // namespace

Runner::Runner(Options options)
    : tasks_(std::make_unique<base::Tasks>(kConnections)),
      watches_(std::make_unique<base::Tasks>(kWatches)) {
  auto shared = std::make_shared<Shared>();
  shared->client = options.Client ? options.Client : DefaultClient();
  shared->backoff = options.Backoff ? options.Backoff : detail::exponentialBackoff;
  shared->stall = options.Stall;
  shared->progress_every = options.ProgressEvery;
  shared->save_every = options.SaveEvery;
  shared->log = options.Log ? *options.Log : base::Logger::Default();
  shared->free_space = options.FreeSpace ? options.FreeSpace : platform::FreeSpace;
  shared->own_allowed = options.OwnAllowed;
  shared_ = std::move(shared);
}

Runner::~Runner() = default;

base::Error Runner::Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) {
  auto d =
      std::make_shared<detail::transfer>(shared_, *tasks_, *watches_, std::move(job), reporter);
  base::Error err = d->run(ctx);
  if (const net::StatusError* status = base::As<net::StatusError>(err)) {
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
  if (detail::sameAnswer(err)) return engine::NewPermanent(err);
  return err;
}

std::shared_ptr<Runner> New(Options options) {
  return std::make_shared<Runner>(std::move(options));
}

}  // namespace zorv::httpdl
