// A window manager on the test desktop, and what it says of the screen: for tests of stacking and
// focus, which without one are nobody's to decide. The manager is openbox, started by a test and
// stopped with it; tests skip when it isn't installed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv::desktoptest {

class WindowManager {
 public:
  // Starts openbox on the desktop's display and waits until it manages the screen.
  WindowManager();
  ~WindowManager();
  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string why_;
};

// The titles of the managed windows as the manager stacks them, bottom to top
// (_NET_CLIENT_LIST_STACKING), and the title of the active one (_NET_ACTIVE_WINDOW; empty when
// none is).
std::vector<std::string> StackedTitles();
std::string ActiveTitle();
// Whether the window of that title is the top of the stacking order and the active one.
bool InFront(const std::string& title);
// Whether the manager keeps the window of that title above others (_NET_WM_STATE_ABOVE).
bool KeptAbove(const std::string& title);
// The stacking order and the active window, for a failed check's message: "a | b; active: b".
std::string Stacking();
// Where the window of that title is on the screen (its top left corner), when it is mapped.
std::optional<std::pair<int, int>> PositionOf(const std::string& title);

// A window of another program: a connection of its own to the display, a window with the title,
// mapped and marked as just used (its _NET_WM_USER_TIME the server's time now), as a browser's
// window is after the user clicked in it.
class ForeignWindow {
 public:
  explicit ForeignWindow(const std::string& title);
  ~ForeignWindow();
  bool Ok() const;
  // The user clicks in it where no other window covers it, and it is marked as used now
  // (_NET_WM_USER_TIME); returns once the window got the click. False when all of it is covered
  // or the click never came.
  bool Use();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::desktoptest
