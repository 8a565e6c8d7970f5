// What the tests of the Tools page share: a started back end, the
// real binding table and the page events it sends.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/test_support.hpp"
#include "testutil/testutil.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages::testing {

using ::zorv::service::testing::TempHome;
using ::zorv::service::testing::WaitUntil;

// Page events with the time each arrived.
class Heard {
 public:
  void operator()(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    got_.push_back({std::string(name), std::move(payload), base::MonoClock::now()});
  }
  struct Event {
    std::string name, payload;
    base::MonoClock::time_point at;
  };
  std::vector<Event> All() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Of(std::string_view name) const {
    std::vector<std::string> out;
    for (const Event& e : All()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  bool WaitFor(std::string_view name) const {
    return WaitUntil([&] { return !Of(name).empty(); }, std::chrono::seconds(120));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> got_;
};

// A back end started in a temporary home and the Tools page's service over it, called through
// the real binding table.
class ToolsFixture : public ::testing::Test {
 protected:
  // Starts the back end with o in this test's home, then the page's service with seam over it.
  void StartPage(::zorv::service::Options o, ToolsSeam seam) {
    o.Paths = home_.Paths();
    auto s = ::zorv::service::Service::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    svc_ = *s;
    MakeTools(std::move(seam));
  }
  // A new page service with seam over the started back end, in place of the one before.
  void MakeTools(ToolsSeam seam) {
    seam.service = [this]() -> base::Result<std::shared_ptr<::zorv::service::Service>> {
      return svc_;
    };
    tools_ = std::make_unique<ToolsService>(std::move(seam));
    table_ = tools_->methods();
  }
  void TearDown() override {
    tools_.reset();
    if (svc_) svc_->Close(base::Context::Background());
  }
  // A page call: its JSON answer, or "error: " and the error's text.
  std::string Call(const std::string& method, std::string_view args) {
    auto got = table_.at(method)(base::Context::Background(), args);
    return got ? *got : "error: " + got.error().Message();
  }

  TempHome home_;
  std::shared_ptr<::zorv::service::Service> svc_;
  std::unique_ptr<ToolsService> tools_;
  std::map<std::string, ui::Method> table_;
};

// The fixture with the page's events and log kept, over a back end with the ffmpeg the test
// gives.
class ToolsPageTest : public ToolsFixture {
 protected:
  void Start(const std::string& ffmpeg, const std::string& ffprobe = "ffprobe") {
    ::zorv::service::Options o;
    o.Log = logger();
    o.Tools = tools::Paths{.FFmpeg = ffmpeg, .FFprobe = ffprobe};
    ToolsSeam seam;
    seam.emit = [this](std::string_view name, std::string payload) {
      heard_(name, std::move(payload));
    };
    seam.log = logger();
    StartPage(std::move(o), std::move(seam));
  }
  std::string Request(const std::vector<std::string>& paths, convert::Options options) {
    return base::json::Marshal(std::vector<ConvertRequest>{{paths, std::move(options)}});
  }
  std::string Media(const std::string& name, std::vector<std::string> args) {
    std::string path = home_.path(name);
    std::vector<std::string> all = {"-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path);
    testutil::RunTool("ffmpeg", all);
    return path;
  }
  // Log lines as text, attributes and all.
  base::Logger logger() {
    return base::Logger::ToFunction([this](const base::Record& r) {
      std::string line = r.message;
      for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
      std::lock_guard lock(log_mu_);
      log_ += line + "\n";
    });
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  Heard heard_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace zorv::toolspages::testing
