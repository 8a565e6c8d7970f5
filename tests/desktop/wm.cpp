#include "desktop/wm.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/process.hpp"
#include "desktop/desktop.hpp"

namespace zorv::desktoptest {

namespace {

// A connection to the desktop's display for one query.
struct Connection {
  Display* d = XOpenDisplay(nullptr);
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

// A property of window holding a list of 32-bit items (windows, atoms, cardinals).
std::vector<unsigned long> Longs(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

std::string Title(Display* d, Window w) {
  std::string title;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

std::optional<Window> Find(Display* d, const std::string& title) {
  for (unsigned long w : Longs(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    if (Title(d, w) == title) return w;
  }
  return std::nullopt;
}

// The server's time now: a change of a property of w (which selects property changes) comes back
// as an event carrying it.
Time ServerTime(Display* d, Window w) {
  Atom stamp = XInternAtom(d, "ZORV_TEST_TIME", False);
  XChangeProperty(d, w, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent e;
  XWindowEvent(d, w, PropertyChangeMask, &e);
  return e.xproperty.time;
}

// Tells WaitFor's waiters of each change of the root window's properties (the manager's
// _NET_SUPPORTING_WM_CHECK, _NET_CLIENT_LIST_STACKING and _NET_ACTIVE_WINDOW among them) and of
// each top-level window mapped, moved or unmapped, on a connection and thread of its own.
class ScreenWatch {
 public:
  ScreenWatch()
      : d_(Desktop::Get().Ready() ? XOpenDisplay(nullptr) : nullptr),
        stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (!d_ || stop_ < 0) return;
    XSelectInput(d_, DefaultRootWindow(d_), PropertyChangeMask | SubstructureNotifyMask);
    XSync(d_, False);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScreenWatch() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      // The thread ends at the next look at this descriptor; a full counter can't happen.
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (d_) XCloseDisplay(d_);
  }

 private:
  void Run() {
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == PropertyNotify || e.type == MapNotify || e.type == UnmapNotify ||
            e.type == ConfigureNotify || e.type == ReparentNotify || e.type == DestroyNotify) {
          Changed();
        }
      }
      pollfd fds[] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
  }

  Display* d_;
  int stop_;
  std::thread thread_;
};

}  // namespace

struct WindowManager::Impl {
  ScreenWatch watch;  // made before the manager starts, so that it sees it take the screen
  std::unique_ptr<base::Process> wm;
};

WindowManager::WindowManager() : impl_(std::make_unique<Impl>()) {
  if (!Desktop::Get().Ready()) {
    why_ = Desktop::Get().Why();
    return;
  }
  base::Command cmd{.program = "openbox", .args = {"--sm-disable"}};
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  auto started = base::Process::Start(cmd);
  if (!started) {
    why_ = "openbox is not installed (scripts/setup installs it)";
    return;
  }
  impl_->wm = std::move(*started);
  // Managing: it has named itself on the root window.
  bool up = WaitFor([] {
    Connection c;
    return c.d &&
           !Longs(c.d, DefaultRootWindow(c.d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  });
  if (!up) why_ = "openbox didn't start managing the screen";
}

WindowManager::~WindowManager() {
  if (impl_->wm) {
    impl_->wm->KillGroup(SIGTERM);
    impl_->wm->Wait();
  }
}

std::vector<std::string> StackedTitles() {
  std::vector<std::string> titles;
  Connection c;
  if (!c.d) return titles;
  for (unsigned long w :
       Longs(c.d, DefaultRootWindow(c.d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    titles.push_back(Title(c.d, w));
  }
  return titles;
}

std::string ActiveTitle() {
  Connection c;
  if (!c.d) return "";
  auto active = Longs(c.d, DefaultRootWindow(c.d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active.empty() || active[0] == None) return "";
  return Title(c.d, active[0]);
}

bool InFront(const std::string& title) {
  auto stacked = StackedTitles();
  return !stacked.empty() && stacked.back() == title && ActiveTitle() == title;
}

bool KeptAbove(const std::string& title) {
  Connection c;
  if (!c.d) return false;
  auto w = Find(c.d, title);
  if (!w) return false;
  Atom above = XInternAtom(c.d, "_NET_WM_STATE_ABOVE", False);
  for (unsigned long state : Longs(c.d, *w, "_NET_WM_STATE", XA_ATOM)) {
    if (state == above) return true;
  }
  return false;
}

std::string Stacking() {
  std::string out;
  for (const auto& t : StackedTitles()) out += (out.empty() ? "" : " | ") + t;
  return out + "; active: " + ActiveTitle();
}

std::optional<std::pair<int, int>> PositionOf(const std::string& title) {
  Connection c;
  if (!c.d) return std::nullopt;
  auto w = Find(c.d, title);
  if (!w) return std::nullopt;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(c.d, *w, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(c.d, *w, DefaultRootWindow(c.d), 0, 0, &x, &y, &child);
  return std::make_pair(x, y);
}

struct ForeignWindow::Impl {
  Display* d = nullptr;
  Window w = None;
};

ForeignWindow::ForeignWindow(const std::string& title) : impl_(std::make_unique<Impl>()) {
  impl_->d = XOpenDisplay(nullptr);
  if (!impl_->d) return;
  Display* d = impl_->d;
  impl_->w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 800, 0, 0, 0xdddddd);
  XSelectInput(d, impl_->w, PropertyChangeMask | ButtonPressMask | ButtonReleaseMask);
  XStoreName(d, impl_->w, title.c_str());
  XChangeProperty(d, impl_->w, XInternAtom(d, "_NET_WM_NAME", False),
                  XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  Use();
  XMapWindow(d, impl_->w);
  XSync(d, False);
}

ForeignWindow::~ForeignWindow() {
  if (!impl_->d) return;
  if (impl_->w != None) XDestroyWindow(impl_->d, impl_->w);
  XCloseDisplay(impl_->d);
}

bool ForeignWindow::Ok() const { return impl_->d && impl_->w != None; }

namespace {

// A point of window w (in its own coordinates) that no window stacked above it covers, frames
// included: its middle when that shows, else a point near one of its corners.
std::optional<std::pair<int, int>> ShownPoint(Display* d, Window w, int width, int height) {
  Window root = DefaultRootWindow(d);
  // The rectangles, in root coordinates, of the windows above w with their frames.
  std::vector<std::array<int, 4>> above;
  bool seen = false;
  for (unsigned long other : Longs(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    if (other == w) {
      seen = true;
      continue;
    }
    if (!seen) continue;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, other, &attrs) || attrs.map_state != IsViewable) continue;
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(d, other, root, 0, 0, &x, &y, &child);
    auto frame = Longs(d, other, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
    if (frame.size() != 4) frame.assign(4, 0);
    above.push_back({x - static_cast<int>(frame[0]), y - static_cast<int>(frame[2]),
                     x + attrs.width + static_cast<int>(frame[1]),
                     y + attrs.height + static_cast<int>(frame[3])});
  }
  const std::pair<int, int> candidates[] = {{width / 2, height / 2},
                                            {width / 8, height / 8},
                                            {width - width / 8, height / 8},
                                            {width / 8, height - height / 8},
                                            {width - width / 8, height - height / 8}};
  for (auto [px, py] : candidates) {
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(d, w, root, px, py, &x, &y, &child);
    bool covered = false;
    for (const auto& r : above)
      covered = covered || (x >= r[0] && x < r[2] && y >= r[1] && y < r[3]);
    if (!covered) return std::make_pair(px, py);
  }
  return std::nullopt;
}

}  // namespace

bool ForeignWindow::Use() {
  if (!Ok()) return false;
  Display* d = impl_->d;
  Window w = impl_->w;
  // A click inside it where it shows, as the user's: the window manager counts it as input to
  // this window, focuses and raises it, and then lets the window have the click.
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
    auto point = ShownPoint(d, w, attrs.width, attrs.height);
    if (!point) return false;
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), point->first, point->second, &x, &y, &child);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    // The click is the user's once this window got it: the manager, which sees the press first,
    // has handled it by then.
    bool got = false;
    while (!got) {
      XEvent e;
      if (XCheckWindowEvent(d, w, ButtonPressMask | ButtonReleaseMask, &e)) {
        got = e.type == ButtonRelease;
        continue;
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      if (::poll(&fd, 1, 120'000) <= 0) return false;
      // Reads what came, without taking it off the queue.
      XEventsQueued(d, QueuedAfterReading);
    }
  }
  unsigned long now = ServerTime(d, w);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&now), 1);
  XSync(d, False);
  return true;
}

}  // namespace zorv::desktoptest
