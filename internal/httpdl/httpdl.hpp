// The engine's runner for plain files fetched over HTTP (kind "http"). One Runner serves every
// HTTP download of the program. A run makes the download's work folder, resumes from the state
// saved there or asks the server from byte 0 (learning the size, a published checksum, the file's
// name and whether ranges are honoured), fetches the rest over several connections into data.part
// at final offsets, and puts the finished file at its final path. A failed or stopped run leaves
// data.part and state.json behind so that the next run continues where this one stopped.
//
//   auto runner = httpdl::New();
//   engine_options.Runners["http"] = runner;
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/runner.hpp"
#include "httpdl/errors.hpp"
#include "net/browser.hpp"
#include "net/net.hpp"
#include "platform/facilities.hpp"

namespace zorv::base {
class Tasks;
}  // namespace zorv::base

namespace zorv::httpdl {

struct Options {
  // Shared by every run and connection. None: a client that waits at most 30 seconds for an
  // answer's headers and keeps up to 32 idle connections.
  std::shared_ptr<net::Client> Client;
  // The wait before the n-th reconnect of a connection. None: exponentialBackoff.
  std::function<base::Duration(int n)> Backoff;
  // A connection that receives nothing for this long is ended and tried again.
  base::Duration Stall = std::chrono::seconds(30);
  // How often progress reaches the engine, and the resume state reaches the disk.
  base::Duration ProgressEvery = std::chrono::milliseconds(500);
  base::Duration SaveEvery = std::chrono::seconds(3);
  std::optional<base::Logger> Log;  // none: the program's default logger
  // The space of the disk that holds a path. None: platform::FreeSpace.
  std::function<base::Result<platform::VolumeSpace>(const std::string& path)> FreeSpace;
  // The one address of this computer, as "127.0.0.1:8080", that a download another device sent
  // may still reach: a test's server. Empty in the program: such a download reaches none.
  std::string OwnAllowed;
};

class Runner final : public engine::Runner {
 public:
  explicit Runner(Options options);
  // Waits for what is left of the connections of runs that have returned.
  ~Runner() override;

  // One run of a download. A server's refusal (401, 403, 404, 410) comes back as a Refused of
  // engine; another file behind the link as a WrongLink.
  base::Error Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) override;

  // What every run of this runner shares.
  struct Shared {
    std::shared_ptr<net::Client> client;
    std::function<base::Duration(int)> backoff;
    base::Duration stall;
    base::Duration progress_every;
    base::Duration save_every;
    base::Logger log;
    std::function<base::Result<platform::VolumeSpace>(const std::string&)> free_space;
    std::string own_allowed;
  };

 private:
  std::shared_ptr<const Shared> shared_;
  // The connections of every run. A run's connections have all ended when it returns; a task
  // may still be letting go of what it held, which the group's end waits for.
  std::unique_ptr<base::Tasks> tasks_;
  // The watches of larger files' fetches (progress, syncs along the way, the resume state): a
  // small file's run tells its own progress between its pieces.
  std::unique_ptr<base::Tasks> watches_;
};

std::shared_ptr<Runner> New(Options options = {});

}  // namespace zorv::httpdl
