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
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/process.hpp"

namespace zorv::desktoptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<base::Process> g_xvfb;
std::unique_ptr<base::Process> g_bus;
// Reads the bus daemon's output (its address) while it runs; joined when the Desktop goes.
std::thread g_bus_output;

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

// The desktop's programs end with the test program, even one that is killed (a test may kill a
// program that runs its own desktop): a parent-death signal, which comes when the thread that
// started them ends, so only when that thread is the program's main thread.
bool EndWithUs() { return ::gettid() == ::getpid(); }

// The parent of process pid, or 0.
pid_t ParentOf(pid_t pid) {
  std::string stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(name_end + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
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
    cmd.die_with_parent = EndWithUs();
    auto x = base::Process::Start(cmd);
    if (!x) return "";
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool mine = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string pid = ReadSmall(lock);
      if (!pid.empty()) {
        // The server, or the server started by the program that ends it with us.
        pid_t holder = std::atoi(pid.c_str());
        mine = holder == (*x)->pid() || (holder > 0 && ParentOf(holder) == (*x)->pid());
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

// The bus and the private home go when the test program ends.
Desktop::~Desktop() {
  if (g_bus_output.joinable()) {
    g_bus->KillGroup(SIGKILL);
    g_bus_output.join();
  }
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
  // The daemon prints its address once it listens: its socket's file exists a moment earlier,
  // when a client that connects is refused.
  base::Command cmd{
      .program = "dbus-daemon",
      .args = {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address"}};
  cmd.capture_stderr = false;
  cmd.die_with_parent = EndWithUs();
  auto bus = base::Process::Start(cmd);
  if (!bus) {
    why_ = "dbus-daemon didn't start";
    return;
  }
  g_bus = std::move(*bus);
  std::promise<std::string> said;
  std::future<std::string> address = said.get_future();
  // Reads the daemon's output until it ends: the first line is the address.
  g_bus_output = std::thread([said = std::move(said)]() mutable {
    std::string line;
    bool told = false;
    // The daemon ends with the test program (or the Desktop): how it ended changes nothing here.
    (void)g_bus->ReadRaw(base::Context::Background(), [&](int stream, std::string_view data) {
      if (told || stream != 0) return;
      line += data;
      if (size_t end = line.find('\n'); end != std::string::npos || data.empty()) {
        said.set_value(data.empty() ? "" : line.substr(0, end));
        told = true;
      }
    });
    if (!told) said.set_value("");
  });
  if (address.wait_for(120s) != std::future_status::ready || (bus_ = address.get()).empty()) {
    why_ = "dbus-daemon didn't say its address";
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  ready_ = true;
}

bool BusHandledOurs() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    ADD_FAILURE() << "no session bus: " << (err ? err->message : "?");
    if (err) g_error_free(err);
    return false;
  }
  // The bus handles a connection's messages in order: its answer to this call comes after it
  // handled those sent before.
  GVariant* id = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 120'000, nullptr, &err);
  g_object_unref(bus);
  if (!id) {
    ADD_FAILURE() << "the bus didn't answer: " << (err ? err->message : "?");
    if (err) g_error_free(err);
    return false;
  }
  g_variant_unref(id);
  return true;
}

// ---- waiting for changes ----

namespace {

// What WaitFor's waiters wait on: counts of the changes seen so far, and the condition variable
// that wakes them at each.
struct Wakes {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t begun = 0;  // iterations of the UI thread's loop begun (woken by something)
  uint64_t loop = 0;   // and those done with what woke them
  bool busy = false;   // the loop is handling what woke it, and will count it when done
  uint64_t other = 0;  // every other change (bus, X server, engine, processes)
};

Wakes& TheWakes() {
  // Never destroyed: the loop's watch may still run while the program's statics go.
  static Wakes* w = new Wakes;
  return *w;
}

// A source on the default main context, the one every window shell's loop runs (the UI thread's):
// it is never ready and never wakes the loop itself, so an idle loop stays asleep. Its check runs
// after each wake-up of the loop, before the loop handles what woke it; the next prepare runs once
// that is handled, and counts the iteration then, so that a waiter that asks again sees its effect.
gboolean LoopPrepare(GSource*, gint* timeout) {
  *timeout = -1;
  Wakes& w = TheWakes();
  std::lock_guard lock(w.mu);
  if (w.busy) {
    w.busy = false;
    w.loop++;
    w.cv.notify_all();
  }
  return FALSE;
}

gboolean LoopCheck(GSource*) {
  Wakes& w = TheWakes();
  std::lock_guard lock(w.mu);
  w.busy = true;
  w.begun++;
  return FALSE;
}

gboolean LoopDispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs g_loop_watch = {LoopPrepare, LoopCheck, LoopDispatch, nullptr, nullptr, nullptr};

void WatchTheLoop() {
  static std::once_flag once;
  std::call_once(once, [] {
    GSource* source = g_source_new(&g_loop_watch, sizeof(GSource));
    g_source_set_name(source, "zorv test waits");
    g_source_attach(source, nullptr);
    g_source_unref(source);
  });
}

}  // namespace

void Changed() {
  Wakes& w = TheWakes();
  std::lock_guard lock(w.mu);
  w.other++;
  w.cv.notify_all();
}

namespace {

// Notes a wait that the slow re-check ended (see ZORV_WAIT_TRACE in the header).
void TraceFallback(const std::source_location& where) {
  const char* file = ::getenv("ZORV_WAIT_TRACE");
  if (!file || !*file) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream out(file, std::ios::app);
  out << where.file_name() << ":" << where.line() << "\n";
}

}  // namespace

bool WaitFor(const std::function<bool()>& check, std::source_location where) {
  using Clock = std::chrono::steady_clock;
  // The safety net for states that change with no event (see the header): long, so that it is
  // plainly not what ends a wait that has an event to wait for.
  constexpr auto kFallback = 1s;
  WatchTheLoop();
  Wakes& w = TheWakes();
  const auto deadline = Clock::now() + 120s;
  bool slow = false;   // this look is the slow re-check's: no change came
  bool again = false;  // this look is the one taken at once after a look the loop turned in
  for (;;) {
    uint64_t other_before, begun_before, loop_before;
    {
      std::lock_guard lock(w.mu);
      other_before = w.other;
      begun_before = w.begun;
      loop_before = w.loop;
    }
    if (check()) {
      if (slow) TraceFallback(where);
      return true;
    }
    std::unique_lock lock(w.mu);
    // An outside change while check ran may have come after check read it: ask again at once.
    if (w.other != other_before) {
      slow = again = false;
      continue;
    }
    uint64_t loop_seen = loop_before;
    if (w.begun != begun_before) {
      // The loop turned while check ran. check's own questions to the window do that, but a
      // change may have come with them after check read what it changed: check is asked once
      // more at once, and only if the loop turned in that look too are its turns taken for its
      // own. The last turn of a look is counted once the loop is done with it, so that is waited
      // out here and not taken for a change.
      w.cv.wait_until(lock, std::min(deadline, Clock::now() + kFallback),
                      [&] { return !w.busy || w.other != other_before; });
      if (!again) {
        again = true;
        slow = false;
        continue;
      }
      loop_seen = w.loop;
    }
    again = false;
    slow = !w.cv.wait_until(lock, std::min(deadline, Clock::now() + kFallback),
                            [&] { return w.loop != loop_seen || w.other != other_before; });
    if (Clock::now() >= deadline) {
      lock.unlock();
      return check();
    }
  }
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
  impl_->cv.wait_for(lock, 120s, [&] { return impl_->settled; });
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

// ---- services of our own on the private bus ----

namespace zorv::desktoptest {

namespace {

// Answers a method call: the reply's value (a tuple), or nullptr for an error reply.
using MethodFn = std::function<GVariant*(const std::string& sender, const std::string& method,
                                         GVariant* parameters)>;
using PropertyFn = std::function<GVariant*(const std::string& name)>;

// Owns a name on the private bus and serves one object there, on a thread and context of its
// own.
class BusOwner {
 public:
  // Signals of the interfaces in heard, from anyone on the bus, are changes that WaitFor's
  // waiters may be reading (a tray item's new title or menu).
  BusOwner(std::string name, std::string path, const char* xml, MethodFn method,
           PropertyFn property, std::vector<std::string> heard = {})
      : name_(std::move(name)),
        path_(std::move(path)),
        xml_(xml),
        method_(std::move(method)),
        property_(std::move(property)),
        heard_(std::move(heard)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    std::string address = Desktop::Get().BusAddress();
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 120s, [&] { return settled_; });
  }
  ~BusOwner() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool Ok() const {
    std::lock_guard lock(mu_);
    return owned_;
  }
  GDBusConnection* Connection() const { return connection_; }
  void Emit(const char* interface, const char* signal, GVariant* parameters) {
    if (!connection_) return;
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface, signal,
                                  parameters, nullptr);
  }

 private:
  void Settle(bool ok) {
    std::lock_guard lock(mu_);
    settled_ = true;
    owned_ = ok;
    cv_.notify_all();
  }

  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<BusOwner*>(data);
    GVariant* reply = self->method_(sender ? sender : "", method, parameters);
    // Each call is news to a waiter: a caller that calls has learnt of this server.
    Changed();
    if (!reply) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  static GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<BusOwner*>(data);
    GVariant* value = self->property_ ? self->property_(name) : nullptr;
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", name);
    return value;
  }

  void Run(const std::string& address) {
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!connection_) {
      ADD_FAILURE() << "the stand-in " << name_
                    << " can't reach the bus: " << (err ? err->message : "?");
      if (err) g_error_free(err);
      Settle(false);
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_, nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, OnProperty, nullptr, {}};
    g_dbus_connection_register_object(connection_, path_.c_str(), info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    for (const auto& interface : heard_) {
      g_dbus_connection_signal_subscribe(
          connection_, nullptr, interface.c_str(), nullptr, nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             gpointer) { Changed(); },
          nullptr, nullptr);
    }
    g_bus_own_name_on_connection(
        connection_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<BusOwner*>(data)->Settle(true);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<BusOwner*>(data)->Settle(false);
        },
        this, nullptr);
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_context_pop_thread_default(context_);
  }

  const std::string name_;
  const std::string path_;
  const char* xml_;
  MethodFn method_;
  PropertyFn property_;
  const std::vector<std::string> heard_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;
  bool owned_ = false;
  std::thread thread_;
};

constexpr const char* kNotificationsXML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

struct FakeNotifications::Impl {
  std::vector<std::string> capabilities;
  mutable std::mutex mu;
  std::condition_variable released;
  bool stalled = false;
  std::vector<Notification> calls;
  uint32_t next = 1;
  std::unique_ptr<BusOwner> owner;

  GVariant* Call(const std::string& method, GVariant* p) {
    if (method == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : capabilities) g_variant_builder_add(&b, "s", c.c_str());
      return g_variant_new("(as)", &b);
    }
    if (method == "GetServerInformation") {
      return g_variant_new("(ssss)", "fake", "zorv tests", "1", "1.2");
    }
    if (method == "CloseNotification") {
      uint32_t id = 0;
      g_variant_get(p, "(u)", &id);
      owner->Emit("org.freedesktop.Notifications", "NotificationClosed",
                  g_variant_new("(uu)", id, 3u));
      return g_variant_new("()");
    }
    Notification n;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(p, "(&su&s&s&sasa{sv}i)", &app, &n.Replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    n.App = app;
    n.Summary = summary;
    n.Body = body;
    const gchar* action = nullptr;
    const gchar* label = nullptr;
    while (g_variant_iter_next(actions, "&s", &action) &&
           g_variant_iter_next(actions, "&s", &label))
      n.Actions.emplace_back(action, label);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        n.Hints[key] = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    std::unique_lock lock(mu);
    released.wait(lock, [&] { return !stalled; });
    n.ID = n.Replaces != 0 ? n.Replaces : next++;
    calls.push_back(n);
    Changed();
    return g_variant_new("(u)", n.ID);
  }
};

FakeNotifications::FakeNotifications(std::vector<std::string> capabilities)
    : impl_(std::make_unique<Impl>()) {
  impl_->capabilities = std::move(capabilities);
  impl_->owner = std::make_unique<BusOwner>(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXML,
      [impl = impl_.get()](const std::string&, const std::string& method, GVariant* p) {
        return impl->Call(method, p);
      },
      nullptr);
}

// A stalled server is released first: its loop can't end while a call waits in it.
FakeNotifications::~FakeNotifications() { Release(); }

void FakeNotifications::Stall() {
  std::lock_guard lock(impl_->mu);
  impl_->stalled = true;
}

void FakeNotifications::Release() {
  std::lock_guard lock(impl_->mu);
  impl_->stalled = false;
  impl_->released.notify_all();
}

bool FakeNotifications::Ok() const { return impl_->owner->Ok(); }

std::vector<Notification> FakeNotifications::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

void FakeNotifications::Invoke(uint32_t id, const std::string& action) {
  impl_->owner->Emit("org.freedesktop.Notifications", "ActionInvoked",
                     g_variant_new("(us)", id, action.c_str()));
  impl_->owner->Emit("org.freedesktop.Notifications", "NotificationClosed",
                     g_variant_new("(uu)", id, 2u));
}

// ---- the tray's watcher ----

namespace {

constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A property of a variant dictionary a{sv} as text, or fallback.
std::string TextIn(GVariant* dict, const char* key, const std::string& fallback = "") {
  const gchar* value = nullptr;
  if (g_variant_lookup(dict, key, "&s", &value)) return value;
  return fallback;
}

}  // namespace

struct FakeWatcher::Impl {
  mutable std::mutex mu;
  std::string service;  // the newest item's bus name
  std::string path;     // and its object's path
  std::unique_ptr<BusOwner> owner;

  // A call to the newest item; its reply or nullptr.
  GVariant* CallItem(const char* path_or_empty, const char* interface, const char* method,
                     GVariant* args, const char* reply_type) {
    std::string to, at;
    {
      std::lock_guard lock(mu);
      to = service;
      at = path_or_empty ? path_or_empty : path;
    }
    if (to.empty()) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(owner->Connection(), to.c_str(), at.c_str(), interface, method,
                                    args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) g_error_free(err);
    return reply;
  }

  std::string MenuPath() {
    GVariant* reply = CallItem(nullptr, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!reply) return "";
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(inner, nullptr)
                          : "";
    g_variant_unref(inner);
    g_variant_unref(reply);
    return out;
  }
};

FakeWatcher::FakeWatcher() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->owner = std::make_unique<BusOwner>(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXML,
      [impl](const std::string& sender, const std::string& method, GVariant* p) -> GVariant* {
        if (method == "RegisterStatusNotifierItem") {
          const gchar* arg = nullptr;
          g_variant_get(p, "(&s)", &arg);
          std::string a = arg;
          std::lock_guard lock(impl->mu);
          if (!a.empty() && a[0] == '/') {
            impl->service = sender;
            impl->path = a;
          } else {
            impl->service = a;
            impl->path = "/StatusNotifierItem";
          }
          Changed();
        }
        return g_variant_new("()");
      },
      [impl](const std::string& name) -> GVariant* {
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        if (name == "RegisteredStatusNotifierItems") {
          std::lock_guard lock(impl->mu);
          std::string item = impl->service + impl->path;
          const gchar* items[] = {item.c_str()};
          return g_variant_new_strv(items, impl->service.empty() ? 0 : 1);
        }
        return nullptr;
      },
      std::vector<std::string>{"org.kde.StatusNotifierItem", "com.canonical.dbusmenu"});
}

FakeWatcher::~FakeWatcher() = default;

bool FakeWatcher::Ok() const { return impl_->owner->Ok(); }

bool FakeWatcher::HasItem() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->service.empty();
}

std::string FakeWatcher::Property(const std::string& name) {
  GVariant* reply =
      impl_->CallItem(nullptr, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return "";
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)
                        ? g_variant_get_string(inner, nullptr)
                        : "";
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

std::vector<TrayEntry> FakeWatcher::Menu() {
  std::vector<TrayEntry> entries;
  std::string menu = impl_->MenuPath();
  if (menu.empty()) return entries;
  const gchar* none[] = {nullptr};
  GVariant* reply = impl_->CallItem(menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!reply) return entries;
  guint32 revision = 0;
  gint32 root_id = 0;
  GVariant* root_props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(reply, "(u(i@a{sv}av))", &revision, &root_id, &root_props, &children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    TrayEntry e;
    GVariant* props = nullptr;
    GVariantIter* grand = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.ID, &props, &grand);
    e.Label = TextIn(props, "label");
    e.Type = TextIn(props, "type");
    e.Toggle = TextIn(props, "toggle-type");
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.Enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.Visible = flag;
    g_variant_lookup(props, "toggle-state", "i", &e.ToggleState);
    entries.push_back(e);
    g_variant_iter_free(grand);
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  g_variant_unref(root_props);
  g_variant_unref(reply);
  return entries;
}

bool FakeWatcher::Click(int32_t id) {
  std::string menu = impl_->MenuPath();
  if (menu.empty()) return false;
  GVariant* reply =
      impl_->CallItem(menu.c_str(), "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool FakeWatcher::SecondaryActivate() {
  GVariant* reply = impl_->CallItem(nullptr, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                    g_variant_new("(ii)", 0, 0), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace zorv::desktoptest
