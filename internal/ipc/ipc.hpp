// The connection between the desktop program and the browser's native messaging host: one JSON
// value per line of text over a local stream socket. Both programs use Conn; the desktop program
// listens (Listen), the host dials (Dial).
//
// The socket lives in a folder that only its owner may enter; the listener also checks every
// connecting peer's user id and drops connections of other users at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

namespace zorv::ipc {

// The largest accepted line, without its end-of-line bytes.
inline constexpr size_t kMaxMessage = 4 << 20;
// The reader's buffer: long lines arrive in pieces of this size.
inline constexpr size_t kReaderSize = 64 << 10;

inline const base::Error ErrMessageTooLong = base::New("message too long");
inline const base::Error ErrAlreadyRunning = base::New("another Zorv is already running");
// The peer closed its end (or this end was closed).
inline const base::Error ErrEOF = base::New("EOF");
// Use of a connection or listener after Close.
inline const base::Error ErrClosed = base::New("use of closed network connection");
// A message to send holds a line break of its own: the peer would read it as several messages.
inline const base::Error ErrLineBreak = base::New("a message can't hold a line break");

// An open socket, owned: closed when the Stream is destroyed.
class Stream {
 public:
  Stream() = default;
  explicit Stream(int fd) : fd_(fd) {}
  Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One open connection. Exactly one task reads it; any number of tasks may write to it at once,
// each message going out as one whole line.
class Conn {
 public:
  explicit Conn(Stream stream);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next non-blank line without its end-of-line bytes ("\n" or "\r\n"), otherwise untouched.
  // A last line that ends the stream without a line feed counts. Errors: ErrEOF at the end,
  // ErrMessageTooLong as soon as a line grows past kMaxMessage (the rest of it stays unread),
  // and the socket's own errors.
  base::Result<std::string> Receive();

  // Encodes v as compact JSON and sends it as one line.
  template <class T>
  base::Error Send(const T& v) {
    return SendRaw(base::json::Marshal(v));
  }

  // Sends an encoded message as one line: trimmed of white space at both ends, one line feed
  // added, written whole under the connection's write lock. A message that still holds a line
  // feed or carriage return is refused with ErrLineBreak and nothing is written: each line is
  // one request, so a line break inside would smuggle in requests of its own.
  base::Error SendRaw(std::string_view message);

  // Closes the connection for both directions; a task blocked in Receive or SendRaw then fails.
  // Later calls do nothing.
  base::Error Close();

 private:
  // The next piece of a line: a whole line, or a full buffer of a longer one (unfinished).
  base::Error readPiece(std::string_view* piece, bool* unfinished);

  Stream stream_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
  std::mutex mu_;  // held for the whole of one write
  base::Mutex close_mu_;
  bool closed_ = false;
};

std::shared_ptr<Conn> NewConn(Stream stream);

// The desktop program's listening socket.
class Listener {
 public:
  Listener(Stream stream, std::string path, uint64_t inode, base::ScopedFd lock);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The next connection of this user. Connections whose peer runs as another user are closed at
  // once and not handed out. Fails with ErrClosed once the listener was closed.
  base::Result<Stream> Accept();

  // Stops accepting (a blocked Accept returns ErrClosed), removes the socket file and lets the
  // one-instance lock go.
  void Close();

  const std::string& path() const { return path_; }

 private:
  Stream stream_;
  std::string path_;
  uint64_t inode_;
  base::ScopedFd lock_;  // the one-instance lock, held for the listener's life
  base::Mutex mu_;
  bool closed_ = false;
};

// Creates the listening socket at path. Its folder is made owner-only (0700) when missing, and
// refused when it exists but is not a folder of this user that others can't enter. The one
// listener is decided by an flock on path + ".lock", held for the listener's life: when another
// program holds it, or a socket still answers there, the error is "another Zorv is already
// running"; a socket file nobody answers on is removed and replaced. The socket itself is made
// owner-only (0600).
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// Connects to the socket at path within the time limit (the host program uses one second).
base::Result<std::shared_ptr<Conn>> Dial(const std::string& path,
                                         base::Duration limit = std::chrono::seconds(1));

}  // namespace zorv::ipc
