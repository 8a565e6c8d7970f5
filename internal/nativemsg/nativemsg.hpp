// The browser's native messaging host: frames (a 32-bit native-endian length and a JSON body) on
// standard input and output, relayed line by line to the desktop program's socket and back.
// Only the request types of an allow-list are passed on; the host answers the others itself and
// starts the desktop program when a request needs it and it isn't running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "ipc/ipc.hpp"

namespace zorv::nativemsg {

// The largest body read from the browser; longer frames are read past and dropped.
inline constexpr size_t kMaxFromBrowser = 8 << 20;
// The largest body written to the browser; longer ones are not written.
inline constexpr size_t kMaxToBrowser = 1 << 20;

// The longest "rid" passed on, as written: a reply must still fit in one frame to the browser
// beside the largest answer the desktop program gives.
inline constexpr size_t kMaxRID = 64 << 10;

inline const base::Error ErrTooLarge = base::New("message too large");
// The plain end of input: nothing, or a whole header and nothing after it.
inline const base::Error ErrEOF = base::New("EOF");
inline const base::Error ErrUnexpectedEOF = base::New("unexpected EOF");
inline const base::Error ErrNotRunning = base::New("not running");
// Reading was stopped from another task.
inline const base::Error ErrStopped = base::New("stopped");

// Reads whole frames from a descriptor. Stop, from another task, ends a blocked read.
class FrameReader {
 public:
  explicit FrameReader(int fd);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // One frame's body. A length over kMaxFromBrowser is read past in small pieces (never
  // allocated) and gives ErrTooLarge; the end of input gives ErrEOF or ErrUnexpectedEOF.
  base::Result<std::string> readFrame();
  void Stop();

 private:
  // Fills n bytes; the count read so far with the error that stopped it.
  [[nodiscard]] std::pair<size_t, base::Error> readFull(char* p, size_t n);

  int fd_;
  int wake_[2] = {-1, -1};
};

// Writes one frame in one write call; a body over kMaxToBrowser gives ErrTooLarge.
base::Error writeFrame(int fd, std::string_view body);

// The frame's "type" when it is a JSON object with a text "type"; else empty.
std::string kindOf(std::string_view frame);

// The frame, a JSON object, written again on one line for the pipe: every member encoded anew,
// except a "rid", kept as its own text (valid UTF-8; a line break, which can only be white space
// there, becomes a space), so that the reply gives back exactly the value the browser sent.
std::string oneLine(std::string_view frame);

// Whether the host passes requests of this type on to the desktop program.
bool allowed(std::string_view type);

// The environment without the loader's and the browser's variables: LD_PRELOAD,
// LD_LIBRARY_PATH and every name that begins with CHROME_.
std::vector<std::string> withoutBrowserHacks(const std::vector<std::string>& env);

// Starts the desktop program "zorv" that stands beside the host's own program file (found through
// /proc/self/exe, never on PATH), in the background and detached, with the cleaned environment.
base::Error startApp();

// The relay of one browser port.
class Relay {
 public:
  std::string Socket;
  std::function<base::Error()> StartApp;
  int FromBrowser = 0;
  int ToBrowser = 1;
  base::Duration StartTimeout{};  // zero: 15 seconds

  // Serves the port until the browser's input or the pipe ends. No error for a clean end of
  // input, for the pipe's end, or for a first "attach" that found no desktop program.
  base::Error Run();

 private:
  base::Result<std::string> firstFrame(FrameReader& reader);
  base::Result<std::shared_ptr<ipc::Conn>> connect(bool may_start);
  base::Error forward(ipc::Conn& conn, std::string_view frame);
  base::Error fromBrowser(FrameReader& reader, ipc::Conn& conn);
  void sendRaw(std::string_view body);
  // Answers the request with this raw "rid" with {"type":"reply","ok":false,"error":why}; a
  // request without a "rid" gets nothing. When that answer can't fit in a frame, the browser is
  // told {"type":"error","error":why} instead.
  void refuse(const std::string& rid, std::string_view why);

  std::mutex write_mu_;  // one message written to the browser at a time
};

// No error for the end of input; the error itself otherwise.
base::Error quiet(const base::Error& err);

}  // namespace zorv::nativemsg
