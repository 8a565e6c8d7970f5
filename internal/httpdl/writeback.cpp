/*
 * Turns the ranges a connection reports as written into start and wait calls, tracking one window
 * being filled and the one started before it.
 */
#include "httpdl/writeback.hpp"

#include <utility>

namespace zorv::httpdl::detail {

writeBehind::writeBehind(Call call, int64_t window) : call_(std::move(call)), window_(window) {}

void writeBehind::wrote(int64_t offset, int64_t n) {
  if (n <= 0) return;
  // Bytes elsewhere than straight after the window (the connection took another stretch) end it.
  if (offset != end_) {
    flush();
    start_ = offset;
  }
  end_ = offset + n;
  if (end_ - start_ >= window_) flush();
}

void writeBehind::end() {
  if (end_ <= start_) return;
  call_(false, start_, end_ - start_);
  before_start_ = start_;
  before_n_ = end_ - start_;
  start_ = end_;
}

void writeBehind::flush() {
  if (end_ <= start_) return;
  call_(false, start_, end_ - start_);
  // The new window is started before the older one is waited for, so both can be under way during
  // the wait.
  if (before_n_ > 0) call_(true, before_start_, before_n_);
  before_start_ = start_;
  before_n_ = end_ - start_;
  start_ = end_;
}

}  // namespace zorv::httpdl::detail
