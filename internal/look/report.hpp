// The look-over report: from what a look-over learned about a folder (its scan, every file's
// probe facts, where videos stop, the lengths their downloads recorded, quick sums), a few lines
// that say what is wrong and which Tools page tool fixes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "library/library.hpp"
#include "look/look.hpp"

namespace zorv::look {

// The Tools page tool that deals with a finding: "check", "subtitles", "tags", "rename",
// "dupes" or "convert".
using Tool = std::string;

// One line of the report.
struct Finding {
  look::Tool Tool;
  bool Needs = false;              // it needs the user's attention; such findings come first
  std::string Title;               // the headline, with the number of files in it
  std::string Lead;                // the first file's name, where the finding shows one
  std::string Detail;              // why, what was found, or how many more
  std::string Action;              // the caption of the finding's button
  std::vector<std::string> Paths;  // every file concerned, in scan order; never empty

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(
        F("tool", &Finding::Tool), F("needs", &Finding::Needs), F("title", &Finding::Title),
        F("lead", &Finding::Lead, base::json::kOmitEmpty), F("detail", &Finding::Detail),
        F("action", &Finding::Action), F("paths", &Finding::Paths));
  }
};

// What a look-over of a folder found.
struct Report {
  std::string Dir;
  int64_t Videos = 0;
  int64_t Songs = 0;
  std::optional<std::vector<Finding>> Findings = std::vector<Finding>{};
  // The checks that found nothing: "subtitles", "tags", "covers", "lyrics", "copies",
  // "broken files", in that order.
  std::optional<std::vector<std::string>> Fine = std::vector<std::string>{};
  // The paths of each tool's findings; "convert" is never counted.
  std::optional<std::map<std::string, int64_t>> Counts = std::map<std::string, int64_t>{};
  int64_t Looked = 0;  // when, in Unix milliseconds
  bool More = false;   // the folder held more media files than the scan takes

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &Report::Dir), F("videos", &Report::Videos),
                           F("songs", &Report::Songs), F("findings", &Report::Findings),
                           F("fine", &Report::Fine), F("counts", &Report::Counts),
                           F("looked", &Report::Looked), F("more", &Report::More));
  }
};

// The title of an episode of a show, or "" when none is known.
using EpisodeTitle =
    std::function<std::string(const std::string& show, int64_t season, int64_t episode)>;

// The report of a look-over of dir: its leftovers and more flag from the scan, its files in scan
// order, the wanted subtitle language, whether ffmpeg can make the "smaller" conversion, the
// episode titles (may be empty) and when the look-over was made. Reads no file but the first
// bytes of songs that failed to probe.
Report Build(const std::string& dir, const std::vector<library::Leftover>& leftovers, bool more,
             const std::vector<File>& files, const std::string& language, bool shrink,
             const EpisodeTitle& titles, base::Time when);

// The usual name of an episode file: "Lost S01E05 - White Rabbit.mkv".
std::string EpisodeName(const std::string& folder, int64_t season, int64_t episode,
                        const EpisodeTitle& titles, const File& file);

namespace detail {

// The checks, each giving at most one finding (brokenFiles up to three).
std::vector<Finding> brokenFiles(const std::vector<File>& files);
std::vector<Finding> missingSubtitles(const std::vector<File>& videos, const std::string& language);
bool hasSubtitles(const std::string& language, const File& file);
std::vector<Finding> duplicates(const std::vector<File>& files);
std::string nameOf(const std::vector<File>& group);
std::vector<Finding> misnamed(const std::vector<File>& videos, const std::string& folder,
                              const EpisodeTitle& titles);
std::vector<Finding> missingLyrics(const std::vector<File>& songs);
// Also whether any song that probed lacks a cover.
std::pair<std::vector<Finding>, bool> missingTags(const std::vector<File>& songs);
std::vector<Finding> leftovers(const std::vector<library::Leftover>& leftovers);
std::vector<Finding> shrinkable(const std::vector<File>& videos);

}  // namespace detail
}  // namespace zorv::look
