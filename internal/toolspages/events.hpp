// The events the Tools page's service sends the page: its table, which ToolsService::emit sends
// through, and the payloads that no tool's header holds.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.hpp"
#include "bind/events.hpp"
#include "checkup/checkup.hpp"
#include "toolspages/check.hpp"
#include "toolspages/convert.hpp"
#include "toolspages/dupes.hpp"
#include "toolspages/fill.hpp"
#include "toolspages/look.hpp"
#include "toolspages/read.hpp"
#include "toolspages/tags.hpp"

namespace zorv::toolspages {

// The page record sent when a tool's run ends; its error is empty after a run that finished.
struct ToolDone {
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("error", &ToolDone::Error));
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

inline constexpr auto kEvents =
    std::tuple(bind::On<LookProgress>("folder:progress"), bind::On<FolderRead>("folder:done"),
               bind::On<LookProgress>("look:progress"), bind::On<LookDone>("look:done"),
               bind::On<FillProgress>("fill:file"), bind::On<FillDone>("fill:done"),
               bind::On<LookProgress>("check:progress"), bind::On<CheckDone>("check:done"),
               bind::On<LookProgress>("better:progress"), bind::On<checkup::Issue>("better:found"),
               bind::On<ToolDone>("better:done"), bind::On<DupesProgress>("dupes:progress"),
               bind::On<DupesDone>("dupes:done"), bind::On<Converting>("convert:file"),
               bind::On<ToolDone>("convert:done"), bind::On<TagsLooking>("tags:looking"),
               bind::On<TagsMatch>("tags:match"), bind::On<ToolDone>("tags:done"),
               bind::On<TagWritten>("tagwrite:file"), bind::On<ToolDone>("tagwrite:done"));

}  // namespace zorv::toolspages
