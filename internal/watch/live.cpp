// Live watching: a running stream download played as it grows, following the file yt-dlp writes;
// a picture and a sound fetched apart are joined on the fly by ffmpeg, which reads the picture on
// its standard input and the sound from a one-time feed address on this server.
#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/task_set.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"
#include "watch/watch.hpp"

namespace zorv::watch {

namespace {

const base::Error kCantWatch = base::New("this download can't be watched");
constexpr std::string_view kNeedsFFmpeg = "joining the picture and sound needs ffmpeg";

// Copies the reader to its end into the response, flushing after every piece.
void copyLive(Response& w, Reader& reader) {
  detail::flusher out(w);
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n || *n == 0) return;
    if (out.Write(std::string_view(buf.data(), *n))) return;
  }
}

// Copies the reader into a pipe until either ends, then closes the pipe.
void feedPipe(Reader& reader, int fd) {
  base::QuietPipeSignal();
  std::vector<char> buf(64 << 10);
  for (bool open = true; open;) {
    auto n = reader.Read(buf);
    if (!n || *n == 0) break;
    open = !base::WriteAll(fd, std::string_view(buf.data(), *n), "pipe");
  }
  ::close(fd);  // a pipe end the process was given, not a file the layer opened
}

}  // namespace

std::pair<engine::Available, bool> Server::waitForStart(const base::Context& ctx,
                                                        const std::string& id) {
  engine::Available last;
  for (;;) {
    auto a = src_->Available(id, 0);
    if (!a) return {last, false};
    last = *a;
    if (a->Done) return {last, true};
    if (!a->Path.empty() && a->N > 0 && (!a->Separate || !a->Sound.empty())) return {last, true};
    if (ctx.WaitFor(wait())) return {last, false};
  }
}

void Server::serveLive(Response& w, const Request& r, const engine::Download& d) {
  auto [a, ready] = waitForStart(r.ctx, d.ID);
  if (!ready) return httpError(w, kCantWatch.Message(), 410);
  if (a.Done) {
    // The record read when the request came in may predate the finished size.
    auto fresh = src_->Get(d.ID);
    if (!fresh) return httpError(w, kCantWatch.Message(), 410);
    return serveFile(w, r, *fresh);
  }
  bool ts = detail::isTransportStream(a.Path) || (a.Separate && detail::isTransportStream(a.Sound));
  w.Set("Cache-Control", "no-store");
  w.Set("Accept-Ranges", "none");
  if (!a.Separate) {
    w.Set("Content-Type", ts ? "video/mp2t" : detail::contentType(d.Name()));
    if (r.method == "HEAD") {
      (void)w.WriteHeader(200, -1);  // a failed write already ends the connection
      return;
    }
    detail::pinned picture(r.ctx, src_, d.ID, a.Path, detail::pictureTrack, wait());
    copyLive(w, picture);
    picture.Close();
    return;
  }
  if (ffmpeg_.empty()) return httpError(w, kNeedsFFmpeg, 503);
  w.Set("Content-Type", ts ? "video/mp2t" : "video/x-matroska");
  if (r.method == "HEAD") {
    (void)w.WriteHeader(200, -1);  // a failed write already ends the connection
    return;
  }
  serveJoined(w, r, d, a, ts, r.ctx);
}

void Server::serveJoined(Response& w, const Request&, const engine::Download& d,
                         const engine::Available& a, bool ts, const base::Context& request_ctx) {
  // The readers end with the answer, also when ffmpeg stops first.
  auto [ctx, stop] = base::WithCancel(request_ctx);
  auto picture =
      std::make_shared<detail::pinned>(ctx, src_, d.ID, a.Path, detail::pictureTrack, wait());
  auto sound =
      std::make_shared<detail::pinned>(ctx, src_, d.ID, a.Sound, detail::soundTrack, wait());
  std::string feed = addFeed(sound);

  base::Command cmd;
  cmd.program = ffmpeg_;
  cmd.args = {"-hide_banner",
              "-loglevel",
              "error",
              "-i",
              "pipe:0",
              "-seekable",
              "0",
              "-i",
              feedURL(feed),
              "-map",
              "0",
              "-map",
              "1",
              "-c",
              "copy",
              "-f",
              ts ? "mpegts" : "matroska",
              "pipe:1"};
  cmd.pipe_stdin = true;
  base::Error err;
  std::string errors;
  if (auto proc = platform::StartGroup(cmd); !proc) {
    err = proc.error();
  } else {
    int in = (*proc)->TakeStdin();
    base::TaskSet feeding(feeders_);
    if (!feeding.Go([picture, in] { feedPipe(*picture, in); })) {
      ::close(in);  // no feeder: ffmpeg finds its input ended
    }
    detail::flusher out(w);
    bool gone = false;
    err = (*proc)->ReadRaw(ctx, [&](int stream, std::string_view data) {
      if (stream == 1) {
        errors.append(data);
        if (errors.size() > 4096) errors.erase(0, errors.size() - 4096);
        return;
      }
      if (gone || data.empty()) return;
      if (out.Write(data)) {
        gone = true;  // the player left: stop ffmpeg, which ends the copying
        (*proc)->KillGroup(SIGKILL);
      }
    });
    base::ExitStatus status = (*proc)->Wait();
    stop();
    feeding.Wait();
    if (!err && !status.ok()) {
      std::string text(errors);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      err =
          text.empty() ? base::New(status.String()) : base::Errorf("%s: %s", status.String(), text);
    }
  }
  stop();
  takeFeed(feed);
  if (err && !request_ctx.Done()) {
    log_.Info("joining a video's picture and sound stopped", {{"download", d.ID}, {"err", err}});
  }
}

std::string Server::addFeed(std::shared_ptr<Reader> reader) {
  std::string id = store::RandomHex(16);
  std::lock_guard lock(feeds_mu_);
  feeds_[id] = std::move(reader);
  return id;
}

std::shared_ptr<Reader> Server::takeFeed(const std::string& id) {
  std::lock_guard lock(feeds_mu_);
  auto it = feeds_.find(id);
  if (it == feeds_.end()) return nullptr;
  auto reader = std::move(it->second);
  feeds_.erase(it);
  return reader;
}

std::string Server::feedURL(const std::string& id) const {
  return "http://" + addr_ + "/" + secret_ + "/feed/" + id;
}

void Server::serveFeed(Response& w, const Request& r, const std::string& id) {
  auto reader = takeFeed(id);
  if (!reader) return httpError(w, "404 page not found", 404);
  w.Set("Content-Type", "application/octet-stream");
  w.Set("Cache-Control", "no-store");
  if (r.method == "HEAD") {
    (void)w.WriteHeader(200, -1);  // a failed write already ends the connection
    return;
  }
  copyLive(w, *reader);
}

}  // namespace zorv::watch
