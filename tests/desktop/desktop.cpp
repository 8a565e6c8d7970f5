#include "desktop.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.hpp"

namespace zorv::desktoptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<base::Process> g_xvfb;
std::unique_ptr<base::Process> g_bus;

bool OnPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string dir = rest.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// Starts Xvfb on a free display; the display's name, or empty.
std::string StartX() {
  for (int i = 0; i < 40; i++) {
    int n = 100 + static_cast<int>((::getpid() + i * 7) % 400);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    // A lock whose server is gone (killed without cleaning up) holds the display no more: its
    // lock and socket are cleared, so that waiting for the socket below waits for the new one.
    if (fs::exists(lock)) {
      int holder = std::atoi(ReadSmall(lock).c_str());
      if (holder <= 0 || ::kill(holder, 0) == 0 || errno != ESRCH) continue;
      ::unlink(lock.c_str());
      ::unlink(socket.c_str());
    }
    base::Command cmd{.program = "Xvfb",
                      .args = {":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0",
                               "1280x1024x24", "-nocursor"}};
    cmd.capture_stdout = false;
    cmd.capture_stderr = false;
    auto x = base::Process::Start(cmd);
    if (!x) return "";
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool mine = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string pid = ReadSmall(lock);
      if (!pid.empty()) {
        mine = std::atoi(pid.c_str()) == (*x)->pid();
        if (!mine) break;
        if (fs::exists(socket)) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (mine && fs::exists(socket)) {
      g_xvfb = std::move(*x);
      return ":" + std::to_string(n);
    }
  }
  return "";
}

}  // namespace

Desktop& Desktop::Get() {
  static Desktop desktop;
  return desktop;
}

// The private home goes when the test program ends.
Desktop::~Desktop() {
  if (home_.empty()) return;
  std::error_code ignored;
  fs::remove_all(home_, ignored);
}

Desktop::Desktop() {
  std::string pattern = (fs::temp_directory_path() / "zorv-desktop-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    why_ = "can't make a private home";
    return;
  }
  home_ = pattern;
  for (const char* sub : {"data", "config", "run", "cache"})
    fs::create_directories(home_ + "/" + sub);
  fs::permissions(home_ + "/run", fs::perms::owner_all);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home_ + "/run").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);
  ::unsetenv("ZORV_HOME");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);

  if (!OnPath("Xvfb")) {
    why_ = "Xvfb is not installed (scripts/setup installs it)";
    return;
  }
  std::string display = StartX();
  if (display.empty()) {
    why_ = "Xvfb didn't start";
    return;
  }
  ::setenv("DISPLAY", display.c_str(), 1);

  // A bus with no service folders: nothing of the machine's desktop (a real portal, a
  // notification daemon) is started behind the tests' back.
  std::string socket = home_ + "/run/bus";
  std::string config = home_ + "/bus.conf";
  {
    std::ofstream out(config);
    out << "<busconfig><type>session</type><listen>unix:path=" << socket << "</listen>"
        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
        << "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
        << "</busconfig>\n";
  }
  base::Command cmd{.program = "dbus-daemon",
                    .args = {"--config-file=" + config, "--nofork", "--nopidfile"}};
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  auto bus = base::Process::Start(cmd);
  if (!bus) {
    why_ = "dbus-daemon didn't start";
    return;
  }
  g_bus = std::move(*bus);
  if (!WaitFor([&] { return fs::exists(socket); })) {
    why_ = "dbus-daemon didn't make its socket";
    return;
  }
  bus_ = "unix:path=" + socket;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  ready_ = true;
}

bool WaitFor(const std::function<bool()>& check) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

// ---- the UI thread ----

namespace {

class UIThread {
 public:
  UIThread() : thread_([this] { Loop(); }) {}
  ~UIThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  std::future<void> Start(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    auto done = task.get_future();
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(task));
    cv_.notify_all();
    return done;
  }

 private:
  void Loop() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// The UI thread lives as long as the test program and is never ended: WebKit's handlers at the
// end of the thread that started it wait on run loops that no longer run, which hung the program's
// exit. The process's end takes the thread with it.
UIThread& TheUIThread() {
  Desktop::Get();
  static UIThread* ui = new UIThread;
  return *ui;
}

}  // namespace

void OnUIThread(const std::function<void()>& fn) { TheUIThread().Start(fn).get(); }

std::future<void> StartOnUIThread(std::function<void()> fn) {
  return TheUIThread().Start(std::move(fn));
}

// ---- the portal ----

namespace {

constexpr const char* kPortalXML = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

}  // namespace

struct FakePortal::Impl {
  std::atomic<uint32_t> scheme{0};
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  bool owned = false;
  std::thread thread;

  void Settle(bool ok) {
    std::lock_guard lock(mu);
    settled = true;
    owned = ok;
    cv.notify_all();
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const gchar* group = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &group, &key);
    if (std::string_view(group) != "org.freedesktop.appearance" ||
        std::string_view(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
      return;
    }
    GVariant* value = g_variant_new_uint32(impl->scheme.load());
    if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  static GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GError**, gpointer) {
    return g_variant_new_uint32(2);
  }

  void Run(const std::string& address) {
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!connection) {
      ADD_FAILURE() << "the stand-in portal can't reach the bus " << address << ": "
                    << (err ? err->message : "?");
      if (err) g_error_free(err);
      Settle(false);
      g_main_context_pop_thread_default(context);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXML, nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, OnProperty, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->Settle(true);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->Settle(false);
        },
        this, nullptr);
    g_main_loop_run(loop);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_context_pop_thread_default(context);
  }
};

FakePortal::FakePortal(uint32_t scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::string address = Desktop::Get().BusAddress();
  impl_->thread = std::thread([impl = impl_.get(), address] { impl->Run(address); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, 10s, [&] { return impl_->settled; });
}

FakePortal::~FakePortal() {
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool FakePortal::Ok() const {
  std::lock_guard lock(impl_->mu);
  return impl_->owned;
}

void FakePortal::Set(uint32_t scheme) {
  impl_->scheme = scheme;
  if (!impl_->connection) return;
  g_dbus_connection_emit_signal(impl_->connection, nullptr, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.Settings", "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(scheme)),
                                nullptr);
}

}  // namespace zorv::desktoptest
