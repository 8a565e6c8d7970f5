// The Tools page's service: what the library tools share (the job registry, the one media prober,
// the cached TVmaze show look-up) and the calls of the folder reading and of the subtitles and
// lyrics run. The other tools add their calls to the same table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tools_check.hpp"
#include "app/tools_convert.hpp"
#include "app/tools_dupes.hpp"
#include "app/tools_look.hpp"
#include "app/tools_rename.hpp"
#include "app/tools_tags.hpp"
#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "fill/fill.hpp"
#include "library/library.hpp"
#include "media/media.hpp"
#include "retag/retag.hpp"
#include "secrets/secrets.hpp"
#include "service/service.hpp"
#include "tvmaze/tvmaze.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

namespace bind {
class Table;
}  // namespace bind

inline const base::Error ErrBusy = base::New("Zorv is already at it; stop that first");
inline const base::Error ErrNoSite =
    base::New("give the address of a page that lists the episodes or videos");
inline const base::Error ErrNoPassword =
    base::New("give the account's password too, or no account");
// A folder given by a path that isn't absolute: it would be read against the program's own
// working folder, and its files handed to ffprobe as they stand.
inline const base::Error ErrRelativeFolder = base::New("give the folder's full path");

// The page record sent when a tool's run ends; its error is empty after a run that finished.
struct ToolDone {
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("error", &ToolDone::Error));
  }
};

// What to read or look over: a folder (with its sub-folders when deep), or only the picked files.
struct LookRequest {
  std::string Dir;
  bool Deep = false;
  std::vector<std::string> Files;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &LookRequest::Dir), F("deep", &LookRequest::Deep),
                           F("files", &LookRequest::Files));
  }
};

// One file of a folder's listing: the library's record, its ffprobe facts and its languages.
struct ToolFile {
  library::File File;
  std::optional<media::Info> Info;  // none when probing failed
  std::string Error;                // the probe's error text
  std::optional<std::vector<std::string>> Languages = std::vector<std::string>{};
  bool HasLyrics = false;

  // Fills Languages and HasLyrics from the probe facts and the files beside it: the languages
  // inside the file first, then those beside it, each base language once.
  void has();

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple_cat(
        base::json::Embed(&ToolFile::File),
        std::make_tuple(F("info", &ToolFile::Info), F("error", &ToolFile::Error, kOmitEmpty),
                        F("languages", &ToolFile::Languages),
                        F("hasLyrics", &ToolFile::HasLyrics)));
  }
};

// The payload of "folder:done".
struct FolderRead {
  std::string Dir;
  std::optional<std::vector<ToolFile>> Files = std::vector<ToolFile>{};
  bool More = false;
  std::string Error;
  bool Gone = false;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &FolderRead::Dir), F("files", &FolderRead::Files),
                           F("more", &FolderRead::More), F("error", &FolderRead::Error),
                           F("gone", &FolderRead::Gone, base::json::kOmitEmpty));
  }
};

// How far a run over a folder's files has got.
struct LookProgress {
  std::string Dir;
  int64_t Done = 0;
  int64_t Total = 0;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &LookProgress::Dir), F("done", &LookProgress::Done),
                           F("total", &LookProgress::Total));
  }
};

// The argument of Start: the files to give subtitles and lyrics, and how.
struct FillRequest {
  std::vector<std::string> Paths;
  std::string Lyrics;     // "", "lrc" or "off", passed on as it is
  std::string Subtitles;  // "opensubtitles", "site", or anything else for none
  std::string Site;       // for "site": a page listing the episodes or videos
  bool Sidecar = false;
  std::vector<std::string> Languages;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("paths", &FillRequest::Paths), F("lyrics", &FillRequest::Lyrics),
                           F("subtitles", &FillRequest::Subtitles), F("site", &FillRequest::Site),
                           F("sidecar", &FillRequest::Sidecar),
                           F("languages", &FillRequest::Languages));
  }
};

// The payload of "fill:file": the file's place in the run, and how it fares.
struct FillProgress {
  int64_t Index = 0;
  fill::Result Result;
  static constexpr auto JsonFields() {
    return std::tuple_cat(std::make_tuple(base::json::F("index", &FillProgress::Index)),
                          base::json::Embed(&FillProgress::Result));
  }
};

// The payload of "fill:done"; the error is empty after a finished or stopped run.
struct FillDone {
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("error", &FillDone::Error));
  }
};

// The user's OpenSubtitles settings as the page sees them: whether a key is stored, and the
// account's user name. The key and the password themselves never go back to the page.
struct OpenSubtitlesAccount {
  bool Key = false;
  std::string User;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("key", &OpenSubtitlesAccount::Key),
                           F("user", &OpenSubtitlesAccount::User));
  }
};

// The long tool runs: at most one run per job name, each on a task of the registry's own group.
// A second start of a name either replaces the running one (cancelling it) or is refused.
class jobs {
 public:
  // limit: the most bodies that run at once; more wait for a free task.
  explicit jobs(size_t limit = 16);
  // Cancels every run and waits for its body.
  ~jobs();
  jobs(const jobs&) = delete;
  jobs& operator=(const jobs&) = delete;

  using Body = std::function<void(const base::Context& ctx)>;
  // Starts body as the run of name and returns at once. With a run of that name registered: with
  // replace, that run is cancelled (not waited for) and this one takes its place; without,
  // ErrBusy and nothing changes. After close, base::kCanceled.
  base::Error start(const std::string& name, bool replace, Body body);
  // Cancels the run of name and frees the name at once; nothing when none runs.
  void cancel(const std::string& name);
  // Whether a run of name is registered.
  bool running(const std::string& name);
  // Refuses further runs, cancels every run and waits for their bodies until ctx ends; true when
  // every body has ended. Quitting calls it, so that no tool's program outlives the window.
  bool close(const base::Context& ctx);

 private:
  struct run {
    base::CancelFunc stop;
  };
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<run>> runs_;
  base::Tasks tasks_;
};

// One kept TVmaze answer: the show, or why there is none.
struct showLookup {
  tvmaze::Show show;
  base::Error err;
};

// What the tools service needs of the window application; tests give it directly.
struct ToolsSeam {
  // The running service, or why there is none yet ("zorv is still starting").
  std::function<base::Result<std::shared_ptr<::zorv::service::Service>>()> service;
  // Sends a page event with its JSON payload.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  base::Logger log = base::Logger::Default();
  // TVmaze's and OpenSubtitles' addresses; empty: the public ones.
  std::string TVmaze;
  std::string OpenSubtitles;
  // The credential store behind the OpenSubtitles settings; none: the desktop's own.
  std::shared_ptr<secrets::Backend> Secrets;
  // How long a show look-up and a check of the OpenSubtitles settings may take.
  base::Duration ShowLimit = std::chrono::seconds(15);
  base::Duration CheckLimit = std::chrono::seconds(30);

  // Tags & covers: the catalogues' addresses (empty: the public ones), the tag store's clock,
  // the finder's pacing (tests put in their clock, the benchmark zero spacing), and the
  // tags-done notification.
  std::string ITunes;
  std::string Deezer;
  std::string MusicBrainz;
  std::string CoverArt;
  std::function<base::Time()> TagClock = base::Time::Now;
  std::optional<retag::Pacing> TagPacing;
  std::function<void(const tagTally&)> tagsLookedUp;
};

class ToolsService {
 public:
  explicit ToolsService(ToolsSeam seam);
  // Cancels every run and waits for it.
  ~ToolsService();
  ToolsService(const ToolsService&) = delete;
  ToolsService& operator=(const ToolsService&) = delete;

  // The page calls, as bound under "ToolsService".
  std::map<std::string, ui::Method> methods();

  // Folder reading: starts the job "read" (replacing a running read); the listing arrives as
  // "folder:progress" and "folder:done".
  base::Error Read(const std::shared_ptr<::zorv::service::Service>& svc, LookRequest request);

  // The subtitles and lyrics run, as the job "fill"; its files are told in "fill:file" and its
  // end in "fill:done".
  base::Error Start(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
                    const FillRequest& request);
  void Stop();
  OpenSubtitlesAccount OpenSubtitles(const ::zorv::service::Service& svc);
  base::Result<OpenSubtitlesAccount> SetOpenSubtitles(const base::Context& ctx,
                                                      const ::zorv::service::Service& svc,
                                                      std::string key, std::string user,
                                                      std::string password);

  // The check of files, the better-copy search and the fixes of broken files.
  checkTool& checks() { return checks_; }
  // Tags & covers: looking files up, picking, searching and writing tags.
  tagsTool& tags() { return tags_; }

  // What the tools share.
  jobs& runs() { return jobs_; }
  // The one prober, remade only when the service's ffprobe path changes.
  std::shared_ptr<media::Prober> prober(const ::zorv::service::Service& svc);
  // The show TVmaze finds for the name, kept for the program's life by the name trimmed and in
  // lower case; failures other than "no such show" are asked again next time.
  std::pair<tvmaze::Show, base::Error> show(const base::Context& ctx, std::string_view name);

  // Cancels every run and waits for them until ctx ends.
  bool close(const base::Context& ctx);

 private:
  struct credentials {
    std::string key;
    std::string user;
    std::string password;
  };
  void emit(std::string_view name, const auto& payload) {
    seam_.emit(name, base::json::Marshal(payload));
  }
  void read(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
            const LookRequest& request);
  void fillRun(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
               const ::zorv::service::FillJob& job);
  std::unique_ptr<secrets::Store> store(const ::zorv::service::Service& svc);
  base::Result<credentials> readCredentials(const ::zorv::service::Service& svc);
  base::Result<std::shared_ptr<fill::OpenSubtitles>> openSubtitles(
      const ::zorv::service::Service& svc);
  std::shared_ptr<fill::OpenSubtitles> client(const credentials& c) const;

  const ToolsSeam seam_;
  checkTool checks_{*this, seam_};
  tagsTool tags_{*this, seam_};

  base::Mutex mu_;  // guards probe_ and shows_
  std::shared_ptr<media::Prober> probe_;
  std::map<std::string, showLookup> shows_;

  // Last, so that its runs end before the rest goes.
  jobs jobs_;

  // Renaming files by template, and its one undo.
 public:
  // The plan for the request's files: each probed for its tags, the kind and template chosen, the
  // show looked up for episodes; within a minute for all probes and look-ups.
  base::Result<RenamePlan> PlanRename(const base::Context& ctx, ::zorv::service::Service& svc,
                                      const RenameRequest& request);
  // Carries out the changes that stay in their folder and keep their extension, keeping the moves
  // for one undo. Failures travel in the answer's Error.
  RenameDone Rename(const std::vector<rename::Change>& changes);
  // Whether a rename is kept to undo.
  bool CanUndoRename();
  // Moves the files of the kept rename back and forgets it; the number of videos and songs.
  base::Result<int64_t> UndoRename();

 private:
  std::pair<std::string, base::Error> episodeTitle(const base::Context& ctx,
                                                   const std::string& show, int64_t season,
                                                   int64_t episode);
  base::Result<std::string> undoPath();
  base::Error keepUndo(const std::vector<rename::Rename>& moves);
  base::Result<std::vector<rename::Rename>> lastRename();

  // One rename or undo at a time, so that their moves and undo records don't interleave.
  std::mutex rename_mu_;
  // Conversion and look-over.
 public:
  // The encoders the service's ffmpeg has, found within 60 s.
  convert::Encoders Encoders(const ::zorv::service::Service& svc);
  // The plans of the request's files, within 60 s.
  std::vector<convert::Plan> PlanConvert(const ::zorv::service::Service& svc,
                                         const ConvertRequest& request);
  // Converts the request's files as the job "convert", refused while one runs; each file is told
  // in "convert:file" and the end in "convert:done".
  base::Error Convert(const std::shared_ptr<::zorv::service::Service>& svc, ConvertRequest request);
  void StopConvert();

 private:
  // The plans of the media files among paths (absolute, still there), one probe after the other.
  std::vector<convert::Plan> plans(const base::Context& ctx, const ::zorv::service::Service& svc,
                                   const std::vector<std::string>& paths,
                                   const convert::Options& options);
  void convertRun(const base::Context& ctx, const ::zorv::service::Service& svc,
                  const ConvertRequest& request);

 public:
  // The folders the page suggests looking over, at most 8, each with its kept look-over.
  std::vector<ToolFolder> Folders(::zorv::service::Service& svc);
  // The kept look-over of a folder; none for a path that isn't a folder, or before the service
  // runs.
  std::optional<look::Report> LastLook(const std::string& folder);
  // Looks a folder or picked files over as the job "look", replacing a running one; progress
  // comes as "look:progress" and the report as "look:done".
  base::Error Look(const std::shared_ptr<::zorv::service::Service>& svc, LookRequest request);
  void StopLook();

 private:
  // The looks store, made on first use once the service runs; none before.
  std::shared_ptr<looks> looked();
  void lookRun(const base::Context& ctx, ::zorv::service::Service& svc, const LookRequest& request);
  base::Result<look::Report> look(const base::Context& ctx, ::zorv::service::Service& svc,
                                  const std::function<void(int64_t done, int64_t total)>& progress,
                                  const LookRequest& request);
  // The title TVmaze gives an episode, or "" when it knows none.
  look::EpisodeTitle episodeTitle(const base::Context& ctx);

  std::shared_ptr<looks> looks_;  // guarded by mu_

  // Duplicates and the bin.
 public:
  // Starts the job "dupes" (replacing a running one); its stages come as "dupes:progress" and
  // its groups as "dupes:done".
  base::Error FindDupes(const std::shared_ptr<::zorv::service::Service>& svc, DupesRequest request);
  void StopDupes();
  // Moves each allowed path to the Trash, reporting every refusal or failure on its own path.
  Binned Bin(const std::vector<std::string>& paths);
  // The file's print, kept between searches while the file keeps its size and time.
  base::Result<dupes::Print> printOf(const base::Context& ctx, const std::string& ffmpeg,
                                     const std::string& path);

 private:
  struct dupesFound {
    std::vector<dupes::Group> groups;
    int64_t files = 0;
    base::Error err;
  };
  void dupesMethods(bind::Table& t);
  dupesFound findDupes(const base::Context& ctx, ::zorv::service::Service& svc,
                       const std::vector<std::string>& folders,
                       const std::vector<std::string>& files, const std::string& mode);

  prints prints_;
};

namespace detail {
// The path with "." and ".." resolved, separators single and no trailing separator.
std::string cleanPath(std::string_view path);
// The wanted subtitle languages: trimmed, empty ones dropped, each once; fallback alone when none
// is left.
std::vector<std::string> fillLanguages(const std::vector<std::string>& wanted,
                                       const std::string& fallback);
}  // namespace detail

}  // namespace zorv::app
