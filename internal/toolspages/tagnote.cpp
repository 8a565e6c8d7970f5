// The text of the tags-done notification: how many files were found and how many wait for a pick.
#include "base/format.hpp"
#include "toolspages/tags.hpp"

namespace zorv::toolspages {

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

}  // namespace zorv::toolspages
