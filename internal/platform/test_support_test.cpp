/*
 * Gives platform tests surroundings of their own: a throwaway home folder, file helpers,
 * environment changes that undo themselves, a session bus in a temporary folder and a D-Bus
 * service that answers on it. The home is made before the first test and deleted after the last. A
 * test that needs D-Bus starts the bus first, then a service with the bus's address. The service
 * runs on its own thread and shares its list of calls with the test under a mutex.
 */
#include "platform/test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.hpp"

namespace zorv::platform::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A function-local static is built on first use, so the order in which static objects are
// initialised doesn't matter. It stays empty until SetUp has made the folder.
std::string& HomeSlot() {
  static std::string home;
  return home;
}

// Runs every test in a private home, set before GLib first reads these variables.
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zorv-platform-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path from here on.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    HomeSlot() = pattern;
    for (const char* sub : {"data", "config", "run"}) fs::create_directories(pattern + "/" + sub);
    // The XDG rules want the runtime folder open to its owner alone (mode 0700).
    fs::permissions(pattern + "/run", fs::perms::owner_all);
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (pattern + "/run").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("ZORV_HOME");
  }
  void TearDown() override {
    std::error_code ec;
    // If mkdtemp failed, the slot is still empty and nothing is deleted. The error code keeps a
    // failed removal from throwing.
    if (!HomeSlot().empty()) fs::remove_all(HomeSlot(), ec);
  }
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// and deletes the object.
[[maybe_unused]] ::testing::Environment* const kPrivateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace

const std::string& Home() { return HomeSlot(); }

void WriteFile(const std::string& path, const std::string& text, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the text before the function returns; chmod then sets the exact mode, whatever
  // the umask.
  out.close();
  ::chmod(path.c_str(), mode);
}

// A missing file gives an empty string, just as an empty one does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

std::optional<std::string> WaitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // For a missing file file_size returns the largest uintmax_t, which is above 0, so ec has to
    // be checked too. An empty file counts as not written yet.
    if (fs::file_size(path, ec) > 0 && !ec) {
      std::this_thread::sleep_for(20ms);  // let the writer finish its line
      return ReadFile(path);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A nullopt value removes the variable for the object's lifetime. Nested changes of one variable
// must end in reverse order, or the outer value comes back last.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty if the variable was unset, so that the destructor removes it again instead of
  // setting it to an empty text.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

struct PrivateBus::Impl {
  // Members are destroyed in reverse order: the daemon goes first, while the folder with its
  // socket still exists.
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<base::Process> daemon;
};

PrivateBus::PrivateBus() : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::make_unique<TempDir>();
  std::string socket = *impl_->dir / "bus";
  // With --nofork the started process is the bus itself, not a parent that exits at once.
  base::Command cmd{
      .program = "dbus-daemon",
      .args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket}};
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  auto daemon = base::Process::Start(cmd);
  if (!daemon) return;
  impl_->daemon = std::move(*daemon);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    // Clients can't connect before the socket exists, so the variable is pointed at it only now. A
    // failed start or a timeout leaves the environment as it was.
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      address_ = "unix:path=" + socket;
      env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Restores the variable before impl_ and its daemon are destroyed.
PrivateBus::~PrivateBus() { env_.reset(); }

struct FakeService::Impl {
  std::string address, name, object, xml;
  Answer answer;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  // Guards calls, ready and started, which both threads use. started_ok is written and read on the
  // service's thread alone.
  mutable std::mutex mu;
  std::condition_variable ready_cv;
  bool ready = false;
  bool started = false;
  bool started_ok = false;
  std::vector<std::string> calls;

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    // Recorded before the reply goes out, so a caller that has its answer finds the call in
    // Calls(). An entry is the method and the printed tuple, such as "Open ('x', 3)".
    gchar* printed = g_variant_print(parameters, FALSE);
    {
      std::lock_guard lock(self->mu);
      self->calls.push_back(std::string(method) + " " + printed);
    }
    g_free(printed);
    // A null answer is sent as a D-Bus error, so the caller doesn't wait for its timeout.
    GVariant* reply = self->answer(method, parameters);
    if (reply) {
      g_dbus_method_invocation_return_value(invocation, reply);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused");
    }
  }

  void Run() {
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // Pushing this one first brings OnCall to this thread's loop.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    guint registration = 0;
    GDBusNodeInfo* node = nullptr;
    bool owned = false;
    if (conn) {
      node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {&Impl::OnCall, nullptr, nullptr, {}};
      if (node && node->interfaces && node->interfaces[0]) {
        registration = g_dbus_connection_register_object(conn, object.c_str(), node->interfaces[0],
                                                         &vtable, this, nullptr, nullptr);
      }
      // The name is requested after the object is registered, so a client that sees the name can
      // already call the object.
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // 1 means this connection is now the name's primary owner; waiting in the queue behind
        // another owner doesn't count.
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    if (error) g_error_free(error);
    // A failure doesn't return early: the loop still runs, so the constructor's wait ends and ok()
    // gives false.
    started_ok = registration != 0 && owned;
    // Tell the test once the loop runs, so that a quit can't come before it.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          {
            std::lock_guard lock(self->mu);
            self->ready = true;
            self->started = self->started_ok;
          }
          self->ready_cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    g_main_loop_run(loop);
    if (registration) g_dbus_connection_unregister_object(conn, registration);
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    // Runs what is still queued on the context while it is this thread's default.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

FakeService::FakeService(const std::string& address, const std::string& name,
                         const std::string& object, const std::string& introspection_xml,
                         Answer answer)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  impl_->name = name;
  impl_->object = object;
  impl_->xml = introspection_xml;
  impl_->answer = std::move(answer);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  std::unique_lock lock(impl_->mu);
  // The predicate covers both a thread that was ready before this wait and a spurious wake-up.
  impl_->ready_cv.wait(lock, [&] { return impl_->ready; });
}

FakeService::~FakeService() {
  // Quitting lets Run close its connection and return. The join must come before the unrefs, since
  // Run uses the loop and the context to its end.
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool FakeService::ok() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

std::vector<std::string> FakeService::Calls() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the test can read it while more calls arrive.
  return impl_->calls;
}

}  // namespace zorv::platform::testing
