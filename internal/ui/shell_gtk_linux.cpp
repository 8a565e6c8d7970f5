// The window shell's application: its start, its UI thread's loop and jobs, its pages' scheme,
// and its windows' list.
#include "ui/shell_gtk_linux.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/startmark.hpp"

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

bool StartToolkit() {
  static const bool started = [] {
    // As it opens the display GTK asks GLX for its visuals, which loads the GL driver: without a
    // graphics device that is Mesa's software rasteriser with LLVM, a tenth of a second or more
    // before anything else can happen. The windows draw their pages without GL there (see
    // composite_), so GDK's GL is left off for the toolkit's start; the variable is taken back
    // at once, so that programs started from here (players, the file manager) keep their GL.
    bool gl_off = !HasRenderNode("/dev/dri") && std::getenv("GDK_GL") == nullptr;
    if (gl_off) ::setenv("GDK_GL", "disable", 0);
    base::StartMark("toolkit starting");
    bool ok = gtk_init_check(nullptr, nullptr);
    base::StartMark("toolkit started");
    if (gl_off) ::unsetenv("GDK_GL");
    return ok;
  }();
  return started;
}

}  // namespace detail

namespace gtk {

base::Error GtkShell::Init(const std::vector<std::string>& args) {
  // The toolkit starts here unless HasDisplay started it; the application's start would otherwise
  // start it with its defaults.
  (void)detail::StartToolkit();
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (options_.ID.empty()) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  app_ = gtk_application_new(options_.ID.empty() ? nullptr : options_.ID.c_str(), flags);
  g_signal_connect(app_, "command-line", G_CALLBACK(OnCommandLineSignal), this);
  GError* err = nullptr;
  base::StartMark("registering");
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
  base::StartMark("registered");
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

WebKitWebContext* GtkShell::WebContext() {
  if (context_) return context_;
  base::StartMark("web context");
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

  base::StartMark("web context made");
  return context_;
}

GtkShell::~GtkShell() {
  Wait();
  if (OnUIThread()) {
    DropSpare();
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
    if (base::StartMarking()) base::StartMark("page asks for " + req.Path);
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
namespace {

// Whether a spare made with these options can become a window made with those: all but the name,
// title, height, address, look and whether it is hidden must be the same.
bool Fits(const WindowOptions& spare, const WindowOptions& o) {
  return spare.Width == o.Width && spare.MinWidth == o.MinWidth && spare.MinHeight == o.MinHeight &&
         spare.Center == o.Center && spare.Resizable == o.Resizable &&
         spare.Maximisable == o.Maximisable && spare.DropFiles == o.DropFiles &&
         spare.ZoomKeys == o.ZoomKeys;
}

}  // namespace

int GtkShell::Cascade(const WindowOptions& options) {
  if (!options.Center) return 0;
  int cascade = 0;
  std::lock_guard lock(mu_);
  for (const auto& w : windows_) {
    const WindowOptions& o = w->options();
    if (!w->Closed() && o.Center && o.Width == options.Width && o.Height == options.Height) {
      cascade++;
    }
  }
  return cascade;
}

std::shared_ptr<Window> GtkShell::NewWindow(const WindowOptions& options) {
  base::AssertBlockingAllowed("NewWindow");
  std::shared_ptr<GtkWin> win;
  std::string script(PageScript());
  OnUI([&] {
    if (spare_ && !spare_->Claimable()) {
      // Its web process ended: it would show nothing. Another one takes its place.
      DropSpare();
      MakeSpareLater();
    }
    if (spare_ && Fits(spare_->options(), options)) {
      // The spare's page has loaded (or is loading) already: it becomes this window, and the
      // next spare is made a while later, so that its start doesn't slow this one's drawing.
      win = std::exchange(spare_, nullptr);
      win->Claim(options, Cascade(options));
      MakeSpareLater();
    } else {
      win = std::make_shared<GtkWin>(this, options);
      win->Build(app_, WebContext(), script, composite_, Cascade(options));
    }
    std::lock_guard lock(mu_);
    windows_.push_back(win);
  });
  if (!win) {
    // The event loop has ended: a window never made, on which every operation does nothing.
    win = std::make_shared<GtkWin>(this, options);
    win->Close();
  }
  return win;
}

void GtkShell::MakeSpare() {
  if (spare_ || !options_.Spare || quitting_) return;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  WindowOptions o = *options_.Spare;
  o.Hidden = true;
  spare_ = std::make_shared<GtkWin>(this, o);
  spare_->Build(app_, WebContext(), std::string(PageScript()), composite_, 0, true);
}

void GtkShell::MakeSpareLater() {
  if (options_.Spare) After(options_.SpareAfter, [this] { MakeSpare(); });
}

void GtkShell::PageSettled() {
  if (!std::exchange(spare_waits_, false)) return;
  MakeSpareLater();
}

void GtkShell::DropSpare() {
  if (auto spare = std::exchange(spare_, nullptr)) spare->Close();
}

bool GtkShell::SpareReady() {
  bool ready = false;
  OnUI([&] { ready = spare_ && spare_->Claimable() && spare_->Waiting(); });
  return ready;
}

void GtkShell::Forget(GtkWin* win) {
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [win](const auto& w) { return w.get() == win; });
}

void GtkShell::Turn() {
  if (remote_ || running_ || !OnUIThread()) return;
  // Bounded, so that a source that is always ready can't hold the start up.
  for (int i = 0; i < kTurnMost && g_main_context_iteration(nullptr, FALSE); i++) {
  }
}

base::Error GtkShell::Run() {
  if (remote_) return base::New("another instance runs the application");
  running_ = true;
  for (auto& held : std::exchange(held_, {})) {
    Call(std::move(held.win), std::move(held.message), held.reply, held.js);
  }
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
  bool loading = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : windows_) loading = loading || (!w->Closed() && !w->Loaded());
  }
  if (loading) {
    spare_waits_ = true;
  } else {
    MakeSpareLater();
  }
  std::string name = options_.Name.empty() ? "app" : options_.Name;
  char* argv[] = {name.data(), nullptr};
  base::StartMark("loop");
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
    quitting_ = true;
    DropSpare();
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

}  // namespace gtk

bool HasDisplay() { return detail::StartToolkit(); }

base::Result<std::unique_ptr<Shell>> Shell::New(Options options,
                                                const std::vector<std::string>& args) {
  auto shell = std::make_unique<gtk::GtkShell>(std::move(options));
  if (auto err = shell->Init(args)) return std::unexpected(err);
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace zorv::ui
