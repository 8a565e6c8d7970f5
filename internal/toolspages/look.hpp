// The Tools page's look-over: the folders it suggests, the look-over job and the store that keeps
// the last report of each folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/download.hpp"
#include "library/library.hpp"
#include "look/report.hpp"
#include "toolspages/tool.hpp"

namespace zorv::toolspages {

// One folder the page suggests looking over, with its last look-over.
struct ToolFolder {
  std::string Path;
  std::string Name;
  std::string About;   // why it is suggested
  int64_t Found = -1;  // the kept report's number of findings; -1 when none is kept
  int64_t Looked = 0;  // the kept report's time (Unix milliseconds); 0 when none is kept
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &ToolFolder::Path), F("name", &ToolFolder::Name),
                           F("about", &ToolFolder::About), F("found", &ToolFolder::Found),
                           F("looked", &ToolFolder::Looked));
  }
};

// The payload of "look:done": the report, or why there is none.
struct LookDone {
  std::string Dir;
  std::optional<look::Report> Report;
  std::string Error;
  bool Gone = false;  // the folder is not there (any more)
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &LookDone::Dir), F("report", &LookDone::Report),
                           F("error", &LookDone::Error),
                           F("gone", &LookDone::Gone, base::json::kOmitEmpty));
  }
};

// The last look-over report of each of up to 24 folders, in memory and in tools-looks.json.
class looks {
 public:
  // path: the file tools-looks.json; failures to write it are logged and the store goes on in
  // memory.
  looks(std::string path, base::Logger log);
  looks(const looks&) = delete;
  looks& operator=(const looks&) = delete;

  // The kept report of exactly that folder.
  std::optional<look::Report> get(const std::string& folder);
  // Keeps the report of the folder, pushing out the oldest one beyond 24, and writes the file.
  void put(const std::string& folder, look::Report report);

 private:
  // Reads the file once, before the first get or put; a missing or damaged file starts an empty
  // store.
  void load();

  const std::string path_;
  const base::Logger log_;
  std::once_flag loaded_;
  base::Mutex mu_;  // guards by_ and version_
  std::map<std::string, look::Report> by_;
  uint64_t version_ = 0;  // counts puts, so that an older snapshot never overwrites a newer one
  std::mutex write_mu_;   // one file write at a time; guards written_
  uint64_t written_ = 0;
};

// The folders the page suggests, the look-over as the job "look" of the tools' registry, and the
// kept report of each folder (the looks store).
class lookTool : public tool {
 public:
  using tool::tool;

  // Adds the tool's page calls to the Tools page's table.
  void addMethods(bind::Table& t);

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

  base::Mutex mu_;  // guards looks_
  std::shared_ptr<looks> looks_;
};

namespace detail {

// A folder and the number of finished downloads in it.
struct dirCount {
  std::string dir;
  int64_t n = 0;
};

// The folders holding at least 3 finished downloads, most first (equal counts by path), at most
// limit of them.
std::vector<dirCount> busiest(const std::vector<engine::Download>& downloads, size_t limit);

// What makes two files suspects of being copies by content: size and lower-case extension.
struct sizeKey {
  int64_t size = 0;
  std::string ext;
  auto operator<=>(const sizeKey&) const = default;
};
sizeKey sizeKeyOf(const library::File& file);

}  // namespace detail
}  // namespace zorv::toolspages
