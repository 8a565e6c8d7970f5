/*
 * Builds the texts and buttons of desktop notices and acts on the user's answers to them. A
 * builder puts a download's id, or a tool's name, into the notice's Data and may pick a category,
 * which decides the buttons; respond later gets the pressed action and that Data back and routes
 * them to the windows, the service or the engine. setUp makes the notifier and must run before
 * started registers the categories. Without a notifier, sending quietly does nothing.
 */
#include "app/notices.hpp"

#include "app/app.hpp"
#include "base/log.hpp"
#include "base/texts.hpp"
#include "base/trim.hpp"
#include "engine/actions.hpp"
#include "engine/download_actions.hpp"
#include "toolspages/tags.hpp"

namespace zorv::app {

// The first string of each button is the action that respond compares. One renamed here alone
// would fall into respond's last branch and merely show the window.
std::vector<ui::NoticeCategory> noticeCategories() {
  return {
      {std::string(kCategoryDone), {{"open", "Open"}, {"reveal", "Show in folder"}}},
      {std::string(kCategoryDoneCheck),
       {{"open", "Open"}, {"reveal", "Show in folder"}, {"check", "Check"}}},
      {std::string(kCategoryExpired), {{"refresh", "Refresh link"}}},
  };
}

std::string checksumFound(const engine::Check& c) {
  std::string where;
  if (c.From == "page") {
    where = "on the page";
  } else if (c.From == "server") {
    where = "from its server";
  } else if (c.From == "github") {
    where = "on GitHub";
  } else if (c.From == "file") {
    where = "in a checksum file";
  }
  // An origin not listed above leaves a trailing space, which the trim removes: "SHA-256 found on
  // GitHub" becomes just "SHA-256 found".
  std::string sentence = c.Algo.Name() + " found " + where;
  return std::string(base::TrimSpace(sentence));
}

ui::Notice finishedNotice(const engine::Download& d) {
  ui::Notice n;
  // expiredNotice builds the same id, so the two notices of one download share it.
  n.ID = "zorv-" + d.ID;
  n.Title = d.Name();
  n.Body = "Download complete";
  // A size of zero or less is left out of the text.
  if (d.Size > 0) n.Body += " · " + base::SizeText(d.Size);
  if (d.Check.Found()) {
    n.Body += "\n" + checksumFound(d.Check);
    n.CategoryID = kCategoryDoneCheck;
  } else {
    n.CategoryID = kCategoryDone;
  }
  n.Data["id"] = d.ID;
  return n;
}

ui::Notice expiredNotice(const engine::Download& d) {
  ui::Notice n;
  n.ID = "zorv-" + d.ID;
  n.Title = d.Name();
  // The refresh button is offered only when there is a page to refresh from. Otherwise no category
  // is set, and the text asks for a new link instead.
  if (!d.RefreshPage().empty()) {
    n.Body = "Its link expired. Refresh it, and the download carries on from where it stopped.";
    n.CategoryID = kCategoryExpired;
  } else {
    n.Body =
        "Its link expired. Give it a new one, and the download carries on from where it stopped.";
  }
  n.Data["id"] = d.ID;
  return n;
}

ui::Notice extensionBehindNotice() {
  ui::Notice n;
  n.ID = "zorv-extension-behind";
  n.Title = "Reload Zorv's browser extension";
  n.Body =
      "Your browser still runs the extension from before Zorv's update. Reload it on the "
      "browser's extensions page.";
  return n;
}

// ---- the window application's notifications ----

void desktopNotices::setUp() {
  // A Notifier option replaces the desktop's own and may return null, which turns notices off.
  const Options& options = app_.options();
  notifier_ = options.Notifier ? options.Notifier() : ui::NewNotifier("Zorv");
  if (!notifier_) return;
  // A response may come while the application ends: it is acted on only while the App lives.
  std::weak_ptr<App> weak = app_.weak_from_this();
  // The lock also keeps the App alive until respond returns. The App must already be owned by a
  // shared_ptr when setUp runs, or the weak pointer is empty and each response is dropped.
  notifier_->OnResponse([weak, this](const ui::NoticeResponse& r) {
    if (auto a = weak.lock()) respond(r.Action, r.Data);
  });
}

void desktopNotices::started() {
  if (notifier_) notifier_->Register(noticeCategories());
}

void desktopNotices::close() {
  if (notifier_) notifier_->Close();
}

void desktopNotices::send(ui::Notice notice) {
  if (!notifier_) return;
  notifier_->Send(std::move(notice));
}

// Tool and view notices are handled before the service is asked for, so they work with no back end
// attached; download actions need one.
void desktopNotices::respond(const std::string& action,
                             const std::map<std::string, std::string>& data) {
  // A notice that names a tool or a view opens the window on it.
  if (auto it = data.find("tool"); it != data.end()) {
    app_.windows().showTool(it->second);
    return;
  }
  if (auto it = data.find("view"); it != data.end()) {
    app_.windows().showTool("view:" + it->second);
    return;
  }
  auto svc = app_.service();
  if (!svc) return;
  std::string id;
  if (auto it = data.find("id"); it != data.end()) id = it->second;
  base::Error err;
  if (action == "open") {
    err = (*svc)->Window().Open(id);
  } else if (action == "check") {
    // The window comes up before the check starts, whereas a refresh shows it only on failure.
    app_.windows().show();
    err = (*svc)->Engine->Actions().Check(id, "");
  } else if (action == "reveal") {
    err = (*svc)->Window().Reveal(id);
  } else if (action == "refresh") {
    err = (*svc)->Engine->Actions().Refresh(id);
    if (err) app_.windows().show();
  } else {
    app_.windows().show();
  }
  // A failed action is only logged.
  if (err) base::Logger::Default().Warn("couldn't act on a notification", {{"err", err}});
}

void desktopNotices::noteExtensionBehind() {
  bool expected = false;
  // The exchange lets a single caller through, even when several arrive at once, so the notice
  // goes out at most once for this object.
  if (!behindNoted_.compare_exchange_strong(expected, true)) return;
  send(extensionBehindNotice());
}

void desktopNotices::notifyFinished(const engine::Download& d) { send(finishedNotice(d)); }

// When a tags job ends while the window is not in front, a notice tells how many files were found
// and how many wait for a pick; its click opens the tool.
void desktopNotices::tagsLookedUp(const toolspages::tagTally& tally) {
  // Without a service the function leaves before it reads the settings.
  if (!app_.service()) return;
  if (!app_.settings().Notify || tally.files == 0 || app_.windows().inFront()) return;
  send(ui::Notice{.ID = "zorv-tags",
                  .Title = "Tags & covers is done",
                  .Body = toolspages::tallyText(tally.sure, tally.unsure, tally.files, tally.songs,
                                                tally.videos),
                  .Data = {{"tool", "tags"}}});
}

void App::send(ui::Notice notice) { notices_->send(std::move(notice)); }

void App::notifyFinished(const engine::Download& d) { notices_->notifyFinished(d); }

}  // namespace zorv::app
