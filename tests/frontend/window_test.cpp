// The embedded page in the program's real window (WebKitGTK under the test desktop): it renders
// with its styles and fonts, reaches bound methods, hears events, keeps its layout choice over a
// restart of the window application, and takes files dragged onto it from another window. Pictures
// of the window as a user meets it are kept in ZORV_WINDOW_SHOTS for a reviewer to look at.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "desktop/desktop.hpp"
#include "frontend/frontend.hpp"
#include "window_help.hpp"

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

// A bound method that always answers answer.
ui::Method Answers(std::string answer) {
  return [answer = std::move(answer)](const base::Context&, std::string_view) {
    return base::Result<std::string>(answer);
  };
}

// The window application with the embedded page, its loop on the tests' UI thread.
class LiveWindow {
 public:
  // more: methods bound over the first loads' answers.
  explicit LiveWindow(std::map<std::string, std::map<std::string, ui::Method>> more = {}) {
    static std::atomic<int> count{0};
    app::Options o;
    o.ID = "app.zorv.test.page" + std::to_string(::getpid()) + "n" + std::to_string(count++);
    std::promise<void> made;
    auto ready = made.get_future();
    loop_ = desktoptest::StartOnUIThread([this, o, &made, &more] {
      app_ = app::App::New(frontend::Assets(), false, o).value();
      for (const auto& [service, methods] : kAnswers) {
        std::map<std::string, ui::Method> bound;
        for (const auto& [name, answer] : methods) bound[name] = Answers(answer);
        app_->Bind(service, std::move(bound));
      }
      for (auto& [service, methods] : more) app_->Bind(service, std::move(methods));
      made.set_value();
      // The test's checks are on what the window did, not on how its loop ended.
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
  // Where the page's point (x, y) is on the screen, or {-1, -1}.
  std::pair<int, int> OnScreen(int x, int y) { return windowhelp::OnScreen("Zorv", x, y); }
  // Keeps the window's picture as name.png among the shots, once the page has drawn what it
  // shows now: the picture is the screen's, which lags the page by a frame or two.
  void Shot(const std::string& name) {
    ASSERT_EQ(Eval("return await new Promise((r) => requestAnimationFrame(() => "
                   "requestAnimationFrame(() => setTimeout(() => r(1)))));"),
              "1");
    auto shot = window().Screenshot();
    ASSERT_TRUE(shot) << shot.error().Message();
    std::filesystem::create_directories(ZORV_WINDOW_SHOTS);
    EXPECT_EQ(windowhelp::SavePNG(shot->Width, shot->Height, shot->Pixels,
                                  std::string(ZORV_WINDOW_SHOTS) + "/" + name + ".png"),
              "");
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

TEST_F(WindowPageTest, ASheetsTickBoxesAreSquareAndReadable) {
  LiveWindow w({{"PlaylistsService",
                 {{"Get", Answers(R"({"id":"p1","title":"Talk","quality":"best",)"
                                  R"("qualities":[{"id":"best","label":"Best"}],)"
                                  R"("entries":[{"url":"https://127.0.0.1/1","title":"One"}]})")},
                  {"Have", Answers(R"([""])")}}},
                {"SettingsService", {{"Places", Answers("[]")}}}});
  ASSERT_TRUE(w.Ready());
  w->emitRaw("sheet:changed", R"({"kind":"playlist","id":"p1"})");
  std::string box;
  EXPECT_TRUE(WaitFor([&] {
    box = w.Eval(
        "const t = document.querySelector('[role=dialog] input[type=checkbox]');"
        "if (!t) return '';"
        "const r = t.getBoundingClientRect(); return Math.round(r.width) + 'x' + "
        "Math.round(r.height);");
    return box != R"("")";
  }));
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(box.c_str(), "\"%dx%d\"", &width, &height), 2) << box;
  EXPECT_GE(width, 12) << box;
  EXPECT_EQ(width, height) << box;
  w.Shot("sheet-with-ticks");
}

// A save window takes the window kept ready for dialogs: the page it loaded ahead of need draws
// the form of the download the window was taken for, and the window is kept ready again after.
TEST_F(WindowPageTest, ASaveWindowTakesTheWindowKeptReadyAndDrawsItsForm) {
  LiveWindow w(
      {{"DownloadsService",
        {{"Get", Answers(R"({"id":"s1","name":"Mr. Robot.mp4","status":"pending"})")}}},
       {"SettingsService",
        {{"Get", Answers(R"({"downloadDir":"/home/u/Downloads"})")}, {"Places", Answers("[]")}}}});
  ASSERT_TRUE(WaitFor([&] { return w->shell().SpareReady(); }));
  w->saves().show("s1");
  auto save = w->saves().window("s1");
  ASSERT_TRUE(save);
  const std::string want =
      R"(["zorv://app/?spare=1","?save=s1","Mr. Robot.mp4","/home/u/Downloads"])";
  std::string got;
  EXPECT_TRUE(WaitFor([&] {
    auto r = save->Eval(
        "const field = (name) => document.querySelector(`.savewin input[aria-label=${name}]`);"
        "return [performance.getEntriesByType('navigation')[0].name, location.search,"
        "        field('Name')?.value ?? null, field('Folder')?.value ?? null];");
    got = r ? *r : r.error().Message();
    return got == want;
  })) << got;
  EXPECT_TRUE(WaitFor([&] { return w->shell().SpareReady(); }));
}

TEST_F(WindowPageTest, RunningDownloadsShowTheirProgressRings) {
  LiveWindow w;
  ASSERT_TRUE(w.Ready());
  w->emitRaw(
      "downloads:reset",
      R"([{"id":"r1","name":"film.mkv","status":"downloading","size":1000,"done":30},)"
      R"({"id":"r2","name":"talk.mp3","status":"downloading","size":1000,"done":840},)"
      R"({"id":"r3","name":"clip.mp4","kind":"stream","status":"downloading","stage":"Merging"}])");
  // Each ring filled as far as its download has come; the one in a stage turns.
  std::string rings;
  EXPECT_TRUE(WaitFor([&] {
    rings = w.Eval(
        "return ['r1', 'r2', 'r3'].map((id) => {"
        "  const r = document.querySelector(`[data-download=\"${id}\"] svg.ring`);"
        "  if (!r) return '';"
        "  const arc = r.querySelector('.arc')?.getAttribute('stroke-dasharray') ?? '';"
        "  return arc + (getComputedStyle(r).animationName === 'turn' ? ' turning' : '');"
        "}).join(',');");
    return rings == R"("3 100,84 100,25 100 turning")";
  })) << rings;
  w.Shot("downloads-three-running");
}

TEST_F(WindowPageTest, AFolderDroppedOnTheToolsPageIsLookedOver) {
  std::string folder = home_ + "/Music";
  std::filesystem::create_directories(folder);
  std::mutex mu;
  std::vector<std::string> looks;
  LiveWindow w({{"ToolsService",
                 {{"LastLook", [](const base::Context&,
                                  std::string_view) { return base::Result<std::string>("null"); }},
                  {"Look", [&](const base::Context&, std::string_view args) {
                     {
                       std::lock_guard lock(mu);
                       looks.emplace_back(args);
                     }
                     // A bound call runs on a task, not on the UI thread's loop.
                     desktoptest::Changed();
                     return base::Result<std::string>("null");
                   }}}}});
  ASSERT_TRUE(w.Ready());
  w->emitRaw("tool:show", R"("overview")");
  ASSERT_TRUE(WaitFor([&] {
    return w.Eval("return !!document.querySelector('section[aria-label=\"Overview\"]');") == "true";
  }));
  // The middle of the Tools page, in the page's pixels.
  std::string box = w.Eval(
      "const r = document.querySelector('.toolspage').getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  int px = 0, py = 0;
  ASSERT_EQ(std::sscanf(box.c_str(), "[%d,%d]", &px, &py), 2) << box;
  auto [x, y] = w.OnScreen(px, py);
  ASSERT_GE(x, 0);

  windowhelp::FileDrag drag({folder});
  EXPECT_EQ(drag.DropAt(x, y), "");
  // The page uses the dropped folder: it asks for its last look-over, then looks it over.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !looks.empty();
  })) << w.Eval("return document.querySelector('.toolspage').innerText;");
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(looks.empty());
    EXPECT_NE(looks.front().find(R"("dir":")" + folder + R"(")"), std::string::npos)
        << looks.front();
  }
  // The look-over's report, as the program sends it, for the reviewer's picture.
  w->emitRaw("look:done",
             R"({"dir":")" + folder + R"(","report":{"dir":")" + folder +
                 R"(","videos":2,"songs":1,"findings":[{"tool":"check","needs":true,)"
                 R"("title":"1 file can't be opened","lead":"broken.mp4","detail":"isn't a video )"
                 R"(or song any player can open","action":"Check them","paths":[")" +
                 folder +
                 R"(/broken.mp4"]}],"fine":["covers","copies"],"counts":{"check":1},)"
                 R"("looked":1,"more":false},"error":""})");
  EXPECT_TRUE(WaitFor([&] {
    return w.Eval("return document.body.innerText.includes('Covers are fine; no copies.');") ==
           "true";
  }));
  w.Shot("tools-after-look-over");
}

}  // namespace
}  // namespace zorv
