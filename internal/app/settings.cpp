/*
 * Answers the page's settings calls and works out which folders to offer it. Methods registered
 * with Served need the running service, since they read or change its configuration or its
 * autostart entry; those registered with Plain use only App, the naming code or the file system
 * and work before a service exists. places and existingDir look at the disk on every call and keep
 * nothing, so folders created or removed in between show up in the next answer.
 */
#include "app/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "base/file.hpp"
#include "bind/bind.hpp"
#include "naming/template.hpp"
#include "platform/paths.hpp"

namespace zorv::app {
namespace detail {

bool isDir(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

// Climbs one parent at a time: with only /a present, /a/b/c is tried, then /a/b, then /a, which is
// returned. A path to a file gives the file's folder.
std::string existingDir(const std::string& path) {
  if (path.empty()) return "";
  std::filesystem::path p(path);
  while (true) {
    if (isDir(p.string())) return p.string();
    std::filesystem::path parent = p.parent_path();
    // A bare relative name has an empty parent, so the climb goes on at the current folder.
    if (parent.empty()) parent = ".";
    // A root is its own parent, and "." leads back to "." through the line above; stopping here
    // keeps the loop from running forever.
    if (parent == p) return "";
    p = parent;
  }
}

std::vector<std::string> places(const std::string& home, const config::Config& c) {
  constexpr size_t kMost = 6;
  std::vector<std::string> taken;
  // Earlier calls win, both for a place among the six and for duplicates, so the order of the
  // calls below is the order offered. Paths are compared as text: /a and /a/ would count as two
  // folders.
  auto take = [&](const std::string& dir, bool checked) {
    if (dir.empty() || taken.size() >= kMost) return;
    if (std::find(taken.begin(), taken.end(), dir) != taken.end()) return;
    if (checked) {
      if (!isDir(dir)) return;
      if (std::find(c.HiddenDirs.begin(), c.HiddenDirs.end(), dir) != c.HiddenDirs.end()) return;
    }
    taken.push_back(dir);
  };
  // Unchecked, so the download folder is listed even when it is missing or hidden.
  take(c.DownloadDir, false);
  for (const char* name : {"Videos", "Movies", "Music"}) {
    take(home.empty() ? std::string(name) : (std::filesystem::path(home) / name).string(), true);
  }
  // Recent folders get what room is left: with a download folder and all three home folders
  // present, that is two.
  for (const auto& dir : c.RecentDirs) take(dir, true);
  return taken;
}

std::string homeDir() { return platform::HomeFolder(); }

}  // namespace detail

namespace {

base::Result<StartAtLogin> startAtLogin(::zorv::service::StartAtLogin& entry) {
  auto [on, available, err] = entry.State();
  if (err) return std::unexpected(err);
  auto [desktop, command] = entry.Manual();
  return StartAtLogin{on, available, std::move(desktop), std::move(command)};
}

}  // namespace

std::map<std::string, ui::Method> SettingsService::Methods() {
  using bind::Svc;
  bind::Table t([&app = app_] { return app.service(); });
  t.Served("Get", [](const base::Context&, const Svc& svc) { return svc->Settings().Config(); });
  // Nothing is merged: every stored field takes its value from c, so the page has to send a full
  // record, such as one it got from Get and edited.
  t.Served("Set", [](const base::Context&, const Svc& svc, config::Config c) {
    return svc->Settings().Update([&c](config::Config& stored) { stored = c; });
  });
  t.Plain("NameFields", [](const base::Context&) { return naming::Offered(); });
  t.Plain("ChooseFolder", [&app = app_](const base::Context&, std::string from) {
    return app.shell().ChooseFolder("Choose a folder", detail::existingDir(from), true);
  });
  t.Served("Places", [](const base::Context&, const Svc& svc) {
    return detail::places(detail::homeDir(), svc->Settings().Config());
  });
  t.Served("ForgetPlace",
           [](const base::Context&, const Svc& svc,
              std::string dir) -> base::Result<std::vector<std::string>> {
             // An empty dir skips the update, so the settings file isn't rewritten and the call
             // answers just as Places does.
             if (!dir.empty()) {
               auto updated = svc->Settings().Update([&dir](config::Config& c) { c.HideDir(dir); });
               if (!updated) return std::unexpected(updated.error());
             }
             return detail::places(detail::homeDir(), svc->Settings().Config());
           });
  t.Plain("Home", [](const base::Context&) { return detail::homeDir(); });
  t.Served("StartAtLogin",
           [](const base::Context&, const Svc& svc) { return startAtLogin(svc->StartAtLogin()); });
  t.Served("SetStartAtLogin",
           [](const base::Context&, const Svc& svc, bool on) -> base::Result<StartAtLogin> {
             if (base::Error err = svc->StartAtLogin().Set(on)) return std::unexpected(err);
             // Reads the state again after the change, so the page gets what the entry reports and
             // not merely the value it asked for.
             return startAtLogin(svc->StartAtLogin());
           });
  return t.Take();
}

}  // namespace zorv::app
