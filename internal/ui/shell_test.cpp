#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "desktop/desktop.hpp"
#include "desktop/wm.hpp"
#include "ui/live_shell_test.hpp"
#include "ui/test_dialogs.hpp"
#include "ui/ui.hpp"

namespace zorv::ui {

namespace detail {
bool HasRenderNode(const std::string& dri_dir);
}  // namespace detail

namespace {

using desktoptest::WaitFor;
using namespace std::chrono_literals;

constexpr const char* kSecondLaunchVar = "ZORV_UI_TEST_SECOND_LAUNCH";

// Started again by the second-launch test with kSecondLaunchVar set, this program is the second
// instance: it hands its command line over and ends before any test runs.
const int kSecondInstance = [] {
  const char* id = ::getenv(kSecondLaunchVar);
  if (!id) return 0;
  Options o;
  o.ID = id;
  auto shell = Shell::New(std::move(o), {"zorv", "--show", "two words"});
  ::_exit(shell && (*shell)->Remote() ? 0 : 3);
}();

constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=utf-8></head>"
    "<body style='margin:0;background:transparent'><div id='zone'>zone</div></body></html>";
constexpr std::string_view kScript = "window.loaded = true;";
// A page that, loaded ahead of need, waits to be claimed as the program's page does; it keeps the
// address it was loaded from and the one it was claimed for.
constexpr std::string_view kSpareIndex =
    "<!doctype html><html><head><meta charset=utf-8></head>"
    "<body style='margin:0;background:transparent'><div id='zone'>zone</div><script>"
    "window.loadedAs = location.search; window.claimedAs = null;"
    "if (location.search.includes('spare'))"
    "  zorv.window.claimed().then((a) => { window.claimedAs = a; });"
    "</script></body></html>";
// The dialogs' shape, and a spare of it.
const WindowOptions kDialog{.Name = "dialog",
                            .Width = 560,
                            .Height = 396,
                            .Center = true,
                            .Resizable = false,
                            .Maximisable = false};
WindowOptions Spare() {
  WindowOptions o = kDialog;
  o.Name = "spare";
  o.URL = "/?spare=1";
  return o;
}

TEST(FilesTest, ServesOnlyTheEmbeddedFiles) {
  const File files[] = {{"index.html", kIndex}, {"assets/app.js", kScript}};
  Handler serve = Files(files);
  struct Case {
    std::string path;
    int status;
    std::string_view body;
    std::string type;
  } cases[] = {
      {"/", 200, kIndex, "text/html; charset=utf-8"},
      {"", 200, kIndex, "text/html; charset=utf-8"},
      {"/index.html", 200, kIndex, "text/html; charset=utf-8"},
      {"/assets/app.js", 200, kScript, "text/javascript; charset=utf-8"},
      {"/assets/../index.html", 404, "", ""},
      {"/../../../../etc/passwd", 404, "", ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, "", ""},
      {"/etc/passwd", 404, "", ""},
      {"//index.html", 404, "", ""},
      {"/assets", 404, "", ""},
      {"/assets/", 404, "", ""},
  };
  for (const auto& c : cases) {
    Response r = serve(Request{c.path, ""});
    EXPECT_EQ(r.Status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.Body, c.body) << c.path;
      EXPECT_EQ(r.ContentType, c.type) << c.path;
    }
  }
}

// Waits until the window's page has loaded from the application's origin.
bool Loaded(Window& w) {
  return WaitFor([&] {
    auto r = w.Eval("return location.origin + ':' + document.readyState + ':' + !!window.zorv;");
    return r && *r == "\"zorv://app:complete:true\"";
  });
}

// Pages are composited with GL only where a graphics device renders it: a card with no render
// node, or none at all, leaves GL to the software rasteriser.
TEST(RenderNodeTest, OnlyARenderNodeMeansAGraphicsDevice) {
  auto made =
      base::MakeTempDir(std::filesystem::temp_directory_path().string() + "/zorv-dri-folder-");
  ASSERT_TRUE(made);
  const std::string root = *made;
  struct Case {
    std::string dir;
    std::vector<std::string> nodes;
    bool gpu;
  } cases[] = {
      {root + "/none", {}, false},  // the folder isn't there
      {root + "/card", {"card0", "by-path"}, false},
      {root + "/render", {"by-path", "card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    if (!c.nodes.empty()) {
      ASSERT_FALSE(base::MakeDirs(c.dir, 0755));
    }
    for (const auto& n : c.nodes) ASSERT_FALSE(base::WriteFile(c.dir + "/" + n, ""));
    EXPECT_EQ(detail::HasRenderNode(c.dir), c.gpu) << c.dir;
  }
  EXPECT_FALSE(base::RemoveAll(root));
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktoptest::Desktop::Get().Ready()) {
      GTEST_SKIP() << "no desktop for windows: " << desktoptest::Desktop::Get().Why();
    }
  }

  Options TestOptions() {
    Options o;
    o.Name = "Zorv test";
    o.Assets = {{"index.html", kIndex}, {"assets/app.js", kScript}};
    o.Middleware = [](Handler next) {
      return [next](const Request& r) {
        if (r.Path == "/art/a.jpg") return Response{200, "image/jpeg", {{"X-Art", "1"}}, "jpeg"};
        return next(r);
      };
    };
    return o;
  }
};

TEST_F(ShellTest, BoundMethodsAnswerThePageThroughPromises) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  std::atomic<bool> on_ui{false};
  shell->Bind("Test",
              {{"Echo",
                [&](const base::Context&, std::string_view args) -> base::Result<std::string> {
                  return std::string(args);
                }},
               {"Fail",
                [&](const base::Context&, std::string_view) -> base::Result<std::string> {
                  return std::unexpected(base::New("it failed: \"quoted\""));
                }},
               {"Nothing", [&](const base::Context&, std::string_view) {
                  return base::Result<std::string>("");
                }}});
  auto w = shell->NewWindow({.Name = "main", .Title = "Test"});
  ASSERT_TRUE(Loaded(*w));

  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"return await zorv.services.Test.Echo('a', 2, {k: [true, null]});",
       R"(["a",2,{"k":[true,null]}])"},
      {"return await zorv.call('Test', 'Echo');", "[]"},
      {"return await zorv.services.Test.Nothing();", "null"},
      {"try { await zorv.services.Test.Fail(); return 'answered'; } catch (e) { return e; }",
       R"("it failed: \"quoted\"")"},
      {"try { await zorv.call('Test', 'Missing'); return 'answered'; } catch (e) { return e; }",
       R"("no such method")"},
  };
  for (const auto& c : cases) {
    auto got = w->Eval(c.script);
    ASSERT_TRUE(got) << c.script << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.script;
  }
}

TEST_F(ShellTest, EventsReachEveryPage) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  auto a = shell->NewWindow({.Name = "a"});
  auto b = shell->NewWindow({.Name = "b"});
  for (auto* w : {a.get(), b.get()}) {
    ASSERT_TRUE(Loaded(*w));
    ASSERT_TRUE(
        w->Eval("window.got = []; zorv.on('downloads:changed', (p) => got.push(p)); "
                "zorv.on('other', (p) => got.push('wrong')); return true;"));
  }
  shell->Emit("downloads:changed", R"({"id":"d1","name":"<b>&"})");
  shell->Emit("downloads:changed", "");
  for (auto* w : {a.get(), b.get()}) {
    EXPECT_TRUE(WaitFor([&] {
      auto got = w->Eval("return got;");
      return got && *got == R"([{"id":"d1","name":"<b>&"},null])";
    })) << w->Name()
        << ": " << w->Eval("return got;").value_or("?");
  }
}

TEST_F(ShellTest, TheSchemeServesOnlyEmbeddedFilesAndTheMiddleware) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  auto w = shell->NewWindow({.Name = "main"});
  ASSERT_TRUE(Loaded(*w));
  struct Case {
    std::string address;
    std::string want;  // status and body, or "refused"
  } cases[] = {
      {"/assets/app.js", "200 window.loaded = true;"},
      {"/art/a.jpg", "200 jpeg"},
      {"/art/b.jpg", "404 404 page not found\n"},
      {"/../../../../etc/passwd", "404 404 page not found\n"},
      {"/%2e%2e/%2e%2e/etc/hostname", "404 404 page not found\n"},
      {"/etc/hostname", "404 404 page not found\n"},
      {"zorv://other/index.html", "refused"},
      {"file:///etc/hostname", "refused"},
  };
  for (const auto& c : cases) {
    auto got = w->Eval("try { const r = await fetch(" + std::string("'") + c.address +
                       "'); return r.status + ' ' + await r.text(); } catch (e) { return "
                       "'refused'; }");
    ASSERT_TRUE(got) << c.address;
    std::string want = "\"" + c.want + "\"";
    if (c.want.ends_with("\n")) want = "\"" + c.want.substr(0, c.want.size() - 1) + "\\n\"";
    EXPECT_EQ(*got, want) << c.address;
  }
  auto header = w->Eval("return (await fetch('/art/a.jpg')).headers.get('X-Art');");
  EXPECT_EQ(header.value_or(""), "\"1\"");
}

TEST_F(ShellTest, AClosingHookKeepsTheWindowAndClosingForgetsIt) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  auto kept = shell->NewWindow({.Name = "kept"});
  auto gone = shell->NewWindow({.Name = "gone"});
  std::atomic<int> asked{0}, closed{0};
  kept->OnClosing([&] {
    asked++;
    return true;
  });
  gone->OnClosed([&] { closed++; });

  kept->RequestClose();
  gone->RequestClose();
  EXPECT_TRUE(WaitFor([&] { return closed.load() == 1; }));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(kept->Closed());
  EXPECT_TRUE(kept->Visible());
  EXPECT_TRUE(gone->Closed());
  auto open = shell->Windows();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->Name(), "kept");
  // A closed window's operations do nothing.
  gone->Show();
  EXPECT_FALSE(gone->Visible());
}

TEST_F(ShellTest, WindowStateFollowsItsOperations) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  auto w = shell->NewWindow({.Name = "w", .Background = {23, 23, 27, 255}, .Zoom = 1.12});
  EXPECT_EQ(w->Background(), (Color{23, 23, 27, 255}));
  EXPECT_DOUBLE_EQ(w->Zoom(), 1.12);
  w->SetBackground({255, 255, 255, 255});
  w->SetZoom(1.0);
  EXPECT_EQ(w->Background(), (Color{255, 255, 255, 255}));
  EXPECT_DOUBLE_EQ(w->Zoom(), 1.0);
  w->SetAlwaysOnTop(true);
  EXPECT_TRUE(w->OnTop());
  w->SetAlwaysOnTop(false);
  EXPECT_FALSE(w->OnTop());
  w->Hide();
  EXPECT_FALSE(w->Visible());
  w->Show();
  EXPECT_TRUE(w->Visible());
}

TEST_F(ShellTest, TheScreenShowsTheBackgroundBehindATransparentPage) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  auto w =
      shell->NewWindow({.Name = "w", .Width = 400, .Height = 300, .Background = {23, 23, 27, 255}});
  ASSERT_TRUE(Loaded(*w));
  auto centre = [&]() -> Color {
    auto shot = w->Screenshot();
    if (!shot) return {};
    return shot->At(shot->Width / 2, shot->Height * 3 / 4);
  };
  EXPECT_TRUE(WaitFor([&] {
    return centre() == Color{23, 23, 27, 255};
  })) << "centre pixel "
      << int(centre().R) << "," << int(centre().G) << "," << int(centre().B);
  w->SetBackground({255, 255, 255, 255});
  EXPECT_TRUE(WaitFor([&] { return centre() == Color{255, 255, 255, 255}; }));
}

TEST_F(ShellTest, ASecondLaunchHandsItsCommandLineOver) {
  std::mutex mu;
  std::vector<std::string> got_args;
  std::string got_dir;
  Options o = TestOptions();
  // Runs on a task of the shell, not on the UI thread's loop: it tells the waits itself.
  o.OnSecondLaunch = [&](const std::vector<std::string>& args, const std::string& dir) {
    {
      std::lock_guard lock(mu);
      got_args = args;
      got_dir = dir;
    }
    desktoptest::Changed();
  };
  o.ID = "app.zorv.test.second" + std::to_string(::getpid());
  LiveShell shell(o);
  ASSERT_EQ(shell.error(), "");
  std::string dir = desktoptest::Desktop::Get().Home();
  base::Command cmd{.program = "/proc/self/exe", .dir = dir};
  cmd.add_env = {std::string(kSecondLaunchVar) + "=" + o.ID};
  auto child = base::Process::Start(cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ((*child)->Wait().code, 0);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !got_args.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got_args, (std::vector<std::string>{"zorv", "--show", "two words"}));
  EXPECT_EQ(got_dir, dir);
}

TEST_F(ShellTest, ADesktopThemeChangeIsReported) {
  desktoptest::FakePortal portal(2);
  ASSERT_TRUE(portal.Ok());
  std::mutex mu;
  std::condition_variable changed;
  int changes = 0;
  Options o = TestOptions();
  o.OnThemeChanged = [&] {
    std::lock_guard lock(mu);
    changes++;
    changed.notify_all();
  };
  LiveShell shell(o);
  ASSERT_EQ(shell.error(), "");
  // The window subscribed to the portal's signal as it started: in force once the bus handled it.
  ASSERT_TRUE(desktoptest::BusHandledOurs());
  portal.Set(1);
  std::unique_lock lock(mu);
  EXPECT_TRUE(changed.wait_for(lock, 120s, [&] { return changes >= 1; }));
}

TEST_F(ShellTest, TheClipboardKeepsText) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  EXPECT_FALSE(shell->SetClipboardText("https://example.test/ä?x=1"));
  EXPECT_EQ(shell->ClipboardText(), "https://example.test/ä?x=1");
}

// The shell's file and folder dialogs are those of its options: each call reaches them with what
// it asks, and their answers come back as they are.
TEST_F(ShellTest, TheDialogsAreThoseOfTheOptions) {
  auto dialogs = std::make_shared<TestDialogs>();
  Options o = TestOptions();
  o.Dialogs = dialogs;
  LiveShell shell(std::move(o));
  ASSERT_EQ(shell.error(), "");
  const std::vector<Filter> text{{"Text", {"*.txt"}}, {"All files", {"*"}}};
  dialogs->AnswerNext("/files/a.txt");
  EXPECT_EQ(shell->OpenFiles("Pick files", text), std::vector<std::string>{"/files/a.txt"});
  dialogs->AnswerNext("/files/b.txt");
  EXPECT_EQ(shell->OpenFile("Pick one", text), "/files/b.txt");
  EXPECT_EQ(shell->OpenFile("Cancelled", {}), "");
  dialogs->AnswerNext("/files/chosen");
  EXPECT_EQ(shell->ChooseFolder("Pick a folder", "/files", true), "/files/chosen");
  using Asked = TestDialogs::Asked;
  EXPECT_EQ(dialogs->Seen(), (std::vector<Asked>{{"Pick files", text, "", false, true},
                                                 {"Pick one", text, "", false, false},
                                                 {"Cancelled", {}, "", false, false},
                                                 {"Pick a folder", {}, "/files", true, false}}));
}

TEST_F(ShellTest, TheClipboardRefusesTextOnceTheLoopHasEnded) {
  Options o = TestOptions();
  o.ID = "app.zorv.test.ui" + std::to_string(::getpid()) + "clip";
  std::unique_ptr<Shell> shell;
  std::promise<void> made;
  auto ready = made.get_future();
  auto loop = desktoptest::StartOnUIThread([&] {
    auto s = Shell::New(o, {"zorv"});
    if (s) shell = std::move(*s);
    made.set_value();
    // The test's checks are on what the window did, not on how its loop ended.
    if (shell) (void)shell->Run();
  });
  ready.wait();
  ASSERT_TRUE(shell);
  EXPECT_FALSE(shell->SetClipboardText("while it runs"));
  shell->Quit();
  loop.wait();
  auto refused = shell->SetClipboardText("after the end");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "the clipboard can't take text now");
  desktoptest::OnUIThread([&] { shell.reset(); });
}

// The program makes its main window, then goes on with its start, turning the loop between the
// steps, and runs the loop last. The window's page loads during the turns (its web process needs
// the loop at each step of its start); a call it makes then is held, and answered once the loop
// runs, when the program's services are there.
TEST_F(ShellTest, TurnsBeforeTheLoopLoadThePageAndHoldItsCalls) {
  constexpr std::string_view kCallingIndex =
      "<!doctype html><html><head><meta charset=utf-8></head><body><script>"
      "zorv.services.Test.Echo('early').then(() => fetch('/answered'));"
      "fetch('/called');"
      "</script></body></html>";
  Options o = TestOptions();
  o.ID = "app.zorv.test.ui" + std::to_string(::getpid()) + "turns";
  o.Assets = {{"index.html", kCallingIndex}};
  std::atomic<bool> called_page{false}, answered_page{false};
  o.Middleware = [&](Handler next) {
    return [&, next](const Request& r) {
      if (r.Path == "/called") called_page = true;
      if (r.Path == "/answered") answered_page = true;
      return next(r);
    };
  };
  std::atomic<int> calls{0};
  std::unique_ptr<Shell> shell;
  std::promise<std::string> turned;
  auto ready = turned.get_future();
  auto loop = desktoptest::StartOnUIThread([&]() {
    auto made = Shell::New(std::move(o), {"zorv"});
    if (!made) {
      turned.set_value(made.error().Message());
      return;
    }
    shell = std::move(*made);
    shell->Bind("Test", {{"Echo", [&](const base::Context&, std::string_view args) {
                            calls++;
                            return base::Result<std::string>(std::string(args));
                          }}});
    auto w = shell->NewWindow({.Name = "main", .Title = "Test"});
    // The page's call went out before its request for /called, on the same connection.
    bool loaded = WaitFor([&] {
      shell->Turn();
      return called_page.load();
    });
    // A few more turns: a call let through would have reached the method by now.
    for (int i = 0; i < 20; i++) shell->Turn();
    turned.set_value(!loaded                ? "the page didn't load while the loop turned"
                     : calls.load() != 0    ? "the call was answered before the loop ran"
                     : answered_page.load() ? "the page had its answer before the loop ran"
                                            : "");
    // The test's checks are on the page and the calls, not on how the loop ended.
    (void)shell->Run();
  });
  std::string why = ready.get();
  EXPECT_EQ(why, "");
  if (shell) {
    EXPECT_TRUE(WaitFor([&] { return answered_page.load(); }));
    EXPECT_EQ(calls.load(), 1);
    shell->Quit();
  }
  loop.wait();
  desktoptest::OnUIThread([&] { shell.reset(); });
}

TEST_F(ShellTest, StartedRunsOnceTheLoopRuns) {
  std::atomic<int> started{0};
  Options o = TestOptions();
  // Runs on a task of the shell, not on the UI thread's loop: it tells the waits itself.
  o.OnStarted = [&] {
    started++;
    desktoptest::Changed();
  };
  LiveShell shell(o);
  ASSERT_EQ(shell.error(), "");
  EXPECT_TRUE(WaitFor([&] { return started.load() == 1; }));
}

}  // namespace
}  // namespace zorv::ui

namespace zorv::ui {
namespace {

// The size record a page gets, read back from the page's JSON.
struct PageSize {
  int width = 0, height = 0, page_width = 0, page_height = 0;
};

std::optional<PageSize> SizeOf(Window& w) {
  auto got = w.Eval(
      "const s = await zorv.window.size(); "
      "return [s.width, s.height, s.pageWidth, s.pageHeight].join(' ');");
  if (!got) return std::nullopt;
  PageSize s;
  if (std::sscanf(got->c_str(), "\"%d %d %d %d\"", &s.width, &s.height, &s.page_width,
                  &s.page_height) != 4) {
    return std::nullopt;
  }
  return s;
}

TEST_F(ShellTest, APageSizesAndClosesOnlyItsOwnWindow) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  auto main = shell->NewWindow({.Name = "main", .Width = 800, .Height = 600});
  auto dialog = shell->NewWindow(
      {.Name = "save-d1", .Width = 560, .Height = 330, .Resizable = false, .Maximisable = false});
  ASSERT_TRUE(Loaded(*main));
  ASSERT_TRUE(Loaded(*dialog));

  std::optional<PageSize> before;
  ASSERT_TRUE(WaitFor([&] { return (before = SizeOf(*dialog)) && before->page_width == 560; }));
  EXPECT_EQ(before->page_height, 330);
  EXPECT_GE(before->width, before->page_width);
  EXPECT_GE(before->height, before->page_height);

  // The window can't be resized by the user, yet it takes the size its page asks for; the frame
  // stays what it was.
  auto asked = dialog->Eval(fmt::format("await zorv.window.setSize({}, {}); return true;",
                                        before->width, before->height + 100));
  ASSERT_TRUE(asked) << asked.error().Message();
  std::optional<PageSize> after;
  EXPECT_TRUE(WaitFor([&] { return (after = SizeOf(*dialog)) && after->page_height == 430; }))
      << (after ? after->page_height : -1);
  EXPECT_EQ(after->page_width, 560);
  auto main_size = SizeOf(*main);
  ASSERT_TRUE(main_size);
  EXPECT_EQ(main_size->page_width, 800);

  // And smaller again, below the size it was made with: a page that needs less room gets less.
  asked = dialog->Eval(fmt::format("await zorv.window.setSize({}, {}); return true;", before->width,
                                   before->height - 100));
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_TRUE(WaitFor([&] { return (after = SizeOf(*dialog)) && after->page_height == 230; }))
      << (after ? after->page_height : -1);
  EXPECT_EQ(after->page_width, 560);

  auto bad = dialog->Eval(
      "try { await zorv.window.setSize('wide', 10); return 'answered'; } catch (e) { return e; }");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, R"("bad call")");

  // The close is asked after the evaluation answered, yet on a loaded machine the window can
  // still close before the answer is back, and take it with it: what counts is that it closes.
  (void)dialog->Eval("setTimeout(() => zorv.window.close(), 50); return true;");
  EXPECT_TRUE(WaitFor([&] { return dialog->Closed(); }));
  EXPECT_FALSE(main->Closed());
  EXPECT_EQ(shell->Windows().size(), 1u);
}

// A window kept ready ahead of need: it is no window of the shell until a window of its shape is
// asked for, then becomes that window (its page already loaded, now at the asked address, with
// the asked name, size and look), and another is made for the next. Other shapes get windows of
// their own.
TEST_F(ShellTest, ASpareWindowBecomesTheNextWindowOfItsShape) {
  Options o = TestOptions();
  o.Assets = {{"index.html", kSpareIndex}};
  o.Spare = Spare();
  o.SpareAfter = std::chrono::milliseconds(0);
  LiveShell shell(std::move(o));
  ASSERT_EQ(shell.error(), "");
  ASSERT_TRUE(WaitFor([&] { return shell->SpareReady(); }));
  EXPECT_TRUE(shell->Windows().empty());

  auto main = shell->NewWindow({.Name = "main", .Width = 800, .Height = 600});
  ASSERT_TRUE(Loaded(*main));
  EXPECT_EQ(main->Eval("return [loadedAs, claimedAs];").value_or(""), R"(["",null])");
  EXPECT_TRUE(shell->SpareReady());

  for (std::string id : {"d1", "d2"}) {
    ASSERT_TRUE(WaitFor([&] { return shell->SpareReady(); })) << id;
    WindowOptions asked = kDialog;
    asked.Name = "save-" + id;
    asked.Height = 330;
    asked.URL = "/?save=" + id;
    asked.Background = {10, 20, 30, 255};
    asked.Zoom = 1.25;
    auto dialog = shell->NewWindow(asked);
    EXPECT_EQ(dialog->Name(), "save-" + id);
    std::string want = R"(["?spare=1","/?save=)" + id + R"(","?save=)" + id + R"("])";
    EXPECT_TRUE(WaitFor([&] {
      return dialog->Eval("return [loadedAs, claimedAs, location.search];").value_or("") == want;
    })) << dialog->Eval("return [loadedAs, claimedAs, location.search];").value_or("");
    EXPECT_TRUE(WaitFor([&] { return dialog->Visible(); }));
    std::optional<PageSize> size;
    EXPECT_TRUE(WaitFor([&] { return (size = SizeOf(*dialog)) && size->page_height == 330; }))
        << (size ? size->page_height : -1);
    EXPECT_EQ(size->page_width, 560);
    EXPECT_EQ(dialog->Background(), (Color{10, 20, 30, 255}));
    EXPECT_DOUBLE_EQ(dialog->Zoom(), 1.25);
  }
  EXPECT_EQ(shell->Windows().size(), 3u);
}

TEST_F(ShellTest, PagesKeepTheirStorageInTheirOwnOwnerOnlyFolder) {
  char tmpl[] = "/tmp/zorv-ui-storage-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path root(tmpl);
  auto read = [&](const std::string& dir, const std::string& script) -> std::string {
    Options o = TestOptions();
    o.StorageDir = dir;
    LiveShell shell(std::move(o));
    if (!shell.error().empty()) return "shell: " + shell.error();
    auto w = shell->NewWindow({.Name = "main"});
    if (!Loaded(*w)) return "not loaded";
    auto got = w->Eval(script);
    return got ? *got : got.error().Message();
  };
  std::string mine = (root / "one" / "webview").string();
  EXPECT_EQ(read(mine, "localStorage.setItem('zorv:sidebar', 'collapsed'); return true;"), "true");
  EXPECT_EQ(read(mine, "return localStorage.getItem('zorv:sidebar');"), R"("collapsed")");
  EXPECT_EQ(
      read((root / "two" / "webview").string(), "return localStorage.getItem('zorv:sidebar');"),
      "null");
  auto mode = std::filesystem::status(mine).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zorv::ui

namespace zorv::ui {
namespace {

// Under a window manager, while the user works in another program's window (the browser they
// clicked a link in), a dialog made and focused as the program raises one opens on top and active,
// and stays there once it is no longer kept above; a second one doesn't sit exactly on the first.
void DialogsInFront(Shell& shell, bool spare);

// Both ways a dialog's window comes: made for it, and the spare kept ready taken for it.
TEST(ShellWindowManagerTest, ADialogOpensInFrontOfTheProgramInUse) {
  if (!desktoptest::Desktop::Get().Ready()) GTEST_SKIP() << desktoptest::Desktop::Get().Why();
  desktoptest::WindowManager wm;
  if (!wm.Ok()) GTEST_SKIP() << wm.Why();
  for (bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "the spare taken" : "a window made");
    Options o;
    o.Name = "Zorv test";
    o.Assets = {{"index.html", kSpareIndex}};
    if (spare) {
      o.Spare = Spare();
      o.SpareAfter = std::chrono::milliseconds(0);
    }
    LiveShell shell(std::move(o));
    ASSERT_EQ(shell.error(), "");
    DialogsInFront(*shell.operator->(), spare);
  }
}

void DialogsInFront(Shell& shell, bool spare) {
  auto main = shell.NewWindow({.Name = "main", .Title = "Main", .Width = 800, .Height = 600});
  ASSERT_TRUE(WaitFor([] { return desktoptest::InFront("Main"); })) << desktoptest::Stacking();
  desktoptest::ForeignWindow browser("A browser");
  ASSERT_TRUE(browser.Ok());
  ASSERT_TRUE(WaitFor([] { return desktoptest::InFront("A browser"); })) << desktoptest::Stacking();

  std::vector<std::pair<int, int>> places;
  for (std::string title : {"Save download: one", "Save download: two"}) {
    if (spare) {
      ASSERT_TRUE(WaitFor([&] { return shell.SpareReady(); }));
    }
    ASSERT_TRUE(browser.Use());
    WindowOptions asked = kDialog;
    asked.Name = "save";
    asked.Title = title;
    auto dialog = shell.NewWindow(asked);
    // What the program does to bring a window up.
    shell.OnUI([&] {
      dialog->Show();
      dialog->Focus();
      dialog->SetAlwaysOnTop(true);
    });
    EXPECT_TRUE(WaitFor([&] { return desktoptest::InFront(title); })) << desktoptest::Stacking();
    dialog->SetAlwaysOnTop(false);
    EXPECT_TRUE(WaitFor([&] { return !desktoptest::KeptAbove(title); }));
    EXPECT_TRUE(desktoptest::InFront(title)) << desktoptest::Stacking();
    auto at = desktoptest::PositionOf(title);
    ASSERT_TRUE(at);
    places.push_back(*at);
    if (spare) {
      EXPECT_EQ(dialog->Eval("return loadedAs;").value_or(""), R"("?spare=1")");
    }
  }
  EXPECT_NE(places[0], places[1]);
}

}  // namespace
}  // namespace zorv::ui
