// zorv-devbridge: the real window application and back end behind the headless bridge, for
// driving the window's page in a browser. Test builds only.
//
//   zorv-devbridge DIST
//
// Serves DIST (the test page) and prints "address <page address with its token>" and "home <the
// temporary ZORV_HOME>", where the back end keeps its files. Each line on standard input "attach"
// starts the back end in that ZORV_HOME and attaches it ("attached"); the end of standard input
// ends the program. Windows made and the pages' window calls are printed as "record <what>".
// ZORV_DEVBRIDGE_OPENSUBTITLES, when set, is the address the Tools page's OpenSubtitles client
// asks instead of the public service.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "devbridge.hpp"
#include "platform/paths.hpp"
#include "service/service.hpp"
#include "ui/tray.hpp"

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorv;
  if (argc != 2) {
    std::cerr << "usage: zorv-devbridge DIST\n";
    return 2;
  }
  char tmpl[] = "/tmp/zorv-devbridge-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string home = tmpl;
  ::setenv("ZORV_HOME", home.c_str(), 1);

  // The page's files, read once.
  std::vector<std::pair<std::string, std::string>> read;
  std::filesystem::path dist(argv[1]);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    auto bytes = base::ReadFile(e.path().string());
    if (!bytes) {
      std::cerr << bytes.error().Message() << "\n";
      return 1;
    }
    read.emplace_back(std::filesystem::relative(e.path(), dist).generic_string(), *bytes);
  }
  std::vector<frontend::File> files;
  for (const auto& [path, bytes] : read) files.push_back({path, bytes});

  devbridge::Bridge* bridge = nullptr;
  app::Options o;
  o.ID = "app.zorv.devbridge" + std::to_string(::getpid());
  o.NewShell = [&bridge](
                   ui::Options options,
                   const std::vector<std::string>&) -> base::Result<std::unique_ptr<ui::Shell>> {
    auto b = devbridge::Bridge::New(std::move(options));
    if (!b) return std::unexpected(b.error());
    bridge = b->get();
    bridge->OnRecord([](const std::string& what) { Say("record " + what); });
    return std::unique_ptr<ui::Shell>(std::move(*b));
  };
  // A loopback fake for OpenSubtitles, when the test runs one.
  if (const char* fake = std::getenv("ZORV_DEVBRIDGE_OPENSUBTITLES")) o.OpenSubtitles = fake;
  // The dev bridge has no display: no tray icon.
  o.Tray = [](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
    return std::unexpected(base::New("the dev bridge has no tray"));
  };
  auto app = app::App::New(files, false, o);
  Say("address " + bridge->Address());
  Say("home " + home);

  std::shared_ptr<service::Service> svc;
  std::jthread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line != "attach" || svc) continue;
      service::Options so;
      auto paths = platform::DefaultPaths();
      if (!paths) {
        Say("failed " + paths.error().Message());
        continue;
      }
      so.Paths = *paths;
      so.Log = base::Logger();
      auto started = service::Service::Start(so);
      if (!started) {
        Say("failed " + started.error().Message());
        continue;
      }
      svc = *started;
      app->Attach(svc);
      Say("attached");
    }
    app->Quit();
  });
  (void)app->Run();
  input.join();
  if (svc) svc->Close(base::Context::Background());
  app.reset();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
