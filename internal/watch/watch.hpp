// The watch server: a small HTTP server on the loopback interface that lets a media player play a
// download while it is still downloading. Every download is served under an address that only this
// program hands out ("/<secret>/<id>/<name>"): a finished or plain HTTP download as a seekable file
// that may still grow, a running stream download as a live stream that follows the file yt-dlp
// writes, with a separate picture and sound joined on the fly by ffmpeg. Open gives the same
// seekable reader of a download without HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "engine/download.hpp"
#include "engine/engine.hpp"
#include "engine/files.hpp"
#include "platform/open.hpp"
#include "watch/http.hpp"

namespace zorv::watch {

inline const base::Error ErrSizeUnknown = base::New("this download's size isn't known yet");
inline const base::Error ErrWhenFinished =
    base::New("this download can be watched once it has finished");

// What the server reads downloads from; the engine is one (EngineSource).
class Source {
 public:
  virtual ~Source() = default;
  // How much of the download can be read from offset.
  virtual base::Result<engine::Available> Available(std::string_view id, int64_t offset) = 0;
  // A copy of the download's record (engine::ErrNoSuchDownload when there is none).
  virtual base::Result<engine::Download> Get(std::string_view id) = 0;
  // Tells the download's runner that a player wants bytes at offset; only a hint.
  virtual void Want(std::string_view id, int64_t offset) = 0;
};

// The engine as a Source.
std::shared_ptr<Source> EngineSource(std::shared_ptr<engine::Engine> engine);

// A reader that can read, seek and close.
class Reader {
 public:
  virtual ~Reader() = default;
  // Bytes read into buf; 0 at the end.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // whence 0: from the start, 1: from the position, 2: from the end. The new position.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Closes the file; never fails.
  virtual void Close() = 0;
};

// A download opened for reading without HTTP.
struct Opened {
  std::unique_ptr<Reader> reader;
  int64_t size = 0;
  std::string type;  // its media type
};

// Opens a download of known size (finished, or a growing plain file) for reading; reads wait for
// bytes not written yet until ctx ends. A running stream download fails with ErrWhenFinished.
base::Result<Opened> Open(const base::Context& ctx, std::shared_ptr<Source> src,
                          const engine::Download& download);

class Server;

// Requests answered at once, each on a thread of its own; further whole requests wait for a
// thread. A connection takes no thread while it waits for its request: one thread reads every
// waiting connection, and closes those whose request hasn't come within the 10-second header
// deadline.
inline constexpr size_t kMaxConnections = 64;
// Connections kept while they wait for a request; a new one past this many closes the one that
// has waited longest since its last bytes, so that idle connections can't keep a player out.
inline constexpr size_t kMaxWaiting = 256;

// A server's pace; the program keeps the defaults.
struct ServerOptions {
  // How long readers wait before asking again for bytes not there yet.
  base::Duration Wait = std::chrono::milliseconds(200);
};

// Starts the server on 127.0.0.1 with a port the system picks and a new secret. ffmpeg is the
// ffmpeg program, empty when there is none (then picture and sound apart can't be joined).
base::Result<std::unique_ptr<Server>> Start(std::shared_ptr<Source> src, std::string ffmpeg,
                                            base::Logger log, ServerOptions options = {});

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every open connection at once, ends every request and waits for their
  // tasks. A second call does nothing.
  base::Error Close();
  // The download's address: "http://127.0.0.1:<port>/<secret>/<id>/<escaped name>".
  std::string URL(const engine::Download& download) const;
  // Answers one request.
  void ServeHTTP(Response& w, const Request& r);

  // The listener's address, such as "127.0.0.1:40123".
  const std::string& Addr() const { return addr_; }

 private:
  friend base::Result<std::unique_ptr<Server>> Start(std::shared_ptr<Source>, std::string,
                                                     base::Logger, ServerOptions);
  struct impl;
  Server(std::shared_ptr<Source> src, std::string ffmpeg, base::Logger log, ServerOptions options);

  struct conn;
  // Reads every connection that waits for a request, accepts new ones and watches for players
  // that hang up, until the server closes.
  void doorLoop();
  // Answers the request that came whole on the connection, then hands the connection back to
  // the door for its next one, or closes it.
  void answerOn(std::unique_ptr<conn> c);
  bool secretIs(std::string_view text) const;
  void serveFile(Response& w, const Request& r, const engine::Download& d);
  void serveLive(Response& w, const Request& r, const engine::Download& d);
  void serveJoined(Response& w, const Request& r, const engine::Download& d,
                   const engine::Available& a, bool ts, const base::Context& ctx);
  std::pair<engine::Available, bool> waitForStart(const base::Context& ctx, const std::string& id);
  std::string addFeed(std::shared_ptr<Reader> reader);
  std::shared_ptr<Reader> takeFeed(const std::string& id);
  std::string feedURL(const std::string& id) const;
  void serveFeed(Response& w, const Request& r, const std::string& id);

  std::shared_ptr<Source> src_;
  std::string ffmpeg_;
  std::string secret_;
  std::string addr_;
  base::Logger log_;
  // How long readers wait before asking again for bytes not there yet.
  base::Duration wait() const { return wait_; }

  const base::Duration wait_;
  base::Mutex feeds_mu_;
  std::map<std::string, std::shared_ptr<Reader>> feeds_;
  std::unique_ptr<impl> impl_;
  // The feeders of ffmpeg's second input while a joined answer lasts: one per connection at
  // most, so a feeder never waits for a thread.
  base::Tasks feeders_{kMaxConnections};
};

namespace detail {

// The media type of a file name by its extension; "application/octet-stream" for any other.
std::string contentType(std::string_view name);

// The name escaped as one path segment of an address.
std::string escapeSegment(std::string_view name);

// Whether the file begins with the MPEG transport stream sync byte 0x47.
bool isTransportStream(const std::string& path);

// A seekable reader of one download that may still grow: a read waits for bytes that are not
// there yet, asking the source for them once per offset, until its context ends.
class growing : public Reader {
 public:
  growing(base::Context ctx, std::shared_ptr<Source> src, std::string id, int64_t size,
          base::Duration wait);
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  void Close() override;

  // Waits for bytes at the position like Read, then hands the open file, the position and how
  // many bytes are there (at most max) to take, which uses some and says how many; the position
  // moves on by that. 0 at the end of the download.
  using Taker =
      std::function<base::Result<size_t>(const platform::SharedFile& file, int64_t off, size_t n)>;
  base::Result<size_t> next(size_t max, const Taker& take);

 private:
  base::Error open(const std::string& path);

  base::Context ctx_;
  std::shared_ptr<Source> src_;
  std::string id_;
  int64_t size_;
  int64_t off_ = 0;
  base::Duration wait_;
  platform::SharedFile file_;
  std::string path_;
  int64_t wanted_ = -1;
};

// The track a live reader follows, picked out of an Available record.
using Track = std::function<std::string(const engine::Available&)>;
std::string pictureTrack(const engine::Available& a);
std::string soundTrack(const engine::Available& a);

// A reader that follows one track of a running download forward: it reads what is written and
// waits for more while the runner still writes that file; it ends once the download is done or
// the runner has moved on to another file.
class pinned : public Reader {
 public:
  pinned(base::Context ctx, std::shared_ptr<Source> src, std::string id, std::string path,
         Track track, base::Duration wait);
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  void Close() override;

 private:
  base::Result<size_t> readNew(std::span<char> buf);

  base::Context ctx_;
  std::shared_ptr<Source> src_;
  std::string id_;
  std::string path_;
  Track track_;
  base::Duration wait_;
  platform::SharedFile file_;
  bool opened_ = false;
  int64_t off_ = 0;
};

// Every write followed by a flush, so the player gets bytes as soon as they are read.
class flusher {
 public:
  explicit flusher(Response& w) : w_(w) {}
  base::Error Write(std::string_view data);

 private:
  Response& w_;
};

}  // namespace detail
}  // namespace zorv::watch
