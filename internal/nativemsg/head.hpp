// The two fields of a browser frame that the host reads.
#pragma once

#include <string>
#include <string_view>

namespace zorv::nativemsg::detail {

struct Head {
  bool ok = false;            // the frame is a JSON object
  bool type_is_text = false;  // its "type" is text (or absent)
  std::string type;
  std::string rid;  // exactly as written; empty when absent
};

Head headOf(std::string_view frame);

}  // namespace zorv::nativemsg::detail
