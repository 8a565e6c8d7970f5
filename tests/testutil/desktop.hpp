// A private desktop for tests and benchmarks that start windows: an Xvfb display (its number
// chosen by the server itself, so parallel runs never collide) and a D-Bus session bus of its own
// (so one-instance checks of different runs never meet). Header-only: the benchmarks use it too.
// Users link X11 (pkg-config x11) for the window queries.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace zorv::testutil {

class Desktop {
 public:
  Desktop() {
    display_ = daemon(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, &xvfb_);
    if (display_.empty()) {
      why_ = "Xvfb didn't start (is the xvfb package installed?)";
      return;
    }
    display_ = ":" + display_;
    // A session bus with no service folders: nothing of the machine's desktop (a portal, a
    // notification daemon) is started behind the program's back, which on a display-less
    // machine would only fail after seconds and be counted against the program.
    char config[] = "/tmp/zorv-bus-XXXXXX.conf";
    int fd = mkstemps(config, 5);
    if (fd < 0) {
      why_ = "can't write the bus's configuration";
      return;
    }
    config_ = config;
    const std::string text =
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      why_ = "can't write the bus's configuration";
      return;
    }
    bus_ = daemon(
        {"dbus-daemon", "--config-file=" + config_, "--nofork", "--nopidfile", "--print-address=3"},
        &dbus_);
    if (bus_.empty()) why_ = "dbus-daemon didn't start (is the dbus package installed?)";
  }
  ~Desktop() {
    stop(dbus_);
    stop(xvfb_);
    if (!config_.empty()) ::unlink(config_.c_str());
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // The environment entries that put a program on this desktop.
  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_, "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1", "WAYLAND_DISPLAY="};
  }

  // The names of the top-level windows that are on the screen now (mapped and viewable).
  std::vector<std::string> VisibleWindows() const {
    std::vector<std::string> names;
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return names;
    // A window can close between the listing and the look at it: that look then fails (and is
    // passed over) rather than ending the test through Xlib's default handler, which exits.
    XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; i++) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a)) continue;
        if (a.map_state != IsViewable || a.c_class != InputOutput) continue;
        if (a.width <= 1 || a.height <= 1) continue;
        char* name = nullptr;
        XFetchName(d, children[i], &name);
        names.push_back(name ? name : "");
        if (name) XFree(name);
      }
      if (children) XFree(children);
    }
    XSync(d, False);
    XSetErrorHandler(before);
    XCloseDisplay(d);
    return names;
  }

 private:
  // Starts a daemon that writes one line (what it tells its users) to descriptor 3; returns the
  // line, or "" when it didn't come within 20 seconds.
  static std::string daemon(const std::vector<std::string>& args, pid_t* pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      *pid = -1;
      ::close(fds[0]);
      return "";
    }
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    size_t nl = line.find('\n');
    return nl == std::string::npos ? "" : line.substr(0, nl);
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
  std::string config_;  // the bus's configuration file
  std::string display_;
  std::string bus_;
  std::string why_;
};

}  // namespace zorv::testutil
