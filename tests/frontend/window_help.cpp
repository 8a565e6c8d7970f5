/*
 * Finds page points on the screen, saves pictures and acts out file drags for a caller that is off
 * GTK's thread. Widget and X work is queued to GTK's main loop through OnGtk, while SavePNG works
 * on the caller's thread. A drag is a conversation between the two threads: DropAt sends pointer
 * events, GTK's signal handlers record in Impl how far the drag has come, and DropAt waits on that
 * record before its next step. The main loop must be running from the constructor through the
 * destructor.
 */
#include "window_help.hpp"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <future>
#include <string_view>

#include "desktop/desktop.hpp"

namespace zorv::windowhelp {
namespace {

constexpr int kSide = 100;  // the files' window, a square at the screen's top left corner

// Runs fn on the thread that runs GTK's main loop (while a window shell runs, its loop holds the
// UI thread), and waits for it.
void OnGtk(const std::function<void()>& fn) {
  // The job can live on this stack because the wait below holds the frame until the loop has run
  // it. Calling this from GTK's own thread would block the loop that has to run the job, and never
  // return.
  struct Job {
    const std::function<void()>* fn;
    std::promise<void> done;
  } job{&fn, {}};
  auto done = job.done.get_future();
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  // A null context means GLib's default one. The context takes its own reference, so ours is
  // dropped straight away.
  g_source_attach(source, nullptr);
  g_source_unref(source);
  done.wait();
}

bool OnUI(const std::function<bool()>& check) {
  bool got = false;
  OnGtk([&] { got = check(); });
  return got;
}

// Moves or presses the pointer through the X server, as a person's hand does.
void Pointer(const std::function<void(Display*)>& act) {
  OnGtk([&] {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    act(d);
    // Xlib buffers requests, so without the flush the events could sit unsent while the caller
    // already waits for their effect.
    XFlush(d);
  });
}

}  // namespace

std::pair<int, int> OnScreen(const std::string& title, int x, int y) {
  std::pair<int, int> at{-1, -1};
  // Starting at 1 makes the area test below skip a 1x1 window, as 1 <= 1.
  int largest = 1;
  OnGtk([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWindow* top = GTK_WINDOW(l->data);
      const char* named = gtk_window_get_title(top);
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(top));
      // A window kept ready but not shown is mapped at a size of 1x1: the shown one is the larger.
      if (!named || title != named || !view || !gtk_widget_get_mapped(view)) continue;
      int area = gtk_widget_get_allocated_width(view) * gtk_widget_get_allocated_height(view);
      if (area <= largest) continue;
      largest = area;
      int ox = 0, oy = 0, vx = 0, vy = 0;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(top)), &ox, &oy);
      gtk_widget_translate_coordinates(view, GTK_WIDGET(top), 0, 0, &vx, &vy);
      // Window origin, the view's offset in it and the page's point add up: 100 + 0 + 8 across and
      // 50 + 30 + 9 down give {108, 89}.
      at = {ox + vx + x, oy + vy + y};
    }
    g_list_free(all);
  });
  return at;
}

std::string SavePNG(int width, int height, const std::vector<uint8_t>& rgba,
                    const std::string& path) {
  // The cast comes first so that the product is computed in size_t and can't overflow int. A 2x3
  // picture needs 24 bytes.
  if (width <= 0 || height <= 0 || rgba.size() < static_cast<size_t>(width) * height * 4) {
    return "no picture";
  }
  // The pixbuf borrows the caller's pixels without copying them, so it must be released before
  // rgba goes away.
  GdkPixbuf* picture = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                                height, width * 4, nullptr, nullptr);
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(picture, path.c_str(), "png", &err, nullptr);
  g_object_unref(picture);
  if (saved) return "";
  std::string why = err ? err->message : "it wasn't saved";
  if (err) g_error_free(err);
  return why;
}

struct FileDrag::Impl {
  std::vector<std::string> uris;
  GtkWidget* window = nullptr;
  GdkDragContext* context = nullptr;  // the UI thread's, while the drag lasts
  // Set on GTK's thread and read from the caller's, hence atomic. Neither flag is ever reset, so
  // one FileDrag serves one drag.
  std::atomic<bool> began{false};
  std::atomic<bool> ended{false};

  static void Began(GtkWidget*, GdkDragContext* c, gpointer self) {
    static_cast<Impl*>(self)->context = c;
    static_cast<Impl*>(self)->began = true;
  }
  static void Give(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                   gpointer self) {
    std::vector<gchar*> list;
    for (auto& u : static_cast<Impl*>(self)->uris) list.push_back(u.data());
    // GTK reads the list up to a null pointer.
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
  }
  static void Ended(GtkWidget*, GdkDragContext*, gpointer self) {
    static_cast<Impl*>(self)->context = nullptr;
    static_cast<Impl*>(self)->ended = true;
  }
};

FileDrag::FileDrag(const std::vector<std::string>& paths) : impl_(std::make_unique<Impl>()) {
  for (const auto& p : paths) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    impl_->uris.emplace_back(uri);
    g_free(uri);
  }
  OnGtk([this] {
    impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(impl_->window), "Files");
    gtk_window_set_default_size(GTK_WINDOW(impl_->window), kSide, kSide);
    gtk_window_move(GTK_WINDOW(impl_->window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(impl_->window), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-begin", G_CALLBACK(Impl::Began), impl_.get());
    g_signal_connect(box, "drag-data-get", G_CALLBACK(Impl::Give), impl_.get());
    g_signal_connect(box, "drag-end", G_CALLBACK(Impl::Ended), impl_.get());
    gtk_widget_show_all(impl_->window);
  });
}

FileDrag::~FileDrag() {
  // The widgets go while impl_ still exists, since their signal handlers hold a bare pointer to
  // it.
  OnGtk([this] { gtk_widget_destroy(impl_->window); });
}

std::string FileDrag::DropAt(int x, int y) {
  using desktoptest::WaitFor;
  Impl& d = *impl_;
  if (!WaitFor([&] { return OnUI([&] { return gtk_widget_get_mapped(d.window) != 0; }); })) {
    return "the files' window wasn't shown";
  }
  Pointer([](Display* x11) {
    XTestFakeMotionEvent(x11, -1, kSide / 2, kSide / 2, CurrentTime);
    XTestFakeButtonEvent(x11, 1, True, CurrentTime);
  });
  // Past GTK's drag threshold, the drag begins.
  for (int step = 1; step <= 4; step++) {
    Pointer([step](Display* x11) {
      // The pointer goes to x = 58, 66, 74 and 82, still inside the 100-pixel window.
      XTestFakeMotionEvent(x11, -1, kSide / 2 + 8 * step, kSide / 2, CurrentTime);
    });
  }
  if (!WaitFor([&] { return d.began.load(); })) {
    // Lets go of the button, which would otherwise stay pressed on the shared X server.
    Pointer([](Display* x11) { XTestFakeButtonEvent(x11, 1, False, CurrentTime); });
    return "the drag didn't begin";
  }
  Pointer([x, y](Display* x11) {
    XTestFakeMotionEvent(x11, -1, x - 10, y - 10, CurrentTime);
    XTestFakeMotionEvent(x11, -1, x, y, CurrentTime);
  });
  // The window under the pointer takes the files.
  bool taken = WaitFor([&] {
    return OnUI([&] {
      return d.context && gdk_drag_context_get_dest_window(d.context) != nullptr &&
             gdk_drag_context_get_selected_action(d.context) != 0;
    });
  });
  std::string seen;
  // Read before the button is released, because Ended clears the context.
  OnGtk([&] {
    seen =
        d.context
            ? std::string("dest=") + (gdk_drag_context_get_dest_window(d.context) ? "yes" : "no") +
                  " action=" + std::to_string(gdk_drag_context_get_selected_action(d.context)) +
                  " suggested=" + std::to_string(gdk_drag_context_get_suggested_action(d.context))
            : "no context";
  });
  Pointer([](Display* x11) { XTestFakeButtonEvent(x11, 1, False, CurrentTime); });
  if (!taken) return "no window took the files: " + seen;
  // GTK reports the end of a failed drag too, so success rests on taken as well.
  if (!WaitFor([&] { return d.ended.load(); })) return "the drag didn't end";
  return "";
}

}  // namespace zorv::windowhelp
