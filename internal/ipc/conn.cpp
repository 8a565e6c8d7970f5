#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/oserror.hpp"
#include "base/trim.hpp"
#include "ipc/ipc.hpp"

namespace zorv::ipc {

namespace {

base::Error SocketError(std::string_view op, int code) {
  return base::MakeKind(base::Errno{code}, std::string(op) + ": " + base::ErrnoText(code));
}

}  // namespace

// A Stream owns a socket, not a file: it closes it with the system call.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

Conn::Conn(Stream stream) : stream_(std::move(stream)), buf_(new char[kReaderSize]) {}

std::shared_ptr<Conn> NewConn(Stream stream) { return std::make_shared<Conn>(std::move(stream)); }

base::Error Conn::readPiece(std::string_view* piece, bool* unfinished) {
  for (;;) {
    if (void* nl = std::memchr(buf_.get() + start_, '\n', end_ - start_)) {
      size_t at = static_cast<char*>(nl) - buf_.get();
      size_t n = at - start_;
      if (n > 0 && buf_[at - 1] == '\r') n--;
      *piece = std::string_view(buf_.get() + start_, n);
      *unfinished = false;
      start_ = at + 1;
      return {};
    }
    if (end_ - start_ == kReaderSize) {
      // A full buffer without a line end: hand it over, holding back a carriage return that may
      // belong to the line's end.
      size_t n = kReaderSize;
      if (buf_[kReaderSize - 1] == '\r') n--;
      *piece = std::string_view(buf_.get(), n);
      *unfinished = true;
      start_ = n;
      return {};
    }
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t got = ::recv(stream_.fd(), buf_.get() + end_, kReaderSize - end_, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SocketError("read", errno);
    }
    if (got == 0) {
      if (end_ == start_) return ErrEOF;
      // The last line of the stream, without a line feed.
      size_t n = end_ - start_;
      if (buf_[end_ - 1] == '\r') n--;
      *piece = std::string_view(buf_.get() + start_, n);
      *unfinished = false;
      start_ = end_;
      return {};
    }
    end_ += static_cast<size_t>(got);
  }
}

base::Result<std::string> Conn::Receive() {
  std::string message;
  for (;;) {
    std::string_view piece;
    bool unfinished = false;
    if (base::Error err = readPiece(&piece, &unfinished)) return base::Fail(err);
    message.append(piece);
    if (message.size() > kMaxMessage) return base::Fail(ErrMessageTooLong);
    if (unfinished) continue;
    if (base::TrimSpace(message).empty()) {
      message.clear();
      continue;
    }
    return message;
  }
}

base::Error Conn::SendRaw(std::string_view message) {
  std::string line(base::TrimSpace(message));
  if (line.find_first_of("\r\n") != std::string::npos) return ErrLineBreak;
  line.push_back('\n');
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::send(stream_.fd(), p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SocketError("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

base::Error Conn::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  // Shutting the socket down wakes a blocked read or write; the descriptor itself is closed when
  // the last holder lets go, so that no other task can ever use a reused descriptor number.
  if (::shutdown(stream_.fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return SocketError("close", errno);
  }
  return {};
}

}  // namespace zorv::ipc
