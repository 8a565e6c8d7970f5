// The window shell on GTK 3 and WebKitGTK 4.1.
//
// The application is a GtkApplication: its D-Bus name makes it one instance per user, and a later
// launch's command line arrives as a remote "command-line" signal. Pages are served from the
// custom scheme zorv://app/, only from the embedded files and the middleware in front of them.
// The page reaches the program only through the script-message handler "zorv", whose messages
// are accepted only from pages of that origin; each call runs on a task and is answered through
// the message's reply.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "ui/ui.hpp"

#ifdef ZORV_UBSAN_SUPPRESSIONS
// JavaScriptCore releases its shared pointers through the program's own copy of the standard
// library's inline code, whose type check can't see JavaScriptCore's type information.
extern "C" const char* __ubsan_default_options() { return "suppressions=" ZORV_UBSAN_SUPPRESSIONS; }
#endif

// GTK, fontconfig and WebKit keep caches for the life of the process that a sanitizer build's
// leak checker would report at exit, and so do GStreamer and libnice under the direct links,
// whose DTLS elements can still hold OpenSSL's connection records then; the program's own
// allocations are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libfontconfig\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libpango\nleak:libcairo\nleak:libgdk_pixbuf\nleak:libharfbuzz\nleak:libX11\n"
         "leak:libsoup-3\nleak:libatk\nleak:libepoxy\nleak:libfreetype\n"
         "leak:libgstreamer-1.0\nleak:libnice\nleak:libcrypto.so\n";
}

namespace zorv::ui {
namespace detail {

// Whether the machine has a graphics device that web content can render with: a DRM render node
// in dri_dir. Without one, GL is Mesa's software rasteriser.
bool HasRenderNode(const std::string& dri_dir) {
  auto names = base::ListDir(dri_dir);
  if (!names) return false;
  return std::ranges::any_of(*names, [](const std::string& n) { return n.starts_with("renderD"); });
}

}  // namespace detail

namespace {

constexpr const char* kScheme = "zorv";
constexpr std::string_view kOrigin = "zorv://app";
constexpr const char* kHandler = "zorv";
// How long Eval waits for the page's answer.
constexpr std::chrono::seconds kEvalLimit{30};
// The most tasks of the shell (page calls, scheme requests, hooks) that run at once; the others
// wait in line for one to end.
constexpr size_t kCallsAtOnce = 32;

class GtkShell;

// A value that a UI callback hands to a waiting thread; the wait ends early when the shell ends.
template <class T>
struct Slot {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<T> value;
  void Put(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
    cv.notify_all();
  }
};

// The script every page gets before its own: zorv.call, zorv.services, zorv.on and zorv.window
// (close, size and setSize of the page's own window). A method is looked up when it is called,
// so services bound after a window was made are reachable too.
std::string PageScript() {
  return R"JS((() => {
  if (window.zorv) return;
  const handler = window.webkit.messageHandlers.)JS" +
         std::string(kHandler) + R"JS(;
  const listeners = new Map();
  const send = (message) =>
    handler.postMessage(JSON.stringify(message)).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.result;
      throw answer.error;
    });
  const call = (service, method, ...args) => send({ service, method, args });
  const service = (name) => new Proxy({}, {
    get: (_, method) => typeof method === "string" ? (...args) => call(name, method, ...args) : undefined,
  });
  const services = new Proxy({}, {
    get: (_, name) => typeof name === "string" ? service(name) : undefined,
  });
  const on = (name, fn) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name).delete(fn);
  };
  const emit = (name, payload) => {
    for (const fn of [...(listeners.get(name) || [])]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  const win = Object.freeze({
    close: () => send({ window: "close", args: [] }),
    size: () => send({ window: "size", args: [] }),
    setSize: (width, height) => send({ window: "setSize", args: [width, height] }),
  });
  Object.defineProperty(window, "zorv", {
    value: Object.freeze({ call, services, on, window: win, _emit: emit }),
  });
})();)JS";
}

GdkRGBA ToRGBA(Color c) { return GdkRGBA{c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0}; }

bool OwnPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) &&
         (u.size() == kOrigin.size() || u[kOrigin.size()] == '/' || u[kOrigin.size()] == '?');
}

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkShell* shell, const WindowOptions& options) : shell_(shell), options_(options) {}

  // composite: whether the page's layers are composited with GL.
  void Build(GtkApplication* app, WebKitWebContext* context, const std::string& script,
             bool composite);

  const std::string& Name() const override { return options_.Name; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  void Restore() override;
  void SetAlwaysOnTop(bool on) override;
  void Flash() override;
  void RequestClose() override;
  void Close() override;
  void SetZoom(double zoom) override;
  void SetBackground(Color color) override;
  void SetTitle(const std::string& title) override;
  bool Visible() override;
  bool Minimised() override;
  bool Focused() override;
  bool OnTop() override;
  double Zoom() override;
  Color Background() override;
  bool Closed() const override { return closed_.load(); }
  void OnClosing(std::function<bool()> hook) override {
    std::lock_guard lock(mu_);
    closing_.push_back(std::move(hook));
  }
  void OnClosed(std::function<void()> listener) override {
    std::lock_guard lock(mu_);
    closed_listeners_.push_back(std::move(listener));
  }
  void OnDrop(std::function<void(const Drop&)> handler) override {
    std::lock_guard lock(mu_);
    drop_ = std::move(handler);
  }
  base::Result<std::string> Eval(std::string_view script) override;
  base::Result<Image> Screenshot() override;

  // UI thread only.
  WebKitWebView* view() const { return view_; }
  void RunScript(const std::string& script);
  // The window's outer size (with its frame) and its page area's, as the page's JSON record.
  std::string SizeJson();
  // Gives the window this outer size; a window the user can't resize takes it too.
  void Resize(int width, int height);

 private:
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void OnDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                         guint, gpointer self);
  static gboolean OnDragDrop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);

  // Runs fn on the UI thread while the window is open.
  template <class F>
  void Ui(F fn);

  GtkShell* shell_;
  WindowOptions options_;
  std::atomic<bool> closed_{false};

  // UI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool on_top_ = false;
  std::vector<std::string> dragged_;

  base::Mutex mu_;  // guards the hooks
  std::vector<std::function<bool()>> closing_;
  std::vector<std::function<void()>> closed_listeners_;
  std::function<void(const Drop&)> drop_;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(Options options) : options_(std::move(options)) {
    files_ = Files(std::span<const File>(options_.Assets));
    handler_ = options_.Middleware ? options_.Middleware(files_) : files_;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~GtkShell() override;

  base::Error Init(const std::vector<std::string>& args);

  bool Remote() const override { return remote_; }
  void Bind(const std::string& service, std::map<std::string, Method> methods) override {
    std::lock_guard lock(mu_);
    services_[service] = std::move(methods);
  }
  void Emit(std::string_view name, std::string payload) override;
  std::shared_ptr<Window> NewWindow(const WindowOptions& options) override;
  std::vector<std::shared_ptr<Window>> Windows() override {
    std::lock_guard lock(mu_);
    return {windows_.begin(), windows_.end()};
  }
  void OnUI(const std::function<void()>& fn) override;
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void Go(std::function<void()> fn) override {
    // Refused only once the group is closed, which it never is.
    (void)tasks_.Go(std::move(fn));
  }
  void Wait() override {
    Ended();
    (void)tasks_.Wait(base::Context());  // without a deadline it returns once every task ended
  }
  base::Error Run() override;
  void Quit() override;
  base::Error OpenURL(const std::string& address) override;
  std::vector<std::string> OpenFiles(const std::string& title,
                                     const std::vector<Filter>& filters) override;
  std::string ChooseFolder(const std::string& title, const std::string& start,
                           bool can_create) override;
  std::string OpenFile(const std::string& title, const std::vector<Filter>& filters) override;
  std::string ClipboardText() override;
  base::Error SetClipboardText(const std::string& text) override;

  // The open-file dialog, one file or several.
  std::vector<std::string> openDialog(const std::string& title, const std::vector<Filter>& filters,
                                      bool multiple);
  // Hands fn to the UI thread without waiting; false once the event loop has ended.
  bool Post(std::function<void()> fn);
  bool OnUIThread() const { return std::this_thread::get_id() == ui_thread_; }
  // Waits for a slot filled by a UI callback; nullopt when the shell ended first.
  template <class T>
  std::optional<T> Await(Slot<T>& slot,
                         std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  // A page's call of a bound method, answered through reply on the UI thread.
  void Call(std::shared_ptr<GtkWin> win, std::string message, WebKitScriptMessageReply* reply,
            JSCContext* js);
  void WindowCall(const std::shared_ptr<GtkWin>& win, const std::string& op,
                  const base::json::Value* args, WebKitScriptMessageReply* reply, JSCContext* js);
  // Hands a call's JSON answer to the page on the UI thread.
  void Answer(std::string answer, WebKitScriptMessageReply* reply, JSCContext* js);
  void Forget(GtkWin* win);

 private:
  static void OnCommandLine(GApplication*, GApplicationCommandLine* cmd, gpointer self);
  static gint OnCommandLineSignal(GApplication* app, GApplicationCommandLine* cmd, gpointer self) {
    OnCommandLine(app, cmd, self);
    return 0;
  }
  static void OnScheme(WebKitURISchemeRequest* request, gpointer self);
  static void OnSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters, gpointer self);
  static void OnThemeName(GObject*, GParamSpec*, gpointer self);
  static gboolean RunJobs(gpointer self);
  void Ended();
  void ThemeChanged();

  Options options_;
  Handler files_;
  Handler handler_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread::id ui_thread_ = std::this_thread::get_id();
  bool remote_ = false;
  // Compositing through a software GL rasteriser costs a page more than painting without it: its
  // first paint comes hundreds of milliseconds later, and every frame goes through it.
  bool composite_ = detail::HasRenderNode("/dev/dri");

  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // Sources of the UI thread's loop that call back into the shell, removed with it.
  std::set<guint> timers_;
  guint started_source_ = 0;
  GDBusConnection* bus_ = nullptr;  // the application's bus, while it watches the portal
  guint setting_watch_ = 0;

  base::Mutex mu_;  // guards the fields below
  std::map<std::string, std::map<std::string, Method>> services_;
  std::vector<std::shared_ptr<GtkWin>> windows_;
  std::deque<std::function<void()>> jobs_;
  bool jobs_scheduled_ = false;
  guint jobs_source_ = 0;
  bool ended_ = false;
  base::CondVar ended_cv_;

  base::Tasks tasks_{kCallsAtOnce};
};

// ---- the shell ----

base::Error GtkShell::Init(const std::vector<std::string>& args) {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (options_.ID.empty()) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  app_ = gtk_application_new(options_.ID.empty() ? nullptr : options_.ID.c_str(), flags);
  g_signal_connect(app_, "command-line", G_CALLBACK(OnCommandLineSignal), this);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
    std::string text = err ? err->message : "unknown failure";
    if (err) g_error_free(err);
    return base::Errorf("starting the application: %s", text);
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    remote_ = true;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    g_application_run(G_APPLICATION(app_), static_cast<int>(args.size()), argv.data());
    return {};
  }
  // The application stays up with no window open; only Quit ends it.
  g_application_hold(G_APPLICATION(app_));
  // GLib takes the application's name once per process.
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(options_.Name.c_str()); });

  if (!options_.Icon.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options_.Icon.data()),
                                options_.Icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  if (options_.StorageDir.empty()) {
    context_ = webkit_web_context_new();
  } else {
    // Each program's home keeps its own storage, which only its owner may read. When that folder
    // can't be made the pages keep their storage for this run only, never in a shared place.
    base::Error storage_err = base::MakeDirs(options_.StorageDir, 0700);
    if (!storage_err) storage_err = base::Chmod(options_.StorageDir, 0700);
    WebKitWebsiteDataManager* manager = nullptr;
    if (storage_err) {
      base::Logger::Default().Warn("the pages keep their storage for this run only",
                                   {{"err", storage_err}});
      manager = webkit_website_data_manager_new_ephemeral();
    } else {
      std::string data = options_.StorageDir + "/data", cache = options_.StorageDir + "/cache";
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  webkit_web_context_register_uri_scheme(context_, kScheme, OnScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    setting_watch_ = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
        OnSettingChanged, this, nullptr);
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(OnThemeName), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(OnThemeName),
                     this);
  }
  return {};
}

GtkShell::~GtkShell() {
  Wait();
  if (OnUIThread()) {
    for (auto& w : Windows()) w->Close();
    for (guint id : timers_) g_source_remove(id);
    if (started_source_ != 0) g_source_remove(started_source_);
    {
      std::lock_guard lock(mu_);
      if (jobs_source_ != 0) g_source_remove(jobs_source_);
    }
    if (bus_) {
      g_dbus_connection_signal_unsubscribe(bus_, setting_watch_);
      g_object_unref(bus_);
    }
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_signal_handlers_disconnect_by_data(settings, this);
    }
    if (context_) g_object_unref(context_);
    if (app_) g_object_unref(app_);
  }
}

void GtkShell::OnCommandLine(GApplication*, GApplicationCommandLine* cmd, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The instance's own command line starts the loop; only later launches are handed on.
  if (!g_application_command_line_get_is_remote(cmd)) return;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmd);
  std::string dir = cwd ? cwd : "";
  if (shell->options_.OnSecondLaunch) {
    shell->Go([fn = shell->options_.OnSecondLaunch, args, dir] { fn(args, dir); });
  }
}

void GtkShell::OnSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer self) {
  const gchar* group = nullptr;
  const gchar* key = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &group, &key, nullptr);
  if (std::string_view(key) == "color-scheme") static_cast<GtkShell*>(self)->ThemeChanged();
}

void GtkShell::OnThemeName(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkShell*>(self)->ThemeChanged();
}

void GtkShell::ThemeChanged() {
  if (options_.OnThemeChanged) Go(options_.OnThemeChanged);
}

void GtkShell::OnScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  Request req;
  bool own = false;
  if (GUri* uri =
          g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    const char* host = g_uri_get_host(uri);
    own = host && std::string_view(host) == "app";
    req.Path = g_uri_get_path(uri);
    if (const char* q = g_uri_get_query(uri)) req.Query = q;
    g_uri_unref(uri);
  }
  g_object_ref(request);
  shell->Go([shell, request, req = std::move(req), own] {
    Response res = own ? shell->handler_(req)
                       : Response{404, "text/plain; charset=utf-8", {}, "404 page not found\n"};
    auto finish = [request, res = std::move(res)] {
      GBytes* bytes = g_bytes_new(res.Body.data(), res.Body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.Body.size()));
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.Status), nullptr);
      if (!res.ContentType.empty()) {
        webkit_uri_scheme_response_set_content_type(response, res.ContentType.c_str());
      }
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [k, v] : res.Headers)
        soup_message_headers_append(headers, k.c_str(), v.c_str());
      if (!res.ContentType.empty()) {
        soup_message_headers_replace(headers, "Content-Type", res.ContentType.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    };
    if (!shell->Post(finish)) g_object_unref(request);
  });
}

bool GtkShell::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  jobs_.push_back(std::move(fn));
  if (!jobs_scheduled_) {
    jobs_scheduled_ = true;
    // An idle source on the UI thread's context: g_main_context_invoke would run the jobs on
    // this thread whenever the loop is not running yet.
    jobs_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, RunJobs, this, nullptr);
  }
  return true;
}

gboolean GtkShell::RunJobs(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(shell->mu_);
      if (shell->jobs_.empty()) {
        shell->jobs_scheduled_ = false;
        shell->jobs_source_ = 0;
        return G_SOURCE_REMOVE;
      }
      job = std::move(shell->jobs_.front());
      shell->jobs_.pop_front();
    }
    job();
  }
}

void GtkShell::OnUI(const std::function<void()>& fn) {
  if (OnUIThread()) {
    fn();
    return;
  }
  auto done = std::make_shared<Slot<bool>>();
  if (!Post([fn, done] {
        fn();
        done->Put(true);
      })) {
    return;
  }
  Await(*done);
}

template <class T>
std::optional<T> GtkShell::Await(Slot<T>& slot, std::chrono::milliseconds limit) {
  base::AssertBlockingAllowed("a wait for the UI thread");
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (limit != std::chrono::milliseconds::max() &&
        std::chrono::steady_clock::now() - start > limit) {
      return std::nullopt;
    }
    {
      std::unique_lock lock(slot.mu);
      if (slot.cv.wait_for(lock, std::chrono::milliseconds(100),
                           [&] { return slot.value.has_value(); })) {
        return std::move(slot.value);
      }
    }
    std::lock_guard lock(mu_);
    if (ended_) return std::nullopt;
  }
}

void GtkShell::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  Post([this, delay, fn = std::move(fn)]() mutable {
    struct Timer {
      GtkShell* shell;
      std::function<void()> fn;
      guint id = 0;
    };
    auto* timer = new Timer{this, std::move(fn)};
    timer->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Timer*>(data);
          t->shell->timers_.erase(t->id);
          t->fn();
          return G_SOURCE_REMOVE;
        },
        timer, [](gpointer data) { delete static_cast<Timer*>(data); });
    timers_.insert(timer->id);
  });
}

void GtkShell::Emit(std::string_view name, std::string payload) {
  std::string script = "window.zorv && window.zorv._emit(";
  base::json::AppendQuoted(script, name);
  script += ",";
  script += payload.empty() ? "null" : payload;
  script += ");";
  Post([this, script = std::move(script)] {
    for (auto& w : Windows()) static_cast<GtkWin*>(w.get())->RunScript(script);
  });
}

std::shared_ptr<Window> GtkShell::NewWindow(const WindowOptions& options) {
  base::AssertBlockingAllowed("NewWindow");
  auto win = std::make_shared<GtkWin>(this, options);
  std::string script = PageScript();
  bool made = false;
  OnUI([&] {
    win->Build(app_, context_, script, composite_);
    std::lock_guard lock(mu_);
    windows_.push_back(win);
    made = true;
  });
  if (!made) win->Close();
  return win;
}

void GtkShell::Forget(GtkWin* win) {
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [win](const auto& w) { return w.get() == win; });
}

base::Error GtkShell::Run() {
  if (remote_) return base::New("another instance runs the application");
  if (options_.OnStarted) {
    started_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          shell->started_source_ = 0;
          shell->Go(shell->options_.OnStarted);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  std::string name = options_.Name.empty() ? "app" : options_.Name;
  char* argv[] = {name.data(), nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  Ended();
  if (status != 0) return base::Errorf("the window event loop ended with status %d", status);
  return {};
}

void GtkShell::Ended() {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    left.swap(jobs_);
  }
  cancel_();
  // Jobs that never ran are dropped; their waiters see the end.
}

void GtkShell::Quit() {
  OnUI([this] {
    for (auto& w : Windows()) w->Close();
    g_application_release(G_APPLICATION(app_));
    g_application_quit(G_APPLICATION(app_));
  });
}

base::Error GtkShell::OpenURL(const std::string& address) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "unknown failure";
    if (err) g_error_free(err);
    return base::Errorf("opening the page in the browser: %s", text);
  }
  return {};
}

std::vector<std::string> GtkShell::OpenFiles(const std::string& title,
                                             const std::vector<Filter>& filters) {
  return openDialog(title, filters, true);
}

std::string GtkShell::OpenFile(const std::string& title, const std::vector<Filter>& filters) {
  auto files = openDialog(title, filters, false);
  return files.empty() ? "" : files.front();
}

std::vector<std::string> GtkShell::openDialog(const std::string& title,
                                              const std::vector<Filter>& filters, bool multiple) {
  if (std::string answer; testing::TakeAnswer({title, filters, ""}, &answer)) {
    if (answer.empty()) return {};
    return {answer};
  }
  auto slot = std::make_shared<Slot<std::vector<std::string>>>();
  Post([title, filters, multiple, slot] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.Name.c_str());
      for (const auto& p : f.Patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    auto* keep = new std::shared_ptr<Slot<std::vector<std::string>>>(slot);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          std::vector<std::string> paths;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* f = files; f; f = f->next) {
              paths.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          (*static_cast<std::shared_ptr<Slot<std::vector<std::string>>>*>(data))->Put(paths);
          g_object_unref(d);
        }),
        keep,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<Slot<std::vector<std::string>>>*>(data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return Await(*slot).value_or(std::vector<std::string>{});
}

std::string GtkShell::ChooseFolder(const std::string& title, const std::string& start,
                                   bool can_create) {
  if (std::string answer; testing::TakeAnswer({title, {}, start}, &answer)) return answer;
  auto slot = std::make_shared<Slot<std::string>>();
  Post([title, start, can_create, slot] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), can_create);
    if (!start.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    auto* keep = new std::shared_ptr<Slot<std::string>>(slot);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = f;
              g_free(f);
            }
          }
          (*static_cast<std::shared_ptr<Slot<std::string>>*>(data))->Put(path);
          g_object_unref(d);
        }),
        keep,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<Slot<std::string>>*>(data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return Await(*slot).value_or("");
}

std::string GtkShell::ClipboardText() {
  auto slot = std::make_shared<Slot<std::string>>();
  Post([slot] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* keep = static_cast<std::shared_ptr<Slot<std::string>>*>(data);
          (*keep)->Put(text ? text : "");
          delete keep;
        },
        new std::shared_ptr<Slot<std::string>>(slot));
  });
  return Await(*slot).value_or("");
}

base::Error GtkShell::SetClipboardText(const std::string& text) {
  // Shared with the UI job, which may outlive this call when the loop ends meanwhile.
  auto copied = std::make_shared<std::atomic<bool>>(false);
  OnUI([text, copied] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return;
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    copied->store(true);
  });
  if (!copied->load()) return base::New("the clipboard can't take text now");
  return {};
}

void GtkShell::Call(std::shared_ptr<GtkWin> win, std::string message,
                    WebKitScriptMessageReply* reply, JSCContext* js) {
  Go([this, win, message = std::move(message), reply, js] {
    std::string answer;
    auto fail = [&answer](std::string_view text) {
      answer = R"({"ok":false,"error":)";
      base::json::AppendQuoted(answer, text);
      answer += "}";
    };
    auto parsed = base::json::Parse(message);
    const base::json::Value* op = parsed ? parsed->Find("window") : nullptr;
    if (op && op->type == base::json::Value::Type::kString) {
      WindowCall(win, op->text, parsed->Find("args"), reply, js);
      return;
    }
    const base::json::Value* service = parsed ? parsed->Find("service") : nullptr;
    const base::json::Value* method = parsed ? parsed->Find("method") : nullptr;
    const base::json::Value* args = parsed ? parsed->Find("args") : nullptr;
    Method fn;
    if (service && method && service->type == base::json::Value::Type::kString &&
        method->type == base::json::Value::Type::kString) {
      std::lock_guard lock(mu_);
      auto s = services_.find(service->text);
      if (s != services_.end()) {
        auto m = s->second.find(method->text);
        if (m != s->second.end()) fn = m->second;
      }
    }
    if (!parsed) {
      fail("bad call");
    } else if (!fn) {
      fail("no such method");
    } else {
      std::string args_json = "[]";
      if (args && args->type == base::json::Value::Type::kArray) {
        // The arguments go on as JSON text, the way the page wrote them.
        args_json = base::json::Marshal(*args);
      }
      auto result = fn(ctx_, args_json);
      if (result) {
        answer =
            R"({"ok":true,"result":)" + (result->empty() ? std::string("null") : *result) + "}";
      } else {
        fail(result.error().Message());
      }
    }
    Answer(std::move(answer), reply, js);
  });
}

void GtkShell::Answer(std::string answer, WebKitScriptMessageReply* reply, JSCContext* js) {
  // When the loop has ended the page is gone with it, and nothing is answered.
  Post([reply, js, answer = std::move(answer)] {
    JSCValue* value = jsc_value_new_string(js, answer.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
}

// The page's calls on its own window: they act on the window that sent them and no other.
void GtkShell::WindowCall(const std::shared_ptr<GtkWin>& win, const std::string& op,
                          const base::json::Value* args, WebKitScriptMessageReply* reply,
                          JSCContext* js) {
  auto number = [args](size_t i) -> std::optional<int> {
    if (!args || args->type != base::json::Value::Type::kArray || args->items.size() <= i) {
      return std::nullopt;
    }
    const auto& v = args->items[i];
    if (v.type != base::json::Value::Type::kNumber) return std::nullopt;
    double d = std::strtod(v.text.c_str(), nullptr);
    if (!(d >= 1)) return std::nullopt;
    return static_cast<int>(std::min(d, 16384.0));
  };
  if (op == "close") {
    // Answered first: the page goes with its window.
    Answer(R"({"ok":true,"result":null})", reply, js);
    win->Close();
  } else if (op == "size") {
    std::string size;
    OnUI([&] {
      if (!win->Closed() && win->view()) size = win->SizeJson();
    });
    Answer(size.empty() ? std::string(R"({"ok":false,"error":"the window is closed"})")
                        : R"({"ok":true,"result":)" + size + "}",
           reply, js);
  } else if (op == "setSize" && number(0) && number(1)) {
    OnUI([&] {
      if (!win->Closed() && win->view()) win->Resize(*number(0), *number(1));
    });
    Answer(R"({"ok":true,"result":null})", reply, js);
  } else {
    Answer(R"({"ok":false,"error":"bad call"})", reply, js);
  }
}

// ---- windows ----

template <class F>
void GtkWin::Ui(F fn) {
  auto self = shared_from_this();
  shell_->OnUI([self, &fn] {
    if (!self->closed_.load() && self->window_) fn();
  });
}

void GtkWin::Build(GtkApplication* app, WebKitWebContext* context, const std::string& script,
                   bool composite) {
  window_ = gtk_application_window_new(app);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.Title.c_str());
  gtk_window_set_default_size(w, options_.Width, options_.Height);
  gtk_window_set_resizable(w, options_.Resizable);
  if (options_.Center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (!options_.Maximisable) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
  if (options_.MinWidth > 0 || options_.MinHeight > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options_.MinWidth;
    geometry.min_height = options_.MinHeight;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zorv", G_CALLBACK(OnMessage),
                   this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!composite) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA rgba = ToRGBA(options_.Background);
  webkit_web_view_set_background_color(view_, &rgba);
  if (options_.Zoom > 0) webkit_web_view_set_zoom_level(view_, options_.Zoom);
  if (!options_.Resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), options_.Width, options_.Height);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnPolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  if (options_.DropFiles) {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragData), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), this);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocusIn), this);

  std::string url =
      options_.URL.empty() || options_.URL.front() != '/' ? "/" + options_.URL : options_.URL;
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (!options_.Hidden) gtk_widget_show(window_);
}

gboolean GtkWin::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  std::vector<std::function<bool()>> hooks;
  {
    std::lock_guard lock(win->mu_);
    hooks = win->closing_;
  }
  bool keep = false;
  for (auto& hook : hooks) keep = hook() || keep;
  return keep ? TRUE : FALSE;
}

void GtkWin::OnDestroy(GtkWidget*, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  auto keep = win->shared_from_this();
  win->closed_.store(true);
  win->window_ = nullptr;
  win->view_ = nullptr;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(win->mu_);
    listeners = win->closed_listeners_;
  }
  win->shell_->Forget(win);
  for (auto& l : listeners) l();
}

gboolean GtkWin::OnFocusIn(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

gboolean GtkWin::OnMessage(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (win->closed_.load() || !win->view_ || !OwnPage(win->view_) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  win->shell_->Call(win->shared_from_this(), std::move(message), reply, js);
  return TRUE;
}

gboolean GtkWin::OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (std::string_view(uri).starts_with(std::string(kOrigin) + "/") || uri == kOrigin) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  }
  // The window shows only the program's own pages: a web link the user followed opens in the
  // browser, anything else (a dropped file, another scheme) goes nowhere.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) &&
      (uri.starts_with("http://") || uri.starts_with("https://"))) {
    win->shell_->Go([shell = win->shell_, uri] { (void)shell->OpenURL(uri); });
  }
  return TRUE;
}

GtkWidget* GtkWin::OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // New windows are refused; a link meant for one is handled by the navigation policy.
  return nullptr;
}

void GtkWin::OnDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                        guint, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  win->dragged_.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  for (gchar** u = uris; *u; u++) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      win->dragged_.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
}

gboolean GtkWin::OnDragDrop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  std::function<void(const Drop&)> handler;
  {
    std::lock_guard lock(win->mu_);
    handler = win->drop_;
  }
  if (!handler || !win->view_) return FALSE;
  auto paths = win->dragged_;
  // The element under the drop: the nearest one with an id, found by the page itself.
  std::string script = "let e = document.elementFromPoint(" + std::to_string(x) + " / z, " +
                       std::to_string(y) +
                       " / z); while (e && !e.id) e = e.parentElement; return e ? e.id : \"\";";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "z",
                        g_variant_new_double(webkit_web_view_get_zoom_level(win->view_)));
  struct Pending {
    std::shared_ptr<GtkWin> win;
    std::vector<std::string> paths;
    std::function<void(const Drop&)> handler;
  };
  auto* pending = new Pending{win->shared_from_this(), std::move(paths), std::move(handler)};
  webkit_web_view_call_async_javascript_function(
      win->view_, script.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        Drop drop{std::move(p->paths), ""};
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          if (jsc_value_is_string(value)) {
            char* id = jsc_value_to_string(value);
            drop.Target = id ? id : "";
            g_free(id);
          }
          g_object_unref(value);
        }
        p->win->shell_->Go(
            [handler = std::move(p->handler), drop = std::move(drop)] { handler(drop); });
      },
      pending);
  return FALSE;
}

void GtkWin::RunScript(const std::string& script) {
  if (closed_.load() || !view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void GtkWin::Show() {
  Ui([this] { gtk_widget_show(window_); });
}
void GtkWin::Hide() {
  Ui([this] { gtk_widget_hide(window_); });
}
void GtkWin::Focus() {
  Ui([this] { gtk_window_present(GTK_WINDOW(window_)); });
}
void GtkWin::Restore() {
  Ui([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}
void GtkWin::SetAlwaysOnTop(bool on) {
  Ui([this, on] {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    on_top_ = on;
  });
}
void GtkWin::Flash() {
  Ui([this] {
    if (!gtk_window_is_active(GTK_WINDOW(window_))) {
      gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
    }
  });
}
void GtkWin::RequestClose() {
  Ui([this] { gtk_window_close(GTK_WINDOW(window_)); });
}
// The frame is what the window's outer extents add to its own size (none before it is mapped).
std::string GtkWin::SizeJson() {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  int outer_w = width, outer_h = height;
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    outer_w = std::max(width, frame.width);
    outer_h = std::max(height, frame.height);
  }
  int page_w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  int page_h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  return fmt::format(R"({{"width":{},"height":{},"pageWidth":{},"pageHeight":{}}})", outer_w,
                     outer_h, page_w, page_h);
}

void GtkWin::Resize(int width, int height) {
  int inner_w = 0, inner_h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &inner_w, &inner_h);
  int frame_w = 0, frame_h = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    frame_w = std::max(0, frame.width - inner_w);
    frame_h = std::max(0, frame.height - inner_h);
  }
  int w = std::max(1, width - frame_w), h = std::max(1, height - frame_h);
  // A window the user can't resize keeps the size its page asks for.
  if (!options_.Resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void GtkWin::Close() {
  Ui([this] { gtk_widget_destroy(window_); });
}
void GtkWin::SetZoom(double zoom) {
  Ui([this, zoom] { webkit_web_view_set_zoom_level(view_, zoom); });
}
void GtkWin::SetBackground(Color color) {
  Ui([this, color] {
    GdkRGBA rgba = ToRGBA(color);
    webkit_web_view_set_background_color(view_, &rgba);
  });
}
void GtkWin::SetTitle(const std::string& title) {
  Ui([this, &title] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
}
bool GtkWin::Visible() {
  bool visible = false;
  Ui([this, &visible] { visible = gtk_widget_get_visible(window_); });
  return visible;
}
bool GtkWin::Minimised() {
  bool minimised = false;
  Ui([this, &minimised] {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    minimised = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
  return minimised;
}
bool GtkWin::Focused() {
  bool focused = false;
  Ui([this, &focused] { focused = gtk_window_is_active(GTK_WINDOW(window_)); });
  return focused;
}
bool GtkWin::OnTop() {
  bool on = false;
  Ui([this, &on] { on = on_top_; });
  return on;
}
double GtkWin::Zoom() {
  double zoom = 0;
  Ui([this, &zoom] { zoom = webkit_web_view_get_zoom_level(view_); });
  return zoom;
}
Color GtkWin::Background() {
  Color c;
  Ui([this, &c] {
    GdkRGBA rgba;
    webkit_web_view_get_background_color(view_, &rgba);
    auto byte = [](double v) { return static_cast<uint8_t>(v * 255.0 + 0.5); };
    c = {byte(rgba.red), byte(rgba.green), byte(rgba.blue), byte(rgba.alpha)};
  });
  return c;
}

base::Result<std::string> GtkWin::Eval(std::string_view script) {
  struct Answer {
    std::string json;
    std::string error;
  };
  auto slot = std::make_shared<Slot<Answer>>();
  std::string body(script);
  auto self = shared_from_this();
  bool posted = shell_->Post([self, body, slot] {
    if (self->closed_.load() || !self->view_) {
      slot->Put({"", "the window is closed"});
      return;
    }
    webkit_web_view_call_async_javascript_function(
        self->view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* keep = static_cast<std::shared_ptr<Slot<Answer>>*>(data);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &err);
          Answer a;
          if (!value) {
            a.error = err ? err->message : "the script failed";
            if (err) g_error_free(err);
          } else {
            char* json = jsc_value_to_json(value, 0);
            a.json = json ? json : "null";
            g_free(json);
            g_object_unref(value);
          }
          (*keep)->Put(std::move(a));
          delete keep;
        },
        new std::shared_ptr<Slot<Answer>>(slot));
  });
  if (!posted) return std::unexpected(base::New("the window shell has ended"));
  auto answer = shell_->Await(*slot, kEvalLimit);
  if (!answer) return std::unexpected(base::New("the page didn't answer"));
  if (!answer->error.empty()) return std::unexpected(base::New(answer->error));
  return answer->json;
}

base::Result<Image> GtkWin::Screenshot() {
  Image image;
  std::string error = "the window is closed";
  Ui([this, &image, &error] {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw || !gtk_widget_get_visible(window_)) {
      error = "the window is not shown";
      return;
    }
    int w = gdk_window_get_width(gw);
    int h = gdk_window_get_height(gw);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
    if (!pixbuf) {
      error = "the window can't be read";
      return;
    }
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.Width = gdk_pixbuf_get_width(pixbuf);
    image.Height = gdk_pixbuf_get_height(pixbuf);
    image.Pixels.reserve(static_cast<size_t>(image.Width) * image.Height * 4);
    for (int y = 0; y < image.Height; y++) {
      for (int x = 0; x < image.Width; x++) {
        const guchar* p = pixels + y * stride + x * channels;
        image.Pixels.insert(image.Pixels.end(),
                            {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
      }
    }
    g_object_unref(pixbuf);
    error.clear();
  });
  if (!error.empty()) return std::unexpected(base::New(error));
  return image;
}

}  // namespace

bool HasDisplay() { return gtk_init_check(nullptr, nullptr); }

base::Result<std::unique_ptr<Shell>> Shell::New(Options options,
                                                const std::vector<std::string>& args) {
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto err = shell->Init(args)) return std::unexpected(err);
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace zorv::ui
