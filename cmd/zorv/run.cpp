#include "run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "app/app.hpp"
#include "base/context.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/startmark.hpp"
#include "base/tasks.hpp"
#include "browsers.hpp"
#include "feed/feed.hpp"
#include "flags.hpp"
#include "frontend/frontend.hpp"
#include "logfile.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "service/service.hpp"
#include "signals.hpp"
#include "tools/tools.hpp"
#include "ui/ui.hpp"
#include "updatefeed.hpp"
#include "updates/updates.hpp"
#include "version/version.hpp"

namespace zorv::cmd {

namespace {

// Runs fn when it goes out of scope, so that the deferred steps run last filed first.
template <class F>
class deferred {
 public:
  explicit deferred(F fn) : fn_(std::move(fn)) {}
  deferred(const deferred&) = delete;
  deferred& operator=(const deferred&) = delete;
  ~deferred() { fn_(); }

 private:
  F fn_;
};

}  // namespace

base::Error run(bool background, bool at_login, std::vector<std::string> args) {
  base::StartMark("run");
  // 1. Paths.
  auto paths = platform::DefaultPaths();
  if (!paths) return paths.error();

  // Without a graphical session the window shell can't start: say so plainly rather than end
  // with the toolkit's own message.
  if (!ui::HasDisplay()) return kNoDisplay;

  base::StartMark("display checked");
  // 2, 3. The page's files and the window application. A second launch hands its command line to
  // the running copy and ends here, its work done, before any log file is touched.
  app::Options app_options;
  app_options.Args = std::move(args);
  auto made = app::App::New(frontend::Assets(), background, std::move(app_options));
  if (!made) {
    if (base::Is(made.error(), app::ErrHandedOver)) return {};
    return made.error();
  }
  std::shared_ptr<app::App> window = *made;

  // Between the steps below the window's event loop is turned once each: the main window's web
  // process, started with it, needs the loop at each step of its own start, and would otherwise
  // wait for the loop proper (step 15) before it could load the page.
  auto step_done = [&window](const char* mark) {
    base::StartMark(mark);
    window->Turn();
  };
  step_done("window application made");
  // 4. The log file.
  std::string data_dir = std::filesystem::path(paths->State).parent_path().string();
  std::shared_ptr<logFile> log;
  if (auto kept = keepLog(data_dir, STDERR_FILENO)) {
    log = *kept;
  } else {
    plainLog(base::Sprintf("couldn't keep a log file: %v", kept.error()));
  }
  deferred close_log([&] {
    // Ending: a log that fails to close has nobody left to tell.
    if (log) (void)log->Close();
  });
  // The log's last line says that the run ended in order: the service closed and the updater
  // stopped (deferred steps run last filed first, so this runs after them).
  bool ended_in_order = false;
  deferred say_stopped([&] {
    if (ended_in_order) base::Logger::Default().Info("Zorv stopped");
  });
  // The log's first line says which program and which start it is.
  base::Logger::Default().Info(
      "starting Zorv",
      {{"version", version::String()}, {"background", background}, {"atLogin", at_login}});

  // SIGINT and SIGTERM are caught from here on and acted on by the signal task (step 14), so one
  // that comes while the service starts closes it in order rather than killing the program.
  signalTask signals;
  if (base::Error err = signals.Catch()) {
    base::Logger::Default().Warn("signals won't close Zorv", {{"err", err}});
  }

  step_done("log opened");
  // 5. The browsers, at every start of the packaged program.
  if (version::IsPackaged()) {
    if (base::Error err = registerBrowsers()) {
      plainLog(base::Sprintf("couldn't set the browsers up: %v", err));
    }
  }

  base::StartMark("browsers set up");
  // 6. The writable yt-dlp copy (the updater keeps it current), then the update feed's checker.
  std::string ytdlp = tools::PrepareYtDLP(paths->Tools);
  auto checker = feed::NewChecker(FeedURL(), FeedKey(), data_dir + "/feed.json");
  if (!checker) return checker.error();

  step_done("update checker made");
  // 7. The tools (the writable copy is the yt-dlp Find finds).
  tools::Paths tool_paths = tools::Find(paths->Tools);

  step_done("tools found");
  // 8. The service.
  service::Options options;
  options.Paths = *paths;
  options.Tools = tool_paths;
  options.AtLogin = at_login;
  auto started = service::Service::Start(std::move(options));
  if (!started) return started.error();
  std::shared_ptr<service::Service> svc = *started;

  step_done("service started");
  // 9. Starting at login, when this copy may.
  if (auto [entry, offered] = platform::AutostartFor(); offered) svc->StartAtLogin().Use(entry);

  // 10, 11. The updater on a task of its own. Its context is cancelled, and the task joined, only
  // after the service has closed (deferred steps run last filed first).
  auto [updater_ctx, cancel_updater] = base::WithCancel(base::Context::Background());
  updates::Options update_options;
  update_options.Checker = *checker;
  update_options.Version = version::String();
  update_options.Packaged = version::IsPackaged();
  update_options.YtDLP = ytdlp;
  update_options.Dir = data_dir + "/update";
  auto updater = std::make_shared<updates::Updater>(std::move(update_options));
  window->updatesPart().UseUpdater(updater);
  base::Tasks updater_task;
  updater_task.Go([updater, ctx = updater_ctx] { updater->Run(ctx); });
  deferred stop_updater([&] {
    cancel_updater();
    updater_task.Wait(base::Context::Background());
  });

  // 12. The service's close, with its deadline, once the event loop has ended.
  deferred close_service([&] {
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), kCloseDeadline);
    svc->Close(ctx);
    release();
  });

  step_done("updater started");
  // 13. The window application gets the service.
  window->Attach(svc);

  base::StartMark("attached");
  // 14. The signal task.
  if (base::Error err = signals.Start([window] { window->Quit(); })) {
    base::Logger::Default().Warn("signals won't close Zorv", {{"err", err}});
  }

  base::StartMark("signal task started");
  // 15. The window event loop.
  base::Error err = window->Run();
  signals.Stop();
  ended_in_order = !err;
  return err;
}

int Main(int argc, char** argv) {
  // A closed standard error (or pipe) must not end the program in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> flag_args(argv + 1, argv + argc);
  Parsed parsed = parseFlags(flag_args);
  if (parsed.stop) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit;
  }
  const Flags& f = parsed.flags;
  base::Error err;
  if (f.RegisterBrowsers) {
    err = registerBrowsers(stdout, true);
  } else if (f.UnregisterBrowsers) {
    err = unregisterBrowsers();
  } else {
    err = run(f.Background || f.AtLogin, f.AtLogin, std::vector<std::string>(argv, argv + argc));
  }
  if (err) {
    plainLog(err.Message());
    return 1;
  }
  return 0;
}

}  // namespace zorv::cmd
