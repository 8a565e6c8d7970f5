// Desktop notifications through libnotify (org.freedesktop.Notifications on the session bus).
//
// libnotify's calls wait on D-Bus, and its signals (a button pressed, a notice closed) arrive on
// the main context that was the thread's default when it first reached the bus. So the notifier
// keeps a thread of its own with its own context: Send queues the notice and returns, that thread
// shows it, and the responses it receives are handed to a second thread that runs the handler, so
// a slow handler never holds up the bus.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/blocking.hpp"
#include "base/chan.hpp"
#include "base/log.hpp"
#include "ui/notify.hpp"

namespace zorv::ui {

namespace detail {

// The body as the server shows it: servers that read markup in bodies get "&", "<" and ">"
// escaped, so that a title from a feed shows as the text it is.
std::string BodyFor(std::string_view body, bool markup) {
  if (!markup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace detail

namespace {

// Notices waiting to be shown; more are dropped (and logged) rather than queued without end.
constexpr size_t kQueueLimit = 256;
// Responses waiting for the handler.
constexpr size_t kResponseLimit = 64;
// The notification server's name on the session bus, and why a notice fails without one.
constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kNoServer = "no notification server on the session bus";
// The action of a click on the notice itself.
constexpr const char* kDefaultAction = "default";

const base::Logger& Log() { return base::Logger::Default(); }

class LibNotifier;

// What a libnotify callback needs to find its notice: the notifier and the notice's ID.
struct NoticeRef {
  LibNotifier* notifier;
  std::string id;
};

void FreeRef(gpointer ref) { delete static_cast<NoticeRef*>(ref); }

class LibNotifier final : public Notifier {
 public:
  explicit LibNotifier(std::string app_name)
      : app_name_(std::move(app_name)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    bus_thread_ = std::jthread([this] { BusLoop(); });
    response_thread_ = std::jthread([this] { HandleResponses(); });
  }

  ~LibNotifier() override {
    Close();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void Register(std::vector<NoticeCategory> categories) override {
    std::lock_guard lock(mu_);
    categories_.clear();
    for (auto& c : categories) categories_[c.ID] = std::move(c);
  }

  void Send(Notice notice) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kQueueLimit) {
      Log().Warn("couldn't show a notification",
                 {{"id", notice.ID}, {"err", "too many notifications waiting"}});
      return;
    }
    queue_.push_back(std::move(notice));
    ScheduleDrainLocked();
  }

  void OnResponse(std::function<void(const NoticeResponse&)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      ScheduleDrainLocked();
    }
    if (bus_thread_.joinable()) bus_thread_.join();
    responses_.Close();
    if (response_thread_.joinable() && response_thread_.get_id() != std::this_thread::get_id()) {
      response_thread_.join();
    }
  }

 private:
  // A notice on the screen: libnotify's object and the data its responses carry.
  struct Shown {
    NotifyNotification* notification = nullptr;
    std::map<std::string, std::string> data;
  };

  // An idle source on the notifier's context (not g_main_context_invoke, which would run the
  // drain on the calling thread while the loop isn't running yet).
  void ScheduleDrainLocked() {
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, Drain, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  static gboolean Drain(gpointer self) {
    auto* n = static_cast<LibNotifier*>(self);
    for (;;) {
      std::optional<Notice> next;
      std::optional<NoticeCategory> category;
      bool quit = false;
      {
        std::lock_guard lock(n->mu_);
        if (n->queue_.empty()) {
          n->drain_scheduled_ = false;
          quit = n->closed_;
        } else {
          next = std::move(n->queue_.front());
          n->queue_.pop_front();
          if (auto it = n->categories_.find(next->CategoryID); it != n->categories_.end()) {
            category = it->second;
          }
        }
      }
      if (!next) {
        if (quit) g_main_loop_quit(n->loop_);
        return G_SOURCE_REMOVE;
      }
      n->Show(*next, category ? category->Buttons : std::vector<NoticeButton>{});
    }
  }

  void BusLoop() {
    g_main_context_push_thread_default(context_);
    notify_init(app_name_.c_str());
    g_main_loop_run(loop_);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    for (auto& [id, shown] : shown_) {
      g_signal_handlers_disconnect_matched(shown.notification, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(OnClosed), nullptr);
      g_object_unref(shown.notification);
    }
    shown_.clear();
    notify_uninit();
    g_main_context_pop_thread_default(context_);
  }

  // Whether the server reads markup in bodies; asked once it answers.
  bool BodyMarkup() {
    if (markup_) return *markup_;
    GList* caps = notify_get_server_caps();
    if (!caps) return false;
    bool markup = false;
    for (GList* c = caps; c; c = c->next) {
      if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    }
    g_list_free_full(caps, g_free);
    markup_ = markup;
    return markup;
  }

  void Show(const Notice& notice, const std::vector<NoticeButton>& buttons) {
    // Without a server each notice would cost libnotify two failed calls (the capabilities and
    // the notice) through the bus daemon: until a server takes the name, notices fail here.
    if (no_server_) {
      Log().Warn("couldn't show a notification", {{"id", notice.ID}, {"err", kNoServer}});
      return;
    }
    std::string body = detail::BodyFor(notice.Body, BodyMarkup());
    NotifyNotification* notification = nullptr;
    auto it = shown_.find(notice.ID);
    if (it != shown_.end()) {
      // The same ID again: the shown notice is replaced, not joined by a second one.
      notification = it->second.notification;
      notify_notification_update(notification, notice.Title.c_str(), body.c_str(), nullptr);
      notify_notification_clear_actions(notification);
      notify_notification_clear_hints(notification);
    } else {
      notification = notify_notification_new(notice.Title.c_str(), body.c_str(), nullptr);
      g_signal_connect_data(
          notification, "closed", G_CALLBACK(OnClosed), new NoticeRef{this, notice.ID},
          [](gpointer ref, GClosure*) { FreeRef(ref); }, GConnectFlags(0));
    }
    notify_notification_add_action(notification, kDefaultAction, "Show", OnAction,
                                   new NoticeRef{this, notice.ID}, FreeRef);
    for (const auto& b : buttons) {
      notify_notification_add_action(notification, b.Action.c_str(), b.Label.c_str(), OnAction,
                                     new NoticeRef{this, notice.ID}, FreeRef);
    }
    if (!notice.Picture.empty()) {
      if (gchar* uri = g_filename_to_uri(notice.Picture.c_str(), nullptr, nullptr)) {
        notify_notification_set_hint(notification, "image-path", g_variant_new_string(uri));
        g_free(uri);
      }
    }
    shown_[notice.ID] = Shown{notification, notice.Data};

    GError* err = nullptr;
    if (!notify_notification_show(notification, &err)) {
      std::string text = err ? err->message : "unknown failure";
      if (NoServer(err)) WaitForServer();
      if (err) g_error_free(err);
      Log().Warn("couldn't show a notification", {{"id", notice.ID}, {"err", text}});
      Forget(notice.ID, notification);
    }
  }

  // Whether the call failed because no program owns the notifications' name and none can be
  // started for it (a desktop without a notification server).
  static bool NoServer(const GError* err) {
    if (!err) return false;
    if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) return true;
    gchar* remote = g_dbus_error_get_remote_error(err);
    bool unknown =
        remote && std::string_view(remote) == "org.freedesktop.DBus.Error.ServiceUnknown";
    g_free(remote);
    return unknown;
  }

  // Notices fail at once until a server takes the name on the session bus; the watch reports an
  // owner that is already there too.
  void WaitForServer() {
    no_server_ = true;
    if (watch_ != 0) return;
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              OnServer, nullptr, this, nullptr);
  }

  static void OnServer(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* n = static_cast<LibNotifier*>(self);
    n->no_server_ = false;
    n->markup_.reset();  // another server: its capabilities are asked again
  }

  // Drops a notice that is gone from the screen (closed, or never shown).
  void Forget(const std::string& id, NotifyNotification* notification) {
    auto it = shown_.find(id);
    if (it == shown_.end() || it->second.notification != notification) return;
    shown_.erase(it);
    g_signal_handlers_disconnect_matched(notification, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(OnClosed), nullptr);
    g_object_unref(notification);
  }

  static void OnAction(NotifyNotification*, char* action, gpointer data) {
    auto* ref = static_cast<NoticeRef*>(data);
    LibNotifier* n = ref->notifier;
    auto it = n->shown_.find(ref->id);
    NoticeResponse response{ref->id, action ? action : "", {}};
    if (it != n->shown_.end()) response.Data = it->second.data;
    if (!n->responses_.TrySend(std::move(response))) {
      Log().Warn("couldn't act on a notification",
                 {{"id", ref->id}, {"err", "too many responses waiting"}});
    }
  }

  static void OnClosed(NotifyNotification* notification, gpointer data) {
    auto* ref = static_cast<NoticeRef*>(data);
    ref->notifier->Forget(ref->id, notification);
  }

  void HandleResponses() {
    while (auto response = responses_.Recv()) {
      std::function<void(const NoticeResponse&)> handler;
      {
        std::lock_guard lock(mu_);
        handler = handler_;
      }
      if (handler) handler(*response);
    }
  }

  const std::string app_name_;
  GMainContext* const context_;
  GMainLoop* const loop_;

  base::Mutex mu_;  // guards the fields below
  std::deque<Notice> queue_;
  bool drain_scheduled_ = false;
  bool closed_ = false;
  std::map<std::string, NoticeCategory> categories_;
  std::function<void(const NoticeResponse&)> handler_;

  // Touched only on the bus thread.
  std::map<std::string, Shown> shown_;
  std::optional<bool> markup_;
  bool no_server_ = false;  // the last notice found no server; until one takes the name
  guint watch_ = 0;         // the watch of the server's name, once one was missed

  base::Chan<NoticeResponse> responses_{kResponseLimit};
  std::jthread bus_thread_;
  std::jthread response_thread_;
};

}  // namespace

std::unique_ptr<Notifier> NewNotifier(const std::string& app_name) {
  return std::make_unique<LibNotifier>(app_name);
}

}  // namespace zorv::ui
