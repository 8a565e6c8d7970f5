// The desktop window shell: one application object per process with its web windows, the page's
// bound methods and events, the files the pages are served from, native dialogs and the
// clipboard, and one instance per user. Linux builds it on GTK 3 and WebKitGTK 4.1
// (shell_gtk_linux.hpp and the *_gtk_linux.cpp files); nothing of either shows in this header.
//
// Threads: the thread that calls Shell::New is the UI thread and must later call Run. Window work
// runs there: called from another thread, every operation below is handed to it and waits for
// it. Bound methods run on tasks of the shell, never on the UI thread, so a method may block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::ui {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

// How a window is made.
struct WindowOptions {
  std::string Name;   // the shell's name for the window ("main", "save-<id>")
  std::string Title;  // shown in its frame
  int Width = 800;
  int Height = 600;
  int MinWidth = 0;  // 0: no minimum
  int MinHeight = 0;
  std::string URL = "/";  // the page's address on the application's own origin
  bool Center = true;
  bool Resizable = true;
  bool Maximisable = true;
  bool DropFiles = false;  // files dropped on it reach OnDrop
  bool ZoomKeys = false;   // the page's own zoom keys (Ctrl and +, -, 0, the wheel) work
  bool Hidden = false;     // made without showing it
  Color Background{255, 255, 255, 255};
  double Zoom = 1.0;
};

// What a drop of files on a window brings.
struct Drop {
  std::vector<std::string> Paths;  // as the system gives them
  std::string Target;              // the id of the page element under the drop, or empty
};

// A picture of a window as the screen shows it: RGBA bytes, row by row.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;
  Color At(int x, int y) const;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& Name() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  // Brings a minimised window back.
  virtual void Restore() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  // Asks for the user's attention (the taskbar entry's urgency).
  virtual void Flash() = 0;
  // Asks the window to close as its frame's close button does: the closing hooks decide.
  virtual void RequestClose() = 0;
  // Closes the window for good; the closing hook is not asked.
  virtual void Close() = 0;
  virtual void SetZoom(double zoom) = 0;
  virtual void SetBackground(Color color) = 0;
  virtual void SetTitle(const std::string& title) = 0;

  virtual bool Visible() = 0;
  // Whether the window is minimised (iconified) now.
  virtual bool Minimised() = 0;
  // Whether the window has the keyboard focus (is the active window) now.
  virtual bool Focused() = 0;
  virtual bool OnTop() = 0;
  virtual double Zoom() = 0;
  virtual Color Background() = 0;
  // Closed for good (by the user, the page or Close): every operation then does nothing.
  virtual bool Closed() const = 0;

  // hook runs on the UI thread when the user closes the window; true keeps it open.
  virtual void OnClosing(std::function<bool()> hook) = 0;
  // listener runs on the UI thread once the window has closed for good.
  virtual void OnClosed(std::function<void()> listener) = 0;
  // handler runs on a task of the shell for files dropped on a window made with DropFiles.
  virtual void OnDrop(std::function<void(const Drop&)> handler) = 0;

  // Runs a script in the page and returns its value as JSON text (a promise is waited for, at
  // most 30 seconds).
  virtual base::Result<std::string> Eval(std::string_view script) = 0;
  // The window's picture as the screen shows it.
  virtual base::Result<Image> Screenshot() = 0;
};

// A bound method: takes the call's arguments as a JSON array and returns its answer as JSON text,
// or an error whose text the page receives. ctx ends when the shell quits.
using Method =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view args)>;

// One request of a page for a file of the application's origin.
struct Request {
  std::string Path;   // "/", "/assets/app.js", "/art/abc.jpg"
  std::string Query;  // without "?"
};

struct Response {
  int Status = 200;
  std::string ContentType;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

using Handler = std::function<Response(const Request&)>;

// One file of the pages: its path inside the pages' folder and its bytes.
struct File {
  std::string_view Path;
  std::string_view Bytes;
};

// A named group of file patterns for the open-file dialog ("Text files", {"*.txt"}).
struct Filter {
  std::string Name;
  std::vector<std::string> Patterns;
  bool operator==(const Filter&) const = default;
};

// The file and folder dialogs a shell shows. The program's are the desktop's own; a test hands
// the shell dialogs that answer without showing anything.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen files (at most one unless multiple), or an empty list when the user cancelled.
  // filters are offered in order, the first selected.
  virtual std::vector<std::string> OpenFiles(const std::string& title,
                                             const std::vector<Filter>& filters, bool multiple) = 0;
  // The chosen folder, or empty when the user cancelled. start: the folder it opens in; empty:
  // the dialog's own default.
  virtual std::string ChooseFolder(const std::string& title, const std::string& start,
                                   bool can_create) = 0;
};

struct Options {
  std::string Name;         // the application's name
  std::string Description;  // what it is
  std::string_view Icon;    // PNG bytes
  // The identifier of the one instance per user ("app.zorv.desktop"); empty: no single instance.
  std::string ID;
  // Where the web views keep what the pages store (local storage, caches); made owner-only.
  // Empty: the web view's own default folder.
  std::string StorageDir;
  // The pages' files; "/" serves "index.html". Requests go through Middleware first when set.
  std::vector<File> Assets;
  std::function<Handler(Handler next)> Middleware;
  // A later launch's command line (program path first) and working folder, on a task.
  std::function<void(const std::vector<std::string>& args, const std::string& dir)> OnSecondLaunch;
  // The application's event loop has started, on a task.
  std::function<void()> OnStarted;
  // The desktop's light or dark preference changed, on a task.
  std::function<void()> OnThemeChanged;
  // A window kept ready ahead of need: made hidden, its page loaded from its URL, SpareAfter
  // after the event loop starts. A later NewWindow of the same shape (all but its name, title,
  // height, address, look and whether hidden) takes it instead of making one, and another spare
  // is made SpareAfter later. A taken window's page learns the address it was taken for from
  // zorv.window.claimed(), which also puts that address into the page's location. Absent: no
  // spare.
  std::optional<WindowOptions> Spare;
  std::chrono::milliseconds SpareAfter{2000};
  // The file and folder dialogs; none: the desktop's own.
  std::shared_ptr<ui::Dialogs> Dialogs;
};

class Shell {
 public:
  // Builds the application and takes the calling thread as the UI thread. When another instance
  // with the same ID runs, hands it args and the working folder, and returns a shell whose
  // Remote() is true and that can do nothing else.
  static base::Result<std::unique_ptr<Shell>> New(Options options,
                                                  const std::vector<std::string>& args);
  virtual ~Shell() = default;

  virtual bool Remote() const = 0;

  // Binds a page service's methods under the service's name; the page calls them as
  // zorv.services.<service>.<method>(...args).
  virtual void Bind(const std::string& service, std::map<std::string, Method> methods) = 0;
  // Sends an event with its JSON payload to every page; queued, never waits for the pages.
  virtual void Emit(std::string_view name, std::string payload) = 0;

  // A new window, or the spare (Options::Spare) when it fits.
  virtual std::shared_ptr<Window> NewWindow(const WindowOptions& options) = 0;
  // Every window not closed for good, oldest first; a spare is one only once it was taken.
  virtual std::vector<std::shared_ptr<Window>> Windows() = 0;
  // Whether a spare's page has loaded and waits to be taken.
  virtual bool SpareReady() { return false; }

  // Runs fn on the UI thread and waits for it (at once when called there). Once the event loop
  // has ended fn is not run.
  virtual void OnUI(const std::function<void()>& fn) = 0;
  // Runs fn on the UI thread once, after delay, without waiting.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Starts fn on a task that the shell owns and joins when it ends.
  virtual void Go(std::function<void()> fn) = 0;

  // Ends the shell's work for good: no more UI work is taken, the bound calls' context ends and
  // every task of the shell is joined.
  virtual void Wait() = 0;

  // Before Run, on the UI thread: does the window system's work that is pending now, without
  // waiting for more, so that the web processes of windows made before the loop go on with their
  // start while the program's own start goes on between turns. The pages' calls that come in
  // meanwhile wait, unanswered, until Run.
  virtual void Turn() {}
  // Runs the event loop on the UI thread until Quit; returns its failure or none.
  virtual base::Error Run() = 0;
  // Ends the event loop: closes every window, on the UI thread, waiting for it.
  virtual void Quit() = 0;

  virtual base::Error OpenURL(const std::string& address) = 0;
  // The dialogs of Options::Dialogs.
  // The chosen files, or an empty list when the user cancelled.
  virtual std::vector<std::string> OpenFiles(const std::string& title,
                                             const std::vector<Filter>& filters) = 0;
  // The chosen folder, or empty when the user cancelled.
  virtual std::string ChooseFolder(const std::string& title, const std::string& start,
                                   bool can_create) = 0;
  // The one file chosen in a single-file open dialog (filters offered in order, the first
  // selected), or empty when the user cancelled or the dialog could not be shown.
  virtual std::string OpenFile(const std::string& title, const std::vector<Filter>& filters);
  virtual std::string ClipboardText() = 0;
  // Puts text on the clipboard; an error when the clipboard can't take it (no display, the event
  // loop has ended).
  virtual base::Error SetClipboardText(const std::string& text) = 0;
};

// Serves the pages' files: "/" and "" give index.html, any other path the file of exactly that
// name; anything else (a missing file, "..", a query-only path) gets 404. No path reaches the
// file system.
Handler Files(std::span<const File> files);

// Whether a display for windows can be opened (a graphical session): without one the shell can't
// be built.
bool HasDisplay();

// The content type for a file name by its extension ("application/octet-stream" when unknown).
std::string_view ContentType(std::string_view name);

}  // namespace zorv::ui
