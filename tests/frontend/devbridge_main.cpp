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
// asks instead of the public service. ZORV_DEVBRIDGE_CATALOGUES=1 puts the tags tool on loopback
// catalogues that know one song: "Tune" by "Band", a second long, track 3 of "Record" (2011-05-07).
// ZORV_DEVBRIDGE_UPDATES=1 gives the window an updater of a packaged copy at 0.12.4 that reads a
// feed naming 0.13.0, signed with a key of the run's own and served on loopback HTTPS.
// ZORV_DEVBRIDGE_STUN is the STUN server of the direct links between computers (never the public
// ones in a test); ZORV_DEVBRIDGE_NAME is the name this computer gives itself on the cloud
// account. ZORV_DEVBRIDGE_NOTICES=1 runs the program on a private desktop (its own X server and
// session bus) with a stand-in notification server that reads markup; the line "notices" on
// standard input prints "notices <JSON list of the notifications shown so far>", and "click
// SUMMARY" clicks the newest one titled SUMMARY ("clicked yes", or "clicked no" when none). The
// line "folder PATH" makes the folder dialogs answer PATH from then on. The Tools page asks TVmaze
// of a loopback server that knows no show.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "catalogues/catalogues.hpp"
#include "desktop/desktop.hpp"
#include "devbridge.hpp"
#include "devicepages/cloud.hpp"
#include "devicepages/devicepages.hpp"
#include "platform/paths.hpp"
#include "service/service.hpp"
#include "testserver/testserver.hpp"
#include "tools/tools.hpp"
#include "ui/tray.hpp"
#include "updates/updates.hpp"

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

using namespace zorv;

// A signed feed naming Zorv 0.13.0 with no installer for this system, on loopback HTTPS, and an
// updater of a packaged 0.12.4 copy that reads it (its yt-dlp left alone).
class Feed {
 public:
  base::Error Start(const std::string& home) {
    auto seed = base::Ed25519NewSeed();
    if (!seed) return seed.error();
    auto key = base::Ed25519Public(*seed);
    if (!key) return key.error();
    std::string doc = R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"0.13.0",)"
                      R"("page":"https://zorv.example/r","files":{}},"ytdlp":"2025.01.15"})";
    auto signature = base::Ed25519Sign(*seed, doc);
    if (!signature) return signature.error();
    server_.Serve("/feed.json", testserver::Route::Body(R"({"feed":")" + base::EncodeBase64(doc) +
                                                        R"(","signature":")" +
                                                        base::EncodeBase64(*signature) + R"("})"));
    net::Options o;
    o.ca_file = server_.CertificateFile();
    auto checker = feed::NewChecker(server_.URL("/feed.json"), base::EncodeBase64(*key),
                                    home + "/feed.json", o);
    if (!checker) return checker.error();
    updates::Options options;
    options.Checker = *checker;
    options.Version = "0.12.4";
    options.Packaged = true;  // only a packaged copy looks for newer releases
    options.Dir = home + "/update";
    options.UpdateYtDLP = [](const base::Context&, const std::string&, const std::string&,
                             const base::Logger&) {};
    updater_ = std::make_shared<updates::Updater>(std::move(options));
    return {};
  }
  std::shared_ptr<updates::Updater> updater() const { return updater_; }

 private:
  testserver::Server server_{testserver::Options{.tls = true}};
  std::shared_ptr<updates::Updater> updater_;
};

// A notification as the stand-in server received it, for the test to read.
struct Shown {
  std::string Summary;
  std::string Body;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("summary", &Shown::Summary), F("body", &Shown::Body));
  }
};

std::string Notices(const desktoptest::FakeNotifications* server) {
  std::vector<Shown> out;
  if (server) {
    for (const auto& c : server->Calls()) out.push_back({c.Summary, c.Body});
  }
  return base::json::Marshal(out);
}

// Clicks the newest notification titled summary, as the user would; whether there was one.
bool Click(desktoptest::FakeNotifications* server, const std::string& summary) {
  if (!server) return false;
  auto calls = server->Calls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->Summary != summary) continue;
    server->Invoke(it->ID, "default");
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorv;
  if (argc != 2) {
    std::cerr << "usage: zorv-devbridge DIST\n";
    return 2;
  }
  // The private desktop comes first: it sets the session bus and the desktop's folders that
  // everything after it uses.
  std::unique_ptr<desktoptest::FakeNotifications> notices;
  if (Set("ZORV_DEVBRIDGE_NOTICES")) {
    if (!desktoptest::Desktop::Get().Ready()) {
      std::cerr << desktoptest::Desktop::Get().Why() << "\n";
      return 1;
    }
    notices = std::make_unique<desktoptest::FakeNotifications>(
        std::vector<std::string>{"actions", "body", "body-markup"});
    if (!notices->Ok()) {
      std::cerr << "the stand-in notification server didn't start\n";
      return 1;
    }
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

  // The Tools page's show look-ups (episode names) go to a loopback server that knows no show, so
  // that no test asks the public TVmaze, whose answer (or silence) would decide what a test sees.
  testserver::Server no_shows;
  devbridge::Bridge* bridge = nullptr;
  app::Options o;
  o.TVmaze = no_shows.URL("");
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
  std::unique_ptr<catalogues::Server> songs;
  if (Set("ZORV_DEVBRIDGE_CATALOGUES")) {
    songs = std::make_unique<catalogues::Server>();
    songs->Add({.title = "Tune",
                .artist = "Band",
                .album = "Record",
                .length_ms = 1000,
                .track = 3,
                .date = "2011-05-07",
                .deezer_id = 7,
                .deezer_album = 70});
    o.ITunes = songs->ITunesAddress();
    o.Deezer = songs->DeezerBase();
    o.MusicBrainz = songs->MusicBrainzBase();
    o.CoverArt = songs->CoverArtBase();
  }
  if (const char* stun = std::getenv("ZORV_DEVBRIDGE_STUN"); stun && *stun) o.STUN = {stun};
  // The name this computer gives itself when it is put on the account.
  if (const char* name = std::getenv("ZORV_DEVBRIDGE_NAME"); name && *name) {
    o.Cloud.HostName = [n = std::string(name)]() -> base::Result<std::string> { return n; };
  }
  // The dev bridge has no display: no tray icon.
  o.Tray = [](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
    return std::unexpected(base::New("the dev bridge has no tray"));
  };
  std::unique_ptr<Feed> feed;  // outlives the window application, which keeps its updater
  if (Set("ZORV_DEVBRIDGE_UPDATES")) {
    feed = std::make_unique<Feed>();
    if (auto err = feed->Start(home)) {
      std::cerr << err.Message() << "\n";
      return 1;
    }
  }
  auto made = app::App::New(files, false, o);
  if (!made) {
    std::cerr << made.error().Message() << "\n";
    return 1;
  }
  std::shared_ptr<app::App> app = *made;
  if (feed) app->updatesPart().UseUpdater(feed->updater());
  Say("address " + bridge->Address());
  Say("home " + home);

  std::shared_ptr<service::Service> svc;
  std::jthread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "notices") Say("notices " + Notices(notices.get()));
      if (line.starts_with("click ")) {
        Say(Click(notices.get(), line.substr(6)) ? "clicked yes" : "clicked no");
      }
      if (line.starts_with("folder ") && bridge) bridge->ChooseFolderWith(line.substr(7));
      if (line != "attach" || svc) continue;
      service::Options so;
      auto paths = platform::DefaultPaths();
      if (!paths) {
        Say("failed " + paths.error().Message());
        continue;
      }
      so.Paths = *paths;
      // yt-dlp, ffmpeg and ffprobe, as the program finds them.
      so.Tools = tools::Find(paths->Tools);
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
  // The bridge ends with the window; how its loop ended tells nothing more.
  (void)app->Run();
  input.join();
  if (svc) svc->Close(base::Context::Background());
  app.reset();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
