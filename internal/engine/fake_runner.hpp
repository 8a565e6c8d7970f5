// A scripted runner for tests of the engine and of its users: each run plays the script set for
// its address (or the default one) and the runner records every job, how many run at once and
// the most that ever did. Ready-made scripts finish, fail, hold until released, or wait for
// cancellation.
#pragma once

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "engine/runner.hpp"

namespace zorv::engine {

class FakeRunner : public Runner {
 public:
  using Script = std::function<base::Error(const base::Context&, const Job&, Reporter&)>;

  // The script for runs whose job has no script of its own.
  void SetDefault(Script script) {
    std::lock_guard lock(mu_);
    default_ = std::move(script);
  }
  // The script for runs of this address.
  void Set(const std::string& url, Script script) {
    std::lock_guard lock(mu_);
    scripts_[url] = std::move(script);
  }

  base::Error Run(const base::Context& ctx, Job job, Reporter& reporter) override {
    Script script;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(job);
      running_++;
      most_ = std::max(most_, running_);
      auto it = scripts_.find(job.URL);
      script = it != scripts_.end() ? it->second : default_;
    }
    base::Error err = script ? script(ctx, job, reporter) : base::Error();
    std::lock_guard lock(mu_);
    running_--;
    return err;
  }

  std::vector<Job> Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  std::vector<std::string> Started() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> urls;
    for (const Job& job : jobs_) urls.push_back(job.URL);
    return urls;
  }
  int Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  int Most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

  // Lets one held run of url go on (see Hold); a release before the run arrives is kept.
  void Release(const std::string& url) { gate(url)->TrySend(1); }

  // Claims name, writes content there and finishes.
  static Script Finish(std::string name, std::string content = "data") {
    return [name, content](const base::Context&, const Job&, Reporter& r) -> base::Error {
      auto path = r.ClaimPath(name);
      if (!path) return path.error();
      std::ofstream(*path, std::ios::binary) << content;
      r.Progress({.Size = static_cast<int64_t>(content.size()),
                  .Done = static_cast<int64_t>(content.size()),
                  .Resumable = true});
      return {};
    };
  }
  static Script Fail(base::Error err) {
    return [err](const base::Context&, const Job&, Reporter&) { return err; };
  }
  // Runs until the context ends and returns its error.
  static Script UntilCancelled() {
    return [](const base::Context& ctx, const Job&, Reporter&) {
      ctx.Wait();
      return ctx.Err();
    };
  }
  // Waits for Release(job.URL) (or the context's end), then plays then.
  Script Hold(Script then) {
    return [this, then](const base::Context& ctx, const Job& job, Reporter& r) -> base::Error {
      auto g = gate(job.URL);
      if (!g->Recv(ctx)) return ctx.Err() ? ctx.Err() : base::New("gate closed");
      return then ? then(ctx, job, r) : base::Error();
    };
  }

 private:
  std::shared_ptr<base::Chan<int>> gate(const std::string& url) {
    std::lock_guard lock(mu_);
    auto& g = gates_[url];
    if (!g) g = std::make_shared<base::Chan<int>>(64);
    return g;
  }

  mutable std::mutex mu_;
  Script default_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::shared_ptr<base::Chan<int>>> gates_;
  std::vector<Job> jobs_;
  int running_ = 0;
  int most_ = 0;
};

}  // namespace zorv::engine
