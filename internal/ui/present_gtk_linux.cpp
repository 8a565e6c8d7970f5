// Bringing a window to the front with the display server's time. Apart from the shell's other
// files: X11's headers define names (Bool, Status, None) that the project's headers use.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace zorv::ui::gtk {

namespace {

// The display server's time now: a window manager weighs a request to come to the front against
// the user's last input elsewhere, and a request stamped with "now" comes after the click that led
// to it (a browser's link, say). Without X11 the toolkit's "current time".
guint32 Now(GtkWidget* window) {
  gtk_widget_realize(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(gdk);
}

}  // namespace

void Present(GtkWidget* window) { gtk_window_present_with_time(GTK_WINDOW(window), Now(window)); }

}  // namespace zorv::ui::gtk
