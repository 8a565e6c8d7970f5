// The tray icon as a StatusNotifierItem through libayatana-appindicator, its menu exported over
// com.canonical.dbusmenu.
//
// An indicator has no tooltip and no left click of its own: the tooltip text becomes its title,
// and a middle click activates the first menu entry (its secondary-activate target). Icons are
// named, not sent as pixels: each PNG is written once into the user's owner-only runtime folder
// and the indicator is given the file's full path. (Not an icon theme path and a name: the
// library's stand-in icon for desktops without a watcher reads past the end of the theme's search
// path when one is set, and crashes.)
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/blocking.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "ui/tray.hpp"
#include "ui/ui.hpp"

namespace zorv::ui {

namespace detail {

// The folder for the tray's icon files: "zorv" in $XDG_RUNTIME_DIR, else /tmp/zorv-<uid>.
std::string IconFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/zorv";
  return base::Sprintf("/tmp/zorv-%d", static_cast<int>(::geteuid()));
}

// Makes dir owner-only, or checks that an existing one is: a folder another user made (as the
// /tmp fallback can be) could put their picture in the place of ours.
base::Error PrivateFolder(const std::string& dir) {
  if (base::Error err = base::MakeDirs(dir, 0700)) return err;
  auto st = base::Lstat(dir);
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 077) != 0) {
    return base::Errorf("the folder %s must be a folder that only you can enter", dir);
  }
  return {};
}

// Writes png into dir as a file named after its bytes, unless it is there already; returns the
// file's path.
base::Result<std::string> WriteIcon(const std::string& dir, std::string_view png) {
  if (base::Error err = PrivateFolder(dir)) return base::Fail(err);
  std::string path = dir + "/tray-" + base::SHA256Hex(png).substr(0, 16) + ".png";
  if (base::Lstat(path)) return path;
  if (base::Error err = base::AtomicWrite(path, png, 0600)) return base::Fail(err);
  return path;
}

}  // namespace detail

namespace {

using Action = std::function<void()>;

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(Shell& shell, std::string folder) : shell_(shell), folder_(std::move(folder)) {}

  ~IndicatorTray() override {
    shell_.OnUI([this] {
      if (indicator_) g_object_unref(indicator_);
      if (menu_) {
        gtk_widget_destroy(GTK_WIDGET(menu_));
        g_object_unref(menu_);
      }
      indicator_ = nullptr;
      menu_ = nullptr;
    });
  }

  // Makes the indicator with an empty menu; on the UI thread.
  void Build(const std::string& id) {
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  bool Built() const { return indicator_ != nullptr; }

  void SetIcon(std::string png) override {
    auto path = detail::WriteIcon(folder_, png);
    if (!path) {
      base::Logger::Default().Warn("couldn't set the tray icon", {{"err", path.error()}});
      return;
    }
    shell_.OnUI([&] {
      if (indicator_) app_indicator_set_icon_full(indicator_, path->c_str(), "");
    });
  }

  void SetTooltip(const std::string& text) override {
    shell_.OnUI([&] {
      if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    });
  }

  void SetMenu(std::vector<MenuItem> items) override {
    shell_.OnUI([&] {
      if (!menu_) return;
      GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
      for (GList* w = old; w; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
      g_list_free(old);
      GtkWidget* first = nullptr;
      for (auto& item : items) {
        GtkWidget* widget = Widget(item, first == nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        if (!first && item.Type != MenuItem::Kind::Separator) first = widget;
      }
      gtk_widget_show_all(GTK_WIDGET(menu_));
      app_indicator_set_secondary_activate_target(indicator_, first);
    });
  }

  void OnClick(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    click_ = std::move(handler);
  }

 private:
  // A menu row; the first entry, the icon's click, falls back on the click handler when it has
  // no action of its own.
  GtkWidget* Widget(MenuItem& item, bool first) {
    if (item.Type == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = nullptr;
    if (item.Type == MenuItem::Kind::Check) {
      widget = gtk_check_menu_item_new_with_label(item.Label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.Checked);
    } else {
      widget = gtk_menu_item_new_with_label(item.Label.c_str());
    }
    gtk_widget_set_sensitive(widget, item.Enabled);
    struct Bound {
      IndicatorTray* tray;
      Action action;
      bool first;
    };
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* b = static_cast<Bound*>(data);
          b->tray->Run(b->action, b->first);
        }),
        new Bound{this, std::move(item.OnClick), first},
        [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags(0));
    return widget;
  }

  // Runs a menu action on a task of the shell, never on the UI thread.
  void Run(const Action& action, bool first) {
    Action run = action;
    if (!run && first) {
      std::lock_guard lock(mu_);
      run = click_;
    }
    if (run) shell_.Go(std::move(run));
  }

  Shell& shell_;
  const std::string folder_;
  // UI thread only.
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;

  base::Mutex mu_;  // guards click_
  Action click_;
};

}  // namespace

base::Result<std::unique_ptr<Tray>> NewTray(Shell& shell, const std::string& id) {
  auto tray = std::make_unique<IndicatorTray>(shell, detail::IconFolder());
  shell.OnUI([&] { tray->Build(id); });
  if (!tray->Built()) return base::Fail(base::New("the window shell has ended"));
  return std::unique_ptr<Tray>(std::move(tray));
}

bool TrayHostAnswers(std::chrono::milliseconds limit) {
  base::AssertBlockingAllowed("asking the session bus for a tray host");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()),
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool registered =
      value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

}  // namespace zorv::ui
