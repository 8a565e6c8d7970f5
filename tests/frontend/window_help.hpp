// What the window tests do with the test desktop itself: find where a window's page is on the
// screen, drag files onto it as a file manager does, and keep a picture of it for a reviewer.
// Each works while a window shell runs its loop on the UI thread. Kept apart from the tests, whose
// headers don't mix with X11's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorv::windowhelp {

// Where the point (x, y) of the web view in the shown window titled title is on the screen, or
// {-1, -1} when there is no such window.
std::pair<int, int> OnScreen(const std::string& title, int x, int y);

// Writes a window's picture (ui::Image's RGBA rows) as a PNG file; the error's text, or empty.
std::string SavePNG(int width, int height, const std::vector<uint8_t>& rgba,
                    const std::string& path);

// Files dragged as a file manager drags them: from a window of the test's own, at the screen's
// top left corner, that offers them as "text/uri-list", with the X server's own pointer (XTest)
// pressing, moving and letting go, so that the drop takes the X drag-and-drop protocol, the web
// view and the window shell's own way to the page.
class FileDrag {
 public:
  explicit FileDrag(const std::vector<std::string>& paths);
  ~FileDrag();
  FileDrag(const FileDrag&) = delete;
  FileDrag& operator=(const FileDrag&) = delete;

  // Drags the files from their window to the screen point (x, y) and drops them there; what went
  // wrong on the way, or empty.
  std::string DropAt(int x, int y);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::windowhelp
