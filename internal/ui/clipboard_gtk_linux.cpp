// The clipboard's text.
#include "ui/shell_gtk_linux.hpp"

namespace zorv::ui::gtk {

std::string GtkShell::ClipboardText() {
  // The slot is shared because GTK delivers the text in a later callback, after the posted job has
  // returned.
  auto slot = std::make_shared<Slot<std::string>>();
  Post([slot] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          // The callback owns this heap-held reference and frees it once the text is put; null
          // text, as when the clipboard holds none, becomes "".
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
    // The length is passed explicitly, so GTK needs no terminator.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    copied->store(true);
  });
  // The flag stays false if the job found no clipboard or never ran.
  if (!copied->load()) return base::New("the clipboard can't take text now");
  return {};
}

}  // namespace zorv::ui::gtk
