// The Tools page's duplicates tool and bin: the page records of their calls and events, the
// fingerprint cache that every duplicates search shares, and the tool.
#pragma once

#include <cstdint>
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
#include "dupes/find.hpp"
#include "dupes/print.hpp"
#include "toolspages/tool.hpp"

namespace zorv::toolspages {

// The argument of FindDupes: the folders (searched with their sub-folders) and the picked files.
struct DupesRequest {
  std::vector<std::string> Dirs;
  std::vector<std::string> Files;
  std::string Mode;  // "file", "name", or anything else for "sound"
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dirs", &DupesRequest::Dirs), F("files", &DupesRequest::Files),
                           F("mode", &DupesRequest::Mode));
  }
};

// The payload of "dupes:progress".
struct DupesProgress {
  std::string Stage;  // "reading", "comparing" or "listening"
  int64_t Done = 0;
  int64_t Total = 0;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("stage", &DupesProgress::Stage), F("done", &DupesProgress::Done),
                           F("total", &DupesProgress::Total));
  }
};

// The payload of "dupes:done"; the error is empty after a search that finished.
struct DupesDone {
  std::optional<std::vector<dupes::Group>> Groups = std::vector<dupes::Group>{};
  int64_t Files = 0;  // how many files were compared
  std::string Error;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("groups", &DupesDone::Groups), F("files", &DupesDone::Files),
                           F("error", &DupesDone::Error));
  }
};

// One path that Bin left where it was, and why.
struct BinFailed {
  std::string Path;
  std::string Error;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &BinFailed::Path), F("error", &BinFailed::Error));
  }
};

// The answer of Bin.
struct Binned {
  int64_t Moved = 0;
  std::optional<std::vector<BinFailed>> Failed = std::vector<BinFailed>{};
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("moved", &Binned::Moved), F("failed", &Binned::Failed));
  }
};

// One kept print, valid while its file keeps the size and modification time it had when printed.
struct printKept {
  int64_t size = 0;
  int64_t mod = 0;  // nanoseconds since 1970
  dupes::Print print;
};

// The prints made so far, by path; shared by every duplicates search and dropped whole past
// kKeptPrints. The lock guards only lookups and stores: prints are made outside it.
struct prints {
  base::Mutex mu;
  std::optional<std::map<std::string, printKept>> by;  // guarded by mu; none before the first
};

inline constexpr size_t kKeptPrints = 20000;

// The duplicates search as the job "dupes" of the tools' registry, the prints it keeps between
// searches, and the bin for the copies the user drops.
class dupesTool : public tool {
 public:
  using tool::tool;

  // Adds the tool's page calls to the Tools page's table.
  void addMethods(bind::Table& t);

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
  dupesFound findDupes(const base::Context& ctx, ::zorv::service::Service& svc,
                       const std::vector<std::string>& folders,
                       const std::vector<std::string>& files, const std::string& mode);

  prints prints_;
};

}  // namespace zorv::toolspages
