/*
 * Answers page requests from a fixed list of files in memory, and holds small helpers for reading
 * a pixel and picking one file. Files takes each response's type from ContentType, by the name's
 * extension.
 */
#include <string>

#include "base/mediatype.hpp"
#include "base/path.hpp"
#include "ui/ui.hpp"

namespace zorv::ui {

Color Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width || y >= Height) return {};
  // Four bytes a pixel, rows unpadded: with Width 10, At(2, 1) starts at (1 * 10 + 2) * 4 = 48.
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(Width) + static_cast<size_t>(x)) * 4;
  if (i + 3 >= Pixels.size()) return {};
  return {Pixels[i], Pixels[i + 1], Pixels[i + 2], Pixels[i + 3]};
}

std::string_view ContentType(std::string_view name) {
  std::string_view type = base::TypeOfExtension(base::Extension(name), base::MediaTypeUse::kPage);
  return type.empty() ? "application/octet-stream" : type;
}

Handler Files(std::span<const File> files) {
  // Captures the span, not the files, so the array must outlive the handler.
  return [files](const Request& req) {
    std::string_view path = req.Path;
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() == '/') path.remove_prefix(1);
    for (const File& f : files) {
      if (f.Path == path) {
        Response r;
        r.ContentType = std::string(ContentType(f.Path));
        r.Body = std::string(f.Bytes);
        return r;
      }
    }
    return Response{404, "text/plain; charset=utf-8", {}, "404 page not found\n"};
  };
}

std::string Shell::OpenFile(const std::string& title, const std::vector<Filter>& filters) {
  auto files = OpenFiles(title, filters);
  return files.empty() ? "" : files.front();
}

}  // namespace zorv::ui
