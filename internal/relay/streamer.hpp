// Streaming a download to a phone: the phone sends a WebRTC offer in a sealed "watch" message,
// this computer answers ("watch-answer"), and the phone reads the file over the data channels it
// opens, in ranges it asks for. Each phone has at most one stream; "watch-stop" ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/base.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "relay/node.hpp"
#include "rtc/rtc.hpp"

namespace zorv::relay {

// A download's file opened for streaming: read, seek and close.
class File {
 public:
  virtual ~File() = default;
  // Bytes read into buf; 0 at the end of the file.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // whence 0: from the start, 1: from the position, 2: from the end. The new position.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual void Close() = 0;
};

// What Source::Open gives: the file, its size in bytes and its content type.
struct Opened {
  std::unique_ptr<relay::File> File;
  int64_t Size = 0;
  std::string Type;
};

// Where streamed files come from.
class Source {
 public:
  virtual ~Source() = default;
  // Opens the download for reading; ctx is the stream's and ends when the stream closes.
  virtual base::Result<Opened> Open(const base::Context& ctx, const std::string& id) = 0;
};

// The time limits of streams; tests shorten them.
struct StreamerTimes {
  base::Duration Gathering = std::chrono::seconds(30);  // the answer's candidates
  base::Duration UpWithin = std::chrono::seconds(30);   // a stream never connected closes
  base::Duration AnswerSend = std::chrono::seconds(15);
};

// How a Streamer is set up. It answers "watch" from the moment it is made, so everything it answers
// with is given here, never changed afterwards.
struct StreamerOptions {
  // STUN servers ("stun:" addresses); empty: the built-in list.
  std::vector<std::string> ICE;
  StreamerTimes Times;
  // The network interfaces candidates are gathered on ("lo" for loopback tests); empty: every
  // interface.
  std::vector<std::string> Interfaces;
};

namespace detail {

struct watchRequest {
  std::string id;
  std::string offer;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &watchRequest::id),
                           json::F("offer", &watchRequest::offer));
  }
};

struct watchAnswer {
  std::string id;
  std::string answer;
  std::string error;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &watchAnswer::id),
                           json::F("answer", &watchAnswer::answer, json::kOmitEmpty),
                           json::F("error", &watchAnswer::error, json::kOmitEmpty));
  }
};

struct streamInfo {
  int64_t size = 0;
  std::string type;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("size", &streamInfo::size), json::F("type", &streamInfo::type));
  }
};

struct readRequest {
  int64_t from = 0;
  int64_t n = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("from", &readRequest::from), json::F("n", &readRequest::n));
  }
};

struct readEnd {
  int64_t end = 0;
  std::string error;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("end", &readEnd::end),
                           json::F("error", &readEnd::error, json::kOmitEmpty));
  }
};

struct session;

}  // namespace detail

class Streamer {
 public:
  // Builds a Streamer with no streams and registers its "watch" and "watch-stop" handlers on the
  // node. The WebRTC stack is started with the first "watch".
  static std::unique_ptr<Streamer> NewStreamer(Node& node, std::shared_ptr<relay::Source> source,
                                               StreamerOptions options = {});
  // Closes every stream and waits for their tasks.
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Takes every stream out of the table and closes it.
  void Close();

  // Chunks carry at most this many bytes of the file after their 8-byte offset head.
  static constexpr size_t kChunk = 16384;
  // One request sends at most this many bytes.
  static constexpr int64_t kPerRequest = 4 << 20;

 private:
  friend struct detail::session;
  Streamer(Node& node, std::shared_ptr<relay::Source> source, StreamerOptions options);
  const base::Logger& log() const { return node_.Log(); }
  void onWatch(const Peer& from, const Message& m);
  void onStop(const Peer& from);
  base::Result<std::string> start(const std::string& phone, const std::string& id,
                                  const std::string& offer);

  Node& node_;
  std::shared_ptr<relay::Source> source_;
  const std::vector<std::string> ice_;
  const StreamerTimes times_;
  const std::vector<std::string> interfaces_;
  base::Tasks tasks_{64};  // reading tasks and the up-within watches

  rtc::LazyStack stack_;  // started with the first "watch"

  base::Mutex mu_;  // guards streams_
  std::map<std::string, std::shared_ptr<detail::session>> streams_;
};

}  // namespace zorv::relay
