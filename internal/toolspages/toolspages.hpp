// The Tools page's service: what the library tools share (the job registry, the one media prober,
// the cached TVmaze show look-up) and the tools themselves, one class each (read.hpp, fill.hpp,
// rename.hpp, convert.hpp, look.hpp, dupes.hpp, check.hpp, tags.hpp), whose calls make up the
// one table bound as "ToolsService".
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

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "media/media.hpp"
#include "retag/retag.hpp"
#include "secrets/secrets.hpp"
#include "service/service.hpp"
#include "toolspages/check.hpp"
#include "toolspages/convert.hpp"
#include "toolspages/dupes.hpp"
#include "toolspages/events.hpp"
#include "toolspages/fill.hpp"
#include "toolspages/look.hpp"
#include "toolspages/read.hpp"
#include "toolspages/rename.hpp"
#include "toolspages/tags.hpp"
#include "tvmaze/tvmaze.hpp"
#include "ui/ui.hpp"

namespace zorv::bind {
class Table;
}  // namespace zorv::bind

namespace zorv::toolspages {

inline const base::Error ErrBusy = base::New("Zorv is already at it; stop that first");
// A folder given by a path that isn't absolute: it would be read against the program's own
// working folder, and its files handed to ffprobe as they stand.
inline const base::Error ErrRelativeFolder = base::New("give the folder's full path");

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

  // The page calls, as bound under "ToolsService": every tool's.
  std::map<std::string, ui::Method> methods();

  // Renaming files by template, and its one undo.
  renameTool& renames() { return renames_; }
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
  [[nodiscard]] std::pair<tvmaze::Show, base::Error> show(const base::Context& ctx,
                                                          std::string_view name);
  // Sends the page event N (events.hpp's table) with its payload.
  template <bind::Name N>
  void emit(const bind::PayloadOf<kEvents, N>& payload) {
    seam_.emit(N.view(), base::json::Marshal(payload));
  }

  // Cancels every run and waits for them until ctx ends.
  bool close(const base::Context& ctx);

 private:
  const ToolsSeam seam_;
  readTool reads_{*this, seam_};
  fillTool fills_{*this, seam_};
  renameTool renames_{*this, seam_};
  convertTool converts_{*this, seam_};
  lookTool looks_{*this, seam_};
  dupesTool dupes_{*this, seam_};
  checkTool checks_{*this, seam_};
  tagsTool tags_{*this, seam_};

  base::Mutex mu_;  // guards probe_ and shows_
  std::shared_ptr<media::Prober> probe_;
  std::map<std::string, showLookup> shows_;

  // Last, so that its runs end before the rest goes.
  jobs jobs_;
};

}  // namespace zorv::toolspages
