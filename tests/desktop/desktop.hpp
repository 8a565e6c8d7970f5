// A desktop for tests that open windows: an X server (Xvfb) and a private D-Bus session bus for
// the whole test program, a private home, one thread that is the UI thread of every window shell
// the tests make, and a stand-in desktop portal for the light or dark preference.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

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

// Waits up to 20 seconds for check to hold, trying every 20 ms.
bool WaitFor(const std::function<bool()>& check);

}  // namespace zorv::desktoptest
