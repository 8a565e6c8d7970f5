#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/process.hpp"
#include "desktop/desktop.hpp"
#include "ui/live_shell_test.hpp"
#include "ui/ui.hpp"

namespace zorv::ui {
namespace {

using desktoptest::WaitFor;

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
  o.OnSecondLaunch = [&](const std::vector<std::string>& args, const std::string& dir) {
    std::lock_guard lock(mu);
    got_args = args;
    got_dir = dir;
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
  std::atomic<int> changes{0};
  Options o = TestOptions();
  o.OnThemeChanged = [&] { changes++; };
  LiveShell shell(o);
  ASSERT_EQ(shell.error(), "");
  portal.Set(1);
  EXPECT_TRUE(WaitFor([&] { return changes.load() >= 1; }));
}

TEST_F(ShellTest, TheClipboardKeepsText) {
  LiveShell shell(TestOptions());
  ASSERT_EQ(shell.error(), "");
  shell->SetClipboardText("https://example.test/ä?x=1");
  EXPECT_EQ(shell->ClipboardText(), "https://example.test/ä?x=1");
}

TEST_F(ShellTest, StartedRunsOnceTheLoopRuns) {
  std::atomic<int> started{0};
  Options o = TestOptions();
  o.OnStarted = [&] { started++; };
  LiveShell shell(o);
  ASSERT_EQ(shell.error(), "");
  EXPECT_TRUE(WaitFor([&] { return started.load() == 1; }));
}

}  // namespace
}  // namespace zorv::ui
