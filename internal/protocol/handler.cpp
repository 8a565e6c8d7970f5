// The handler's connections: serving each one, replies, broadcasts and the engine's events.
#include <algorithm>

#include "base/json.hpp"
#include "protocol/internal.hpp"
#include "protocol/protocol.hpp"
#include "web/web.hpp"

namespace zorv::protocol {

namespace {

// Requests answered on a task of their own, so that the connection keeps answering quick ones.
bool Slow(std::string_view type) {
  return type == "probe" || type == "sniff" || type == "kind" || type == "look" ||
         type == "playlist" || type == "links";
}

// Slow requests that start yt-dlp: few of them run at once.
bool StartsYtDLP(std::string_view type) {
  return type == "probe" || type == "kind" || type == "playlist";
}

}  // namespace

std::string encodeObject(const Handler::Reply& keys) {
  std::string out = "{";
  for (const auto& [key, value] : keys) {
    if (out.size() > 1) out += ',';
    base::json::AppendQuoted(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string jsonText(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

Handler::Handler(Options options)
    : o_(std::move(options)), log_(o_.Log ? *o_.Log : base::Logger::Default()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
}

std::shared_ptr<Handler> Handler::New(Options options) {
  std::shared_ptr<Handler> h(new Handler(std::move(options)));
  auto sub = h->o_.Engine->Subscribe();
  h->stop_ = sub.End;
  h->forwarder_ = std::jthread([raw = h.get(), events = sub.Events] { raw->forward(events); });
  return h;
}

Handler::~Handler() { Close(); }

void Handler::Close() {
  std::vector<Client> all;
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stop = std::exchange(stop_, nullptr);
    for (const auto& [key, c] : conns_) all.push_back(c);
  }
  cancel_();
  if (stop) stop();
  for (const auto& c : all) (void)c->conn->Close();  // the handler is going: nothing to tell
  if (forwarder_.joinable()) forwarder_.join();
  waitTasks();
}

void Handler::waitTasks() {
  for (base::Tasks* group : {&conn_tasks_, &writer_tasks_}) group->Close();
  for (fairLine* line : {&looks_, &adds_, &probes_}) line->Close();
  // The connections first: each closes its writer's queue as it ends.
  for (base::Tasks* group : {&conn_tasks_, &writer_tasks_}) group->Wait(base::Context());
  for (fairLine* line : {&looks_, &adds_, &probes_}) line->Wait(base::Context());
}

base::Error Handler::ServeListener(ipc::Listener& listener) {
  for (;;) {
    auto stream = listener.Accept();
    if (!stream) {
      if (base::Is(stream.error(), ipc::ErrClosed)) return {};
      return stream.error();
    }
    auto conn = ipc::NewConn(std::move(*stream));
    bool room;
    {
      std::lock_guard lock(mu_);
      room = serving_ < kConnectionsAtOnce;
      if (room) serving_++;
    }
    if (!room) {
      // Never left waiting unanswered: the browser's helper passes the line on and ends.
      (void)conn->SendRaw(
          encodeObject({{"type", "\"error\""}, {"error", jsonText(kTooManyBrowsers)}}));
      (void)conn->Close();  // told already; nothing more to say
      continue;
    }
    if (!conn_tasks_.Go([this, conn] { serve(conn, true); })) {
      (void)conn->Close();  // refused at closing
      std::lock_guard lock(mu_);
      serving_--;
    }
  }
}

void Handler::Serve(std::shared_ptr<ipc::Conn> conn) { serve(std::move(conn), false); }

void Handler::serve(std::shared_ptr<ipc::Conn> conn, bool counted) {
  auto c = std::make_shared<client>(conn, o_.SendQueue);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (counted) serving_--;
      (void)conn->Close();  // the handler is closing; the peer sees the end
      return;
    }
    conns_[c.get()] = c;
  }
  // Broadcasts go out through the connection's own queue, so that a connection that stops
  // reading holds up nobody else.
  bool writing = writer_tasks_.Go([c] {
    while (auto line = c->outbox.Recv()) {
      if (c->conn->SendRaw(**line)) {
        (void)c->conn->Close();  // already failing: the send error ends it
        return;
      }
    }
  });
  // Refused only once the handler closes, which closes every connection anyway.
  if (!writing) (void)conn->Close();  // nothing more to report

  for (;;) {
    auto message = conn->Receive();
    if (!message) break;
    request r;
    if (base::Error err = base::json::Unmarshal(*message, &r)) {
      ridOnly rid;
      // An id that can't be read leaves it empty: the refusal still goes out.
      (void)base::json::Unmarshal(*message, &rid);
      Reply reply{{"type", "\"reply\""},
                  {"rid", rid.RID.JSON()},
                  {"ok", "false"},
                  {"error", jsonText("bad request: " + err.Message())}};
      if (base::Error werr = conn->SendRaw(encodeObject(reply))) {
        log_.Debug("couldn't answer a request", {{"type", "bad request"}, {"err", werr}});
      }
      continue;
    }
    r.Headers = web::Headers(r.Headers);
    const bool adds = r.Type == "add" && looksUp(r);
    if (Slow(r.Type) || adds) {
      // Slow requests wait their turn in a bounded line, with a fair share for each connection:
      // a flood of them can't start a thread (or a yt-dlp) each, nor hold up other browsers.
      fairLine& line = StartsYtDLP(r.Type) ? probes_ : adds ? adds_ : looks_;
      if (!line.Go(c.get(), [this, c, r = std::move(r)] { answer(c, r); })) break;
    } else {
      answer(c, r);
    }
  }

  // Nobody reads the answers of what still waits.
  for (fairLine* line : {&looks_, &adds_, &probes_}) line->Drop(c.get());
  {
    std::lock_guard lock(mu_);
    if (counted) serving_--;
    conns_.erase(c.get());
    subscribers_.erase(c.get());
    if (recent_ == c) recent_ = nullptr;
    if (spotify_from_ == c) spotify_from_ = nullptr;
  }
  browserGone(c);
  tellBehind();
  c->outbox.Close();
  (void)conn->Close();  // the browser is gone either way
}

void Handler::answer(const Client& c, const request& r) {
  if (o_.Contact) o_.Contact();
  {
    std::lock_guard lock(mu_);
    if (subscribers_.contains(c.get())) {
      recent_ = c;
      if (r.Spotify && spotify::ReadsLiked(&*r.Spotify)) spotify_from_ = c;
    }
  }
  auto result = handle(c, r);
  Reply reply = result ? std::move(*result) : Reply();
  reply["type"] = "\"reply\"";
  reply["rid"] = r.RID.JSON();
  reply["ok"] = result ? "true" : "false";
  if (!result) reply["error"] = jsonText(result.error().Message());
  if (base::Error err = c->conn->SendRaw(encodeObject(reply))) {
    log_.Debug("couldn't answer a request", {{"type", r.Type}, {"err", err}});
  }
}

void Handler::forward(std::shared_ptr<base::Chan<engine::Event>> events) {
  while (auto e = events->Recv()) {
    if (e->Kind == engine::kEventAdded) {
      broadcast(encodeObject(
          {{"type", "\"added\""}, {"download", base::json::Marshal(toWire(e->Download))}}));
    } else if (e->Kind == engine::kEventUpdated) {
      broadcast(encodeObject(
          {{"type", "\"update\""}, {"download", base::json::Marshal(toWire(e->Download))}}));
    } else if (e->Kind == engine::kEventRemoved) {
      broadcast(encodeObject({{"type", "\"removed\""}, {"id", jsonText(e->Download.ID)}}));
    }
    // "reset" is not told: a browser learns of those downloads from their next "update".
  }
}

void Handler::broadcast(const std::string& line) {
  auto shared = std::make_shared<const std::string>(line);
  std::vector<Client> subs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, build] : subscribers_) {
      auto it = conns_.find(key);
      if (it != conns_.end()) subs.push_back(it->second);
    }
  }
  for (const auto& c : subs) {
    if (!c->outbox.TrySend(shared)) {
      log_.Debug("closing a browser connection that stopped reading");
      (void)c->conn->Close();  // dropped on purpose; the reader sees the end
    }
  }
}

void Handler::ConfigChanged(const config::Config& config) {
  broadcast(encodeObject(
      {{"type", "\"config\""}, {"config", base::json::Marshal(settingsToWire(config))}}));
}

void Handler::tellBehind() {
  if (!o_.Behind || o_.ExtensionBuild.empty()) return;
  {
    std::lock_guard lock(mu_);
    behind_.clear();
    for (const auto& [key, b] : subscribers_) {
      if (!b.empty() && b != o_.ExtensionBuild) {
        behind_ = b;
        break;
      }
    }
    // A thread telling the listener already tells it this too, after what it tells now.
    if (telling_behind_) return;
    telling_behind_ = true;
  }
  // The listener is called outside the lock, one call at a time, until it has the latest build.
  for (;;) {
    std::string build;
    {
      std::lock_guard lock(mu_);
      if (behind_ == told_behind_) {
        telling_behind_ = false;
        return;
      }
      build = told_behind_ = behind_;
    }
    o_.Behind(build);
  }
}

}  // namespace zorv::protocol
