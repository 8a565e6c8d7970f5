// The tags-done notification: when a tags job ends while the window is not in front, a notice
// tells how many files were found and how many wait for a pick; its click opens the tool.
#include "app/app.hpp"
#include "base/format.hpp"

namespace zorv::app {

std::string tallyText(int64_t found, int64_t to_pick, int64_t files, bool songs, bool videos) {
  std::string noun = songs ? "songs" : videos ? "episodes" : "files";
  if (files == 1) noun.pop_back();
  std::string text;
  if (found == files) {
    text = files == 1 ? "Found the " + noun + "." : base::Sprintf("Found all %d %s.", files, noun);
  } else {
    text = base::Sprintf("Found %d of %d %s.", found, files, noun);
  }
  if (to_pick == 1) {
    text += " 1 needs you to pick a match.";
  } else if (to_pick > 1) {
    text += base::Sprintf(" %d need you to pick a match.", to_pick);
  }
  return text;
}

void desktopNotices::tagsLookedUp(const tagTally& tally) {
  if (!app_.service()) return;
  if (!app_.settings().Notify || tally.files == 0 || app_.windows().inFront()) return;
  send(ui::Notice{
      .ID = "zorv-tags",
      .Title = "Tags & covers is done",
      .Body = tallyText(tally.sure, tally.unsure, tally.files, tally.songs, tally.videos),
      .Data = {{"tool", "tags"}}});
}

}  // namespace zorv::app
