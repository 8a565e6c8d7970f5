// Helpers shared by the engine's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/fake_runner.hpp"
#include "testutil/testutil.hpp"

namespace zorv::engine::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testutil::TempDir;

using testutil::ReadFile;
using testutil::WriteFile;

// Waits until pred holds, polling; false after timeout.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The deadline is looked at only after a failed check, so pred runs at least once even with a
    // zero timeout.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// list.json in memory, counting saves.
class MemoryStore : public Store {
 public:
  base::Error Load(std::vector<Download>* list) override {
    std::lock_guard lock(mu_);
    *list = list_;
    // The list is filled in even when an error is returned, so a test can set up both at once
    // through Put.
    return load_error_;
  }
  base::Error Save(const std::vector<Download>& list) override {
    std::lock_guard lock(mu_);
    list_ = list;
    saves_++;
    return {};
  }
  // Seeds what the next Load returns without counting as a save. Call it before the engine is
  // made; leaving err out clears an earlier error.
  void Put(std::vector<Download> list, base::Error err = {}) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    load_error_ = err;
  }
  std::vector<Download> Saved() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  int Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Download> list_;
  base::Error load_error_;
  int saves_ = 0;
};

// Log records kept for assertions.
class LogCapture {
 public:
  // The logger keeps a pointer to this object, so the capture must outlive everything that logs
  // through it.
  base::Logger Logger() {
    return base::Logger::ToFunction([this](const base::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  int Count(std::string_view message) const {
    std::lock_guard lock(mu_);
    int n = 0;
    // Only an exact match of the whole message counts, not a part of it.
    for (const auto& r : records_) n += r.message == message;
    return n;
  }
  std::vector<base::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Record> records_;
};

inline QueueSettings Queue(std::string id, int64_t at_once, int64_t retries = 0,
                           base::Duration wait = {}) {
  QueueSettings q;
  q.ID = std::move(id);
  q.AtOnce = at_once;
  q.Retries = retries;
  q.RetryWait = wait;
  return q;
}

// Drains every event waiting in a subscriber's queue.
inline std::vector<Event> Drain(base::Chan<Event>& events) {
  // Takes what is waiting now and never blocks, so an event still on its way is missed. Wait for
  // its effect before draining.
  std::vector<Event> out;
  while (auto e = events.TryRecv()) out.push_back(std::move(*e));
  return out;
}

// An engine on a temporary folder with one fake runner for both kinds.
class EngineTest : public ::testing::Test {
 protected:
  // Makes no engine, so a test can still change settings_, runner_ and store_ before it calls
  // Start.
  void SetUp() override {
    settings_.DownloadDir = dir_ / "Downloads";
    settings_.Connections = 4;
    settings_.MaxActive = 3;
    settings_.Queues = {Queue("main", 3)};
  }
  void TearDown() override {
    // This also runs after tests that called Shutdown themselves, so a second call has to be
    // harmless. The deadline bounds the wait for tasks that don't stop.
    if (engine_) engine_->Shutdown(base::WithTimeout(base::Context(), 10s).first);
  }

  // Takes the settings and the store as they are at this moment; a test may change the returned
  // options before passing them to Engine::New.
  Options MakeOptions() {
    Options o;
    o.Store = store_;
    o.Runners = {{std::string(kKindHTTP), runner_}, {std::string(kKindStream), runner_}};
    o.WorkRoot = dir_ / "work";
    o.Settings = settings_;
    o.Log = log_.Logger();
    o.OnQueueEvent = [this](const QueueEvent& e) {
      // The callback may come on one of the engine's threads while the test reads the list, hence
      // the lock. Entries read as "kind:queue".
      std::lock_guard lock(queue_mu_);
      queue_events_.push_back(e.Kind + ":" + e.Queue);
    };
    return o;
  }
  std::shared_ptr<Engine> Start() {
    engine_ = Engine::New(MakeOptions());
    return engine_;
  }
  std::vector<std::string> QueueEvents() {
    std::lock_guard lock(queue_mu_);
    return queue_events_;
  }

  AddRequest Request(const std::string& url) {
    AddRequest r;
    r.URL = url;
    return r;
  }
  Download Added(const AddRequest& r) {
    auto added = engine_->Add(r);
    // An ASSERT can't be used in a function that returns a value, so after a failure the test goes
    // on with an empty Download.
    EXPECT_TRUE(added) << (added ? "" : added.error().Message());
    return added ? added->Download : Download();
  }
  std::string StatusOf(const std::string& id) {
    auto d = engine_->Get(id);
    return d ? d->Status : "<gone>";
  }
  bool WaitStatus(const std::string& id, std::string_view status,
                  std::chrono::milliseconds timeout = 10s) {
    // The status is sampled every 2 ms, so one that passes quickly can be missed. Wait for states
    // that last.
    return WaitUntil([&] { return StatusOf(id) == status; }, timeout);
  }

  TempDir dir_;
  Settings settings_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  LogCapture log_;
  std::mutex queue_mu_;
  std::vector<std::string> queue_events_;
  // Declared last so that this reference goes first, while the log, the queue events and the
  // folder that the engine's callbacks and tasks use still exist.
  std::shared_ptr<Engine> engine_;
};

}  // namespace zorv::engine::testing
