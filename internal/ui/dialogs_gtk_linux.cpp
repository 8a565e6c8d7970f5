// The desktop's file and folder dialogs.
#include "ui/shell_gtk_linux.hpp"

namespace zorv::ui::gtk {

std::vector<std::string> GtkShell::OpenFiles(const std::string& title,
                                             const std::vector<Filter>& filters) {
  return options_.Dialogs->OpenFiles(title, filters, true);
}

// Runs the same dialog limited to one choice; a cancelled dialog gives an empty list, and so "".
std::string GtkShell::OpenFile(const std::string& title, const std::vector<Filter>& filters) {
  auto files = options_.Dialogs->OpenFiles(title, filters, false);
  return files.empty() ? "" : files.front();
}

std::string GtkShell::ChooseFolder(const std::string& title, const std::string& start,
                                   bool can_create) {
  return options_.Dialogs->ChooseFolder(title, start, can_create);
}

// Shows the dialog from a job on the UI loop and waits here for the slot its response fills. An
// empty list means the user cancelled or no answer came.
std::vector<std::string> GtkDialogs::OpenFiles(const std::string& title,
                                               const std::vector<Filter>& filters, bool multiple) {
  auto slot = std::make_shared<Slot<std::vector<std::string>>>();
  // Title and filters are captured by value, so the job holds its own copies.
  shell_->Post([title, filters, multiple, slot] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    // Each Filter becomes one entry in the dialog's list: patterns "*.srt" and "*.ass" in one
    // Filter are offered together under its name. The chooser takes ownership of each GTK filter.
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.Name.c_str());
      for (const auto& p : f.Patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // The signal carries only a raw pointer, so a heap-held shared_ptr keeps the slot alive until
    // the user responds, long after this job has ended.
    auto* keep = new std::shared_ptr<Slot<std::vector<std::string>>>(slot);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          std::vector<std::string> paths;
          // Any other response, such as cancel or closing the dialog, leaves the paths empty but
          // still fills the slot, which ends the wait.
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* f = files; f; f = f->next) {
              paths.emplace_back(static_cast<char*>(f->data));
              // GTK hands over both the strings and the list: each string is freed once copied,
              // and g_slist_free then releases just the nodes.
              g_free(f->data);
            }
            g_slist_free(files);
          }
          (*static_cast<std::shared_ptr<Slot<std::vector<std::string>>>*>(data))->Put(paths);
          // A native dialog belongs to its creator, so the reference from its creation is dropped
          // here. That also disconnects the handler, whose destroy notify below deletes the kept
          // slot reference.
          g_object_unref(d);
        }),
        keep,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<Slot<std::vector<std::string>>>*>(data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return shell_->Await(*slot).value_or(std::vector<std::string>{});
}

// Works as OpenFiles does, with a single path in the slot; "" stands for a cancelled dialog or a
// missing answer.
std::string GtkDialogs::ChooseFolder(const std::string& title, const std::string& start,
                                     bool can_create) {
  auto slot = std::make_shared<Slot<std::string>>();
  shell_->Post([title, start, can_create, slot] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), can_create);
    // With no start folder the choice of where to open is left to GTK.
    if (!start.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    auto* keep = new std::shared_ptr<Slot<std::string>>(slot);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            // The filename can be null even after an accept, when the selection has no local path;
            // the result then stays "".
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
  return shell_->Await(*slot).value_or("");
}

}  // namespace zorv::ui::gtk
