// What the runner's tests share: a scripted Reporter that records every call, a temporary folder,
// the loopback server, and helpers to read what a run left on disk.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/runner.hpp"
#include "httpdl/httpdl.hpp"
#include "httpdl/state.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::httpdl::testing {

using namespace std::chrono_literals;

// Records every call; ClaimPath claims folder/name as given.
class ScriptedReporter : public engine::Reporter {
 public:
  explicit ScriptedReporter(std::string folder) : folder_(std::move(folder)) {}

  void Checksum(const checksum::Sum& sum) override {
    std::lock_guard lock(mu_);
    sums_.push_back(sum);
  }
  base::Result<std::string> ClaimPath(std::string_view name) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_claim_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    claims_.emplace_back(name);
    if (claim_error_) return base::Fail(claim_error_);
    return (std::filesystem::path(folder_) / std::string(name)).string();
  }
  // Records, for each call, whether nothing was at the last claimed path yet.
  void WaitClaimSaved() override {
    std::lock_guard lock(mu_);
    if (claims_.empty()) return;
    std::error_code ec;
    const auto path = std::filesystem::path(folder_) / claims_.back();
    waits_.push_back(!std::filesystem::exists(std::filesystem::symlink_status(path, ec)));
  }
  void Note(std::string_view) override {}
  void Progress(const engine::Progress& progress) override {
    std::function<void(const engine::Progress&)> hook;
    {
      std::lock_guard lock(mu_);
      progress_.push_back(progress);
      hook = on_progress_;
    }
    if (hook) hook(progress);
    reported_.Tell();
  }
  void Readable(std::shared_ptr<engine::Readable> file) override {
    {
      std::lock_guard lock(mu_);
      readables_.push_back(std::move(file));
    }
    reported_.Tell();
  }
  void Relinked(const engine::Link&) override {}
  void Said(std::string_view text) override {
    std::lock_guard lock(mu_);
    said_.emplace_back(text);
  }
  void Stage(std::string_view) override {}
  void StageProgress(int64_t, int64_t) override {}
  void Titled(std::string_view) override {}

  void FailClaims(base::Error err) {
    std::lock_guard lock(mu_);
    claim_error_ = std::move(err);
  }
  // Called at the start of each ClaimPath, on the claiming thread.
  void OnClaim(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_claim_ = std::move(hook);
  }
  // Called after each progress report is recorded, on the reporting thread.
  void OnProgress(std::function<void(const engine::Progress&)> hook) {
    std::lock_guard lock(mu_);
    on_progress_ = std::move(hook);
  }

  std::vector<checksum::Sum> sums() const {
    std::lock_guard lock(mu_);
    return sums_;
  }
  std::vector<std::string> claims() const {
    std::lock_guard lock(mu_);
    return claims_;
  }
  // Per WaitClaimSaved call: true when the claimed path was still free.
  std::vector<bool> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::vector<engine::Progress> progress() const {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::vector<std::string> said() const {
    std::lock_guard lock(mu_);
    return said_;
  }
  std::vector<std::shared_ptr<engine::Readable>> readables() const {
    std::lock_guard lock(mu_);
    return readables_;
  }
  // Whether done holds within the limit, asked again at every progress report and readable file.
  bool Until(const std::function<bool()>& done) const { return reported_.Until(done); }

 private:
  const std::string folder_;
  mutable std::mutex mu_;
  base::Error claim_error_;
  std::function<void(const engine::Progress&)> on_progress_;
  std::vector<checksum::Sum> sums_;
  std::vector<std::string> claims_;
  std::vector<bool> waits_;
  std::vector<engine::Progress> progress_;
  std::vector<std::string> said_;
  std::function<void()> on_claim_;
  std::vector<std::shared_ptr<engine::Readable>> readables_;
  testutil::Changes reported_;
};

using testutil::ReadFile;

inline std::string FileSHA256(const std::string& path) { return base::SHA256Hex(ReadFile(path)); }

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-httpdl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    downloads_ = root_ + "/downloads";
    work_ = root_ + "/work/abc";
    std::filesystem::create_directories(downloads_);
  }
  void TearDown() override {
    server_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A runner with short waits, so that retries take milliseconds. The stall guard stays long enough
  // that a busy machine never passes for a silent server; the test of stalls sets its own.
  std::shared_ptr<Runner> MakeRunner(std::function<void(Options&)> adjust = nullptr) {
    Options options;
    options.Backoff = [](int) { return base::Duration(10ms); };
    options.Stall = 5s;
    options.ProgressEvery = 50ms;
    options.SaveEvery = 100ms;
    options.Log = base::Logger::ToFunction([this](const base::Record& r) {
      std::lock_guard lock(log_mu_);
      log_.push_back(r);
    });
    if (adjust) adjust(options);
    return New(std::move(options));
  }

  engine::Job MakeJob(const std::string& path, int64_t connections = 4) {
    engine::Job job;
    job.URL = server_.URL(path);
    job.WorkDir = work_;
    job.Connections = connections;
    return job;
  }

  std::vector<base::Record> Logged() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::string StatePath() const { return work_ + "/state.json"; }
  std::string PartPath() const { return work_ + "/data.part"; }

  detail::resumeState LoadState() {
    detail::resumeState state;
    EXPECT_FALSE(base::json::Unmarshal(ReadFile(StatePath()), &state));
    return state;
  }

  // Runs the job until at least `bytes` have been written, then stops it; returns the run's
  // error (the context's) and leaves the work folder behind.
  base::Error RunUntil(Runner& runner, const engine::Job& job, int64_t bytes,
                       std::string* claimed = nullptr) {
    ScriptedReporter reporter(downloads_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    reporter.OnProgress([&, cancel = cancel](const engine::Progress& p) {
      if (p.Done >= bytes) cancel();
    });
    base::Error err = runner.Run(ctx, job, reporter);
    auto claims = reporter.claims();
    if (claimed && !claims.empty()) {
      *claimed = (std::filesystem::path(downloads_) / claims.back()).string();
    }
    return err;
  }

  // Every byte that the saved state says is in data.part must be the source's byte there.
  void ExpectStateTellsTheTruth(uint64_t seed) {
    detail::resumeState state = LoadState();
    ASSERT_GT(state.size, 0);
    std::string part = ReadFile(PartPath());
    std::string want = testserver::PatternBytes(seed, 0, static_cast<size_t>(state.size));
    std::vector<bool> missing(static_cast<size_t>(state.size), false);
    for (const auto& s : state.segments) {
      ASSERT_EQ(s.size(), 3u);
      for (int64_t i = s[1]; i <= s[2]; ++i) missing[static_cast<size_t>(i)] = true;
    }
    int64_t present = 0;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (missing[i]) continue;
      ++present;
      ASSERT_LT(i, part.size());
      ASSERT_EQ(part[i], want[i]) << "byte " << i << " is claimed but wrong";
    }
    EXPECT_GT(present, 0);
  }

  testserver::Server server_;
  std::string root_;
  std::string downloads_;
  std::string work_;
  std::mutex log_mu_;
  std::vector<base::Record> log_;
};

}  // namespace zorv::httpdl::testing
