// The Tools page's "Tags & covers" tool: its page records, the bookkeeping of a tags job, and the
// tool itself (tagsTool: the jobs and the page calls, tools_tags.cpp); the store is tagLooks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "retag/retag.hpp"
#include "toolspages/tagstore.hpp"

namespace zorv::media {
class Prober;
struct Info;
}  // namespace zorv::media

#include "toolspages/tool.hpp"

namespace zorv::toolspages {

// MatchTags's argument: the files to look up, and whether to look up also those the store knows.
struct TagsLookUp {
  std::vector<std::string> Paths;
  bool Again = false;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("paths", &TagsLookUp::Paths), F("again", &TagsLookUp::Again));
  }
};

// "tags:looking": a file's look-up begins.
struct TagsLooking {
  std::string Path;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("path", &TagsLooking::Path));
  }
};

// One file's result: its place in the job's list (-1 when it comes from the store), the match,
// and whether it came from the store (kept) and was picked by the user.
struct TagsMatch {
  int64_t Index = 0;
  retag::Match Match;
  bool Kept = false;
  bool Picked = false;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple_cat(std::make_tuple(F("index", &TagsMatch::Index)),
                          base::json::Embed(&TagsMatch::Match),
                          std::make_tuple(F("kept", &TagsMatch::Kept, kOmitEmpty),
                                          F("picked", &TagsMatch::Picked, kOmitEmpty)));
  }
};

// KnownTags's answer; its lists are never null.
struct TagsKnown {
  std::optional<std::vector<TagsMatch>> Matches = std::vector<TagsMatch>{};
  bool Running = false;
  std::optional<std::vector<std::string>> Asked = std::vector<std::string>{};
  std::optional<std::vector<std::string>> Looking = std::vector<std::string>{};
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("matches", &TagsKnown::Matches), F("running", &TagsKnown::Running),
                           F("asked", &TagsKnown::Asked), F("looking", &TagsKnown::Looking));
  }
};

struct TagPick {
  std::string Path;
  retag::Found Found;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &TagPick::Path), F("found", &TagPick::Found));
  }
};

struct TagSearch {
  std::string Path;
  std::string Query;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &TagSearch::Path), F("query", &TagSearch::Query));
  }
};

// "tagwrite:file": one file written (an empty error) or failed.
struct TagWritten {
  std::string Path;
  std::string Error;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &TagWritten::Path), F("error", &TagWritten::Error));
  }
};

// How a tags job fared: files found for sure, files waiting for a pick, and the job's kinds.
struct tagTally {
  int64_t sure = 0;
  int64_t unsure = 0;
  int64_t files = 0;
  bool songs = false;   // every file is a song
  bool videos = false;  // every file is a video
};

// The bookkeeping of one tags job: its files, those being looked up, and the results so far.
class tagRun {
 public:
  tagRun(std::vector<std::string> paths, bool again) : paths_(std::move(paths)), again_(again) {}

  const std::vector<std::string>& paths() const { return paths_; }
  bool again() const { return again_; }
  // The file's look-up begins.
  void looking(const std::string& path);
  // The file's look-up ended without a result.
  void forget(const std::string& path);
  // The file's result; it is looked up no more.
  void found(const TagsMatch& m);
  // Copies of the asked list, the files being looked up (in the job's order) and the results.
  struct snapshot {
    std::vector<std::string> asked;
    std::vector<std::string> looking;
    std::map<std::string, TagsMatch> got;
  };
  snapshot state();
  tagTally tally();

 private:
  const std::vector<std::string> paths_;
  const bool again_;
  base::Mutex mu_;  // guards now_ and got_
  std::set<std::string> now_;
  std::map<std::string, TagsMatch> got_;
};

// The Tools page's "Tags & covers": the "tags" job that looks files up in the catalogues and
// TVmaze, the answers for a page that opens meanwhile, picking, completing and searching by
// hand, and the "tagwrite" job that writes the user's choices. Its jobs run on the tools'
// registry.
class tagsTool : public tool {
 public:
  using tool::tool;

  // Adds the tool's page calls to the Tools page's table.
  void addMethods(bind::Table& t);

  // Starts the job "tags" over the absolute paths of songs and videos, replacing a running one;
  // results arrive as "tags:looking", "tags:match" and "tags:done".
  base::Error MatchTags(const std::shared_ptr<::zorv::service::Service>& svc, TagsLookUp request);
  // What the running job and the store know of the paths.
  TagsKnown KnownTags(const std::shared_ptr<::zorv::service::Service>& svc,
                      const std::vector<std::string>& paths);
  base::Result<retag::Found> CompleteTag(const base::Context& ctx, retag::Found f);
  base::Error PickTag(const std::shared_ptr<::zorv::service::Service>& svc, const TagPick& pick);
  void StopTags();
  base::Result<std::vector<retag::Found>> SearchTags(
      const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
      const TagSearch& search);
  // Starts the job "tagwrite" (refused while one runs); its files are told in "tagwrite:file"
  // and its end in "tagwrite:done".
  base::Error WriteTags(const std::shared_ptr<::zorv::service::Service>& svc,
                        std::vector<retag::Write> writes);
  // The one song finder and the one tag store, made on first use.
  std::shared_ptr<retag::Finder> tagFinder();
  std::shared_ptr<toolspages::tagLooks> tagLooks(const ::zorv::service::Service& svc);

 private:
  std::shared_ptr<tagRun> beginTags(std::vector<std::string> paths, bool again);
  void endTags(const std::shared_ptr<tagRun>& run);
  void tagsJob(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
               const std::shared_ptr<tagRun>& run);
  void lookUpTags(const base::Context& ctx, const std::shared_ptr<tagRun>& run, size_t index,
                  media::Prober& probe);
  bool matchSong(const base::Context& ctx, retag::Match& m, const media::Info& info);
  void matchEpisode(const base::Context& ctx, retag::Match& m, const std::string& query);
  void writeTags(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
                 const std::vector<retag::Write>& writes);

  base::Mutex mu_;  // guards the fields below
  std::shared_ptr<retag::Finder> finder_;
  std::shared_ptr<toolspages::tagLooks> tagsKnown_;
  std::shared_ptr<tagRun> tagRun_;
};

// The text of the tags-done notification.
std::string tallyText(int64_t found, int64_t to_pick, int64_t files, bool songs, bool videos);

}  // namespace zorv::toolspages
