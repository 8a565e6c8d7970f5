// Comparing a download that waits in "there" with the file already holding its name.
#include <filesystem>

#include "app/app.hpp"
#include "app/downloads.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "engine/engine.hpp"
#include "fileinfo/fileinfo.hpp"
#include "web/web.hpp"

namespace zorv::app {

namespace detail {

namespace {

// The host of an http or https address without port and a leading "www.".
std::string sourceOf(const std::string& address) {
  auto [url, ok] = web::Address(address);
  if (!url || !ok) return "";
  std::string host = url->Hostname();
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

// Only ASCII letters change, so the bytes of other UTF-8 characters stay intact.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

// Describes the download from its record alone, without reading a file.
FileSide comingSide(const engine::Download& d) {
  FileSide s;
  s.Name = d.Name();
  // With the audio choice "mp3", "Song" becomes "Song.mp3", while a name that already has an
  // extension is left alone.
  if (!d.Choice.Audio.empty() && base::Extension(s.Name).empty()) {
    s.Name += "." + d.Choice.Audio;
  }
  s.Size = d.Size;
  s.Estimated = d.Estimated;
  s.Length = d.Length;
  s.Format = d.Choice.Audio;
  meta::Tags known = d.Meta.Known(d.Title);
  s.Title = known.Title.empty() ? d.Title : known.Title;
  s.Artist = known.Artist;
  s.Album = known.Album;
  // Without a label the audio choice stands in, so "mp3" shows as "MP3"; with neither, the quality
  // is empty.
  s.Quality = d.Label.empty() ? upper(d.Choice.Audio) : d.Label;
  s.Source = sourceOf(d.Page.empty() ? d.URL : d.Page);
  return s;
}

FileSide thereSide(const base::Context& ctx, const std::string& ffmpeg, const std::string& path) {
  FileSide s;
  s.Name = std::filesystem::path(path).filename().string();
  auto st = base::Stat(path);
  if (!st) return s;  // gone meanwhile: its name and nothing else
  s.Size = st->st_size;
  // Milliseconds since the epoch: 12 s and 345678901 ns give 12000 + 345 = 12345. The cast widens
  // the seconds before they are multiplied.
  s.Modified = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000 + st->st_mtim.tv_nsec / 1000000;
  // Bounds the read by kReadLimit; call must stay in scope until Read returns, as it holds the
  // context used there.
  limited call(ctx, kReadLimit);
  fileinfo::FileFacts f = fileinfo::Read(call.ctx, ffmpeg, path);
  s.Length = std::chrono::duration<double>(f.Length).count();
  s.Bitrate = f.Bitrate;
  // Video comes before audio, and the separator appears only between two codecs, so a file with
  // sound alone shows just that codec.
  for (const std::string* codec : {&f.Video, &f.Audio}) {
    if (codec->empty()) continue;
    if (!s.Format.empty()) s.Format += " · ";
    s.Format += *codec;
  }
  s.Width = f.Width;
  s.Height = f.Height;
  s.Title = f.Title;
  s.Artist = f.Artist;
  s.Album = f.Album;
  return s;
}

}  // namespace detail

// Passes on the engine's error for an id it can't get, and gives ErrNotWaiting when the download
// has no file in its way. A file that has vanished since is no error: its side then carries only
// the name.
base::Result<Comparison> DownloadsService::Compare(const base::Context& ctx, engine::Engine& engine,
                                                   const std::string& ffmpeg,
                                                   const std::string& id) {
  auto d = engine.Get(id);
  if (!d) return std::unexpected(d.error());
  if (d->There.empty()) return std::unexpected(ErrNotWaiting);
  Comparison c;
  c.There = detail::thereSide(ctx, ffmpeg, d->There);
  c.Coming = detail::comingSide(*d);
  return c;
}

}  // namespace zorv::app
