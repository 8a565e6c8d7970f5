/*
 * Puts the fixed leading flags before the caller's arguments, which are moved out of rest
 * unchanged.
 */
#include "base/ffmpeg.hpp"

namespace zorv::base {

std::vector<std::string> FFmpegArgs(std::vector<std::string> rest) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y"};
  args.insert(args.end(), std::make_move_iterator(rest.begin()),
              std::make_move_iterator(rest.end()));
  return args;
}

}  // namespace zorv::base
