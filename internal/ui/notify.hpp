// Desktop notifications: the desktop's notification service (on Linux the freedesktop
// org.freedesktop.Notifications service on the session bus), with categories of action buttons and
// a response callback. Nothing of D-Bus shows in this header.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::ui {

// One action button of a category: the action id handed back in a response, and its label.
struct NoticeButton {
  std::string Action;
  std::string Label;
};

// A named set of buttons that notices refer to by ID.
struct NoticeCategory {
  std::string ID;
  std::vector<NoticeButton> Buttons;
};

// One notification. A notice whose ID is already shown replaces it.
struct Notice {
  std::string ID;
  std::string Title;
  std::string Body;        // plain text, possibly with a line end; shown as text, never as markup
  std::string CategoryID;  // empty: no buttons
  std::map<std::string, std::string> Data;  // handed back with the response
  std::string Picture;                      // a picture file's path, or empty
};

// The user's answer to a notice: the button's action id, or "default" for a click on the notice
// itself, with the data the notice was sent with.
struct NoticeResponse {
  std::string NoticeID;
  std::string Action;
  std::map<std::string, std::string> Data;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Registers the categories that later notices name (replacing earlier ones).
  virtual void Register(std::vector<NoticeCategory> categories) = 0;
  // Queues the notice for showing and returns at once: it never waits on the desktop's service.
  // A failure to show it is logged.
  virtual void Send(Notice notice) = 0;
  // handler runs on a task of the notifier (never on the UI thread's loop) for every response.
  virtual void OnResponse(std::function<void(const NoticeResponse&)> handler) = 0;
  // Ends the notifier's task; later Sends do nothing.
  virtual void Close() = 0;
};

// The desktop's notification service, for the application named app_name. It connects lazily:
// a desktop without the service gives a notifier whose notices are logged as not shown. One
// notifier per process at a time: the desktop's notification library keeps one connection.
std::unique_ptr<Notifier> NewNotifier(const std::string& app_name);

}  // namespace zorv::ui
