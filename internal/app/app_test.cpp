#include "app/app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "desktop/desktop.hpp"
#include "engine/engine.hpp"
#include "service/test_support.hpp"
#include "testutil/testutil.hpp"

namespace zorv::app {
namespace {

using desktoptest::WaitFor;

constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=utf-8></head>"
    "<body style='margin:0;background:transparent'><div id='app'></div></body></html>";
const frontend::File kFiles[] = {{"index.html", kIndex}};

TEST(AppearanceTest, ThemeAndLargeTextGiveColourAndZoom) {
  struct Case {
    std::string theme;
    bool large;
    bool system_dark;
    ui::Color ground;
    double zoom;
  } cases[] = {
      {"dark", false, false, kDark, 1.0}, {"light", false, true, kLight, 1.0},
      {"", false, true, kDark, 1.0},      {"", false, false, kLight, 1.0},
      {"", true, false, kLight, 1.12},    {"sepia", true, true, kDark, 1.12},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Theme = c.theme;
    cfg.Access.LargeText = c.large;
    appearance a = detail::appearanceFor(cfg, c.system_dark);
    EXPECT_EQ(a.ground, c.ground) << c.theme << " " << c.system_dark;
    EXPECT_DOUBLE_EQ(a.zoom, c.zoom) << c.theme;
  }
}

TEST(ArtNameTest, OnlyPlainNamesWithALowerCaseExtension) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"abc.jpg", true},  {"A_b-9.webp", true}, {"", false},         {"abc", false},
      {"a.b.jpg", false}, {"sub/a.jpg", false}, {"a.JPG", false},    {".jpg", false},
      {"a.", false},      {"..", false},        {"a%2f.jpg", false}, {"a b.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::artName(c.name), c.ok) << c.name;
}

TEST(QueueStateJsonTest, TheQueueKeysAndRunningSideBySide) {
  ::zorv::service::QueueState q;
  q.Queue.ID = "main";
  q.Queue.Name = "Main";
  q.Running = true;
  std::string text = base::json::Marshal(q);
  EXPECT_TRUE(text.starts_with(R"({"id":"main","name":"Main")")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"running":true})")) << text;
  ::zorv::service::QueueState back;
  ASSERT_FALSE(base::json::Unmarshal(text, &back));
  EXPECT_EQ(back.Queue.Name, "Main");
  EXPECT_TRUE(back.Running);
}

// The window application running its event loop on the tests' UI thread for the life of the
// object, with a test page service bound and, when asked, a started back end attached.
class LiveApp {
 public:
  explicit LiveApp(bool background) {
    static std::atomic<int> count{0};
    Options o;
    o.ID = "app.zorv.test.app" + std::to_string(::getpid()) + "n" + std::to_string(count++);
    std::promise<void> made;
    auto ready = made.get_future();
    loop_ = desktoptest::StartOnUIThread([this, o, background, &made] {
      app_ = App::New(kFiles, background, o);
      App* a = app_.get();
      // A page service as every bound method starts: through service().
      a->Bind("Test",
              {{"Home", [a](const base::Context&, std::string_view) -> base::Result<std::string> {
                  auto svc = a->service();
                  if (!svc) return std::unexpected(svc.error());
                  return base::json::Marshal((*svc)->Paths().Downloads);
                }}});
      made.set_value();
      (void)app_->Run();
      ran_out_ = true;
    });
    ready.wait();
  }
  ~LiveApp() {
    EXPECT_FALSE(ran_out_.load()) << "the event loop ended before it was asked to";
    app_->Quit();
    loop_.wait();
    desktoptest::OnUIThread([this] { app_.reset(); });
    if (svc_) svc_->Close(base::Context::Background());
  }
  App* operator->() { return app_.get(); }

  // Starts a back end in a throwaway home, changes its settings and attaches it.
  std::shared_ptr<::zorv::service::Service> Attach(
      const std::function<void(config::Config&)>& settings = nullptr) {
    ::zorv::service::Options o;
    o.Paths = home_.Paths();
    o.Log = base::Logger();
    auto svc = ::zorv::service::Service::Start(o);
    EXPECT_TRUE(svc) << (svc ? "" : svc.error().Message());
    if (!svc) return nullptr;
    svc_ = *svc;
    if (settings) {
      EXPECT_TRUE(svc_->Update(settings));
    }
    app_->Attach(svc_);
    return svc_;
  }

 private:
  ::zorv::service::testing::TempHome home_;
  std::shared_ptr<App> app_;
  std::shared_ptr<::zorv::service::Service> svc_;
  std::future<void> loop_;
  std::atomic<bool> ran_out_{false};
};

bool Loaded(ui::Window& w) {
  return WaitFor([&] {
    auto r = w.Eval("return document.readyState + ':' + !!window.zorv;");
    return r && *r == "\"complete:true\"";
  });
}

// A point of the window near its lower left corner, which centred dialogs don't cover.
ui::Color Corner(ui::Window& w) {
  auto shot = w.Screenshot();
  if (!shot) return {};
  return shot->At(20, shot->Height - 20);
}

std::string Text(ui::Color c) {
  return std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B);
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktoptest::Desktop::Get().Ready()) {
      GTEST_SKIP() << "no desktop for windows: " << desktoptest::Desktop::Get().Why();
    }
  }
};

TEST_F(AppTest, PageCallsWaitForTheServiceThenReachIt) {
  LiveApp app(false);
  auto w = app->mainWindow();
  ASSERT_TRUE(w);
  ASSERT_TRUE(Loaded(*w));
  const std::string call =
      "try { return await zorv.services.Test.Home(); } catch (e) { return 'failed: ' + e; }";
  EXPECT_EQ(w->Eval(call).value_or(""), "\"failed: zorv is still starting\"");

  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  std::string want;
  base::json::AppendQuoted(want, svc->Paths().Downloads);
  EXPECT_EQ(w->Eval(call).value_or(""), want);
}

TEST_F(AppTest, BackEndEventsReachThePage) {
  LiveApp app(false);
  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  auto w = app->mainWindow();
  ASSERT_TRUE(Loaded(*w));
  ASSERT_TRUE(
      w->Eval("window.got = []; zorv.on('settings:changed', (s) => got.push(s.theme)); "
              "zorv.on('queues:changed', (q) => got.push(q[0].name + ':' + q[0].running));"
              " return true;"));
  ASSERT_TRUE(svc->Update([](config::Config& c) { c.Theme = "light"; }));
  EXPECT_TRUE(WaitFor([&] {
    return w->Eval("return got;").value_or("") == R"(["light","Main:true"])";
  })) << w->Eval("return got;").value_or("");
}

TEST_F(AppTest, TheDarkThemeDarkensEveryWindow) {
  LiveApp app(false);
  auto svc = app.Attach([](config::Config& c) { c.Theme = "dark"; });
  ASSERT_TRUE(svc);
  auto w = app->mainWindow();
  ASSERT_TRUE(Loaded(*w));
  EXPECT_EQ(w->Background(), kDark);
  EXPECT_TRUE(WaitFor([&] { return Corner(*w) == kDark; })) << "corner " << Text(Corner(*w));

  // Large text and the light theme reach the main window and an open dialog alike.
  app->moves().show("d1");
  auto dialog = app->moves().window("d1");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(svc->Update([](config::Config& c) {
    c.Theme = "light";
    c.Access.LargeText = true;
  }));
  for (auto* win : {w.get(), dialog.get()}) {
    EXPECT_TRUE(WaitFor([&] { return win->Background() == kLight && win->Zoom() == 1.12; }))
        << win->Name();
  }
  EXPECT_TRUE(WaitFor([&] { return Corner(*w) == kLight; })) << "corner " << Text(Corner(*w));
}

TEST_F(AppTest, AnEmptyThemeFollowsTheDesktop) {
  desktoptest::FakePortal portal(1);
  ASSERT_TRUE(portal.Ok());
  LiveApp app(false);
  auto w = app->mainWindow();
  // Made before the service: the desktop's dark preference already shows.
  EXPECT_EQ(w->Background(), kDark);
  EXPECT_DOUBLE_EQ(w->Zoom(), 1.0);
  ASSERT_TRUE(app.Attach());
  portal.Set(2);
  EXPECT_TRUE(WaitFor([&] { return w->Background() == kLight; }));
}

TEST_F(AppTest, ClosingTheMainWindowOnlyHidesIt) {
  LiveApp app(false);
  auto w = app->mainWindow();
  ASSERT_TRUE(w);
  ASSERT_TRUE(WaitFor([&] { return w->Visible(); }));
  w->RequestClose();
  EXPECT_TRUE(WaitFor([&] { return !w->Visible(); }));
  EXPECT_FALSE(w->Closed());

  app->raiseFor = std::chrono::milliseconds(300);
  app->show();
  EXPECT_EQ(app->mainWindow(), w);
  EXPECT_TRUE(w->Visible());
  EXPECT_TRUE(w->OnTop());
  // Raised, then back to normal.
  EXPECT_TRUE(WaitFor([&] { return !w->OnTop(); }));
}

TEST_F(AppTest, ASecondLaunchShowsTheWindowUnlessStartedInTheBackground) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {{"/usr/bin/zorv", "--background"}, false},
      {{"/usr/bin/zorv", "--at-login"}, false},
      {{"/usr/bin/zorv", "-background"}, true},
      {{"/usr/bin/zorv"}, true},
  };
  for (const auto& c : cases) {
    LiveApp app(true);
    EXPECT_EQ(app->mainWindow(), nullptr);
    app->secondLaunch(c.args);
    auto w = app->mainWindow();
    EXPECT_EQ(w != nullptr && w->Visible(), c.shown) << c.args.back();
  }
}

TEST_F(AppTest, DialogsAreOnePerDownloadAndKind) {
  LiveApp app(true);
  auto svc = app.Attach([](config::Config& c) { c.Ask = true; });
  ASSERT_TRUE(svc);
  engine::AddRequest add;
  add.URL = "http://127.0.0.1:9/video.mp4";
  add.Filename = "video.mp4";
  auto added = svc->Engine->Add(add);
  ASSERT_TRUE(added) << added.error().Message();
  std::string id = added->Download.ID;
  ASSERT_EQ(svc->Engine->Get(id)->Status, engine::kStatusPending);

  // Show of a waiting download opens its save dialog, twice the same one.
  app->Show(id);
  auto save = app->saves().window(id);
  ASSERT_TRUE(save);
  app->Show(id);
  EXPECT_EQ(app->saves().window(id), save);
  EXPECT_EQ(app->mainWindow(), nullptr);
  ASSERT_TRUE(Loaded(*save));
  EXPECT_EQ(save->Eval("return location.search;").value_or(""), "\"?save=" + id + "\"");

  // A move dialog is a window of its own; an odd id is escaped in its address.
  app->moves().show("a&b c");
  auto move = app->moves().window("a&b c");
  ASSERT_TRUE(move);
  EXPECT_NE(move, save);
  ASSERT_TRUE(Loaded(*move));
  EXPECT_EQ(move->Eval("return location.search;").value_or(""), R"("?save=a%26b+c&move=1")");
  EXPECT_EQ(move->Eval("return new URLSearchParams(location.search).get('save');").value_or(""),
            R"("a&b c")");

  // Closing forgets it; showing again makes a fresh window.
  app->saves().close(id);
  EXPECT_TRUE(save->Closed());
  EXPECT_EQ(app->saves().window(id), nullptr);
  app->saves().close("nothing here");
  move->RequestClose();
  EXPECT_TRUE(WaitFor([&] { return move->Closed(); }));
  app->moves().show("a&b c");
  auto again = app->moves().window("a&b c");
  ASSERT_TRUE(again);
  EXPECT_NE(again, move);

  // Anything else shows the main window.
  app->Show("no-such-id");
  ASSERT_TRUE(app->mainWindow());
  EXPECT_TRUE(app->mainWindow()->Visible());
}

TEST_F(AppTest, DroppedFilesBecomeAPageEvent) {
  LiveApp app(false);
  auto w = app->mainWindow();
  ASSERT_TRUE(Loaded(*w));
  ASSERT_TRUE(w->Eval("window.got = []; zorv.on('files:dropped', (d) => got.push(d)); return 1;"));
  std::string dir = desktoptest::Desktop::Get().Home() + "/dropped";
  std::filesystem::create_directories(dir);
  testutil::WriteFile(dir + "/a.mp4", "x");
  app->filesDropped({{dir}, "add-box"});
  app->filesDropped({{dir + "/a.mp4"}, ""});
  app->filesDropped({{dir, dir + "/a.mp4"}, ""});
  app->filesDropped({{}, "nothing"});
  std::string want = R"([{"files":[")" + dir + R"("],"target":"add-box","folder":")" + dir +
                     R"("},{"files":[")" + dir + R"(/a.mp4"],"target":"","folder":""},)" +
                     R"({"files":[")" + dir + R"(",")" + dir +
                     R"(/a.mp4"],"target":"","folder":""}])";
  EXPECT_TRUE(WaitFor([&] { return w->Eval("return got;").value_or("") == want; }))
      << w->Eval("return got;").value_or("");
}

TEST_F(AppTest, ThePageReachesOnlyPlainArtNames) {
  LiveApp app(true);
  ui::Handler next = [](const ui::Request& r) {
    return ui::Response{200, "text/plain", {}, "next " + r.Path};
  };
  auto serve = app->serveArt(next);
  // Before the service there are no pictures.
  EXPECT_EQ(serve({"/art/abc.jpg", ""}).Status, 404);
  EXPECT_EQ(serve({"/index.html", ""}).Body, "next /index.html");

  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  testutil::WriteFile(svc->ArtDir() + "/abc.jpg", "jpeg bytes");
  testutil::WriteFile(svc->ArtDir() + "/sub/x.jpg", "hidden");
  testutil::WriteFile(svc->ArtDir() + "/../secret.txt", "secret");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/art/abc.jpg", 200, "jpeg bytes"},
      {"/art/", 404, "404 page not found\n"},
      {"/art/abc", 404, "404 page not found\n"},
      {"/art/sub/x.jpg", 404, "404 page not found\n"},
      {"/art/../secret.txt", 404, "404 page not found\n"},
      {"/art/%2e%2e%2fsecret.txt", 404, "404 page not found\n"},
      {"/art/abc.JPG", 404, "404 page not found\n"},
      {"/art/none.jpg", 404, "404 page not found\n"},
      {"/", 200, "next /"},
  };
  for (const auto& c : cases) {
    ui::Response r = serve({c.path, ""});
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_EQ(r.Body, c.body) << c.path;
  }
  ui::Response r = serve({"/art/abc.jpg", ""});
  EXPECT_EQ(r.ContentType, "image/jpeg");
  EXPECT_EQ(r.Headers["Cache-Control"], "private, max-age=86400");
}

TEST_F(AppTest, OnlyWebPagesAreOpened) {
  LiveApp app(true);
  for (std::string address : {"file:///etc/passwd", "javascript:alert(1)", "/etc/passwd",
                              "ftp://127.0.0.1/x", "", "--help"}) {
    EXPECT_TRUE(base::Is(app->OpenPage(address), ErrNotWebPage)) << address;
  }
}

}  // namespace
}  // namespace zorv::app
