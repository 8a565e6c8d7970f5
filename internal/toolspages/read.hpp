// The Tools page's folder reading: the listing it sends and the tool that makes it, every file
// probed, with progress on the way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "library/library.hpp"
#include "media/media.hpp"
#include "toolspages/tool.hpp"

namespace zorv::toolspages {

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

// The folder reading, as the job "read" of the tools' registry.
class readTool : public tool {
 public:
  using tool::tool;

  // Adds the tool's page calls to the Tools page's table.
  void addMethods(bind::Table& t);

  // Starts the job "read" (replacing a running read); the listing arrives as "folder:progress"
  // and "folder:done".
  base::Error Read(const std::shared_ptr<::zorv::service::Service>& svc, LookRequest request);

 private:
  void read(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
            const LookRequest& request);
};

}  // namespace zorv::toolspages
