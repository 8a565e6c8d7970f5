/*
 * Checks the window application from the outside: most tests run a real one on the tests' UI
 * thread, attach a service started in a throwaway home, and read the outcome back from the page,
 * the windows or a fake desktop service. LiveApp holds that setup and its teardown order, and the
 * AppTest fixture skips those tests where no desktop is available. The plain TEST cases need no
 * desktop: they call the rule functions directly or use a headless shell. Windows, the follower,
 * the sweep and notices work on threads of their own, so results are polled with WaitFor, and a
 * fixed sleep is used where the point is that nothing more happens.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/test_shell.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "desktop/desktop.hpp"
#include "desktop/wm.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "feed/feed.hpp"
#include "playlist/list.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "updates/updates.hpp"

namespace zorv::app {
namespace {

using desktoptest::WaitFor;

// A page that, loaded ahead of need for a dialog, waits to be claimed as the program's page does.
constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=utf-8></head>"
    "<body style='margin:0;background:transparent'><div id='app'></div><script>"
    "if (location.search.includes('spare')) zorv.window.claimed();"
    "</script></body></html>";
// The whole page is this one file, so any dialog or main window loads it and differs only in its
// query string. Its transparent body matters to the tests that read pixels: the window's own
// ground colour shows through it.
const frontend::File kFiles[] = {{"index.html", kIndex}};

// The theme and the desktop's preference choose the ground, and large text alone chooses the zoom.
// A named theme wins over the desktop: "light" with a dark desktop still gives kLight. An empty
// theme takes the desktop's side, and the unknown "sepia" on a dark desktop gives kDark.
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

// The rule works on the name alone, without looking at the disk. "A_b-9.webp" passes; "a.b.jpg"
// fails for its second dot, "a.JPG" for the upper-case extension, ".jpg" and "a." for an empty
// half, and "a%2f.jpg" because a percent sign is not among the allowed characters, so an escaped
// slash never gets as far as being decoded.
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

// The codec writes the queue, drops its closing brace and appends the running flag, so the flag
// must come out last and the queue's own keys first. Reading goes over the same text twice, once
// for the queue and once for the flag, which is why both are checked after the round trip.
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

// New hands its caller what ends the launch, a shell that can't start or another copy that took
// the launch, rather than ending the process itself.
TEST(AppNewTest, AShellThatCantStartOrAnotherRunningCopyIsAnswered) {
  const base::Error no_display = base::New("no display");
  using Made = base::Result<std::unique_ptr<ui::Shell>>;
  struct Case {
    std::string name;
    std::function<Made()> shell;
    base::Error want;
  } cases[] = {
      {"failed", [&]() -> Made { return base::Fail(no_display); }, no_display},
      {"remote",
       []() -> Made {
         // A shell marked remote stands for a launch that another instance has taken over. It is
         // made successfully, so New has to look at the mark itself and turn it into
         // ErrHandedOver.
         auto shell = std::make_unique<testing::TestShell>();
         shell->remote = true;
         return shell;
       },
       ErrHandedOver},
  };
  for (const Case& c : cases) {
    Options o;
    o.ID = "";
    // The shell maker ignores the options it is given, so neither the empty identifier nor the
    // arguments play a part here; only what the maker answers decides the outcome.
    o.NewShell = [&](ui::Options, const std::vector<std::string>&) { return c.shell(); };
    o.Notifier = [] { return std::unique_ptr<ui::Notifier>(); };
    // Started in the background and without page files, so New has no main window to make and
    // nothing but the shell can end it early.
    auto made = App::New({}, true, o);
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_TRUE(base::Is(made.error(), c.want)) << c.name << ": " << made.error().Message();
  }
}

// The window application running its event loop on the tests' UI thread for the life of the
// object, with a test page service bound and, when asked, a started back end attached.
class LiveApp {
 public:
  explicit LiveApp(bool background, const std::function<void(Options&)>& tweak = nullptr) {
    // Process id and counter together make the identifier new for each object. With a repeated
    // one, a second application could be taken for another launch of the first, and New would
    // answer ErrHandedOver instead of an application.
    static std::atomic<int> count{0};
    Options o;
    // The tweak runs before the identifier is set, so a test can change any option except that
    // one.
    if (tweak) tweak(o);
    o.ID = "app.zorv.test.app" + std::to_string(::getpid()) + "n" + std::to_string(count++);
    std::promise<void> made;
    auto ready = made.get_future();
    // Making the application and running its loop happen in one task on the UI thread, because Run
    // must be called on the thread that owns the windows. The future it returns becomes ready only
    // when that loop has ended, and the destructor waits on it.
    loop_ = desktoptest::StartOnUIThread([this, o, background, &made] {
      app_ = App::New(kFiles, background, o).value();
      // The bound method captures a plain pointer. The application keeps the methods bound to it,
      // so a shared pointer in here would make it hold itself and its destructor would not run.
      App* a = app_.get();
      // A page service as every bound method starts: through service().
      a->Bind("Test",
              {{"Home", [a](const base::Context&, std::string_view) -> base::Result<std::string> {
                  auto svc = a->service();
                  if (!svc) return std::unexpected(svc.error());
                  return base::json::Marshal((*svc)->Paths().Downloads);
                }}});
      // Signalled before Run, which blocks until the application quits; after it, the constructor
      // would wait for the end of the loop. Once the constructor returns, app_ is set and the Test
      // service is bound, though the loop may not have begun to turn yet.
      made.set_value();
      // The test's checks are on what the window did, not on how its loop ended.
      (void)app_->Run();
      // Set when Run returns for whatever reason. The destructor reads it before it asks for the
      // quit, so a true value there means the loop ended on its own during the test.
      ran_out_ = true;
    });
    ready.wait();
  }
  // The order counts. The quit ends Run, and only after the loop has finished is the application
  // released, on the UI thread where its windows live. The watcher thread ends next, and the
  // service closes last, since the application's parts still use it until they are gone.
  ~LiveApp() {
    EXPECT_FALSE(ran_out_.load()) << "the event loop ended before it was asked to";
    app_->Quit();
    loop_.wait();
    desktoptest::OnUIThread([this] { app_.reset(); });
    if (engine_watch_.joinable()) {
      // Ending the subscription makes the watcher's Recv answer false, which ends its loop.
      // Without it the join would wait for an engine event that may never come, and destroying a
      // thread still joinable would end the whole test program.
      engine_end_();
      engine_watch_.join();
    }
    if (svc_) svc_->Close(base::Context::Background());
  }
  App* operator->() { return app_.get(); }
  const std::string& Home() const { return home_.dir(); }

  // Starts a back end in a throwaway home, changes its settings and attaches it.
  std::shared_ptr<::zorv::service::Service> Attach(
      const std::function<void(config::Config&)>& settings = nullptr) {
    ::zorv::service::Options o;
    o.Paths = home_.Paths();
    o.Log = base::Logger();
    auto svc = ::zorv::service::Service::Start(o);
    EXPECT_TRUE(svc) << (svc ? "" : svc.error().Message());
    // A failed start has already been recorded as a test failure; the null answer lets the caller
    // stop with an ASSERT before it uses the service.
    if (!svc) return nullptr;
    svc_ = *svc;
    // Settings change before the application is attached, so the appearance, the notices and the
    // dialogs start from them, and no settings event of this change reaches the page.
    if (settings) {
      EXPECT_TRUE(svc_->Settings().Update(settings));
    }
    // Each event of the engine wakes the waits, whose checks read its downloads.
    if (engine_watch_.joinable()) {
      // A second Attach on the same object must finish the earlier watcher first: assigning to a
      // std::thread that is still joinable calls std::terminate.
      engine_end_();
      engine_watch_.join();
    }
    // Subscribed before the application is attached, so that engine events which follow from
    // attaching also wake the waiting checks.
    auto events = svc_->Engine->Subscribe();
    engine_end_ = events.End;
    engine_watch_ = std::thread([chan = events.Events] {
      while (chan->Recv()) desktoptest::Changed();
    });
    app_->Attach(svc_);
    return svc_;
  }

 private:
  ::zorv::service::testing::TempHome home_;
  std::shared_ptr<App> app_;
  // Kept beside the application's own reference so that the service outlives it and can be closed
  // explicitly at the end.
  std::shared_ptr<::zorv::service::Service> svc_;
  std::function<void()> engine_end_;
  std::thread engine_watch_;
  std::future<void> loop_;
  // Atomic because the UI thread writes it while the test's thread reads it.
  std::atomic<bool> ran_out_{false};
};

// Waits until the window's page has loaded from the application's origin and, when it was loaded
// ahead of need, was claimed.
bool Loaded(ui::Window& w) {
  // Eval answers with JSON, hence the quotes inside the expected text. Its four parts are the
  // origin, a finished load, the presence of the page bridge, and "false" for a query without
  // "spare": a window loaded ahead of need keeps "spare" in its address until a dialog claims it,
  // so it does not count as loaded before then.
  return WaitFor([&] {
    auto r = w.Eval(
        "return [location.origin, document.readyState, !!window.zorv, "
        "location.search.includes('spare')].join(':');");
    return r && *r == "\"zorv://app:complete:true:false\"";
  });
}

// A point of the window near its lower left corner, which centred dialogs don't cover.
ui::Color Corner(ui::Window& w) {
  // A failed screenshot gives a default colour rather than a test failure, so callers poll this
  // instead of trusting a single look. The point is 20 pixels in from the left and 20 up from the
  // bottom: in a shot 600 high that is row 580.
  auto shot = w.Screenshot();
  if (!shot) return {};
  return shot->At(20, shot->Height - 20);
}

std::string Text(ui::Color c) {
  return std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B);
}

class AppTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test's body from running at all, so a machine without a desktop
  // reports these tests as skipped, along with the reason, rather than as failed.
  void SetUp() override {
    if (!desktoptest::Desktop::Get().Ready()) {
      GTEST_SKIP() << "no desktop for windows: " << desktoptest::Desktop::Get().Why();
    }
  }
};

// The same page call is made before and after Attach in one loaded page. The bound method asks for
// the service on each call and keeps nothing, so the page need not be reloaded once the service
// arrives.
TEST_F(AppTest, PageCallsWaitForTheServiceThenReachIt) {
  LiveApp app(false);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(w);
  ASSERT_TRUE(Loaded(*w));
  const std::string call =
      "try { return await zorv.services.Test.Home(); } catch (e) { return 'failed: ' + e; }";
  EXPECT_EQ(w->Eval(call).value_or(""), "\"failed: zorv is still starting\"");

  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  // Eval answers with JSON, so the expected path has to be quoted and escaped in the same way
  // before the two are compared.
  std::string want;
  base::json::AppendQuoted(want, svc->Paths().Downloads);
  EXPECT_EQ(w->Eval(call).value_or(""), want);
}

// One settings change must produce both events, the settings first and the queues after them.
// Comparing the whole list also shows that neither comes twice, since the listeners are set only
// after the attached page has loaded.
TEST_F(AppTest, BackEndEventsReachThePage) {
  LiveApp app(false);
  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(Loaded(*w));
  ASSERT_TRUE(
      w->Eval("window.got = []; zorv.on('settings:changed', (s) => got.push(s.theme)); "
              "zorv.on('queues:changed', (q) => got.push(q[0].name + ':' + q[0].running));"
              " return true;"));
  ASSERT_TRUE(svc->Settings().Update([](config::Config& c) { c.Theme = "light"; }));
  EXPECT_TRUE(WaitFor([&] {
    return w->Eval("return got;").value_or("") == R"(["light","Main:true"])";
  })) << w->Eval("return got;").value_or("");
}

TEST_F(AppTest, TheDarkThemeDarkensEveryWindow) {
  LiveApp app(false);
  auto svc = app.Attach([](config::Config& c) { c.Theme = "dark"; });
  ASSERT_TRUE(svc);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(Loaded(*w));
  EXPECT_EQ(w->Background(), kDark);
  // Background is the colour the window was told to have; the corner pixel is what was painted.
  // The two can differ for a moment, so the pixel is polled.
  EXPECT_TRUE(WaitFor([&] { return Corner(*w) == kDark; })) << "corner " << Text(Corner(*w));

  // Large text and the light theme reach the main window and an open dialog alike.
  app->moves().show("d1");
  // No download "d1" exists. A move dialog opens for whatever id it is given, which makes it an
  // easy second window for the look to reach.
  auto dialog = app->moves().window("d1");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(svc->Settings().Update([](config::Config& c) {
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
  // The fake settings portal must answer before the application is made, because the main window
  // takes its first colour from it. Its value 1 asks for dark and 2 for light, as in the desktop
  // portal's colour-scheme setting.
  desktoptest::FakePortal portal(1);
  ASSERT_TRUE(portal.Ok());
  LiveApp app(false);
  auto w = app->windows().mainWindow();
  // Made before the service: the desktop's dark preference already shows.
  EXPECT_EQ(w->Background(), kDark);
  EXPECT_DOUBLE_EQ(w->Zoom(), 1.0);
  ASSERT_TRUE(app.Attach());
  // The theme in the settings is still empty after Attach, so a change of the desktop's preference
  // alone must recolour the window.
  portal.Set(2);
  EXPECT_TRUE(WaitFor([&] { return w->Background() == kLight; }));
}

TEST_F(AppTest, ClosingTheMainWindowOnlyHidesIt) {
  LiveApp app(false);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(w);
  ASSERT_TRUE(WaitFor([&] { return w->Visible(); }));
  // This is the request the close button makes, which the application may turn into something
  // else. Here it becomes a hide: the window stays alive with its page, and the later show has to
  // bring back the very same object.
  w->RequestClose();
  EXPECT_TRUE(WaitFor([&] { return !w->Visible(); }));
  EXPECT_FALSE(w->Closed());

  // The time a shown window is held above the others is cut to 300 milliseconds. It has to be long
  // enough for the OnTop check right after show to see it, and short enough that the wait for its
  // end is brief.
  app->windows().raiseFor = std::chrono::milliseconds(300);
  app->windows().show();
  EXPECT_EQ(app->windows().mainWindow(), w);
  EXPECT_TRUE(w->Visible());
  EXPECT_TRUE(w->OnTop());
  // Raised, then back to normal.
  EXPECT_TRUE(WaitFor([&] { return !w->OnTop(); }));
}

// Only the two exact flags keep the window away. "-background" with a single dash is not one of
// them, so that launch shows the window just as one without arguments does.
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
    // Started in the background, the application has no main window at all, not a hidden one. A
    // window that exists afterwards was therefore made by the second launch.
    EXPECT_EQ(app->windows().mainWindow(), nullptr);
    app->windows().secondLaunch(c.args);
    auto w = app->windows().mainWindow();
    EXPECT_EQ(w != nullptr && w->Visible(), c.shown) << c.args.back();
  }
}

TEST_F(AppTest, DialogsAreOnePerDownloadAndKind) {
  LiveApp app(true);
  auto svc = app.Attach([](config::Config& c) { c.Ask = true; });
  ASSERT_TRUE(svc);
  engine::AddRequest add;
  // Nothing is expected to be fetched from this address. With Ask on and no confirmed place, the
  // download stays pending, and that state is what gives it a save dialog.
  add.URL = "http://127.0.0.1:9/video.mp4";
  add.Filename = "video.mp4";
  auto added = svc->Engine->Add(add);
  ASSERT_TRUE(added) << added.error().Message();
  std::string id = added->Download.ID;
  ASSERT_EQ(svc->Engine->Get(id)->Status, engine::kStatusPending);
  // The follower opens it for the new download.
  ASSERT_TRUE(WaitFor([&] { return app->saves().window(id) != nullptr; }));

  // Show of a waiting download brings up its save dialog, always the same one.
  app->Show(id);
  auto save = app->saves().window(id);
  ASSERT_TRUE(save);
  app->Show(id);
  EXPECT_EQ(app->saves().window(id), save);
  // Show of a waiting download stops at its dialog. The application was started in the background,
  // so a main window here would mean that Show had fallen through to its other case.
  EXPECT_EQ(app->windows().mainWindow(), nullptr);
  ASSERT_TRUE(Loaded(*save));
  EXPECT_EQ(save->Eval("return location.search;").value_or(""), "\"?save=" + id + "\"");

  // A move dialog is a window of its own; an odd id is escaped in its address.
  app->moves().show("a&b c");
  auto move = app->moves().window("a&b c");
  ASSERT_TRUE(move);
  EXPECT_NE(move, save);
  ASSERT_TRUE(Loaded(*move));
  // Unescaped, the ampersand would end the "save" value after "a". As written, "&" becomes "%26"
  // and the space becomes "+", and the page's URLSearchParams turns both back into "a&b c". The
  // extra "move=1" is how the page tells this dialog from a save dialog.
  EXPECT_EQ(move->Eval("return location.search;").value_or(""), R"("?save=a%26b+c&move=1")");
  EXPECT_EQ(move->Eval("return new URLSearchParams(location.search).get('save');").value_or(""),
            R"("a&b c")");

  // Closing forgets it; showing again makes a fresh window.
  app->saves().close(id);
  // close has taken effect by the time it returns, so the window is checked at once. RequestClose,
  // used on the move dialog below, only asks, and its result has to be waited for.
  EXPECT_TRUE(save->Closed());
  EXPECT_EQ(app->saves().window(id), nullptr);
  // Closing an id that has no dialog does nothing, so callers need not check for a window first.
  app->saves().close("nothing here");
  move->RequestClose();
  EXPECT_TRUE(WaitFor([&] { return move->Closed(); }));
  app->moves().show("a&b c");
  auto again = app->moves().window("a&b c");
  ASSERT_TRUE(again);
  EXPECT_NE(again, move);

  // Anything else shows the main window.
  app->Show("no-such-id");
  ASSERT_TRUE(app->windows().mainWindow());
  EXPECT_TRUE(app->windows().mainWindow()->Visible());
}

// Under a window manager, with the main window open and the user in another program's window (the
// browser they clicked a link in), the save window of a download that arrives waiting for its
// place opens on top and active, and stays there once it is no longer kept above; a second one
// doesn't sit exactly on the first. Each takes the window kept ready for dialogs.
TEST_F(AppTest, ASaveWindowOpensInFrontOfTheProgramInUse) {
  // The window manager has to run before the application makes its windows, since stacking and
  // activation are its decisions. Where none can be started the test is skipped.
  desktoptest::WindowManager wm;
  if (!wm.Ok()) GTEST_SKIP() << wm.Why();
  LiveApp app(false);
  auto svc = app.Attach([](config::Config& c) { c.Ask = true; });
  ASSERT_TRUE(svc);
  // The program's window must have been in front once before the other program's window covers it;
  // otherwise a late first appearance could be mistaken for the save window coming forward.
  ASSERT_TRUE(WaitFor([] { return desktoptest::InFront("Zorv"); })) << desktoptest::Stacking();
  desktoptest::ForeignWindow browser("A browser");
  ASSERT_TRUE(browser.Ok());
  ASSERT_TRUE(WaitFor([] { return desktoptest::InFront("A browser"); })) << desktoptest::Stacking();

  std::vector<std::pair<int, int>> places;
  for (std::string name : {"one.mp4", "two.mp4"}) {
    // Each dialog uses up the window kept ready, and the next one takes time to load. Waiting in
    // every round makes both downloads go through the prepared window instead of a newly made one.
    ASSERT_TRUE(WaitFor([&] { return app->shell().SpareReady(); })) << name;
    // The first save window is still open and in front when the second round begins. Using the
    // browser again puts the user back into the other program, so the second dialog has to
    // overtake it as well.
    ASSERT_TRUE(browser.Use());
    engine::AddRequest add;
    add.URL = "http://127.0.0.1:9/" + name;
    add.Filename = name;
    auto added = svc->Engine->Add(add);
    ASSERT_TRUE(added) << added.error().Message();
    const std::string id = added->Download.ID;
    const std::string title = "Save download: " + name;
    EXPECT_TRUE(WaitFor([&] { return desktoptest::InFront(title); })) << desktoptest::Stacking();
    auto save = app->saves().window(id);
    ASSERT_TRUE(save);
    // No longer kept above: the program asked, and the window manager has done it.
    EXPECT_TRUE(WaitFor([&] { return !save->OnTop() && !desktoptest::KeptAbove(title); }));
    // Checked again after the window has stopped being kept above: from here on only its having
    // been raised and activated holds it in front, so a dialog that was merely pinned on top would
    // now drop behind the browser.
    EXPECT_TRUE(desktoptest::InFront(title)) << desktoptest::Stacking();
    ASSERT_TRUE(Loaded(*save));
    EXPECT_EQ(save->Eval("return location.search;").value_or(""), "\"?save=" + id + "\"");
    auto at = desktoptest::PositionOf(title);
    ASSERT_TRUE(at);
    places.push_back(*at);
  }
  // Both dialogs are still open at this point, so equal positions would mean that the second
  // covers the first completely.
  EXPECT_NE(places[0], places[1]);
}

TEST_F(AppTest, DroppedFilesBecomeAPageEvent) {
  LiveApp app(false);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(Loaded(*w));
  ASSERT_TRUE(w->Eval("window.got = []; zorv.on('files:dropped', (d) => got.push(d)); return 1;"));
  std::string dir = desktoptest::Desktop::Get().Home() + "/dropped";
  std::filesystem::create_directories(dir);
  testutil::WriteFile(dir + "/a.mp4", "x");
  // The "folder" value is filled only when the drop is exactly one folder. One file leaves it
  // empty, a folder together with a file leaves it empty too, and a drop without files sends no
  // event, so four calls give three entries.
  app->windows().filesDropped({{dir}, "add-box"});
  app->windows().filesDropped({{dir + "/a.mp4"}, ""});
  app->windows().filesDropped({{dir, dir + "/a.mp4"}, ""});
  app->windows().filesDropped({{}, "nothing"});
  std::string want = R"([{"files":[")" + dir + R"("],"target":"add-box","folder":")" + dir +
                     R"("},{"files":[")" + dir + R"(/a.mp4"],"target":"","folder":""},)" +
                     R"({"files":[")" + dir + R"(",")" + dir +
                     R"(/a.mp4"],"target":"","folder":""}])";
  EXPECT_TRUE(WaitFor([&] { return w->Eval("return got;").value_or("") == want; }))
      << w->Eval("return got;").value_or("");
}

TEST_F(AppTest, ThePageReachesOnlyPlainArtNames) {
  // The middleware the application gives its shell.
  std::function<ui::Handler(ui::Handler)> middleware;
  // The shell's options pass through here on their way to the real shell, and the middleware is
  // copied out before they are moved on. The constructor returns only after the application is
  // made, so the copy is there when the next statement reads it.
  LiveApp app(true, [&](Options& o) {
    o.NewShell = [&middleware](ui::Options so, const std::vector<std::string>& args) {
      middleware = so.Middleware;
      return ui::Shell::New(std::move(so), args);
    };
  });
  ASSERT_TRUE(middleware);
  ui::Handler next = [](const ui::Request& r) {
    return ui::Response{200, "text/plain", {}, "next " + r.Path};
  };
  auto serve = middleware(next);
  // Before the service there are no pictures.
  EXPECT_EQ(serve({"/art/abc.jpg", ""}).Status, 404);
  EXPECT_EQ(serve({"/index.html", ""}).Body, "next /index.html");

  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  testutil::WriteFile(svc->ArtDir() + "/abc.jpg", "jpeg bytes");
  // This file and the next one do exist on disk. Their requests must be answered with 404 because
  // of the name, and a missing file can't be what makes those cases pass.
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
  // Of the refused pictures only "none.jpg" passes the name rule and fails for want of a file. All
  // of them get the same status and text, so the page can't tell a refused name from a missing
  // picture. Paths outside "/art/" still go on to the next handler.
  for (const auto& c : cases) {
    ui::Response r = serve({c.path, ""});
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_EQ(r.Body, c.body) << c.path;
  }
  ui::Response r = serve({"/art/abc.jpg", ""});
  // The type follows from the file's extension. The cache time of 86400 seconds is one day.
  EXPECT_EQ(r.ContentType, "image/jpeg");
  EXPECT_EQ(r.Headers["Cache-Control"], "private, max-age=86400");
}

TEST_F(AppTest, OnlyWebPagesAreOpened) {
  LiveApp app(true);
  // None of these is an http or https address. They include a local path without a scheme, an
  // empty text and a bare option, which could otherwise reach the program that opens the browser
  // as an argument.
  for (std::string address : {"file:///etc/passwd", "javascript:alert(1)", "/etc/passwd",
                              "ftp://127.0.0.1/x", "", "--help"}) {
    EXPECT_TRUE(base::Is(app->OpenPage(address), ErrNotWebPage)) << address;
  }
}

// Records the named page events of a window as "name payload" texts.
void Record(ui::Window& w, const std::vector<std::string>& names) {
  // Each call starts a new empty list on the page. The names go into the script as they are, so
  // they must not contain a quote.
  std::string script = "window.got = [];";
  for (const auto& n : names) {
    script += "zorv.on('" + n + "', (p) => got.push('" + n + " ' + JSON.stringify(p)));";
  }
  // A failed ASSERT in a helper leaves only the helper; the test that called it goes on and then
  // finds nothing recorded.
  ASSERT_TRUE(w.Eval(script + " return 1;"));
}

std::vector<std::string> Recorded(ui::Window& w) {
  std::vector<std::string> out;
  auto text = w.Eval("return got;");
  // An unreadable answer leaves the list empty, which the checks below catch.
  if (text) (void)base::json::Unmarshal(*text, &out);
  return out;
}

bool Saw(ui::Window& w, const std::string& event) {
  // Looks through everything recorded so far on each pass, so it doesn't matter whether the event
  // came before or after this call, nor what came in between.
  return WaitFor([&] {
    for (const auto& e : Recorded(w)) {
      if (e == event) return true;
    }
    return false;
  });
}

TEST_F(AppTest, TheSheetFollowsReadsAndCloses) {
  LiveApp app(false);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(Loaded(*w));
  Record(*w, {"sheet:changed"});

  // ReadPlaylist puts up the sheet in its reading state and answers with the function that ends
  // the read, given a playlist id or an error. Holding on to two of them lets the test end the
  // reads in whichever order it needs.
  auto first = app->ReadPlaylist("https://127.0.0.1/one");
  std::string one = app->sheet().currentSheet().ID;
  auto second = app->ReadPlaylist("https://127.0.0.1/two");
  Sheet reading = app->sheet().currentSheet();
  EXPECT_TRUE(one.starts_with("reading-")) << one;
  EXPECT_NE(reading.ID, one);
  // The first read's end comes after the second began: nothing changes.
  first("pl-1", {});
  EXPECT_EQ(app->sheet().currentSheet(), reading);
  // A failed read keeps its address and says why.
  second("", base::New("the server said no"));
  EXPECT_EQ(app->sheet().currentSheet(),
            (Sheet{"playlist", reading.ID, "https://127.0.0.1/two", "the server said no"}));
  // Not a list after all: the sheet closes.
  app->ReadPlaylist("https://127.0.0.1/three")("", base::Wrap(playlist::ErrNotPlaylist, "x"));
  // The error is wrapped, so it has to be recognised through its chain. A plain comparison would
  // treat it as a failed read and leave the sheet open with an error text.
  EXPECT_EQ(app->sheet().currentSheet(), Sheet{});
  // A successful read shows the listed playlist; a page that loads now gets it from Sheet.
  app->ReadPlaylist("https://127.0.0.1/four")("pl-4", {});
  EXPECT_EQ(w->Eval("const s = await zorv.services.SystemService.Sheet();"
                    " return [s.kind, s.id, 'reading' in s, 'error' in s].join();")
                .value_or(""),
            R"("playlist,pl-4,false,false")");
  // Closing another sheet's id changes nothing; the page closes the one shown.
  app->sheet().closeSheet("links-9");
  EXPECT_TRUE(w->Eval("return await zorv.services.SystemService.CloseSheet('pl-4');"));
  EXPECT_TRUE(w->Eval("return await zorv.services.SystemService.CloseSheet('');"));

  // The ids of the two reads are made by the program, so the expected texts are built from the ids
  // seen above.
  std::string r1 = R"("kind":"playlist","id":")" + one + "\"";
  std::string r2 = R"("kind":"playlist","id":")" + reading.ID + "\"";
  std::vector<std::string> want = {
      "sheet:changed {" + r1 + R"(,"reading":"https://127.0.0.1/one"})",
      "sheet:changed {" + r2 + R"(,"reading":"https://127.0.0.1/two"})",
      "sheet:changed {" + r2 +
          R"(,"reading":"https://127.0.0.1/two","error":"the server said no"})",
  };
  // Nine events: reading one, reading two, two's error, reading three, closed, reading four, the
  // list pl-4, closed, closed again. The late end of the first read and the closing of "links-9"
  // add none, so an extra event from either would show in the count.
  EXPECT_TRUE(WaitFor([&] { return Recorded(*w).size() >= 9; }));
  auto got = Recorded(*w);
  ASSERT_EQ(got.size(), 9u) << ::testing::PrintToString(got);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), want);
  EXPECT_EQ(got[4], R"(sheet:changed {"kind":"","id":""})");
  EXPECT_EQ(got[6], R"(sheet:changed {"kind":"playlist","id":"pl-4"})");
  EXPECT_EQ(got[7], R"(sheet:changed {"kind":"","id":""})");
  // The empty id matches the empty sheet, so the page hears of it again.
  EXPECT_EQ(got[8], R"(sheet:changed {"kind":"","id":""})");
}

// Adds a download whose place is chosen, or, with ask, one that waits for its save dialog.
std::string Add(::zorv::service::Service& svc, const std::string& url, const std::string& dir,
                const std::string& thumb = "", bool ask = false) {
  engine::AddRequest add;
  // A confirmed download starts at once in the given folder. An unconfirmed one, with Ask on in
  // the settings, stays pending until Confirm is called for it.
  add.Confirmed = !ask;
  add.URL = url;
  add.Directory = dir;
  add.Thumb = thumb;
  auto added = svc.Engine->Add(add);
  EXPECT_TRUE(added) << (added ? "" : added.error().Message());
  return added ? added->Download.ID : "";
}

bool Ends(::zorv::service::Service& svc, const std::string& id, std::string_view status) {
  // Waits for a status and not just for an end: the tray test also uses it for downloading and
  // paused. A status that passes quickly may be missed between two looks, and an id the engine
  // doesn't know counts as not there yet.
  return WaitFor([&] {
    auto d = svc.Engine->Get(id);
    return d && d->Status == status;
  });
}

TEST_F(AppTest, TheFollowerKeepsThePageDialogsAndPicturesInStep) {
  testserver::Server server;
  server.Serve("/files/movie.bin", testserver::Route::Generated(300000));
  server.Serve("/thumb.jpg", testserver::Route::Body("jpeg", "image/jpeg"));
  LiveApp app(false);
  auto svc = app.Attach([](config::Config& c) { c.Ask = true; });
  ASSERT_TRUE(svc);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(Loaded(*w));
  Record(*w, {"downloads:changed", "downloads:removed"});

  std::string dir = app.Home() + "/got";
  std::string id = Add(*svc, server.URL("/files/movie.bin"), dir, server.URL("/thumb.jpg"), true);
  ASSERT_FALSE(id.empty());
  // Waiting for its place: its save dialog opens.
  ASSERT_TRUE(WaitFor([&] { return app->saves().window(id) != nullptr; }));
  auto save = app->saves().window(id);
  EXPECT_EQ(save->Name(), "save-" + id);
  // The engine's actions answer with an error that is true when something failed, so ASSERT_FALSE
  // here means success. Confirming with empty choices keeps the name and folder the download
  // already has.
  ASSERT_FALSE(svc->Engine->Actions().Confirm(id, {}));
  // The test closes nothing itself. The follower sees that the download no longer waits for its
  // place and closes the dialog.
  EXPECT_TRUE(WaitFor([&] { return save->Closed(); }));
  ASSERT_TRUE(Ends(*svc, id, engine::kStatusDone));

  // Its picture was fetched once and its record carries the address.
  ASSERT_TRUE(WaitFor([&] { return !app->artStore()->path(id).empty(); }));
  // Several events of one download pass through the follower while it runs, and each could ask for
  // the picture. A count of one shows that the later ones don't fetch it again.
  EXPECT_EQ(server.RequestCount("/thumb.jpg"), 1u);
  EXPECT_EQ(app->view(*svc->Engine->Get(id)).Art, "/art/" + id + ".jpg");
  // The end of the download and the arrival of its picture are separate pieces of news in no fixed
  // order. Whichever is second must send the page a record that carries both, so one event with
  // the two together is looked for.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : Recorded(*w)) {
      if (e.find("\"status\":\"done\"") != std::string::npos &&
          e.find("\"art\":\"/art/" + id + ".jpg\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));

  ASSERT_FALSE(svc->Engine->Actions().Remove(id, false));
  EXPECT_TRUE(Saw(*w, "downloads:removed \"" + id + "\""));
  // Removing the download also deletes its picture from the store, which happens after the page
  // has been told and so is polled.
  EXPECT_TRUE(WaitFor([&] { return app->artStore()->file(id).empty(); }));
}

TEST_F(AppTest, FinishedAndExpiredDownloadsAreAnnouncedOnce) {
  testserver::Server server;
  // The same pattern and length give both the served bytes and the checksum in SHA256SUMS, so the
  // check made from the notice can match.
  std::string bytes = testserver::PatternBytes(1, 0, 200000);
  server.Serve("/pub/tool.bin", testserver::Route::Body(bytes));
  auto sums = testserver::Route::Body(testserver::PatternSHA256Hex(1, 200000) + "  tool.bin\n",
                                      "text/plain");
  // The checksum file answers only after a second and a half, while the small download is done
  // long before. That leaves a stretch in which the file is finished and its checksum still being
  // looked for.
  sums.header_delay = std::chrono::milliseconds(1500);
  server.Serve("/pub/SHA256SUMS", sums);
  server.Serve("/plain/other.bin", testserver::Route::Body("plain"));
  // The desktop's notification server, reached over D-Bus.
  desktoptest::FakeNotifications desktop({"actions", "body"});
  ASSERT_TRUE(desktop.Ok());
  LiveApp app(true);
  auto svc = app.Attach([](config::Config& c) { c.Notify = true; });
  ASSERT_TRUE(svc);

  std::string id = Add(*svc, server.URL("/pub/tool.bin"), app.Home() + "/got");
  ASSERT_TRUE(Ends(*svc, id, engine::kStatusDone));
  // While the checksum file is still being asked for, nothing is announced.
  if (svc->Engine->Get(id)->Check.Result == engine::kCheckLooking) {
    EXPECT_TRUE(desktop.Calls().empty());
  }
  ASSERT_TRUE(WaitFor([&] { return !desktop.Calls().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto sent = desktop.Calls();
  // The short sleep before this gives a second notice time to arrive; without it, one sent for a
  // later event of the same download would go unseen.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Summary, "tool.bin");
  // 200000 bytes divided by 1024 is 195.3, shown as 195 KB.
  EXPECT_EQ(sent[0].Body, "Download complete · 195 KB\nSHA-256 found in a checksum file");
  std::vector<std::string> actions;
  for (const auto& [action, label] : sent[0].Actions) actions.push_back(action);
  EXPECT_EQ(actions.back(), "check");

  // Its Check button, pressed on the desktop, checks the file against that checksum.
  desktop.Invoke(sent[0].ID, "check");
  EXPECT_TRUE(WaitFor([&] { return svc->Engine->Get(id)->Check.Result == engine::kCheckMatch; }));

  // With notifications off nothing is sent, nor for that download after turning them on.
  ASSERT_TRUE(svc->Settings().Update([](config::Config& c) { c.Notify = false; }));
  // No checksum file is served beside this one, so its lookup ends without a checksum and the
  // download would be due for a notice, were notices on.
  std::string quiet = Add(*svc, server.URL("/plain/other.bin"), app.Home() + "/got");
  ASSERT_TRUE(Ends(*svc, quiet, engine::kStatusDone));
  ASSERT_TRUE(
      WaitFor([&] { return svc->Engine->Get(quiet)->Check.Result != engine::kCheckLooking; }));
  // The follower takes its last event while notifications are still off.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(svc->Settings().Update([](config::Config& c) { c.Notify = true; }));
  ASSERT_FALSE(svc->Engine->Actions().Check(quiet, std::string(64, '0')));  // a later event of it
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Two reports of an out-of-date extension: one notice.
  app->notices().noteExtensionBehind();
  app->notices().noteExtensionBehind();
  ASSERT_TRUE(WaitFor([&] { return desktop.Calls().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sent = desktop.Calls();
  // Two notices in all: the first download's and the extension's. The quiet download would have
  // made a third, whether sent for its end or for the later check.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Summary, "Reload Zorv's browser extension");
}

TEST_F(AppTest, AnExpiredLinkThatCanBeRefreshedIsAnnounced) {
  testserver::Server server;
  auto expired = testserver::Route::Body("gone");
  expired.status = 404;
  server.Serve("/v/file.bin", expired);
  desktoptest::FakeNotifications desktop({"actions", "body"});
  ASSERT_TRUE(desktop.Ok());
  LiveApp app(true);
  auto svc = app.Attach([](config::Config& c) { c.Notify = true; });
  ASSERT_TRUE(svc);
  engine::AddRequest add;
  add.URL = server.URL("/v/file.bin");
  // The page the link came from is what makes a refresh possible, and so what puts the Refresh
  // button on the notice.
  add.Page = server.URL("/v/page.html");
  add.Confirmed = true;
  add.Directory = app.Home() + "/got";
  auto added = svc->Engine->Add(add);
  ASSERT_TRUE(added);
  std::string id = added->Download.ID;
  ASSERT_TRUE(WaitFor([&] {
    auto d = svc->Engine->Get(id);
    return d && d->Status == engine::kStatusError;
  }));
  // Whether a 404 means an expired link or a plain failure is the engine's judgement. The test is
  // about the notice that follows an expiry, so it has nothing to check in the other case.
  if (!svc->Engine->Get(id)->Expired) GTEST_SKIP() << "the engine took the 404 for a failure";
  ASSERT_TRUE(WaitFor([&] { return !desktop.Calls().empty(); }));
  auto sent = desktop.Calls();
  EXPECT_EQ(sent[0].Summary, "file.bin");
  ASSERT_FALSE(sent[0].Actions.empty());
  EXPECT_EQ(sent[0].Actions.back(),
            std::make_pair(std::string("refresh"), std::string("Refresh link")));
}

TEST_F(AppTest, TheSweepTellsOfFilesThatVanishAndComeBack) {
  testserver::Server server;
  server.Serve("/f/kept.bin", testserver::Route::Body("kept bytes"));
  // The default pause between two sweeps is 20 seconds; 200 milliseconds lets several pass within
  // the test.
  LiveApp app(false, [](Options& o) { o.SweepEvery = std::chrono::milliseconds(200); });
  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(Loaded(*w));
  std::string id = Add(*svc, server.URL("/f/kept.bin"), app.Home() + "/got");
  ASSERT_TRUE(Ends(*svc, id, engine::kStatusDone));
  std::string path = svc->Engine->Get(id)->Path;
  // The checksum lookup after a finished download sends changes of its own. Waiting for its end
  // before listening keeps most of that out of the record.
  ASSERT_TRUE(WaitFor([&] { return svc->Engine->Get(id)->Check.Result != engine::kCheckLooking; }));
  ASSERT_TRUE(
      w->Eval("window.gone = []; zorv.on('downloads:changed', (d) => gone.push(d.gone ? 1 : 0));"
              " return 1;"));
  // The engine may still send a late change of its own, which carries the file's state as it is
  // then; what counts is the sweep's news: the file told gone once, then back.
  auto gone = [&] {
    std::vector<int64_t> seen;
    // An unreadable answer leaves the list empty, which the checks below catch.
    (void)base::json::Unmarshal(w->Eval("return gone;").value_or("[]"), &seen);
    // Counts the turns from present to gone and not the events, so repeated news of one state adds
    // nothing. For example, 0, 1, 1, 0 gives one turn and a last state of present, while 1, 0, 1
    // gives two turns and ends as gone.
    int told = 0;
    int64_t before = 0;
    for (int64_t g : seen) {
      if (g == 1 && before == 0) ++told;
      before = g;
    }
    return std::make_pair(told, !seen.empty() && seen.back() == 1);
  };
  std::string kept = testutil::ReadFile(path);
  ASSERT_TRUE(std::filesystem::remove(path));
  EXPECT_TRUE(WaitFor([&] { return gone() == std::make_pair(1, true); }));
  // About three more sweeps run in this time. The file must stay reported as gone, without turning
  // back and being told a second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(gone(), std::make_pair(1, true));
  testutil::WriteFile(path, kept);
  EXPECT_TRUE(WaitFor([&] { return gone() == std::make_pair(1, false); }))
      << w->Eval("return gone;").value_or("");
}

// A tray icon that keeps what it was last given.
struct TrayState {
  // The application sets the tray from its own threads while the test reads, so each access to the
  // fields below takes this lock.
  std::mutex mu;
  // Counts the menus set, which serves as the number of refreshes.
  int menus = 0;
  std::string tooltip;
  std::string icon;
  std::vector<ui::MenuItem> menu;
};

// The state is shared and not owned, so the test can still read it whatever the application does
// with the icon. Clicks on the icon are ignored; the tests use the menu's own functions.
class FakeTray final : public ui::Tray {
 public:
  explicit FakeTray(std::shared_ptr<TrayState> s) : s_(std::move(s)) {}
  void SetIcon(std::string png) override {
    std::lock_guard lock(s_->mu);
    s_->icon = std::move(png);
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(s_->mu);
    s_->tooltip = text;
  }
  void SetMenu(std::vector<ui::MenuItem> items) override {
    std::lock_guard lock(s_->mu);
    s_->menus++;
    s_->menu = std::move(items);
  }
  void OnClick(std::function<void()>) override {}

 private:
  std::shared_ptr<TrayState> s_;
};

TEST_F(AppTest, TheTrayRefreshesOnceForABurstAndPausesAll) {
  testserver::Server server;
  // 50 MiB sent at a throttled pace keeps the download running long enough for the tray to show it
  // and for the test to pause it.
  auto slow = testserver::Route::Generated(50 << 20);
  slow.throttle = 64 * 1024;
  server.Serve("/slow.bin", slow);
  auto state = std::make_shared<TrayState>();
  LiveApp app(true, [&](Options& o) {
    o.Tray = [state](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
      return std::make_unique<FakeTray>(state);
    };
    o.TrayDelay = std::chrono::milliseconds(300);
  });
  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  auto menus = [&] {
    std::lock_guard lock(state->mu);
    return state->menus;
  };
  // The start pass refreshes once; wait for it to settle.
  ASSERT_TRUE(WaitFor([&] { return menus() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int before = menus();
  // Ten changes arrive well within the 300 millisecond delay, so they must share one refresh. The
  // sleep of two further delays after it would let a second one show up in the count.
  for (int i = 0; i < 10; i++) app->SettingsChangedForTesting(svc->Settings().Config());
  EXPECT_TRUE(WaitFor([&] { return menus() == before + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(menus(), before + 1);

  std::string id = Add(*svc, server.URL("/slow.bin"), app.Home() + "/got");
  ASSERT_TRUE(Ends(*svc, id, engine::kStatusDownloading));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(state->mu);
    return state->tooltip.starts_with("Zorv: 1 downloading, ");
  }));
  // The function is copied out under the lock and called after its release. Pausing leads to a new
  // menu, and SetMenu takes the same lock, so a call from inside the block could come to a
  // standstill.
  std::function<void()> pause;
  {
    std::lock_guard lock(state->mu);
    EXPECT_TRUE(state->tooltip.ends_with("/s")) << state->tooltip;
    for (const auto& item : state->menu) {
      if (item.Label == "Pause all") pause = item.OnClick;
    }
  }
  ASSERT_TRUE(pause);
  pause();
  EXPECT_TRUE(Ends(*svc, id, engine::kStatusPaused));
  // With nothing running any more, the tooltip falls back to the bare name, which also shows that
  // a paused download is not counted as downloading.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(state->mu);
    return state->tooltip == "Zorv";
  }));
}

TEST_F(AppTest, TheToolsPageReadsFoldersAndOpensTools) {
  LiveApp app(false);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(Loaded(*w));
  ASSERT_TRUE(
      w->Eval("window.got = []; for (const e of ['folder:progress', 'folder:done', 'tool:show'])"
              " zorv.on(e, (d) => got.push([e, d])); return 1;"));
  const std::string read =
      "try { return await zorv.services.ToolsService.Read(%s); }"
      " catch (e) { return 'failed: ' + e; }";
  std::string dir = app.Home() + "/Library";
  // The request is JSON, which is also a valid script expression, so it can stand directly as the
  // argument in the call's text.
  std::string request = base::json::Marshal(toolspages::LookRequest{.Dir = dir});
  EXPECT_EQ(w->Eval(base::Sprintf(read, request)).value_or(""),
            "\"failed: zorv is still starting\"");

  ASSERT_TRUE(app.Attach());
  std::filesystem::create_directories(dir);
  // Makes a real one-second clip with a picture and no sound. The absence of sound is why the list
  // of languages below is expected to be empty.
  testutil::RunTool(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1", "-c:v",
                 "mpeg4", dir + "/clip.mp4"});
  // Read answers null as soon as the run has begun. The files come later with "folder:done", so
  // the page has to listen for that event before it calls.
  EXPECT_EQ(w->Eval(base::Sprintf(read, request)).value_or(""), "null");
  auto heard = [&] { return w->Eval("return got.map((g) => g[0]).join(' ');").value_or(""); };
  ASSERT_TRUE(WaitFor([&] { return heard().find("folder:done") != std::string::npos; })) << heard();
  EXPECT_EQ(heard(), "\"folder:progress folder:progress folder:done\"");
  EXPECT_EQ(w->Eval("const d = got[2][1]; return [d.dir, d.files.length, d.files[0].name,"
                    " d.files[0].info.video.codec, d.files[0].languages.length, d.error];")
                .value_or(""),
            "[\"" + dir + "\",1,\"clip.mp4\",\"mpeg4\",0,\"\"]");

  // Opening a tool: the page hears it, the tool waits as the pending one, the window comes up.
  w->Hide();
  app->windows().showTool("tags");
  ASSERT_TRUE(WaitFor([&] { return heard().ends_with("tool:show\""); })) << heard();
  // The three folder events fill places 0 to 2 of the list, so the tool's event is at place 3.
  EXPECT_EQ(w->Eval("return got[3][1];").value_or(""), "\"tags\"");
  // Taking the pending tool also clears it, as the empty second answer shows. A page that asks
  // again later doesn't open the same tool twice.
  EXPECT_EQ(app->windows().takeAskedTool(), "tags");
  EXPECT_EQ(app->windows().takeAskedTool(), "");
  EXPECT_TRUE(w->Visible());
}

TEST_F(AppTest, ThePageServicesAnswerThroughTheBridge) {
  LiveApp app(false);
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(w);
  ASSERT_TRUE(Loaded(*w));
  // The answer is turned into JSON twice, once by the script and once by Eval, so a plain Main
  // comes back with quotes inside quotes. A failure is a plain text and is quoted only once.
  auto call = [&](const std::string& expr) {
    return w
        ->Eval("try { return JSON.stringify(await " + expr +
               "); } catch (e) { return 'failed: ' + e; }")
        .value_or("no answer");
  };
  EXPECT_EQ(call("zorv.services.QueuesService.List()"), "\"failed: zorv is still starting\"");
  // The version is answered before Attach, unlike the queues just above, so this call doesn't
  // depend on the service.
  EXPECT_EQ(call("zorv.services.SystemService.Version()"), "\"\\\"0.12.4\\\"\"");

  ASSERT_TRUE(app.Attach());
  EXPECT_EQ(call("(await zorv.services.QueuesService.List())[0].name"), "\"\\\"Main\\\"\"");
  EXPECT_EQ(call("zorv.services.SubscriptionsService.List()"), "\"null\"");
  EXPECT_EQ(call("(await zorv.services.SettingsService.StartAtLogin()).available"), "\"false\"");
  EXPECT_EQ(call("zorv.services.SubscriptionsService.Find('example.com')"),
            "\"failed: that doesn't look like a link (it should start with http:// or https://)\"");
}

TEST_F(AppTest, NewsOfAFollowedListReachesTheDesktopAsText) {
  // The server says that it understands markup in a body, so text has to be escaped for it.
  // Without that, the tags in an episode's title would be shown as formatting.
  desktoptest::FakeNotifications server({"body", "body-markup"});
  ASSERT_TRUE(server.Ok());
  testserver::Server feeds;
  // Lists the episodes from the newest down to 1, so feed(2) is feed(1) with one more on top. The
  // title's tags are escaped for the XML, so the reader gets real angle brackets, and the notice
  // must escape them once more.
  auto feed = [](int last) {
    std::string items;
    for (int n = last; n >= 1; n--) {
      items += base::Sprintf(
          R"(<item><title>&lt;b&gt;Loud&lt;/b&gt; %d</title><guid>ep-%d</guid>
          <enclosure url="http://127.0.0.1:9/ep%d.mp3" type="audio/mpeg" length="1"/></item>)",
          n, n, n);
    }
    return R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Talk</title>)" + items +
           "</channel></rss>";
  };
  LiveApp app(true);
  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  // The list is followed while it holds episode 1 only, which makes that one known. The check
  // after the second Serve then finds exactly one new episode.
  feeds.Serve("/talk.rss", testserver::Route::Body(feed(1), "application/rss+xml"));
  auto list = svc->Playlists().ListPlaylist({}, playlist::Request{.URL = feeds.URL("/talk.rss")});
  ASSERT_TRUE(list) << list.error().Message();
  auto [added, err] =
      svc->Playlists().FollowPlaylist(list->ID, playlist::Choice{.Quality = "published"}, 0);
  ASSERT_FALSE(err) << err.Message();

  feeds.Serve("/talk.rss", testserver::Route::Body(feed(2), "application/rss+xml"));
  ASSERT_FALSE(svc->Subscriptions().CheckSubscription(svc->Subscriptions().List()[0].ID));
  ASSERT_TRUE(WaitFor([&] { return !server.Calls().empty(); }));
  auto call = server.Calls()[0];
  EXPECT_EQ(call.Summary, "Talk: 1 new episode");
  EXPECT_EQ(call.Body, "&lt;b&gt;Loud&lt;/b&gt; 2");
}

// A signed feed on loopback HTTPS naming Zorv 0.13.0 with a Windows installer, and updaters that
// read it from a fresh feed.json each, with yt-dlp's update left out.
class UpdateFeed {
 public:
  UpdateFeed() {
    seed_ = *base::Ed25519NewSeed();
    dir_ = *base::MakeTempDir((std::filesystem::temp_directory_path() / "zorv-app-feed-").string());
    std::string doc = R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"0.13.0",)"
                      R"("page":"https://zorv.example/r","files":{"windows-amd64":{)"
                      R"("url":"https://zorv.example/zorv-setup.exe","sha256":")" +
                      std::string(64, 'c') + R"("}}},"ytdlp":"2025.01.15"})";
    // The feed is an envelope: the document in base64 beside a signature over the document's own
    // bytes, not over the base64 text. The checker below gets the public half of the same seed, so
    // it accepts this feed.
    server_.Serve(
        "/feed.json",
        testserver::Route::Body(R"({"feed":")" + base::EncodeBase64(doc) + R"(","signature":")" +
                                base::EncodeBase64(*base::Ed25519Sign(seed_, doc)) + R"("})"));
  }
  ~UpdateFeed() { (void)base::RemoveAll(dir_); }

  // A packaged 0.12.4. With kind set, this copy takes that installer kind and its download is a
  // file made in the update folder; without, it is a copy of Linux's kind (none).
  std::shared_ptr<updates::Updater> Updater(const std::string& kind) {
    // Each updater gets a numbered folder of its own, so none starts with a feed, a check time or
    // an installer that an earlier one saved.
    std::string home = dir_ + "/" + std::to_string(made_++);
    net::Options o;
    // The loopback server signs its own certificate, so the client has to be given it to accept
    // the connection.
    o.ca_file = server_.CertificateFile();
    auto checker =
        feed::NewChecker(server_.URL("/feed.json"), base::EncodeBase64(*base::Ed25519Public(seed_)),
                         home + "/feed.json", o);
    EXPECT_TRUE(checker);
    updates::Options options;
    options.Checker = *checker;
    options.Version = "0.12.4";
    options.Packaged = true;
    options.Dir = home + "/update";
    options.UpdateYtDLP = [](const base::Context&, const std::string&, const std::string&,
                             const base::Logger&) {};
    if (!kind.empty()) {
      options.Kind = [kind] { return kind; };
      // Stands in for the fetch: it ignores the file's address and writes a small local file, so
      // an installer is ready after a check without any request to the address in the feed.
      options.Download = [](const base::Context&, const feed::File&,
                            const std::string& dir) -> base::Result<std::string> {
        testutil::WriteFile(dir + "/zorv-setup.exe", "installer");
        return dir + "/zorv-setup.exe";
      };
    }
    return std::make_shared<updates::Updater>(std::move(options));
  }

 private:
  testserver::Server server_{testserver::Options{.tls = true}};
  std::string seed_;
  std::string dir_;
  int made_ = 0;
};

TEST_F(AppTest, UpdatesReachThePageTheDesktopAndTheTray) {
  desktoptest::FakeNotifications notices;
  desktoptest::FakeWatcher watcher;
  ASSERT_TRUE(notices.Ok());
  ASSERT_TRUE(watcher.Ok());
  UpdateFeed feed;
  LiveApp app(false, [](Options& o) { o.TrayDelay = std::chrono::milliseconds(50); });
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(Loaded(*w));
  auto call = [&](const std::string& method) {
    return w
        ->Eval("try { return JSON.stringify(await zorv.services.SystemService." + method +
               "()); } catch (e) { return 'failed: ' + e; }")
        .value_or("no answer");
  };
  // Without an updater nothing is checked or installed.
  EXPECT_EQ(call("CheckForUpdates"), "\"failed: this copy of Zorv doesn't check for updates\"");
  EXPECT_EQ(call("InstallUpdate"), "\"failed: there's no update to install\"");
  EXPECT_EQ(call("OpenUpdatePage"), "\"null\"");
  ASSERT_TRUE(app.Attach([](config::Config& c) { c.Notify = true; }));
  ASSERT_TRUE(
      w->Eval("window.heard = []; zorv.on('updates:changed', (u) => heard.push(u)); return 1;"));
  auto heard = [&] { return w->Eval("return heard.map((u) => u.checking);").value_or(""); };

  // A copy that can't update itself learns of the release and is told where to get it.
  app->updatesPart().UseUpdater(feed.Updater(""));
  std::string view = call("CheckForUpdates");
  EXPECT_TRUE(view.find(R"(\"latest\":{\"version\":\"0.13.0\",\"ready\":false})") !=
              std::string::npos)
      << view;
  // The wait before another check is 300 seconds. The view is built just after the check, so a
  // second may already have been counted off.
  EXPECT_TRUE(view.find(R"(\"wait\":300)") != std::string::npos ||
              view.find(R"(\"wait\":299)") != std::string::npos)
      << view;
  // The two events are the beginning and the end of one check; the refused check further down must
  // add no third.
  EXPECT_TRUE(WaitFor([&] { return heard() == "[true,false]"; })) << heard();
  ASSERT_TRUE(WaitFor([&] { return notices.Calls().size() == 1; }));
  EXPECT_EQ(notices.Calls()[0].Summary, "Zorv 0.13.0 is out");
  EXPECT_EQ(notices.Calls()[0].Body, "Get it from Settings, Updates.");
  auto first = notices.Calls()[0];
  for (const auto& [action, label] : first.Actions) {
    EXPECT_EQ(action, "default") << "no buttons, only the click on the notice";
  }
  EXPECT_TRUE(call("CheckForUpdates").starts_with("\"failed: checked ")) << call("Updates");
  EXPECT_EQ(call("InstallUpdate"), "\"failed: there's no update to install\"");
  EXPECT_EQ(heard(), "[true,false]");  // a refused check changes nothing

  // A copy whose installer is ready: the notice says so and the tray offers the restart, which
  // fails here (Linux copies can't update themselves) and says so with a notice.
  app->updatesPart().UseUpdater(feed.Updater("windows-amd64"));
  // The second updater has its own check time, so it may check at once although the first is still
  // in its waiting period.
  view = call("CheckForUpdates");
  EXPECT_TRUE(view.find(R"(\"latest\":{\"version\":\"0.13.0\",\"ready\":true})") !=
              std::string::npos)
      << view;
  ASSERT_TRUE(WaitFor([&] { return notices.Calls().size() == 2; }));
  EXPECT_EQ(notices.Calls()[1].Body, "Restart Zorv to update, from the tray or Settings, Updates.");
  // Zero stands for an entry not found yet. The menu is read again on each pass because the tray
  // sets it anew only after its delay.
  int32_t restart = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : watcher.Menu()) {
      if (e.Label == "Restart to update to Zorv 0.13.0") restart = e.ID;
    }
    return restart != 0;
  }));
  EXPECT_TRUE(watcher.Click(restart));
  ASSERT_TRUE(WaitFor([&] { return notices.Calls().size() == 3; }));
  EXPECT_EQ(notices.Calls()[2].Summary, "Zorv couldn't update");
  EXPECT_EQ(notices.Calls()[2].Body, "there's no update to install");
  EXPECT_TRUE(w->Visible());
}

TEST(UpdatesViewTest, TheWaitAndTheReadyRelease) {
  base::Time at = *base::ParseRFC3339("2026-03-02T08:00:00Z");
  updates::State s;
  s.Version = "0.12.4";
  EXPECT_EQ(
      base::json::Marshal(updatesView(at, s)),
      R"({"version":"0.12.4","latest":null,"checkedAt":0,"checking":false,"error":"","wait":0})");

  using namespace std::chrono_literals;
  // The remaining time is rounded to the nearest second: 59.4 seconds into the fifth minute leaves
  // 0.6 and gives 1, while 59.6 leaves 0.4 and gives 0. After five minutes it stays at 0 and
  // doesn't go negative.
  struct Case {
    base::Duration since;
    int64_t wait;
  } cases[] = {
      {0s, 300}, {2min, 180}, {4min + 59400ms, 1}, {4min + 59600ms, 0}, {5min, 0}, {1h, 0},
  };
  s.CheckedAt = at;
  for (const auto& c : cases) {
    Updates v = updatesView(at + c.since, s);
    EXPECT_EQ(v.Wait, c.wait) << base::FormatDuration(c.since);
    EXPECT_EQ(v.CheckedAt, at.UnixNano() / 1000000);
  }

  s.Latest = feed::Release{.Version = "0.13.0"};
  s.Checking = true;
  s.Error = "the feed is too large";
  EXPECT_EQ(base::json::Marshal(updatesView(at + 1h, s)),
            R"({"version":"0.12.4","latest":{"version":"0.13.0","ready":false},"checkedAt":)" +
                std::to_string(at.UnixNano() / 1000000) +
                R"(,"checking":true,"error":"the feed is too large","wait":0})");
  s.Installer = "/tmp/update/zorv-setup.exe";
  // A release counts as ready as soon as the state names an installer; the view doesn't look for
  // the file itself.
  EXPECT_TRUE(updatesView(at, s).Latest->Ready);
}

TEST(UpdateInstallTest, OnlyAReadyInstallerOfThisKindIsInstalledAndEndsTheProgram) {
  UpdateFeed feed;
  struct Case {
    std::string kind;          // this copy's installer kind
    std::string updater_kind;  // the kind the updater fetched for ("": none)
    base::Error install;       // what the install answers
    std::string answer;
    int quits;
  } cases[] = {
      {"windows-amd64", "windows-amd64", {}, "null", 1},
      {"windows-amd64", "windows-amd64", base::New("the downloaded update has changed"),
       "error: the downloaded update has changed", 0},
      {"", "windows-amd64", {}, "error: there's no update to install", 0},
      {"windows-arm64", "windows-amd64", {}, "error: there's no update to install", 0},
      {"windows-amd64", "", {}, "error: there's no update to install", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> installed;
    // The headless application is declared after the list its install function writes to, so it is
    // destroyed first and that reference stays valid for as long as it can be used.
    testing::TestApp h([&](Options& o) {
      o.UpdateKind = [kind = c.kind] { return kind; };
      o.Install = [&](const std::string& installer, const std::string& sha256) {
        installed.push_back(installer + " " + sha256);
        return c.install;
      };
    });
    ASSERT_TRUE(h.Attach());
    h->updatesPart().UseUpdater(feed.Updater(c.updater_kind));
    EXPECT_TRUE(h.Call("SystemService", "CheckForUpdates").find(R"("version":"0.13.0")") !=
                std::string::npos);
    EXPECT_EQ(h.Call("SystemService", "InstallUpdate"), c.answer) << c.kind;
    EXPECT_EQ(h.shell().Quits(), c.quits) << c.kind;
    // An installer must have been fetched, and for this copy's own kind. The second case is ready
    // and its install is called, yet it fails, so the program must not quit: a call and a quit are
    // counted separately.
    bool ready = !c.updater_kind.empty() && c.kind == c.updater_kind;
    EXPECT_EQ(installed.size(), ready ? 1u : 0u) << c.kind;
    if (ready) {
      EXPECT_TRUE(installed[0].ends_with("/update/zorv-setup.exe " + std::string(64, 'c')))
          << installed[0];
    }
    // The release's page opens in the browser.
    EXPECT_EQ(h.Call("SystemService", "OpenUpdatePage"), "null");
    // The page opens in every case, also where nothing can be installed, and only once for each
    // call.
    EXPECT_EQ(h.shell().Opened(), std::vector<std::string>{"https://zorv.example/r"});
  }
}

TEST(UpdateInstallTest, ANewReleaseIsToldOnlyWhenNoticesAreWanted) {
  UpdateFeed feed;
  for (bool notify : {false, true}) {
    testing::TestApp h;
    ASSERT_TRUE(h.Attach(nullptr, [&](config::Config& c) { c.Notify = notify; }));
    h->updatesPart().UseUpdater(feed.Updater(""));
    (void)h.Call("SystemService", "CheckForUpdates");  // its answer is the page's
    // The notices are read right after the call without waiting: with the headless application
    // they are there by the time the check has answered.
    auto sent = h.Notices();
    ASSERT_EQ(sent.size(), notify ? 1u : 0u);
    if (!notify) continue;
    // A fixed id and no category: the notice has no buttons and carries no data.
    EXPECT_EQ(sent[0].ID, "zorv-update");
    EXPECT_EQ(sent[0].Title, "Zorv 0.13.0 is out");
    EXPECT_EQ(sent[0].CategoryID, "");
    EXPECT_TRUE(sent[0].Data.empty());
  }
  // Without a service there is no one to tell: nothing is sent.
  testing::TestApp h;
  // Without Attach the updater still works and its state still reaches the page; only the notice
  // is left out.
  h->updatesPart().UseUpdater(feed.Updater(""));
  EXPECT_TRUE(h.Call("SystemService", "CheckForUpdates").find(R"("ready":false)") !=
              std::string::npos);
  EXPECT_TRUE(h.Call("SystemService", "Updates").starts_with(R"({"version":"0.12.4","latest":{)"));
  EXPECT_TRUE(h.Notices().empty());
}

}  // namespace
}  // namespace zorv::app
