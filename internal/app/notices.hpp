// The desktop notifications of downloads: the categories of action buttons, the notices for a
// finished download, an expired link and an out-of-date browser extension, and the sentence that
// tells where a finished file's checksum was found.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/download.hpp"
#include "ui/notify.hpp"

namespace zorv::toolspages {
struct tagTally;
}  // namespace zorv::toolspages

namespace zorv::app {

inline constexpr std::string_view kCategoryDone = "zorv-download-done";
inline constexpr std::string_view kCategoryDoneCheck = "zorv-download-done-check";
inline constexpr std::string_view kCategoryExpired = "zorv-link-expired";

// The three categories, in the order they are registered.
std::vector<ui::NoticeCategory> noticeCategories();

// "SHA-256 found in a checksum file": the algorithm and where its digest was found.
std::string checksumFound(const engine::Check& c);
// "Download complete · 10 MB", with the checksum sentence on a second line when one is known.
ui::Notice finishedNotice(const engine::Download& d);
// The expired-link notice: with the "Refresh link" button when the download's page is known.
ui::Notice expiredNotice(const engine::Download& d);
// The notice that the browser still runs the extension from before an update.
ui::Notice extensionBehindNotice();

class App;

// The window application's desktop notifications: the notification service (the options' or the
// desktop's own), what a click on a notice does, and the notices that the window sends.
class desktopNotices {
 public:
  explicit desktopNotices(App& app) : app_(app) {}
  desktopNotices(const desktopNotices&) = delete;
  desktopNotices& operator=(const desktopNotices&) = delete;

  // Makes the notification service and takes its responses; nothing is sent before.
  void setUp();
  // Registers the categories of action buttons, once the shell's event loop runs.
  void started();
  // Closes the notification service.
  void close();

  // Sends a notice; nothing without a notification service.
  void send(ui::Notice notice);
  // Acts on a click on a notice or one of its buttons.
  void respond(const std::string& action, const std::map<std::string, std::string>& data);
  // The notice that the browser runs an out-of-date extension, once per run.
  void noteExtensionBehind();
  void notifyFinished(const engine::Download& d);
  // The end of a tags job: a notification when the window isn't in front.
  void tagsLookedUp(const toolspages::tagTally& tally);

 private:
  App& app_;
  std::unique_ptr<ui::Notifier> notifier_;
  std::atomic<bool> behindNoted_{false};
};

}  // namespace zorv::app
