// The tray icon with its menu. On Linux a StatusNotifierItem through libayatana-appindicator: it
// has no tooltip and no left click, so the tooltip text becomes the indicator's title and the
// first menu entry is its click (middle-click) target. Nothing of GTK shows in this header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::ui {

class Shell;

// One menu row: an entry, a check box or a separator.
struct MenuItem {
  enum class Kind { Entry, Check, Separator };
  Kind Type = Kind::Entry;
  std::string Label;
  bool Checked = false;  // check boxes only
  bool Enabled = true;
  std::function<void()> OnClick;  // runs on a task of the shell, not on the UI thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The icon as PNG bytes.
  virtual void SetIcon(std::string png) = 0;
  // The tooltip (the indicator's title on Linux).
  virtual void SetTooltip(const std::string& text) = 0;
  // Replaces the whole menu.
  virtual void SetMenu(std::vector<MenuItem> items) = 0;
  // handler runs on a task of the shell when the icon is clicked. On Linux the icon's click is the
  // first menu entry (a middle click activates it): handler runs for it when that entry has no
  // OnClick of its own.
  virtual void OnClick(std::function<void()> handler) = 0;
};

// Makes the shell's tray icon, named id. Work is handed to the shell's UI thread; shell must
// outlive the tray. Icons are written as files into an owner-only folder of the user's
// ($XDG_RUNTIME_DIR/zorv, else /tmp/zorv-<uid>), once per picture.
base::Result<std::unique_ptr<Tray>> NewTray(Shell& shell, const std::string& id);

// Whether the desktop shows tray icons now: a StatusNotifierWatcher on the session bus answers,
// within limit, that a host (a panel) has registered with it. Blocks the calling thread.
bool TrayHostAnswers(std::chrono::milliseconds limit);

}  // namespace zorv::ui
