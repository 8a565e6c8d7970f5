// The window shell on GTK 3 and WebKitGTK 4.1: the shell's and the window's types, shared by the
// files that build them (shell_gtk_linux.cpp the application, its loop and its pages' scheme;
// window_gtk_linux.cpp a window; calls_gtk_linux.cpp the page's calls and the events sent to it;
// dialogs_gtk_linux.cpp, clipboard_gtk_linux.cpp and drop_gtk_linux.cpp the desktop's dialogs,
// the clipboard and files dropped on a window).
//
// The application is a GtkApplication: its D-Bus name makes it one instance per user, and a later
// launch's command line arrives as a remote "command-line" signal. Pages are served from the
// custom scheme zorv://app/, only from the embedded files and the middleware in front of them.
// The page reaches the program only through the script-message handler "zorv", whose messages
// are accepted only from pages of that origin; each call runs on a task and is answered through
// the message's reply.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "ui/ui.hpp"

namespace zorv::ui {
namespace detail {
bool HasRenderNode(const std::string& dri_dir);
// Starts GTK once for the process (later calls answer the first one's outcome); whether it could
// open the display.
bool StartToolkit();
}  // namespace detail

namespace gtk {

inline constexpr const char* kScheme = "zorv";
inline constexpr std::string_view kOrigin = "zorv://app";
// The script-message handler's name; the page script (page_script.js) posts to it.
inline constexpr const char* kHandler = "zorv";
// How long Eval waits for the page's answer.
inline constexpr std::chrono::seconds kEvalLimit{30};
// The most tasks of the shell (page calls, scheme requests, hooks) that run at once; the others
// wait in line for one to end.
inline constexpr size_t kCallsAtOnce = 32;
// The most sources one Turn dispatches.
inline constexpr int kTurnMost = 200;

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

// Brings window to the front, active, stamped with the display server's time now; a window not
// shown yet is mapped with that time as its user's last use, so that the window manager lets it
// take the focus (present_gtk_linux.cpp).
void Present(GtkWidget* window);

// The script every page gets before its own (page_script.js, embedded at build time).
std::string_view PageScript();

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkShell* shell, const WindowOptions& options) : shell_(shell), options_(options) {}

  // composite: whether the page's layers are composited with GL; cascade: how many centred
  // windows of the same size are open already (each moves this one further from the centre);
  // spare: made ahead of need, its page waits to be claimed.
  void Build(GtkApplication* app, WebKitWebContext* context, const std::string& script,
             bool composite, int cascade, bool spare = false);
  // The options it was made with, or claimed with. Read on other threads only once the window
  // was handed out (a spare's change under Claim happens before).
  const WindowOptions& options() const { return options_; }

  // A spare's life, on the UI thread only.
  // Whether it can still be claimed: a spare whose web process ended would show nothing.
  bool Claimable() const { return spare_ && alive_ && !closed_.load() && window_; }
  // Its page asks for the address it is claimed for (zorv.window.claimed()): answered now when
  // it is not a spare (any more), else when it is claimed.
  void AwaitClaim(WebKitScriptMessageReply* reply, JSCContext* js);
  // Whether its page waits for its claim.
  bool Waiting() const { return claim_reply_ != nullptr; }
  // Whether its page has finished loading once (UI thread).
  bool Loaded() const { return loaded_; }
  // Makes the spare the window asked for: its name, title, size, look and place (cascade as in
  // Build), the address handed to its page, and shown unless options.Hidden.
  void Claim(const WindowOptions& options, int cascade);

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
  static void OnProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  // Places a centred window on the screen, cascade steps from the centre.
  void Place(int cascade);
  // Answers the page's claim with the window's address.
  void AnswerClaim(WebKitScriptMessageReply* reply, JSCContext* js);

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
  bool spare_ = false;
  bool alive_ = true;    // its web process runs
  bool loaded_ = false;  // its page has finished loading (once)
  WebKitScriptMessageReply* claim_reply_ = nullptr;
  JSCContext* claim_js_ = nullptr;

  base::Mutex mu_;  // guards the hooks
  std::vector<std::function<bool()>> closing_;
  std::vector<std::function<void()>> closed_listeners_;
  std::function<void(const Drop&)> drop_;
};

// The desktop's own file and folder dialogs (dialogs_gtk_linux.cpp), shown from the shell's UI
// thread; a call waits for the user's answer.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkShell* shell) : shell_(shell) {}
  std::vector<std::string> OpenFiles(const std::string& title, const std::vector<Filter>& filters,
                                     bool multiple) override;
  std::string ChooseFolder(const std::string& title, const std::string& start,
                           bool can_create) override;

 private:
  GtkShell* shell_;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(Options options) : options_(std::move(options)) {
    if (!options_.Dialogs) options_.Dialogs = std::make_shared<GtkDialogs>(this);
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
  bool SpareReady() override;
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
  void Turn() override;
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
  // A window's page finished loading, or never will (its window closed, its web process ended);
  // UI thread. The spare waits for the first one when windows were loading as the loop started.
  void PageSettled();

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
  // The pages' web context with the program's scheme, made on first use; UI thread only.
  WebKitWebContext* WebContext();
  // Makes the spare, unless there is one (UI thread); and the same SpareAfter from now.
  void MakeSpare();
  void MakeSpareLater();
  // Closes the spare, if any (UI thread).
  void DropSpare();
  // How many centred windows of this size are open (UI thread).
  int Cascade(const WindowOptions& options);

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
  // Made with the first window or the spare (which comes a while after the loop starts):
  // starting WebKit (its GL display among others) would cost a start in the tray a good part of
  // the time before its socket answers.
  WebKitWebContext* context_ = nullptr;
  // Sources of the UI thread's loop that call back into the shell, removed with it.
  std::set<guint> timers_;
  guint started_source_ = 0;
  GDBusConnection* bus_ = nullptr;  // the application's bus, while it watches the portal
  guint setting_watch_ = 0;
  std::shared_ptr<GtkWin> spare_;  // UI thread only; not among windows_ until claimed
  bool quitting_ = false;          // UI thread only: no more spares
  // UI thread only: the spare is made SpareAfter after the first window's page settles, not
  // SpareAfter after the loop starts, so that its web process doesn't start while a window made
  // before the loop (the main window at the program's start) is still drawing its first page.
  bool spare_waits_ = false;
  // UI thread only: whether Run has started the loop; the pages' calls that came before (during
  // a Turn) wait in held_ until it does.
  bool running_ = false;
  struct HeldCall {
    std::shared_ptr<GtkWin> win;
    std::string message;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  std::vector<HeldCall> held_;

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

}  // namespace gtk
}  // namespace zorv::ui
