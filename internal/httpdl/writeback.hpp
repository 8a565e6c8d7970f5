// Writing a connection's bytes back to the disk behind it while the download runs, so that the
// sync that makes the finished file durable has little left to write. Each window of bytes a
// connection wrote in a row is started towards the disk as soon as it is full, and the window
// before it is waited for, so no connection keeps more than two windows unwritten.
#pragma once

#include <cstdint>
#include <functional>

namespace zorv::httpdl::detail {

class writeBehind {
 public:
  // Starts (wait false) or waits for (wait true) the write-back of bytes offset..offset+n-1.
  using Call = std::function<void(bool wait, int64_t offset, int64_t n)>;

  writeBehind(Call call, int64_t window);

  // Bytes offset..offset+n-1 were written into the file.
  void wrote(int64_t offset, int64_t n);
  // The connection writes no more for now: the window being filled is started towards the disk
  // without waiting, so that it is on its way while the other connections go on.
  void end();

 private:
  void flush();

  Call call_;
  int64_t window_;
  int64_t start_ = 0;  // the window being filled: start_..end_-1
  int64_t end_ = 0;
  int64_t before_start_ = 0;  // the window started before it, not yet waited for
  int64_t before_n_ = 0;
};

}  // namespace zorv::httpdl::detail
