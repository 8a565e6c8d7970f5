// The window's page files as the program carries them (the built front end, embedded at build
// time) and the application and tray icons.
#pragma once

#include <span>
#include <string_view>

namespace zorv::frontend {

// One file of the page: its path inside the page's folder ("index.html", "assets/app.js") and
// its bytes.
struct File {
  std::string_view Path;
  std::string_view Bytes;
};

// Every file of the page, in path order.
std::span<const File> Assets();

// The page file at path, or nullptr when the page has no such file.
const File* Find(std::string_view path);

// The application icon: a 256 by 256 PNG image.
std::string_view Icon();

// The tray icon: the application icon drawn 64 by 64, a PNG image with an alpha channel.
std::string_view TrayIcon();

}  // namespace zorv::frontend
