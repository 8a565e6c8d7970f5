// A desktop for tests that open windows: an X server (Xvfb) and a private D-Bus session bus for
// the whole test program, a private home, one thread that is the UI thread of every window shell
// the tests make, and stand-ins for the desktop's services on that bus: the portal for the light
// or dark preference, a notification server and a tray's StatusNotifierWatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace zorv::desktoptest {

// Starts the desktop once for the test program (later calls return the same one): DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders point at private ones. Must run before
// anything starts GTK or D-Bus. Ready() is false, with Why() saying what is missing, when Xvfb or
// dbus-daemon can't be started.
class Desktop {
 public:
  static Desktop& Get();
  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  const std::string& Home() const { return home_; }
  const std::string& BusAddress() const { return bus_; }

 private:
  Desktop();
  ~Desktop();
  bool ready_ = false;
  std::string why_;
  std::string home_;
  std::string bus_;
};

// Runs fn on the UI thread, the one thread that all window shells of the program use, and waits
// for it.
void OnUIThread(const std::function<void()>& fn);
// Starts fn on the UI thread and returns at once; the future is ready when fn has returned.
std::future<void> StartOnUIThread(std::function<void()> fn);

// A stand-in for the desktop portal's settings on the private bus, answering the appearance's
// color-scheme (0 no preference, 1 dark, 2 light).
class FakePortal {
 public:
  explicit FakePortal(uint32_t scheme);
  ~FakePortal();
  bool Ok() const;
  // Changes the answer and announces the change (SettingChanged).
  void Set(uint32_t scheme);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Returns once the bus has handled all that this process's session connection (the one that
// GLib shares in the process, the window's too) sent it so far: a signal subscription made before
// is then in force for a signal sent after. False when the bus didn't answer.
bool BusHandledOurs();

// Waits up to 120 seconds for check to hold (a loaded machine can take that long to start a web
// process and load its page); it returns as soon as check holds. check is asked at once and again
// after each change that it may read: an iteration of the UI thread's event loop that handled
// something (a page's call or answer, a drawn frame, a window's event), a call to a stand-in
// server on the private bus or a signal of a tray item, a change of the screen while a
// WindowManager runs, and whatever a test reports with Changed (an engine's event, a callback on
// a task). Turns of the loop that come while check runs are taken as check's own doing (its
// questions to a window go through that loop) and don't make it ask again, lest check drive
// itself. A slow re-check every second is the safety net for a state that changes with no such
// event (a file on disk), never the way a wait normally ends; with ZORV_WAIT_TRACE naming a file,
// each wait that only that re-check ended appends its place in the tests there ("file:line").
bool WaitFor(const std::function<bool()>& check,
             std::source_location where = std::source_location::current());

// Tells WaitFor's waiters that something they may be reading changed, so they ask again: the
// sources above call it, and so may a test for a change only its own callback sees. Safe from any
// thread.
void Changed();

}  // namespace zorv::desktoptest

namespace zorv::desktoptest {

// One Notify call that a FakeNotifications received.
struct Notification {
  uint32_t ID = 0;        // the ID it answered
  uint32_t Replaces = 0;  // the ID the caller asked to replace, or 0
  std::string App;
  std::string Summary;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Actions;  // (action, label) in order
  std::map<std::string, std::string> Hints;                  // the hints that are texts
};

// A stand-in notification server (org.freedesktop.Notifications) on the private bus: it records
// every Notify call and sends the signals a real server sends when the user acts.
class FakeNotifications {
 public:
  // capabilities: what GetCapabilities answers ("actions", "body", "body-markup", …).
  explicit FakeNotifications(std::vector<std::string> capabilities = {"actions", "body"});
  ~FakeNotifications();
  bool Ok() const;
  // Every Notify call so far, oldest first.
  std::vector<Notification> Calls() const;
  // The user pressed action (or clicked the notice: "default") on notice id; as a real server
  // does, the notice then closes.
  void Invoke(uint32_t id, const std::string& action);
  // Holds every Notify call unanswered (and unrecorded) until Release, as a hung server would.
  void Stall();
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One row of a tray menu as the indicator exports it over com.canonical.dbusmenu.
struct TrayEntry {
  int32_t ID = 0;
  std::string Label;
  std::string Type;  // "separator" or empty
  bool Enabled = true;
  bool Visible = true;
  std::string Toggle;  // "checkmark" for a check box, else empty
  int32_t ToggleState = -1;
};

// A stand-in StatusNotifierWatcher (org.kde.StatusNotifierWatcher) on the private bus with a
// host registered, so that tray icons register with it; it reads the newest registered item.
class FakeWatcher {
 public:
  FakeWatcher();
  ~FakeWatcher();
  bool Ok() const;
  // Whether an item registered.
  bool HasItem() const;
  // A property of the newest item's org.kde.StatusNotifierItem ("Title", "IconName", …): a
  // text property's value, or empty.
  std::string Property(const std::string& name);
  // The newest item's menu, top to bottom, without the root.
  std::vector<TrayEntry> Menu();
  // Clicks the menu entry id (dbusmenu's "clicked" event).
  bool Click(int32_t id);
  // The icon's middle click (SecondaryActivate).
  bool SecondaryActivate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::desktoptest
