// What the service's tests share: a throwaway program home, a log that can be searched, a
// browser-side socket client, and waiting on conditions.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "ipc/ipc.hpp"
#include "platform/power.hpp"
#include "service/service.hpp"

namespace zorv::service::testing {

// A folder under /tmp (short, so the socket path fits) removed at the end.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/zsvcXXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "/tmp";
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  platform::Paths Paths() const {
    platform::Paths p;
    p.Config = path("config/settings.json");
    p.State = path("data/list.json");
    p.Work = path("data/work");
    p.Downloads = path("Downloads");
    p.Tools = path("data/tools");
    p.Art = path("data/art");
    p.Socket = path("run/zorv.sock");
    return p;
  }

 private:
  std::string dir_;
};

// Log records kept for searching.
class LogBook {
 public:
  base::Logger logger() {
    return base::Logger::ToFunction([this](const base::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  bool Has(std::string_view message) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message == message) return true;
    }
    return false;
  }
  int Count(std::string_view message) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.message == message;
    return n;
  }
  // Whether any record's message or attribute values hold text.
  bool Mentions(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message.find(text) != std::string::npos) return true;
      for (const auto& a : r.attrs) {
        if (a.value.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Record> records_;
};

// Power that only counts what it was asked.
class CountingPower : public platform::Power {
 public:
  base::Error PowerOff() override {
    offs++;
    return {};
  }
  base::Error Sleep() override {
    sleeps++;
    return {};
  }
  std::atomic<int> offs{0};
  std::atomic<int> sleeps{0};
};

// Waits until cond holds, up to limit; true when it did.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A browser as the native messaging host connects it: one JSON line each way.
class Browser {
 public:
  explicit Browser(const std::string& socket) {
    auto c = ipc::Dial(socket);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) conn_ = *c;
  }
  ~Browser() {
    // The test is over; a connection that fails to close changes nothing it checked.
    if (conn_) (void)conn_->Close();
  }
  bool ok() const { return conn_ != nullptr; }
  void Send(const std::string& line) { ASSERT_FALSE(conn_->SendRaw(line)); }

  // The next line whose "type" (or, for replies, "rid") is what is wanted; null after 20 s.
  base::json::Value Next(std::string_view type, int64_t rid = -1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto line = std::async(std::launch::async, [this] { return conn_->Receive(); });
      if (line.wait_until(end) != std::future_status::ready) {
        (void)conn_->Close();  // only to end the wait for the line; the test fails below anyway
        line.wait();
        break;
      }
      auto text = line.get();
      if (!text) break;
      auto v = base::json::Parse(*text);
      if (!v) continue;
      const base::json::Value* t = v->Find("type");
      if (!t || t->type != base::json::Value::Type::kString || t->text != type) continue;
      if (rid >= 0) {
        const base::json::Value* r = v->Find("rid");
        if (!r || r->text != std::to_string(rid)) continue;
      }
      return *v;
    }
    return base::json::Value();
  }

 private:
  std::shared_ptr<ipc::Conn> conn_;
};

// Options for a service in the home, logging to log, with power that only counts.
inline Options OptionsIn(const TempHome& home, LogBook& log) {
  Options o;
  o.Paths = home.Paths();
  o.Log = log.logger();
  o.Power = std::make_shared<CountingPower>();
  return o;
}

// The started service, or null after a failed expectation.
inline std::shared_ptr<Service> MustStart(Options o) {
  auto s = Service::Start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

}  // namespace zorv::service::testing
