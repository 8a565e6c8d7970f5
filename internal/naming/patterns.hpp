// The compiled patterns of the naming rules, made once on first use and shared read-only.
#pragma once

#include <re2/re2.h>

namespace zorv::naming::detail {

struct Patterns {
  // Safe names. Besides what Windows refuses, DEL, the C1 controls, every bidirectional control
  // (marks, embeddings, overrides and isolates: "\u202etxt.exe" would show as "exe.txt"), the line
  // and paragraph separators (a name shown over two lines) and the invisible zero-width characters
  // go too. The zero-width joiner and non-joiner stay: scripts and emoji sequences need them.
  RE2 invalid{
      R"([\x00-\x1f\x{7f}-\x{9f}\x{61c}\x{200b}\x{200e}\x{200f}\x{2028}\x{2029}\x{202a}-\x{202e})"
      R"(\x{2060}-\x{2064}\x{2066}-\x{2069}\x{feff}/\\:*?"<>|]+)"};
  RE2 space{R"(\s+)"};
  RE2 reserved{R"((?i)^(con|prn|aux|nul|com[1-9]|lpt[1-9])$)"};
  // Names from addresses and headers.
  RE2 extension{R"(^\.[A-Za-z0-9]{2,5}$)"};
  RE2 generic{
      R"((?i)^(index|master|playlist|manifest|download|file|get|stream|video|media)([-_. ].*)?$)"};
  RE2 hex_id{R"(^[0-9a-fA-F]{6,}$)"};
  RE2 separator{R"([-_. ])"};
  RE2 filename_param{R"X((?i)filename\s*=\s*("[^"]+"|[^;]+))X"};
  // A title that already names a featured artist.
  RE2 featuring{
      R"((?i)(?:\(|\[)\s*(?:featuring|feat|ft)\.?\s+|(?:^|\s)(?:featuring|feat|ft)\.?\s+\S)"};
  // Episodes.
  RE2 episode_a{
      R"((?i)\bS(?:eason)?\s*0*(\d{1,2})\s*[.\-_ ]?\s*E(?:p(?:isode)?)?\s*0*(\d{1,4})\b)"};
  RE2 episode_b{
      R"((?i)\bseason\s*0*(\d{1,2})\b[^0-9]{0,24}?\b(?:episode|ep\.?|e)\s*0*(\d{1,4})\b)"};
  RE2 episode_c{R"((?i)(?:^|[^0-9a-z])0*(\d{1,2})x0*(\d{1,3})(?:$|[^0-9]))"};
  RE2 series_ignored{R"((?i)[^a-z0-9]+)"};
};

// The one shared set, compiled on first use.
const Patterns& patterns();

}  // namespace zorv::naming::detail
