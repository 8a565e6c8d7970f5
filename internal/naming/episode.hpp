// Whether two download titles name the same episode of the same show ("Show S01E02" and
// "show.1x02.mkv"), so that an episode already downloaded is recognised under another title.
#pragma once

#include <string>
#include <string_view>

namespace zorv::naming {

// Both titles name an episode, with equal season and episode numbers and the same series.
bool SameEpisode(std::string_view a, std::string_view b);

namespace detail {

struct Episode {
  std::string series;
  int season = 0;
  int episode = 0;
  bool found = false;
};

// The series, season and episode a title names (its extension ignored if need be).
Episode parseEpisode(std::string_view title);

// Season and episode by the first episode form that matches anywhere (series left empty).
Episode numbersIn(std::string_view text);

// The text before the first episode form's match, without separators at its ends.
std::string seriesOf(std::string_view title);

// The series lower-cased with everything but ASCII letters and digits removed.
std::string foldSeries(std::string_view series);
bool sameSeries(std::string_view a, std::string_view b);

}  // namespace detail

}  // namespace zorv::naming
