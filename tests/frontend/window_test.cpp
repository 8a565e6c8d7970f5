// The embedded page in the program's real window (WebKitGTK under the test desktop): it renders
// with its styles and fonts, reaches bound methods, hears events, and keeps its layout choice over
// a restart of the window application.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "app/app.hpp"
#include "desktop/desktop.hpp"
#include "frontend/frontend.hpp"

namespace zorv {
namespace {

using desktoptest::WaitFor;

// The first loads of the main window, answered as an empty program would.
const std::map<std::string, std::map<std::string, std::string>> kAnswers = {
    {"DownloadsService", {{"List", "[]"}}},
    {"SettingsService", {{"Get", "{}"}, {"Home", R"("/home/u")"}}},
    {"SetupService", {{"Status", R"({"connected":false,"connectedBefore":true})"}}},
    {"QueuesService", {{"List", R"([{"id":"main","name":"Main"}])"}, {"Countdown", "null"}}},
};

// The window application with the embedded page, its loop on the tests' UI thread.
class LiveWindow {
 public:
  LiveWindow() {
    static std::atomic<int> count{0};
    app::Options o;
    o.ID = "app.zorv.test.page" + std::to_string(::getpid()) + "n" + std::to_string(count++);
    std::promise<void> made;
    auto ready = made.get_future();
    loop_ = desktoptest::StartOnUIThread([this, o, &made] {
      app_ = app::App::New(frontend::Assets(), false, o).value();
      for (const auto& [service, methods] : kAnswers) {
        std::map<std::string, ui::Method> bound;
        for (const auto& [name, answer] : methods) {
          bound[name] = [answer](const base::Context&, std::string_view) {
            return base::Result<std::string>(answer);
          };
        }
        app_->Bind(service, std::move(bound));
      }
      made.set_value();
      (void)app_->Run();
    });
    ready.wait();
  }
  ~LiveWindow() {
    app_->Quit();
    loop_.wait();
    desktoptest::OnUIThread([this] { app_.reset(); });
  }
  app::App* operator->() { return app_.get(); }
  ui::Window& window() { return *app_->windows().mainWindow(); }

  // Runs a script in the page; its JSON value, or the failure's text.
  std::string Eval(std::string_view script) {
    auto got = window().Eval(script);
    return got ? *got : "failed: " + got.error().Message();
  }
  bool Ready() {
    return WaitFor([&] {
      return Eval(
                 "return !!document.querySelector('nav') && "
                 "!document.body.textContent.includes('Starting…');") == "true";
    });
  }

 private:
  std::shared_ptr<app::App> app_;
  std::future<void> loop_;
};

class WindowPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktoptest::Desktop::Get().Ready()) {
      GTEST_SKIP() << "no desktop for windows: " << desktoptest::Desktop::Get().Why();
    }
    char tmpl[] = "/tmp/zorv-page-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("ZORV_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZORV_HOME");
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  std::string home_;
};

TEST_F(WindowPageTest, TheEmbeddedPageRendersTalksAndRemembers) {
  {
    LiveWindow w;
    ASSERT_TRUE(w.Ready()) << w.Eval("return document.body.innerText;");

    // Both faces are in use and loaded from the page's own files.
    EXPECT_TRUE(WaitFor([&] {
      return w.Eval(
                 "await document.fonts.ready; return [...document.fonts]"
                 ".filter((f) => f.status === 'loaded').map((f) => f.family).sort().join();") ==
             R"("Inter,JetBrains Mono")";
    })) << w.Eval("return [...document.fonts].map((f) => f.family + ' ' + f.status).join();");

    // An event reaches the page: the badge counts the download on the go.
    w->emitRaw("downloads:reset", R"([{"id":"d1","name":"a.mp4","status":"queued"}])");
    EXPECT_TRUE(WaitFor([&] {
      return w.Eval(
                 "return !!document.querySelector('[aria-label=\"Downloads, 1 on the go\"]');") ==
             "true";
    }));

    // The sidebar is painted in the colour of the system's light or dark preference.
    bool dark = w.Eval("return matchMedia('(prefers-color-scheme: dark)').matches;") == "true";
    ui::Color want = dark ? ui::Color{0x13, 0x13, 0x16, 255} : ui::Color{0xf6, 0xf5, 0xf2, 255};
    ui::Color got;
    EXPECT_TRUE(WaitFor([&] {
      auto shot = w.window().Screenshot();
      if (!shot || shot->Height < 100) return false;
      got = shot->At(8, shot->Height / 2);
      return got == want;
    })) << int(got.R)
        << "," << int(got.G) << "," << int(got.B);

    EXPECT_EQ(w.Eval("document.querySelector('[aria-label=\"Collapse the sidebar\"]').click(); "
                     "return true;"),
              "true");
  }
  LiveWindow again;
  ASSERT_TRUE(again.Ready());
  EXPECT_EQ(again.Eval("return !!document.querySelector('[aria-label=\"Expand the sidebar\"]');"),
            "true");
}

}  // namespace
}  // namespace zorv
