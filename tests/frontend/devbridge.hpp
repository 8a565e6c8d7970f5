// A headless window shell for driving the window's page in a browser: it serves the pages' files
// on 127.0.0.1 and, on the same origin, a WebSocket that carries the page's calls to the bound
// methods and every event to the page. Test builds only: the WebSocket needs the random token
// the bridge prints, and a page of its own origin.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "ui/ui.hpp"

namespace zorv::devbridge {

class Bridge : public ui::Shell {
 public:
  // Listens on 127.0.0.1 with a port of the system's choice.
  static base::Result<std::unique_ptr<Bridge>> New(ui::Options options);

  // The page's address, with the token in its fragment ("http://127.0.0.1:PORT/#token=...").
  virtual std::string Address() const = 0;
  // Called with each line of what the pages did to windows: "made <name>", "<op> <args>".
  virtual void OnRecord(std::function<void(const std::string&)> record) = 0;
  // The folder that the folder dialogs answer from now on ("" at first: the dialog cancelled).
  virtual void ChooseFolderWith(std::string folder) = 0;
};

}  // namespace zorv::devbridge
