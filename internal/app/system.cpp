/*
 * Builds the tables of methods that the page calls for the browser set-up and for the program's
 * own facts and actions. Each entry is a lambda added to a bind::Table, and Take hands over the
 * finished map. Entries added with Served are given the back end, while those added with Plain do
 * without it and use the application or free functions. Failures travel back as error values.
 */
#include "app/system.hpp"

#include <vector>

#include "app/app.hpp"
#include "base/file.hpp"
#include "bind/bind.hpp"
#include "credits/credits.hpp"
#include "nativehost/nativehost.hpp"
#include "platform/browsers.hpp"
#include "platform/open.hpp"
#include "version/version.hpp"

namespace zorv::app {

namespace {

// How long a check asked for by the page may take.
constexpr base::Duration kCheckLimit = std::chrono::seconds(120);

}  // namespace

std::map<std::string, ui::Method> SetupService::Methods() {
  using bind::Svc;
  // The capture refers to the App itself, not to this service object, so the App must outlive the
  // table; the same holds for the captures in SystemService.
  bind::Table t([&app = app_] { return app.service(); });
  t.Served("Status", [](const base::Context&, const Svc& svc) {
    // The values are matched to Setup's fields by position. Three of them are bools, so a swapped
    // pair would still compile and mislead the page.
    return Setup{svc->ExtensionDir(), !svc->Browser().LastContact().IsZero(),
                 svc->Settings().Config().BrowserConnected, !svc->Browser().BrowserBuild().empty()};
  });
  t.Served("ShowExtensionFolder", [](const base::Context&, const Svc& svc) {
    return platform::Reveal(svc->ExtensionDir());
  });
  t.Plain("Browsers", [](const base::Context&) { return platform::ChromiumBrowsers(); });
  t.Plain("OpenExtensionsPage",
          [](const base::Context&, std::string id) { return platform::OpenExtensionsPage(id); });
  t.Plain("RegisterBrowsers", [](const base::Context&) -> base::Result<std::vector<std::string>> {
    // On Linux this link names the running program's file whatever the working directory, which
    // gives RegisterNextTo the place to start from.
    auto self = base::ReadLink("/proc/self/exe");
    if (!self) return std::unexpected(base::Wrap(self.error(), "finding Zorv's own program file"));
    nativehost::Registered done = nativehost::RegisterNextTo(*self);
    // An error takes precedence: names held in the same result are not passed on.
    if (done.Err) return std::unexpected(done.Err);
    return done.Names;
  });
  return t.Take();
}

std::map<std::string, ui::Method> SystemService::Methods() {
  bind::Table t([&app = app_] { return app.service(); });
  t.Plain("Version", [](const base::Context&) { return version::String(); });
  t.Plain("Zoom", [&app = app_](const base::Context&) { return app.windows().zoom(); });
  t.Plain("License", [](const base::Context&) { return std::string(credits::License()); });
  t.Plain("Notices", [](const base::Context&) { return credits::Load(); });
  t.Plain("ClipboardText",
          [&app = app_](const base::Context&) { return app.shell().ClipboardText(); });
  t.Plain("CopyText", [&app = app_](const base::Context&, std::string text) -> base::Error {
    // The shell's own reason is replaced by one fixed message for the page.
    if (app.shell().SetClipboardText(text)) return ErrCopyText;
    return {};
  });
  t.Plain("Author", [](const base::Context&) { return credits::TheAuthor(); });
  t.Plain("OpenAuthorPage",
          [&app = app_](const base::Context&) { return app.OpenPage(credits::TheAuthor().Page); });
  t.Plain("OpenFirefoxAddon", [&app = app_](const base::Context&) {
    return app.OpenPage(credits::FirefoxAddonPage());
  });
  // Reports the state already held, without starting a check; CheckForUpdates is the one that
  // does.
  t.Plain("Updates", [&app = app_](const base::Context&) {
    return updatesView(base::Time::Now(), app.updatesPart().updatesState());
  });
  t.Plain("CheckForUpdates", [&app = app_](const base::Context& ctx) -> base::Result<Updates> {
    auto updater = app.updatesPart().updater();
    if (!updater) return std::unexpected(ErrNoUpdater);
    auto [check, release] = base::WithTimeout(ctx, kCheckLimit);
    auto [state, err] = updater->CheckNow(check);
    // Released before the error is looked at, so both ways out below have let go of the time
    // limit.
    release();
    if (err) return std::unexpected(err);
    return updatesView(base::Time::Now(), state);
  });
  t.Plain("InstallUpdate",
          [&app = app_](const base::Context&) { return app.updatesPart().installUpdate(); });
  t.Plain("OpenUpdatePage", [&app = app_](const base::Context&) -> base::Error {
    updates::State s = app.updatesPart().updatesState();
    // With no latest release known there is no page to open, and the call still succeeds.
    if (!s.Latest) return {};
    return app.OpenPage(s.Latest->Page);
  });
  // The tool a notification asked the window to show; read once. Works before the back end.
  t.Plain("AskedTool",
          [&app = app_](const base::Context&) { return app.windows().takeAskedTool(); });
  return t.Take();
}

}  // namespace zorv::app
