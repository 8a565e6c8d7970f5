// One WebRTC link of a Direct to another computer: the asks it carries over data channels of
// their own, its answers to the other computer's asks, and the relay allowance it counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "base/blocking.hpp"
#include "base/chan.hpp"
#include "relay/direct.hpp"
#include "relay/node.hpp"
#include "rtc/rtc.hpp"

namespace zorv::relay::detail {

// A count that is never reached.
inline constexpr int64_t kNever = int64_t(1) << 62;

// The most channels of its own a side keeps open at once. A channel holds one of its side's 512
// SCTP stream ids from its opening until both sides have reset its stream, which on a busy link
// comes a while after its close; with every id held the stack refuses a new channel. The link's
// own first channel and a margin stay below.
inline constexpr int kStreams = 480;

class bodyPipe;
struct askerReads;

// Waits on a channel at most d, or until ctx ends.
template <class T>
std::optional<T> recvWithin(base::Chan<T>& ch, const base::Context& ctx, base::Duration d) {
  auto [bounded, cancel] = base::WithTimeout(ctx, d);
  auto v = ch.Recv(bounded);
  cancel();
  return v;
}

// The error an ask's end record closes its body with (success for a normal end).
base::Error endOf(const std::string& text);

// One WebRTC link to another computer.
struct directConn : std::enable_shared_from_this<directConn> {
  Direct* d = nullptr;
  Peer peer;
  std::string name;
  std::shared_ptr<rtc::Peer> pc;
  bool outgoing = false;
  std::optional<relay::Grant> grant;
  std::optional<relay::Grant> answerGrant;
  std::atomic<int64_t> asked{0};
  std::atomic<int64_t> active{0};
  std::atomic<int64_t> carried{0};
  std::atomic<int64_t> due{kNever};
  std::shared_ptr<base::Chan<bool>> nudge;
  std::atomic<bool> accounting{false};

  base::Mutex mu;  // guards everything below
  base::CondVar cv;
  bool ready = false;
  base::Error err;
  bool done = false;
  std::optional<base::Timer> idle;
  std::optional<base::Timer> check;  // the answering side's limit for coming up
  std::vector<std::weak_ptr<bodyPipe>> pipes;
  base::CondVar streamFreed;
  int streamsTaken = 0;  // asks' channels opened here and not yet closed

  bool up() {
    std::lock_guard lock(mu);
    return ready && !err && !done;
  }
  bool isDone() {
    std::lock_guard lock(mu);
    return done;
  }
  bool hasFailed() {
    std::lock_guard lock(mu);
    return ready && err;
  }

  // Waits until the link is ready (true), the limit passes or ctx ends (false).
  bool waitReady(const base::Context& ctx, base::Duration limit);
  base::Error failure() {
    std::lock_guard lock(mu);
    return err;
  }

  // Fires ready, with err unless it has fired before.
  void fire(base::Error e) {
    std::lock_guard lock(mu);
    if (ready) return;
    ready = true;
    err = std::move(e);
    cv.notify_all();
  }

  void fail(base::Error e) {
    fire(std::move(e));
    close();
  }

  // Closes the link: its bodies break off, its answer grant is settled, the Direct forgets it.
  void close();
  // Starts the idle limit again; a link without asks closes when it passes.
  void restartIdle();
  // Takes a stream id for an ask's channel, waiting (at most an ask's reply time) while all are
  // held; false when none came free, the link closed or ctx ended.
  bool takeStream(const base::Context& ctx);
  // An ask's channel closed: its stream id is free.
  void giveStream();

  void count(int64_t n) {
    int64_t now = carried.fetch_add(n) + n;
    // A full queue already holds a wake-up.
    if (now >= due.load() && nudge) (void)nudge->TrySend(true);
  }

  // A pipe for an ask's body, broken off when the link closes.
  std::shared_ptr<bodyPipe> newPipe();

  // The peer's state: the link is up, failed or closed.
  void onState(rtc::State s);
  // A channel the other computer opened: an ask ("ask-<n>") is served, any other is let be.
  void onChannel(std::shared_ptr<rtc::Channel> ch);

  // Asks the request over a channel of its own.
  base::Result<Answer> ask(const base::Context& ctx, const std::string& request);
  // Serves the ask that comes on ch.
  void serve(std::shared_ptr<rtc::Channel> ch);
  // Answers an ask: the reply, then the body in chunks, no faster than the asker reads it. On the
  // channel's handler; a body that goes past what needs no wait is sent on by answerRest.
  void answer(const base::Context& ctx, std::shared_ptr<rtc::Channel> ch, std::string request,
              std::shared_ptr<base::Chan<bool>> drained, std::shared_ptr<askerReads> reads);
  // Sends the rest of a body, held bytes of buf first, sent bytes of it already on their way.
  void answerRest(const base::Context& ctx, rtc::Channel& ch, Body& body, std::string& buf,
                  size_t held, int64_t reply_size, int64_t sent, base::Chan<bool>& drained,
                  askerReads& reads);
  // Counts a relayed link's bytes against its grants, renewing them, until the link ends.
  void account();
};

}  // namespace zorv::relay::detail
