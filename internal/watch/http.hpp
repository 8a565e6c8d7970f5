// The small HTTP layer under the watch server: one request as the handler sees it and the writer of
// its answer. Requests are parsed and answers framed by Boost.Beast; the writer only adds
// buffering, flushing, chunked streaming and sending file bytes straight from the page cache
// (sendfile).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::watch {

// One request. Header names are compared without regard to case.
struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // as sent: path and query
  std::string host;    // the Host header
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned version = 11;  // 10 or 11
  // Ends when the player hangs up, when the answer is over, or when the server closes.
  base::Context ctx;

  // The target without its query.
  std::string_view Path() const;
  // The first header with this name; "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// Writes one answer on a connection. Headers are set first; the status line and headers go out
// with WriteHeader (or the first Write). A length of -1 streams the body: chunked for HTTP/1.1,
// else until the connection closes. An answer that ends short of its announced length, or fails
// to write, makes the server close the connection.
class Response {
 public:
  Response(int fd, bool head, unsigned version, bool keep_alive);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Sets a header, replacing one of the same name.
  void Set(std::string_view name, std::string_view value);
  std::string Get(std::string_view name) const;

  base::Error WriteHeader(int status, int64_t length);
  // Body bytes; buffered until Flush or a full buffer. HEAD answers drop them.
  base::Error Write(std::string_view data);
  base::Error Flush();
  // n bytes of the open file fd from offset, straight into the connection; the bytes sent (fewer
  // when the file is shorter, 0 at its end).
  base::Result<size_t> SendFile(int fd, int64_t offset, size_t n);
  // Ends the answer: flushes and closes a chunked body.
  base::Error Finish();

  bool HeaderWritten() const { return header_written_; }
  int Status() const { return status_; }
  // Whether the connection can carry another request after this answer.
  bool KeepConnection() const;

 private:
  base::Error writeAll(std::string_view data);
  base::Error sendBody(std::string_view data);

  int fd_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool header_written_ = false;
  int status_ = 0;
  int64_t length_ = -1;  // announced body length; -1 streamed
  bool chunked_ = false;
  int64_t sent_ = 0;  // body bytes sent
  bool failed_ = false;
  bool finished_ = false;
  std::string buffer_;
};

// A plain-text error answer: the text and a line break, as "text/plain; charset=utf-8".
void httpError(Response& w, std::string_view text, int status);

}  // namespace zorv::watch
