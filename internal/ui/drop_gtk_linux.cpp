// Files dropped on a window: their paths, and the page element they were dropped on.
#include "ui/shell_gtk_linux.hpp"

namespace zorv::ui::gtk {

// Keeps the dragged paths in dragged_ for OnDragDrop, whose own arguments carry only a position.
// Clearing first means data without URIs leaves no paths from an earlier drag.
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
    // Copied so that the lock is not held while the script is started.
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
  // The drop's x and y are in widget pixels, elementFromPoint wants the page's own: at zoom 2, x =
  // 300 asks for 150.
  g_variant_builder_add(&builder, "{sv}", "z",
                        g_variant_new_double(webkit_web_view_get_zoom_level(win->view_)));
  struct Pending {
    std::shared_ptr<GtkWin> win;
    std::vector<std::string> paths;
    std::function<void(const Drop&)> handler;
  };
  // The answer comes after this function returns, so the window, paths and handler travel with the
  // call; the shared pointer keeps the window alive until then.
  auto* pending = new Pending{win->shared_from_this(), std::move(paths), std::move(handler)};
  webkit_web_view_call_async_javascript_function(
      win->view_, script.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back, so Pending is freed however the script ended.
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        Drop drop{std::move(p->paths), ""};
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        // Null when the script failed: Target stays empty and the handler still gets the paths.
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

}  // namespace zorv::ui::gtk
