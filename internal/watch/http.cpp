/*
 * Reads fields of a parsed request and writes one answer to a socket. Headers gathered with Set go
 * out in WriteHeader, which also fixes how the body is framed; Write gathers small pieces in
 * buffer_, and SendFile lets the kernel copy file bytes after flushing them. Finish must come
 * last: it sends what is still held and the closing chunk, and KeepConnection is false until it
 * was called. A failed send sets failed_, after which nothing more is sent.
 */
#include "watch/http.hpp"

#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <sstream>

#include "base/format.hpp"
#include "base/oserror.hpp"

namespace zorv::watch {

namespace http = boost::beast::http;

namespace {

constexpr size_t kBufferSize = 64 << 10;

// Header names ignore case. The sizes are compared first because strncasecmp gets only one length
// for both views.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

base::Error writeError(int code) {
  return base::Errorf("writing the answer: %s", base::ErrnoText(code));
}

}  // namespace

std::string_view Request::Path() const {
  std::string_view t = target;
  // Without a question mark find gives npos, and substr then takes the whole target.
  return t.substr(0, t.find('?'));
}

// A missing header and an empty one both give an empty text; Has tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Request::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return sameName(h.first, name); });
}

Response::Response(int fd, bool head, unsigned version, bool keep_alive)
    : fd_(fd), head_(head), version_(version), keep_alive_(keep_alive) {}

Response::~Response() = default;

// Replaces a header of the same name, so httpError can overrule a Content-Type chosen earlier. It
// has no effect once WriteHeader has run.
void Response::Set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers_) {
    if (sameName(k, name)) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (sameName(k, name)) return v;
  }
  return "";
}

base::Error Response::writeAll(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return writeError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Only the first call counts; later ones do nothing and report no error. A negative length means
// unknown: HTTP/1.1 then gets chunks, while HTTP/1.0 has none, so there the end of the connection
// marks the end of the body.
base::Error Response::WriteHeader(int status, int64_t length) {
  if (header_written_) return {};
  header_written_ = true;
  status_ = status;
  length_ = length;
  http::response<http::empty_body> res{static_cast<http::status>(status), version_};
  for (const auto& [k, v] : headers_) res.set(k, v);
  res.keep_alive(keep_alive_);
  if (length >= 0) {
    res.content_length(static_cast<uint64_t>(length));
  } else if (version_ >= 11) {
    chunked_ = true;
    res.chunked(true);
  } else {
    keep_alive_ = false;
    res.keep_alive(false);
  }
  std::ostringstream out;
  out << res.base();
  return writeAll(out.str());
}

base::Error Response::sendBody(std::string_view data) {
  // An empty piece must not reach the chunked branch, where a chunk of size zero would end the
  // body.
  if (data.empty() || head_) return {};
  if (length_ >= 0 && sent_ + static_cast<int64_t>(data.size()) > length_) {
    failed_ = true;
    return base::New("writing more than the answer's length");
  }
  base::Error err;
  if (chunked_) {
    // The chunk's size is in hex: 26 bytes go out after "1a".
    err = writeAll(base::Sprintf("%x\r\n", data.size()));
    if (!err) err = writeAll(data);
    if (!err) err = writeAll("\r\n");
  } else {
    err = writeAll(data);
  }
  if (!err) sent_ += static_cast<int64_t>(data.size());
  return err;
}

base::Error Response::Write(std::string_view data) {
  if (!header_written_) {
    if (base::Error err = WriteHeader(200, -1)) return err;
  }
  if (failed_) return base::New("the answer already failed");
  if (head_) return {};
  // With 60000 bytes held, 10000 more would pass 65536, so the 60000 are sent and the 10000 are
  // held. A piece of 65536 or more skips the buffer.
  if (buffer_.size() + data.size() < kBufferSize) {
    buffer_.append(data);
    return {};
  }
  if (base::Error err = Flush()) return err;
  if (data.size() >= kBufferSize) return sendBody(data);
  buffer_.append(data);
  return {};
}

base::Error Response::Flush() {
  if (!header_written_) {
    if (base::Error err = WriteHeader(200, -1)) return err;
  }
  if (failed_) return base::New("the answer already failed");
  std::string pending;
  // Emptied before sending, so a failed send can't put the same bytes out twice.
  pending.swap(buffer_);
  return sendBody(pending);
}

base::Result<size_t> Response::SendFile(int fd, int64_t offset, size_t n) {
  if (!header_written_) {
    if (base::Error err = WriteHeader(200, -1)) return base::Fail(err);
  }
  if (failed_) return base::Fail(base::New("the answer already failed"));
  // A HEAD answer counts the bytes as sent, so a caller's loop still comes to its end.
  if (head_) return n;
  if (chunked_ || length_ < 0)
    return base::Fail(base::New("file bytes need an answer of known length"));
  // Held bytes were written earlier and must reach the peer before the file's.
  if (base::Error err = Flush()) return base::Fail(err);
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - sent_));
  off_t off = offset;
  for (;;) {
    ssize_t sent = ::sendfile(fd_, fd, &off, n);
    if (sent < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return base::Fail(writeError(errno));
    }
    sent_ += sent;
    // May be less than n, and is 0 at the end of the file; the caller has to loop.
    return static_cast<size_t>(sent);
  }
}

base::Error Response::Finish() {
  if (finished_) return {};
  finished_ = true;
  // An answer nobody wrote to becomes an empty 200.
  if (!header_written_) {
    if (base::Error err = WriteHeader(200, 0)) return err;
  }
  if (failed_) return base::New("the answer failed");
  if (base::Error err = Flush()) return err;
  if (chunked_ && !head_) return writeAll("0\r\n\r\n");
  return {};
}

bool Response::KeepConnection() const {
  if (failed_ || !keep_alive_ || !finished_) return false;
  // A body shorter than promised rules out reuse: with 60 of 100 bytes sent, the client would take
  // the next answer's first 40 for the rest.
  if (!head_ && length_ >= 0 && sent_ != length_) return false;
  return true;
}

// The body is small enough to stay in the buffer, so it is sent by Finish. For HEAD the length is
// announced and the body dropped.
void httpError(Response& w, std::string_view text, int status) {
  std::string body = std::string(text) + "\n";
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  if (w.WriteHeader(status, static_cast<int64_t>(body.size()))) return;
  (void)w.Write(body);  // the status is sent; a peer gone mid-body needs no more
}

}  // namespace zorv::watch
