// How folder sync reaches another computer: requests asked over a direct link, each answered by
// a JSON Response and, when the answer carries one, a stream of body bytes; and one-way messages
// told through the relay. Every transport failure of an ask is, or wraps, ErrPeerUnreachable, so
// that a waiting link can say why it waits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync {

inline const base::Error ErrPeerUnreachable = base::New("couldn't reach it directly");
// Said by the body of a "read" or "file" answer whose file changed while it was read (its size or
// time after the last byte differ from the answer's): the asker keeps none of its bytes.
inline const base::Error ErrChangedMeanwhile = base::New("it changed meanwhile");
// Whether err is that failure, also as the text a direct link's end record carried it in.
bool changedMeanwhile(const base::Error& err);
// The cloud refused to grant relayed traffic: it reaches a session inside a transport failure.
inline const base::Error ErrRelayUsedUp =
    base::New("the relay's allowance is used up for this month");

// One request to another computer: "index", "read", "file" or "folders".
struct Request {
  std::string Op;
  std::string Link;  // "index", "read"
  std::string Path;  // "read": a path within the link's folder; "folders": a folder there
  std::string ID;    // "file": the transfer
  int64_t From = 0;  // "read", "file": the byte offset to start at

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("op", &Request::Op),
                           json::F("link", &Request::Link, json::kOmitEmpty),
                           json::F("path", &Request::Path, json::kOmitEmpty),
                           json::F("id", &Request::ID, json::kOmitEmpty),
                           json::F("from", &Request::From, json::kOmitEmpty));
  }
};

// The answer to a request; a body follows when OK.
struct Response {
  bool OK = false;
  std::string Error;   // why not, for the user
  int64_t Size = 0;    // the file's size, or the body's length
  int64_t Mod = 0;     // the file's modification time, Unix seconds
  bool Gone = false;   // the offered file is no longer offered
  bool Asked = false;  // the link waits for a yes on the answering computer

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("ok", &Response::OK),
                           json::F("error", &Response::Error, json::kOmitEmpty),
                           json::F("size", &Response::Size, json::kOmitEmpty),
                           json::F("mod", &Response::Mod, json::kOmitEmpty),
                           json::F("gone", &Response::Gone, json::kOmitEmpty),
                           json::F("asked", &Response::Asked, json::kOmitEmpty));
  }
};

// The bytes that follow an answer.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes into buf; 0 at the end of the body.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

// An answer and its body (none when the answer isn't OK).
struct Answer {
  Response response;
  std::unique_ptr<Body> body;
};

// The seam through which the syncer reaches other computers.
class Transport {
 public:
  virtual ~Transport() = default;
  // Asks the computer with device ID device; a failure to reach it is, or wraps,
  // ErrPeerUnreachable, and an ended context is reported as such.
  virtual base::Result<Answer> Ask(const base::Context& ctx, const std::string& device,
                                   const Request& request) = 0;
  // Tells it a message of the given type; body is the message's JSON text.
  virtual base::Error Tell(const base::Context& ctx, const std::string& device,
                           std::string_view type, std::string_view body) = 0;
};

// A body that reports the byte count of each read to got.
class counting : public Body {
 public:
  counting(Body& r, std::function<void(int64_t)> got) : r_(r), got_(std::move(got)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto read = r_.Read(buf, n);
    if (read && *read > 0) got_(static_cast<int64_t>(*read));
    return read;
  }
  void Close() override { r_.Close(); }

 private:
  Body& r_;
  std::function<void(int64_t)> got_;
};

// The body of an "index" answer: the answering computer's folder as scanned now, its base for the
// link, and the asking computer's paths that clash there by letter case.
struct Listing {
  Index files;
  Index base;
  std::vector<std::string> refused;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("files", &Listing::files), json::F("base", &Listing::base),
                           json::F("refused", &Listing::refused, json::kOmitEmpty));
  }
};

// The text of a listing as the "index" answer sends it: the same JSON as the Listing's codec
// writes, made entry by entry.
std::string encodeListing(const Index& files, const Index& base,
                          const std::vector<std::string>& refused);
// A listing's text as it came, in pieces of bounded size, and its SHA-256 (raw bytes).
struct listingPieces {
  std::vector<std::string> pieces;
  std::string sum;
};
// Reads the whole of a listing's text from body; a text longer than limit bytes is refused as
// soon as the limit is passed.
base::Result<listingPieces> takeListing(Body& body, size_t limit);
// Decodes a listing from its text, holding one entry's text at a time beside it.
base::Result<Listing> decodeListing(const listingPieces& text);

// Asks another computer over a direct link: the raw JSON reply and, on success, a body reader
// (possibly empty).
class Asker {
 public:
  virtual ~Asker() = default;
  struct Reply {
    std::string json;
    std::unique_ptr<Body> body;
  };
  virtual base::Result<Reply> Ask(const base::Context& ctx, const std::string& device,
                                  const Request& request) = 0;
};

// Tells another computer a message through the relay; body is the message's JSON text.
class Teller {
 public:
  virtual ~Teller() = default;
  virtual base::Error Send(const base::Context& ctx, const std::string& device,
                           std::string_view type, std::string_view body) = 0;
};

// A body whose read failures other than its end are marked unreachable.
class unreachableBody : public Body {
 public:
  explicit unreachableBody(std::unique_ptr<Body> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<Body> r_;
};

// A body of bytes held in memory.
class stringBody : public Body {
 public:
  explicit stringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A body of a text shared with others, read without a copy of its own.
class sharedTextBody : public Body {
 public:
  explicit sharedTextBody(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, text_->size() - pos_);
    std::copy_n(text_->data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::shared_ptr<const std::string> text_;
  size_t pos_ = 0;
};

// The transport made of a direct-link asker and a relay teller.
std::shared_ptr<Transport> Over(std::shared_ptr<Asker> a, std::shared_ptr<Teller> t);

}  // namespace zorv::devsync
