// The Tools page's check of files and what it offers for the broken ones: the records of the
// check and better-copy jobs, the broken files a check remembers, and the rules that turn a
// broken file into a download that replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "checkup/checkup.hpp"
#include "engine/add_request.hpp"
#include "engine/download.hpp"
#include "meta/meta.hpp"
#include "playlist/list.hpp"
#include "playlist/quality.hpp"
#include "toolspages/tool.hpp"

namespace zorv::toolspages {

inline const base::Error ErrNotFlagged =
    base::New("the last check didn't find it broken; check again");
inline const base::Error ErrGone = base::New("it isn't there any more");
inline const base::Error ErrChanged = base::New("it changed since it was checked; check again");
inline const base::Error ErrNotVideo = base::New("it isn't a video");
inline const base::Error ErrNotWrappedSong = base::New("it isn't an M4A under an MP3's name");
inline const base::Error ErrNotBrokenSong = base::New("it isn't a broken song");
inline const base::Error ErrWhichSong = base::New("its tags and name don't say which song it is");
inline const base::Error ErrNotALink =
    base::New("that doesn't look like a link (it should start with http:// or https://)");
inline const base::Error ErrNotFilePath = base::New("not a file's path");

// What the check job looks at: dropped files, else a folder (with its sub-folders when deep);
// with zorv, also every finished download of the list wherever it lies.
struct CheckRequest {
  std::string Dir;
  bool Deep = false;
  std::vector<std::string> Files;
  bool Zorv = false;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &CheckRequest::Dir), F("deep", &CheckRequest::Deep),
                           F("files", &CheckRequest::Files), F("zorv", &CheckRequest::Zorv));
  }
};

// The payload of "check:done".
struct CheckDone {
  // Both lists are written as [] when empty.
  std::optional<std::vector<checkup::Issue>> Issues = std::vector<checkup::Issue>{};
  int64_t Fine = 0;
  // Checked files that are finished downloads with a picture: what a better copy is looked for.
  std::optional<std::vector<std::string>> Videos = std::vector<std::string>{};
  std::string Error;  // why the check couldn't begin
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("issues", &CheckDone::Issues), F("fine", &CheckDone::Fine),
                           F("videos", &CheckDone::Videos), F("error", &CheckDone::Error));
  }
};

// The argument of GetFromLink: a page for a broken video, and other broken videos of the same
// show to find on it.
struct LinkAgain {
  std::string Path;
  std::string Link;
  std::vector<std::string> Others;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &LinkAgain::Path), F("link", &LinkAgain::Link),
                           F("others", &LinkAgain::Others));
  }
};

// One file's answer of GetFromLink: the download that replaces it, or why it was not taken.
struct GotAgain {
  std::string Path;
  std::string Download;
  std::string Error;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("path", &GotAgain::Path),
                           F("download", &GotAgain::Download, kOmitEmpty),
                           F("error", &GotAgain::Error, kOmitEmpty));
  }
};

// One broken file of the last check, as it was then.
struct flaggedFile {
  checkup::Issue issue;
  int64_t modified = 0;  // Unix milliseconds
  meta::Tags tags;       // as probed; for a wrapped song, those of the song inside
  base::Duration length{};
};

// The Tools page's check of files, its better-copy search and the fixes it offers for the broken
// files: the check and the search run as the jobs "check" and "better" of the tools' registry,
// and the broken files of the last completed check are remembered for the fixes.
class checkTool : public tool {
 public:
  using tool::tool;

  // Adds the tool's page calls to the Tools page's table.
  void addMethods(bind::Table& t);

  // Starts the job "check" (replacing a running one); it reports in "check:progress" and
  // "check:done" and remembers the broken files it found.
  base::Error CheckFiles(const std::shared_ptr<::zorv::service::Service>& svc,
                         CheckRequest request);
  void StopCheck();
  // Starts the job "better" over the paths; "better:progress", "better:found", "better:done".
  base::Error FindBetter(const std::shared_ptr<::zorv::service::Service>& svc,
                         std::vector<std::string> paths);
  void StopBetter();
  // A finished download afresh in its place; the new download's id.
  base::Result<std::string> GetAgain(const std::shared_ptr<::zorv::service::Service>& svc,
                                     const std::string& id);
  // A finished download again at the quality row of the height ("best" when none has it).
  base::Result<std::string> SwapBetter(const std::shared_ptr<::zorv::service::Service>& svc,
                                       const std::string& id, int64_t height);
  // Shows the file in its folder; a path that isn't absolute is refused.
  base::Error RevealFile(const std::string& path);
  // Repairs a song the last check found wrapped, into form ("m4a" or "mp3").
  base::Result<checkup::Unwrapped> Repair(const base::Context& ctx,
                                          const std::shared_ptr<::zorv::service::Service>& svc,
                                          const std::string& path, const std::string& form);
  // Gets a broken song again from a YouTube Music search in its place; the download's id.
  base::Result<std::string> GetSongAgain(const std::shared_ptr<::zorv::service::Service>& svc,
                                         const std::string& path);
  // Gets broken videos again from a page that lists them (or is one); one answer per file.
  base::Result<std::vector<GotAgain>> GetFromLink(
      const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
      const LinkAgain& request);

 private:
  void check(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
             const CheckRequest& request);
  void better(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
              const std::vector<std::string>& paths);
  // Replaces the table of broken files with those of a completed check, unless ctx has ended;
  // whether it did.
  bool flag(const base::Context& ctx, const std::vector<checkup::Issue>& issues,
            const std::vector<checkup::File>& files);
  // Takes a flagged, unchanged file out of the table for one fix; unclaim puts it back.
  base::Result<flaggedFile> claim(const std::string& path);
  void unclaim(const flaggedFile& file);
  base::Result<flaggedFile> claimVideo(const std::string& path);

  base::Mutex mu_;  // guards flagged_
  // The broken files of the last completed check; none before the first.
  std::optional<std::map<std::string, flaggedFile>> flagged_;
};

namespace detail {

// The finished downloads of the list (newest first) by their file's path; of several with one
// path, the last listed.
std::map<std::string, engine::Download> finished(const std::vector<engine::Download>& list);

// What the check knows of a finished download.
checkup::Known knownOf(const engine::Download& d);

// The quality row to get a file of this picture height again in: the smallest listed height not
// below height − 16, else "best".
playlist::Quality againQuality(int64_t height);

// The season and episode an entry is for: its label's, else those in its title.
std::pair<int, int> entryEpisode(const playlist::Entry& entry);

// The index of the one entry of the playlist for this episode (of this season, when the list
// has seasons and season is above 0); -1 for none or several.
int64_t episodeAt(int season, int episode, const playlist::Playlist& list);

// Only the letters and digits of text, in lower case.
std::string fold(std::string_view text);

// The tags to search for a broken song with: the probed title, artist and album, the ID3 tag's
// when the probe gave no title, placeholders dropped, gaps filled from the file's name.
meta::Tags songTags(const std::string& path, const meta::Tags& probed);

// The download of a playlist entry in place of the broken file.
engine::AddRequest entryAgain(int64_t index, const playlist::Playlist& list,
                              const flaggedFile& file);

}  // namespace detail
}  // namespace zorv::toolspages
