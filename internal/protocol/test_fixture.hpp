// The handler's tests: a real engine with the scripted runner, the handler serving a real socket,
// test clients that speak the protocol over it, and in-memory stand-ins for the service's parts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/fake_runner.hpp"
#include "engine/test_helpers.hpp"
#include "ipc/ipc.hpp"
#include "protocol/protocol.hpp"

namespace zorv::protocol::testing {

using namespace std::chrono_literals;
using base::json::Value;
using engine::testing::WaitUntil;

// A browser's end of the socket. A task reads every line into a queue.
class TestClient {
 public:
  // If dialling fails, the failure is recorded, conn_ stays null and no reader starts.
  explicit TestClient(const std::string& path) {
    auto c = ipc::Dial(path);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return;
    conn_ = *c;
    reader_ = std::jthread([this] {
      for (;;) {
        auto line = conn_->Receive();
        if (!line) {
          // Closing the queue is how Next and Ended learn that the server hung up.
          lines_.Close();
          return;
        }
        lines_.Send(base::Context(), *line);
      }
    });
  }
  // Closing the connection ends the reader's Receive, so that joining reader_ afterwards can
  // finish.
  ~TestClient() {
    if (conn_) (void)conn_->Close();  // the test is over
  }

  void Send(const std::string& line) { ASSERT_FALSE(conn_->SendRaw(line)); }

  // The next line (parsed), waiting at most wait (generous: a loaded machine is slow to answer);
  // null when none came or the server hung up.
  std::optional<Value> Next(base::Duration wait = 120s) {
    auto line = lines_.RecvFor(wait);
    if (!line) return std::nullopt;
    // A line that isn't JSON records a failure and then looks to the caller like no line at all.
    auto v = base::json::Parse(*line);
    EXPECT_TRUE(v) << *line;
    return v ? std::optional<Value>(*v) : std::nullopt;
  }
  // Whether the server closed the connection (after any lines still waiting).
  bool Ended(base::Duration wait = 120s) {
    auto end = base::MonoClock::now() + wait;
    while (base::MonoClock::now() < end) {
      // Both conditions are needed, since a closed queue may still hold lines. The loop receives
      // and drops those, so they can't be read afterwards.
      if (lines_.Closed() && lines_.Size() == 0) return true;
      lines_.RecvFor(50ms);
    }
    return false;
  }

  // Sends a request and waits for its reply; other lines are kept for Seen.
  Value Ask(const std::string& line) {
    // The rid is compared in its JSON form, so the number 1 and the string "1" don't match. A
    // request without one matches a reply without one.
    auto v = base::json::Parse(line);
    std::string rid =
        base::json::Marshal(v ? (v->Find("rid") ? *v->Find("rid") : Value()) : Value());
    Send(line);
    for (;;) {
      auto got = Next();
      if (!got) {
        ADD_FAILURE() << "no reply to " << line.substr(0, 200);
        return Value();
      }
      const Value* type = got->Find("type");
      const Value* got_rid = got->Find("rid");
      if (type && type->text == "reply" &&
          base::json::Marshal(got_rid ? *got_rid : Value()) == rid) {
        return *got;
      }
      // Kept in order of arrival, so that a later Await can still find a message that came before
      // the reply.
      seen_.push_back(*got);
    }
  }
  // Waits for a line of this type that isn't a reply; earlier lines of other types are kept.
  std::optional<Value> Await(const std::string& type, base::Duration wait = 10s) {
    // The wanted line may have been read already, while Ask was looking for its reply or an
    // earlier Await for another type.
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->Find("type") && it->Find("type")->text == type) {
        Value v = *it;
        seen_.erase(it);
        return v;
      }
    }
    auto end = base::MonoClock::now() + wait;
    while (base::MonoClock::now() < end) {
      // Only the time left is passed on, so lines of other types don't extend the total wait.
      auto got = Next(end - base::MonoClock::now());
      if (!got) return std::nullopt;
      if (got->Find("type") && got->Find("type")->text == type) return got;
      seen_.push_back(*got);
    }
    return std::nullopt;
  }

  std::shared_ptr<ipc::Conn> conn() { return conn_; }

 private:
  std::shared_ptr<ipc::Conn> conn_;
  // Room for 1,048,576 lines, so the reader can keep draining the socket while a test isn't
  // looking.
  base::Chan<std::string> lines_{1 << 20};
  std::deque<Value> seen_;
  // Declared last so that it is joined before the queue and the connection it uses are destroyed.
  std::jthread reader_;
};

// The marker tells a missing key from one whose text is empty.
inline std::string Text(const Value& v, const std::string& key) {
  const Value* m = v.Find(key);
  return m ? m->text : "<absent>";
}
inline bool Ok(const Value& reply) { return reply.Find("ok") && reply.Find("ok")->boolean; }
inline std::string ErrorOf(const Value& reply) { return Text(reply, "error"); }

// Settings held in memory. Update works on a copy, normalizes it and then stores it, while Set
// stores its argument unchanged and announces nothing.
class FakeSettings : public Settings {
 public:
  config::Config Config() override {
    std::lock_guard lock(mu_);
    return config_;
  }
  base::Result<config::Config> Update(const std::function<void(config::Config&)>& change) override {
    config::Config after;
    {
      std::lock_guard lock(mu_);
      // A test that sets fail_ makes Update fail before change runs, leaving the stored settings
      // as they were.
      if (fail_) return base::Fail(fail_);
      after = config_;
      change(after);
      after = after.Normalized();
      config_ = after;
    }
    // Called after the lock is released, so the callback may itself call Config or Update without
    // deadlocking.
    if (announce) announce(after);
    return after;
  }
  void Set(const config::Config& c) {
    std::lock_guard lock(mu_);
    config_ = c;
  }
  std::function<void(const config::Config&)> announce;
  base::Error fail_;

 private:
  std::mutex mu_;
  config::Config config_;
};

// Records what it is given. LookUp returns the preset look for any address, and its mutex is
// public so that tests can lock it while reading the lists.
class FakeLinks : public Links {
 public:
  links::Set KeepLinks(links::Set set) override {
    std::lock_guard lock(mu_);
    // Numbered by the sets kept so far: the first becomes "set1", the second "set2", replacing any
    // ID the caller gave.
    set.ID = "set" + std::to_string(kept.size() + 1);
    kept.push_back(set);
    return set;
  }
  Look LookUp(const base::Context&, std::string_view address,
              const std::map<std::string, std::string>&,
              const std::vector<cookies::Cookie>&) override {
    std::lock_guard lock(mu_);
    looked.emplace_back(address);
    return look;
  }
  std::mutex mu_;
  Look look;
  std::vector<std::string> looked;
  std::vector<links::Set> kept;
};

// Records calls instead of showing anything; OpenPage always succeeds.
class FakeWindow : public Window {
 public:
  base::Error OpenPage(std::string_view address) override {
    std::lock_guard lock(mu_);
    opened.emplace_back(address);
    return {};
  }
  std::function<void(const std::string&, const base::Error&)> ReadPlaylist(
      std::string_view) override {
    // The callback holds a plain pointer to this fake, so it must not be called after the fake is
    // gone. It records entries in the form "id|message".
    return [this](const std::string& id, const base::Error& err) {
      std::lock_guard lock(mu_);
      read.push_back(id + "|" + err.Message());
    };
  }
  void Show(std::string_view id) override {
    std::lock_guard lock(mu_);
    shown.emplace_back(id);
  }
  void ShowLinks(std::string_view id) override {
    std::lock_guard lock(mu_);
    // The prefix tells these entries from those of Show, which share the same list.
    shown.push_back("links:" + std::string(id));
  }
  std::mutex mu_;
  std::vector<std::string> opened, read, shown;
};

// Chooses the outcome from the address: "slow" waits for the context to end, one without "list"
// isn't a playlist, and the rest give twelve entries. "slow" is checked first, so an address with
// both words waits.
class FakePlaylists : public Playlists {
 public:
  void KeepSpotify(std::shared_ptr<const spotify::Session> s) override {
    std::lock_guard lock(mu_);
    sessions.push_back(*s);
  }
  base::Result<playlist::Playlist> ListPlaylist(const base::Context& ctx,
                                                const playlist::Request& r) override {
    if (r.URL.find("slow") != std::string::npos) {
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    if (r.URL.find("list") == std::string::npos) {
      // Wrapped with %w, so the caller gets ErrNotPlaylist inside a longer message, as from a real
      // read.
      return base::Fail(base::Errorf("reading %s: %w", "page", playlist::ErrNotPlaylist));
    }
    playlist::Playlist list;
    list.ID = "pl1";
    list.Title = "A list";
    list.Entries.resize(12);
    return list;
  }
  std::mutex mu_;
  std::vector<spotify::Session> sessions;
};

// SetUp only prepares the settings; a test calls Serve before Connect, because Serve creates the
// socket. The fakes are declared before handler_ and so outlive it, which matters because the
// handler is given plain pointers to them.
class HandlerTest : public engine::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    config::Config c;
    c.DownloadDir = dir_ / "Downloads";
    c.Connections = 4;
    c.MaxActive = 3;
    c.RecentDirs = {dir_ / "Recent"};
    settings_fake_.Set(c);
    // The check covers settings changed before Serve has made a handler.
    settings_fake_.announce = [this](const config::Config& changed) {
      if (handler_) handler_->ConfigChanged(changed);
    };
  }
  // The order matters: closing the listener lets ServeListener return, so the join can finish, and
  // only then is the handler closed and released. The engine's own teardown comes last. Each check
  // allows for a test that never called Serve.
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
    if (handler_) handler_->Close();
    handler_.reset();
    EngineTest::TearDown();
  }

  // Lets a derived fixture change the options after the defaults are set and before the handler is
  // built.
  virtual void Adjust(Options&) {}

  // Starts the engine and the handler serving a fresh socket.
  void Serve() {
    // Comes first because the options below take engine_.
    Start();
    Options o;
    o.Engine = engine_;
    o.Links = &links_;
    o.Settings = &settings_fake_;
    o.Window = &window_;
    o.Playlists = &playlists_;
    o.HasYtDLP = true;
    o.ExtensionBuild = "b2";
    o.Log = log_.Logger();
    o.Limits.Playlist = 300ms;
    o.Behind = [this](const std::string& b) {
      // Locked because the handler may call this from a thread other than the test's.
      std::lock_guard lock(behind_mu_);
      behind_.push_back(b);
    };
    Adjust(o);
    handler_ = Handler::New(std::move(o));
    socket_ = dir_ / "run/zorv-test";
    auto l = ipc::Listen(socket_);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    // A listener that fails shows in the tests as clients that get no answer.
    server_ = std::jthread([this] { (void)handler_->ServeListener(*listener_); });
  }
  std::unique_ptr<TestClient> Connect() { return std::make_unique<TestClient>(socket_); }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<std::string> Behind() {
    std::lock_guard lock(behind_mu_);
    return behind_;
  }

  FakeSettings settings_fake_;
  FakeLinks links_;
  FakeWindow window_;
  FakePlaylists playlists_;
  std::shared_ptr<Handler> handler_;
  std::string socket_;
  std::unique_ptr<ipc::Listener> listener_;
  std::jthread server_;
  std::mutex behind_mu_;
  std::vector<std::string> behind_;
};

}  // namespace zorv::protocol::testing
