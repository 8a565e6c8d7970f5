// A window shell for tests, running its event loop on the tests' UI thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "desktop/desktop.hpp"
#include "ui/ui.hpp"

namespace zorv::ui {

// A shell running its event loop on the tests' UI thread for the life of the object.
class LiveShell {
 public:
  explicit LiveShell(Options options) {
    static std::atomic<int> count{0};
    if (options.ID.empty()) {
      options.ID = "app.zorv.test.ui" + std::to_string(::getpid()) + "n" + std::to_string(count++);
    }
    std::promise<std::string> made;
    auto ready = made.get_future();
    loop_ = desktoptest::StartOnUIThread([this, options, &made]() mutable {
      auto shell = Shell::New(std::move(options), {"zorv"});
      if (!shell) {
        made.set_value(shell.error().Message());
        return;
      }
      shell_ = std::move(*shell);
      made.set_value("");
      // The test's checks are on what the window did, not on how its loop ended.
      (void)shell_->Run();
      ran_out_ = true;
    });
    error_ = ready.get();
  }
  ~LiveShell() {
    if (!error_.empty()) return;
    EXPECT_FALSE(ran_out_.load()) << "the event loop ended before it was asked to";
    shell_->Quit();
    loop_.wait();
    desktoptest::OnUIThread([this] { shell_.reset(); });
  }
  const std::string& error() const { return error_; }
  Shell* operator->() { return shell_.get(); }

 private:
  std::unique_ptr<Shell> shell_;
  std::future<void> loop_;
  std::string error_;
  std::atomic<bool> ran_out_{false};
};

}  // namespace zorv::ui
