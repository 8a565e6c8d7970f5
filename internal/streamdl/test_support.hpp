// What the runner's tests share: a reporter that records every call, a temporary folder with a
// work folder and a download folder, and the fake yt-dlp.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runner.hpp"
#include "testutil/testutil.hpp"

namespace zorv::streamdl::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records every call; ClaimPath gives folder/name, or folder/"name (n)" when that is taken.
class Recorder : public engine::Reporter {
 public:
  explicit Recorder(std::string folder) : folder_(std::move(folder)) {}

  void Checksum(const checksum::Sum&) override {}
  base::Result<std::string> ClaimPath(std::string_view name) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so refused claims show up in claims() too.
    claims_.emplace_back(name);
    if (claim_error_) return base::Fail(claim_error_);
    fs::create_directories(folder_);
    fs::path want = fs::path(folder_) / std::string(name);
    // symlink_status does not follow links, so a link whose target is gone still counts as taken.
    // Each try starts from the original name: with a.mp4 taken come "a (2).mp4" and then "a
    // (3).mp4". The path is only returned, not created, so claiming the same name again before
    // anything stands there gives the same path.
    for (int n = 2; fs::exists(fs::symlink_status(want)); n++) {
      want = fs::path(folder_) /
             (fs::path(std::string(name)).stem().string() + " (" + std::to_string(n) + ")" +
              fs::path(std::string(name)).extension().string());
    }
    return want.string();
  }
  void Note(std::string_view text) override {
    std::lock_guard lock(mu_);
    notes_.emplace_back(text);
  }
  void Progress(const engine::Progress& p) override {
    // The hook is copied under the lock but called after it is released: it may call the
    // recorder's getters, which take the same mutex, and std::mutex can't be locked twice by one
    // thread.
    std::function<void(const engine::Progress&)> hook;
    {
      std::lock_guard lock(mu_);
      progress_.push_back(p);
      hook = on_progress_;
    }
    if (hook) hook(p);
  }
  void Readable(std::shared_ptr<engine::Readable> file) override {
    std::lock_guard lock(mu_);
    // Holds shared ownership, so a test can still use the file after the run has let go of it.
    readables_.push_back(std::move(file));
  }
  void Relinked(const engine::Link& link) override {
    std::lock_guard lock(mu_);
    relinks_.push_back(link);
  }
  void Said(std::string_view text) override {
    std::lock_guard lock(mu_);
    said_.emplace_back(text);
  }
  void Stage(std::string_view text) override {
    std::lock_guard lock(mu_);
    stages_.emplace_back(text);
  }
  void StageProgress(int64_t done, int64_t total) override {
    std::lock_guard lock(mu_);
    stage_progress_.emplace_back(done, total);
  }
  void Titled(std::string_view text) override {
    std::lock_guard lock(mu_);
    titles_.emplace_back(text);
  }

  // Makes each later ClaimPath fail with this error; an empty error lets claims succeed again.
  void FailClaims(base::Error err) {
    std::lock_guard lock(mu_);
    claim_error_ = std::move(err);
  }
  // Replaces the earlier hook; an empty function removes it. The hook runs on the thread that
  // reports the progress, so what it touches must be fit for that.
  void OnProgress(std::function<void(const engine::Progress&)> hook) {
    std::lock_guard lock(mu_);
    on_progress_ = std::move(hook);
  }

// Each getter returns a copy made under the lock, so a test can go through it while a run on
// another thread keeps reporting. The field must be named like the getter with an underscore
// added.
#define ZORV_GETTER(type, name) \
  type name() const {           \
    std::lock_guard lock(mu_);  \
    return name##_;             \
  }
  ZORV_GETTER(std::vector<std::string>, claims)
  ZORV_GETTER(std::vector<std::string>, notes)
  ZORV_GETTER(std::vector<engine::Progress>, progress)
  ZORV_GETTER(std::vector<std::shared_ptr<engine::Readable>>, readables)
  ZORV_GETTER(std::vector<engine::Link>, relinks)
  ZORV_GETTER(std::vector<std::string>, said)
  ZORV_GETTER(std::vector<std::string>, stages)
  ZORV_GETTER(std::vector<std::string>, titles)
  using StagePair = std::vector<std::pair<int64_t, int64_t>>;
  // Needs the alias because the comma inside the pair's type would otherwise split the macro's
  // first argument in two.
  ZORV_GETTER(StagePair, stage_progress)
#undef ZORV_GETTER

 private:
  const std::string folder_;
  // Guards all the fields below; mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  base::Error claim_error_;
  std::function<void(const engine::Progress&)> on_progress_;
  std::vector<std::string> claims_, notes_, said_, stages_, titles_;
  std::vector<engine::Progress> progress_;
  std::vector<std::shared_ptr<engine::Readable>> readables_;
  std::vector<engine::Link> relinks_;
  std::vector<std::pair<int64_t, int64_t>> stage_progress_;
};

// A fresh folder holding "work" (not made) and "downloads"; removed at the end.
class TempDir : public testutil::TempDir {
 public:
  const std::string& root() const { return path(); }
  std::string work() const { return *this / "work"; }
  std::string downloads() const { return *this / "downloads"; }
};

// ZORV_SOURCE_DIR must be defined as a string by the build; the path then doesn't depend on the
// folder the tests are started from.
inline std::string FakeYtDLP() {
  return std::string(ZORV_SOURCE_DIR) + "/internal/streamdl/testdata/fake-yt-dlp";
}

// Writes the scenario for the fake yt-dlp and points it there.
inline void Scenario(const std::string& root, const std::vector<std::string>& steps) {
  // One step per line, each ended by a newline. The environment variable set below belongs to the
  // whole process and is inherited by programs started afterwards, so a later call replaces the
  // scenario for all of them, and it stays set when a test ends.
  std::string text;
  for (const std::string& s : steps) text += s + "\n";
  std::string file = root + "/scenario.txt";
  testutil::WriteFile(file, text);
  ::setenv("ZORV_FAKE_YTDLP", file.c_str(), 1);
}

// Looks for the text anywhere within a single line, with case counting; text that spans two
// entries is not found, and an empty list gives false.
inline bool Contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zorv::streamdl::testing
