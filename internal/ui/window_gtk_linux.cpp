// A window of the shell: a GTK window holding one web view of the program's pages.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "base/startmark.hpp"
#include "ui/shell_gtk_linux.hpp"

namespace zorv::ui::gtk {
namespace {

// Divides by 255.0, not 255, so the result stays fractional: 255 gives 1.0 and 128 about 0.502.
// Background() does the reverse.
GdkRGBA ToRGBA(Color c) { return GdkRGBA{c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0}; }

// Holds a window the user can't resize at exactly this size (its inside) by the hints a window
// manager reads. (The toolkit's own fixed-size windows never shrink below the size they were made
// with, which a page that fits its window to its content needs.)
void FixSize(GtkWindow* window, int width, int height) {
  // Equal smallest and largest sizes leave the window manager no room. A later call replaces these
  // hints whole, which is how Resize gives such a window another fixed size.
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// How far each further centred window of the same size is moved from the one before, so that a
// second dialog doesn't hide the first exactly.
constexpr int kCascade = 32;

// The page's address on the application's origin, "/" first.
std::string PagePath(const std::string& url) {
  // "" becomes "/", "save" becomes "/save" and "/save" stays as it is. The empty test has to come
  // first, since front() must not be called on an empty string.
  return url.empty() || url.front() != '/' ? "/" + url : url;
}

}  // namespace

// Carries nearly every public operation to the UI thread and waits there, so fn may be captured by
// reference. When the window has closed or the event loop has ended, fn is not run: setters then
// do nothing and getters return the value their result variable started with.
template <class F>
void GtkWin::Ui(F fn) {
  // Holds the object for the whole hand-over, even if the caller's own pointer is the last one and
  // fn closes the window.
  auto self = shared_from_this();
  shell_->OnUI([self, &fn] {
    // Tested on the UI thread, where OnDestroy clears window_; a test made before the hand-over
    // could be out of date by the time fn runs.
    if (!self->closed_.load() && self->window_) fn();
  });
}

// Must run on the UI thread, on an object already owned by a shared_ptr, because OnDestroy calls
// shared_from_this. The signal handlers get a bare this, so the object has to live as long as its
// widgets.
void GtkWin::Build(GtkApplication* app, WebKitWebContext* context, const std::string& script,
                   bool composite, int cascade, bool spare) {
  spare_ = spare;
  base::StartMark(spare ? "spare window" : "window");
  window_ = gtk_application_window_new(app);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.Title.c_str());
  gtk_window_set_default_size(w, options_.Width, options_.Height);
  if (!options_.Resizable) FixSize(w, options_.Width, options_.Height);
  // A dialog stands on its own, a transient of no window and the only window of its group: a
  // window manager that stacks a group's dialogs with the group's other windows (openbox) would
  // keep it under another program's window that covers the main window.
  gtk_window_set_transient_for(w, nullptr);
  if (!options_.Maximisable) {
    // The GdkWindow exists only once the widget is realized, and the group is set on that.
    gtk_widget_realize(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    gdk_window_set_group(gdk, gdk);
  }
  Place(cascade);
  if (!options_.Maximisable) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
  // One minimum is enough: 400 and 0 bound the width only. Fixed-size windows are left out because
  // this call would replace the hints FixSize has set.
  if (options_.Resizable && (options_.MinWidth > 0 || options_.MinHeight > 0)) {
    GdkGeometry geometry{};
    geometry.min_width = options_.MinWidth;
    geometry.min_height = options_.MinHeight;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  // The script and the message handler are in place before the view exists and loads anything, so
  // the first page already finds them when its document starts.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
  // The part after "::" selects a handler by name, so it must equal kHandler or the page's
  // messages never reach OnMessage.
  g_signal_connect(content, "script-message-with-reply-received::zorv", G_CALLBACK(OnMessage),
                   this);

  // The context and the content manager can only be given while the view is being constructed. The
  // view keeps its own reference to the manager, hence the unref that follows.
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
  // Zero or a negative zoom leaves the web view's own level.
  if (options_.Zoom > 0) webkit_web_view_set_zoom_level(view_, options_.Zoom);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnPolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnProcessEnded), this);
  if (options_.DropFiles) {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragData), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), this);
  }
  // The window now owns the view, and destroying the window takes the view with it; OnDestroy
  // therefore clears both pointers.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocusIn), this);

  // Connected before the load starts, so that no load event is missed.
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  base::StartMark("web view made");
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + PagePath(options_.URL)).c_str());
  // Shown even when the window stays hidden: Show() later shows only the window itself, not its
  // child.
  gtk_widget_show(GTK_WIDGET(view_));
  if (!options_.Hidden) Present(window_);
  base::StartMark("window made");
}

// A cascade of 0 leaves the centring to the toolkit; a higher one computes the position. With a
// work area of 1920x1040 at 0,0, a window of 800x600 and a cascade of 2, the shift is 64 and the
// corner lands at 560+64=624, 220+64=284.
void GtkWin::Place(int cascade) {
  if (!options_.Center) return;
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  // A display need not have a primary monitor; the first one then stands in.
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  if (cascade > 0 && monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int shift = kCascade * cascade;
    gtk_window_set_position(w, GTK_WIN_POS_NONE);
    // A window larger than the work area would get a negative offset; the limit of 0 starts it at
    // the area's edge, plus the shift.
    gtk_window_move(w, area.x + std::max(0, (area.width - options_.Width) / 2) + shift,
                    area.y + std::max(0, (area.height - options_.Height) / 2) + shift);
  }
}

// Turns a spare into the window asked for, reapplying title, size, place, background and zoom.
// Other settings made in Build, such as the minimum size and file drops, are not redone, so the
// spare must already match in those. The page is not loaded again: it learns its address through
// AnswerClaim, which reads options_, so that is replaced first.
void GtkWin::Claim(const WindowOptions& options, int cascade) {
  options_ = options;
  // From here on AwaitClaim answers at once, which covers a page that asks only after the window
  // was taken.
  spare_ = false;
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.Title.c_str());
  gtk_window_set_default_size(w, options_.Width, options_.Height);
  if (!options_.Resizable) FixSize(w, options_.Width, options_.Height);
  // The default size no longer counts once a window has been shown; the resize holds either way.
  gtk_window_resize(w, options_.Width, options_.Height);
  Place(cascade);
  GdkRGBA rgba = ToRGBA(options_.Background);
  webkit_web_view_set_background_color(view_, &rgba);
  if (options_.Zoom > 0) webkit_web_view_set_zoom_level(view_, options_.Zoom);
  // The page asked before the window was taken. The exchange empties both fields, so the same
  // question can't be answered again later.
  if (claim_reply_) {
    AnswerClaim(std::exchange(claim_reply_, nullptr), std::exchange(claim_js_, nullptr));
  }
  if (!options_.Hidden) Present(window_);
}

// Answers the page of an ordinary or taken window at once. For a spare it keeps the reply and its
// context until Claim answers them or OnDestroy refuses them.
void GtkWin::AwaitClaim(WebKitScriptMessageReply* reply, JSCContext* js) {
  if (!spare_) {
    AnswerClaim(reply, js);
    return;
  }
  // Asked again: the newer question is the one answered.
  if (claim_reply_) {
    // The older reply has to be settled before its pointers are overwritten, as nothing could
    // reach it afterwards.
    shell_->Answer(R"({"ok":false,"error":"asked again"})", claim_reply_, claim_js_);
  }
  claim_reply_ = reply;
  claim_js_ = js;
}

// Uses the same PagePath as the first load, so a URL of "save" gives {"ok":true,"result":"/save"}.
void GtkWin::AnswerClaim(WebKitScriptMessageReply* reply, JSCContext* js) {
  std::string answer = R"({"ok":true,"result":)";
  base::json::AppendQuoted(answer, PagePath(options_.URL));
  shell_->Answer(answer + "}", reply, js);
}

void GtkWin::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) base::StartMark("page committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  base::StartMark("page loaded");
  // Later loads in the same window, such as a reload, are not reported again.
  if (win->loaded_) return;
  win->loaded_ = true;
  // A spare stays silent here, but one taken while still loading reports when its load finishes,
  // since Claim has cleared spare_ by then.
  if (!win->spare_) win->shell_->PageSettled();
}

// One window may call PageSettled more than once: when loaded, when its web process ends and when
// it is destroyed.
void GtkWin::OnProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  win->alive_ = false;
  // A page that will never finish loading holds nothing up.
  if (!win->spare_) win->shell_->PageSettled();
}

gboolean GtkWin::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  std::vector<std::function<bool()>> hooks;
  {
    std::lock_guard lock(win->mu_);
    // Copied so that the hooks run without mu_ held; a hook that came back to code taking the lock
    // would otherwise block.
    hooks = win->closing_;
  }
  bool keep = false;
  // hook() stands on the left so that every hook runs; with keep first, the first hook answering
  // true would skip the rest.
  for (auto& hook : hooks) keep = hook() || keep;
  // TRUE stops the toolkit here and the window stays; FALSE lets it destroy the window, which
  // leads to OnDestroy.
  return keep ? TRUE : FALSE;
}

void GtkWin::OnDestroy(GtkWidget*, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  // Keeps the object alive to the end of this function, should Forget drop the last other
  // reference.
  auto keep = win->shared_from_this();
  // Set before anything else, so that Ui, RunScript and Eval refuse work from now on.
  win->closed_.store(true);
  win->window_ = nullptr;
  win->view_ = nullptr;
  if (win->claim_reply_) {
    // The page goes with its window.
    webkit_script_message_reply_return_error_message(win->claim_reply_, "the window is closed");
    webkit_script_message_reply_unref(std::exchange(win->claim_reply_, nullptr));
    g_object_unref(std::exchange(win->claim_js_, nullptr));
  }
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(win->mu_);
    listeners = win->closed_listeners_;
  }
  win->shell_->Forget(win);
  if (!win->spare_) win->shell_->PageSettled();
  // Run last and without the lock, when the window is already marked closed and the shell has been
  // told.
  for (auto& l : listeners) l();
}

gboolean GtkWin::OnFocusIn(GtkWidget* widget, GdkEvent*, gpointer) {
  // Ends the attention asked for by Flash. The FALSE below lets the toolkit go on with its own
  // focus handling.
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

// FALSE leaves the decision to the web view, which goes ahead; TRUE says it was made here.
gboolean GtkWin::OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  // A response decision is no navigation decision, so the cast below would not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  // The "/" is part of the comparison so that a longer host name beginning with the same letters
  // doesn't match; the bare origin is accepted separately.
  if (std::string_view(uri).starts_with(std::string(kOrigin) + "/") || uri == kOrigin) {
    // An own page meant for a new window falls through and is ignored below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  }
  // The window shows only the program's own pages: a web link the user followed opens in the
  // browser, anything else (a dropped file, another scheme) goes nowhere.
  webkit_policy_decision_ignore(decision);
  // Without the gesture test a page's script could open the browser by itself.
  if (webkit_navigation_action_is_user_gesture(action) &&
      (uri.starts_with("http://") || uri.starts_with("https://"))) {
    // The browser reports its own failure to open a page.
    win->shell_->Go([shell = win->shell_, uri] { (void)shell->OpenURL(uri); });
  }
  return TRUE;
}

GtkWidget* GtkWin::OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // New windows are refused; a link meant for one is handled by the navigation policy.
  return nullptr;
}

// For the UI thread only: unlike the public operations it doesn't hand itself over. The script's
// value and errors are dropped, as no callback is given; Eval is the way to get an answer.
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
  Ui([this] { Present(window_); });
}
void GtkWin::Restore() {
  Ui([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}
void GtkWin::SetAlwaysOnTop(bool on) {
  Ui([this, on] {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    // Remembered because GTK 3 can't be asked for it; OnTop returns what was last requested,
    // whether or not the window manager obeyed.
    on_top_ = on;
  });
}
void GtkWin::Flash() {
  Ui([this] {
    // The hint is cleared by the next focus-in, which a window that is already active wouldn't
    // get, so it would stay set.
    if (!gtk_window_is_active(GTK_WINDOW(window_))) {
      gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
    }
  });
}
void GtkWin::RequestClose() {
  // The toolkit sends the delete event from its loop later, so this can return before the hooks in
  // OnDelete have run.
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
    // The extents are never taken as smaller than the window itself, so the reported frame can't
    // be negative.
    outer_w = std::max(width, frame.width);
    outer_h = std::max(height, frame.height);
  }
  int page_w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  int page_h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  return fmt::format(R"({{"width":{},"height":{},"pageWidth":{},"pageHeight":{}}})", outer_w,
                     outer_h, page_w, page_h);
}

// Takes outer sizes, as SizeJson reports them, and subtracts the frame. With an inside of 800x600
// and extents of 810x637 the frame is 10x37, so a request for 500x400 sets 490x363. UI thread
// only, with the window still open.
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
  // The toolkit takes only positive sizes, so a request smaller than the frame ends at 1.
  int w = std::max(1, width - frame_w), h = std::max(1, height - frame_h);
  // A window the user can't resize takes the size its page asks for, smaller too.
  if (!options_.Resizable) FixSize(GTK_WINDOW(window_), w, h);
  // Comes after FixSize, since the former hints would hold the window at its old size.
  gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void GtkWin::Close() {
  // Destroying sends no delete event, so OnDelete is passed over and OnDestroy follows directly.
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
  // A minimised window still counts as visible; only Hide, or never having been shown, makes this
  // false.
  Ui([this, &visible] { visible = gtk_widget_get_visible(window_); });
  return visible;
}
bool GtkWin::Minimised() {
  bool minimised = false;
  Ui([this, &minimised] {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window not yet realized has no GdkWindow and counts as not minimised.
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
    // Adding 0.5 rounds to the nearest byte; plain truncation could turn a stored 128 that comes
    // back as 127.999 into 127.
    auto byte = [](double v) { return static_cast<uint8_t>(v * 255.0 + 0.5); };
    c = {byte(rgba.red), byte(rgba.green), byte(rgba.blue), byte(rgba.alpha)};
  });
  return c;
}

// The script is run as the body of an async function, so it needs a return to give a value:
// "return 1+2" yields "3", while "1+2" yields "null".
base::Result<std::string> GtkWin::Eval(std::string_view script) {
  struct Answer {
    std::string json;
    std::string error;
  };
  // Shared with the callback, so an answer that comes after the wait was given up still has a
  // valid place to go.
  auto slot = std::make_shared<Slot<Answer>>();
  std::string body(script);
  auto self = shared_from_this();
  bool posted = shell_->Post([self, body, slot] {
    // The window may have closed between the posting and this turn of the UI thread.
    if (self->closed_.load() || !self->view_) {
      slot->Put({"", "the window is closed"});
      return;
    }
    webkit_web_view_call_async_javascript_function(
        self->view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // A heap copy of the pointer travels through the C callback as its data and is deleted
          // here, once the answer is stored.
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
            // A value with no JSON form, such as undefined, is reported as "null".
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
  // Ui skips the function for a closed window, so this text stands unless the function replaces
  // it, or clears it on success.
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
        // Rows may be padded, so the stride is used and not width times channels: with 3 channels,
        // a width of 3 and a stride of 12, the pixel at x=1, y=2 starts at byte 27.
        const guchar* p = pixels + y * stride + x * channels;
        // Output has four bytes per pixel in either case; a picture without alpha gets 255, fully
        // opaque.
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

}  // namespace zorv::ui::gtk
