#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/chan.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "nativemsg/head.hpp"
#include "nativemsg/nativemsg.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace zorv::nativemsg {

namespace {

using namespace std::chrono_literals;

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

}  // namespace

base::Error startApp() {
  auto found = base::ReadLink("/proc/self/exe");
  if (!found) return base::Errorf("can't find the host's own program file: %w", found.error());
  const std::string& self = *found;
  std::string dir = self.substr(0, self.rfind('/') + 1);
  std::string app = dir + "zorv";
  if (::access(app.c_str(), X_OK) != 0) {
    return base::Errorf("no zorv beside %s", self);
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return platform::StartDetached(app, {"--background"}, withoutBrowserHacks(env));
}

void Relay::sendRaw(std::string_view body) {
  std::lock_guard lock(write_mu_);
  // A browser that stopped reading ends the relay through its own side.
  (void)writeFrame(ToBrowser, body);
}

base::Result<std::string> Relay::firstFrame(FrameReader& reader) {
  for (;;) {
    auto frame = reader.readFrame();
    if (frame || !base::Is(frame.error(), ErrTooLarge)) return frame;
  }
}

base::Result<std::shared_ptr<ipc::Conn>> Relay::connect(bool may_start) {
  auto conn = ipc::Dial(Socket, 1s);
  if (conn) return conn;
  if (!may_start) return base::Fail(ErrNotRunning);
  if (base::Error err = StartApp ? StartApp() : base::New("nothing to start")) {
    return base::Fail(err);
  }
  auto deadline = base::MonoClock::now() + (StartTimeout.count() > 0 ? StartTimeout : 15s);
  for (;;) {
    conn = ipc::Dial(Socket, 1s);
    if (conn || base::MonoClock::now() > deadline) return conn;
    std::this_thread::sleep_for(150ms);
  }
}

void Relay::refuse(const std::string& rid, std::string_view why) {
  if (rid.empty()) return;
  std::string reply =
      R"({"error":)" + Quoted(why) + R"(,"ok":false,"rid":)" + rid + R"(,"type":"reply"})";
  if (reply.size() > kMaxToBrowser) {
    sendRaw(R"({"error":)" + Quoted(why) + R"(,"type":"error"})");
    return;
  }
  sendRaw(reply);
}

base::Error Relay::forward(ipc::Conn& conn, std::string_view frame) {
  detail::Head h = detail::headOf(frame);
  if (!h.ok || !h.type_is_text || !allowed(h.type)) {
    refuse(h.rid, "not allowed");
    return {};
  }
  if (h.rid.size() > kMaxRID) {
    // No reply could carry it back: the browser is told so without it.
    sendRaw(R"({"error":"request id too long","type":"error"})");
    return {};
  }
  // The desktop program reads one request a line, and JSON may hold line breaks as white space:
  // what goes on is the frame that was checked, encoded again on one line, never the browser's
  // own bytes (but for the request id, given back as it came).
  std::string line = oneLine(frame);
  if (line.size() > ipc::kMaxMessage) {
    // The desktop program would end the connection over it: answered here, and relaying goes on.
    refuse(h.rid, ErrTooLarge.Message());
    return {};
  }
  return conn.SendRaw(line);
}

base::Error Relay::fromBrowser(FrameReader& reader, ipc::Conn& conn) {
  for (;;) {
    auto frame = reader.readFrame();
    if (!frame) {
      if (base::Is(frame.error(), ErrTooLarge)) continue;
      return frame.error();
    }
    if (base::Error err = forward(conn, *frame)) return err;
  }
}

base::Error Relay::Run() {
  FrameReader reader(FromBrowser);
  auto first = firstFrame(reader);
  if (!first) return quiet(first.error());
  bool attach = kindOf(*first) == "attach";

  auto conn = connect(!attach);
  if (!conn) {
    if (base::Is(conn.error(), ErrNotRunning)) {
      sendRaw(R"({"error":"Zorv isn't running","type":"error"})");
      return {};
    }
    sendRaw(R"({"error":)" + Quoted("couldn't start Zorv: " + conn.error().Message()) +
            R"(,"type":"error"})");
    return conn.error();
  }
  std::shared_ptr<ipc::Conn> c = *conn;
  sendRaw(R"({"type":"ready"})");

  // Either side's end ends the relay; the other task is then stopped and joined.
  base::Chan<base::Error> ended(2);
  std::atomic<bool> stopping = false;
  std::jthread from_pipe([&] {
    for (;;) {
      auto line = c->Receive();
      if (!line) break;
      if (line->size() > kMaxToBrowser) {
        // The browser can't be given it; the request it answers gets a refusal instead of
        // nothing at all.
        detail::Head h = detail::headOf(*line);
        if (h.ok && h.type == "reply") refuse(h.rid, ErrTooLarge.Message());
        continue;
      }
      sendRaw(*line);
    }
    if (!stopping) sendRaw(R"({"type":"daemon_gone"})");
    ended.TrySend(base::Error());
  });
  if (!attach) {
    if (base::Error err = forward(*c, *first)) {
      // The desktop program hung up, perhaps turning this connection down with a line that says
      // why: what it sent before is passed on to its end, then the browser hears it is gone.
      from_pipe.join();
      (void)c->Close();  // the forward's failure is the one to report
      return err;
    }
  }
  std::jthread from_browser([&] { ended.TrySend(quiet(fromBrowser(reader, *c))); });

  base::Error result = *ended.Recv();
  if (base::Is(result, ErrStopped)) result = {};
  stopping = true;
  reader.Stop();
  (void)c->Close();  // only wakes the pipe task: the relay's outcome is already decided
  from_browser.join();
  from_pipe.join();
  return result;
}

}  // namespace zorv::nativemsg
