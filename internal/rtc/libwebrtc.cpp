// The WebRTC stack on libwebrtc (Debian's libtgowt build of it): a peer connection factory with
// data channels only, no audio or video engine, on two threads that the Stack starts and joins
// (network, which is also the signaling thread, and worker). Data channels run on libwebrtc's own
// SCTP (dcSCTP).
//
// libwebrtc calls its observers on its signaling thread. The observers here only queue events
// and never wait (an opening channel's first messages are the one call they make into the
// channel, which runs there at once): each peer and each data channel has a serial queue whose
// handlers run on the stack's task group, one at a time, in order. The candidate pair in use is
// kept as libwebrtc reports its changes, so that reading a link's route asks nothing of the stack;
// the one statistics request left (the candidates tried, for a failed link's log) is waited out
// before the peer is closed, since closing waits for a pending request's network report, which the
// thread that closes would itself have to make. Calls into libwebrtc go through its proxies, which
// run them on the signaling thread and wait: they are made from the callers' threads and the task
// group, never from libwebrtc's own threads (checked in debug builds), and no lock of ours is held
// across one; a channel's close is posted to the signaling thread instead, since nothing waits
// for it. Nothing on libwebrtc's threads drops the last hold on an object whose destruction
// calls back into libwebrtc: what they post to the task group holds weak references only.

#include <api/create_peerconnection_factory.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/stats/rtcstats_objects.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <p2p/base/port.h>
#include <p2p/client/basic_port_allocator.h>
#include <pc/srtp_session.h>
#include <rtc_base/logging.h>
#include <rtc_base/network.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/ssl_stream_adapter.h>
#include <rtc_base/thread.h>

// The library's classes are laid out with its checks on (see CMakeLists.txt): its headers must
// agree, or objects made here have another size than the library's code expects.
static_assert(RTC_DCHECK_IS_ON, "libwebrtc's headers must be read with its checks on");

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include "base/blocking.hpp"
#include "base/tasks.hpp"
#include "rtc/rtc.hpp"

namespace zorv::rtc {

std::unique_ptr<Stack> NewLibwebrtcStack();

namespace {

using PC = ::webrtc::PeerConnectionInterface;

const base::Error kStackClosed = base::New("the WebRTC stack is closed");
const base::Error kPeerClosed = base::New("the peer connection is closed");
const base::Error kChannelClosed = base::New("the data channel isn't open");
constexpr auto kCallLimit = std::chrono::seconds(30);
constexpr size_t kHandlerTasks = 256;

int millis(base::Duration d) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// libwebrtc's three threads. Calls that wait on them must not come from them.
struct Threads {
  std::unique_ptr<::rtc::Thread> network = ::rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<::rtc::Thread> worker = ::rtc::Thread::Create();
  // The signaling role runs on the network thread. Every send, open and close of a data channel
  // runs on the signaling thread and hands its packets to the network thread with a blocking
  // call; on one thread those calls run inline, so a message costs no wait between two threads,
  // which bounded how many asks a link carried in a second.
  ::rtc::Thread* const signaling = network.get();

  // Ends the program when the calling thread is one of libwebrtc's (debug builds only): a wait
  // there on another of its threads can hang the whole stack.
  void AssertMayWait(const char* what) const {
#ifndef NDEBUG
    if (network->IsCurrent() || worker->IsCurrent() || signaling->IsCurrent()) {
      std::fprintf(stderr, "rtc: %s waits on libwebrtc from one of its own threads\n", what);
      std::abort();
    }
#else
    // Only the debug build names the wait it refuses.
    (void)what;
#endif
    base::AssertBlockingAllowed(what);
  }
};

// The task group on which every handler of ours runs; it lives as long as anything of the stack.
class Shared {
 public:
  explicit Shared(std::shared_ptr<const Threads> threads) : threads_(std::move(threads)) {}

  // Starts fn on the task group; false once the stack has stopped.
  bool Go(std::function<void()> fn) { return tasks_.Go(std::move(fn)); }
  void Stop() {
    tasks_.Close();
    (void)tasks_.Wait(base::Context());  // handlers end once their peers are closed
  }
  const Threads& threads() const { return *threads_; }

 private:
  std::shared_ptr<const Threads> threads_;
  base::Tasks tasks_{kHandlerTasks};
};

// Calls queued functions one after another on the stack's task group. Add never waits, so
// libwebrtc's threads may call it.
class Serial : public std::enable_shared_from_this<Serial> {
 public:
  explicit Serial(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      if (running_) return;
      running_ = true;
    }
    if (!shared_->Go([w = weak_from_this()] {
          if (auto self = w.lock()) self->drain();
        })) {
      std::deque<std::function<void()>> dropped;
      std::lock_guard lock(mu_);
      dropped.swap(queue_);
      running_ = false;
    }
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::shared_ptr<Shared> shared_;
  base::Mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

::webrtc::DataBuffer bufferOf(const Message& m) {
  if (m.Binary)
    return ::webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(m.Data.data(), m.Data.size()), true);
  return ::webrtc::DataBuffer(m.Data);
}

// A data channel: libwebrtc's channel, observed, and its events queued for our handlers. It is
// registered as the channel's observer from Attach until Detach; Detach also lets the channel go,
// after which every call fails as on a closed channel.
class ChannelCore : public ::webrtc::DataChannelObserver,
                    public std::enable_shared_from_this<ChannelCore> {
 public:
  ChannelCore(std::shared_ptr<Shared> shared,
              ::rtc::scoped_refptr<::webrtc::DataChannelInterface> dc)
      : shared_(std::move(shared)), label_(dc->label()), dc_(std::move(dc)) {}
  ~ChannelCore() override { Detach(); }

  // Starts observing the channel; on the signaling thread. A channel that opened (or closed)
  // before is told so first, then the messages it holds. `first` is sent as the channel opens.
  void Attach(std::vector<Message> first = {}) {
    first_ = std::move(first);
    auto st = dc_->state();
    if (st == ::webrtc::DataChannelInterface::kOpen) {
      sendFirst(*dc_);
      push(Event{Event::Open});
    }
    if (st == ::webrtc::DataChannelInterface::kClosed) Closed();
    dc_->RegisterObserver(this);
  }

  // Stops observing the channel and lets it go; once only. From any thread while the stack runs.
  void Detach() {
    ::rtc::scoped_refptr<::webrtc::DataChannelInterface> dc;
    {
      std::lock_guard lock(mu_);
      dc = std::move(dc_);
    }
    if (!dc) return;
    ::rtc::Thread* signaling = shared_->threads().signaling;
    if (signaling->IsCurrent()) {
      dc->UnregisterObserver();
    } else {
      signaling->BlockingCall([&] { dc->UnregisterObserver(); });
    }
  }

  // The channel, unless it was let go.
  ::rtc::scoped_refptr<::webrtc::DataChannelInterface> Raw() {
    std::lock_guard lock(mu_);
    return dc_;
  }

  const std::string& Label() const { return label_; }
  const Threads& threads() const { return shared_->threads(); }

  void SetHandlers(Channel::Handlers h) {
    std::lock_guard lock(mu_);
    handlers_ = std::make_shared<Channel::Handlers>(std::move(h));
    startLocked();
  }

  void SetLowThreshold(uint64_t bytes) { low_threshold_ = bytes; }

  // A queue of `amount` bytes seen by a caller: above the threshold, its fall is told.
  void SawAmount(uint64_t amount) {
    if (amount > low_threshold_.load()) low_armed_ = true;
  }

  // The channel closed: later messages are dropped and the close is told once.
  void Closed() {
    std::lock_guard lock(mu_);
    if (close_queued_) return;
    dropping_ = true;
    dropMessagesLocked();
    close_queued_ = true;
    queue_.push_back(Event{Event::Close});
    startLocked();
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return close_queued_;
  }

  // The user closed it: what is queued is dropped.
  void Closing() {
    std::lock_guard lock(mu_);
    dropping_ = true;
    dropMessagesLocked();
  }

  // DataChannelObserver, on the signaling thread.
  void OnStateChange() override {
    auto dc = Raw();
    if (!dc) return;
    switch (dc->state()) {
      case ::webrtc::DataChannelInterface::kOpen:
        sendFirst(*dc);
        push(Event{Event::Open});
        break;
      case ::webrtc::DataChannelInterface::kClosed:
        Closed();
        break;
      default:
        break;
    }
  }
  void OnMessage(const ::webrtc::DataBuffer& buffer) override {
    push(Event{Event::Message, buffer.binary,
               std::string(buffer.data.data<char>(), buffer.data.size())});
  }
  // libwebrtc calls this after every message it hands to SCTP, queued or not: only a fall from
  // above the threshold is told, or each small message would cost a hand-over to a handler.
  void OnBufferedAmountChange(uint64_t sent) override {
    auto dc = Raw();
    if (!dc) return;
    const uint64_t now = dc->buffered_amount(), threshold = low_threshold_.load();
    if (now > threshold) {
      low_armed_ = true;
    } else if (low_armed_.exchange(false) || now + sent > threshold) {
      push(Event{Event::Low});
    }
  }

 private:
  struct Event {
    enum Kind { Open, Message, Close, Low } kind;
    bool binary = false;
    std::string data;
  };

  // Sends the first messages, once; on the signaling thread, where the channel's calls run at
  // once. A channel that can't send them closes, which its user hears.
  void sendFirst(::webrtc::DataChannelInterface& dc) {
    std::vector<Message> first = std::move(first_);
    first_.clear();
    for (const Message& m : first) {
      if (!dc.Send(bufferOf(m))) {
        dc.Close();
        return;
      }
    }
  }

  void push(Event e) {
    std::lock_guard lock(mu_);
    if (close_queued_) return;
    if (e.kind == Event::Open) {
      if (open_told_) return;
      open_told_ = true;
    }
    // An event its handlers don't take costs no hand-over.
    if (handlers_ && ((e.kind == Event::Open && !handlers_->OnOpen) ||
                      (e.kind == Event::Low && !handlers_->OnBufferedAmountLow))) {
      return;
    }
    if (e.kind == Event::Message && dropping_) return;
    queue_.push_back(std::move(e));
    startLocked();
  }

  void dropMessagesLocked() {
    std::erase_if(queue_, [](const Event& e) { return e.kind == Event::Message; });
  }

  void startLocked() {
    if (running_ || !handlers_ || queue_.empty()) return;
    running_ = true;
    if (!shared_->Go([w = weak_from_this()] {
          if (auto self = w.lock()) self->drain();
        })) {
      running_ = false;
    }
  }

  void drain() {
    for (;;) {
      Event e;
      std::shared_ptr<Channel::Handlers> h;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        e = std::move(queue_.front());
        queue_.pop_front();
        h = handlers_;
      }
      switch (e.kind) {
        case Event::Open:
          if (h->OnOpen) h->OnOpen();
          break;
        case Event::Message:
          if (h->OnMessage) h->OnMessage(e.binary, std::move(e.data));
          break;
        case Event::Close: {
          if (h->OnClose) h->OnClose();
          // Nothing follows a close: let the handlers and what they hold go.
          std::lock_guard lock(mu_);
          handlers_.reset();
          break;
        }
        case Event::Low:
          if (h->OnBufferedAmountLow) h->OnBufferedAmountLow();
          break;
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  const std::string label_;
  std::atomic<uint64_t> low_threshold_{0};
  std::atomic<bool> low_armed_{false};  // the queue was seen above the threshold
  std::vector<Message> first_;          // on the signaling thread only
  base::Mutex mu_;                      // guards everything below
  ::rtc::scoped_refptr<::webrtc::DataChannelInterface> dc_;
  std::deque<Event> queue_;
  std::shared_ptr<Channel::Handlers> handlers_;
  bool running_ = false;
  bool dropping_ = false;
  bool close_queued_ = false;
  bool open_told_ = false;
};

class ChannelImpl : public Channel {
 public:
  explicit ChannelImpl(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  const std::string& Label() const override { return core_->Label(); }
  void SetHandlers(Handlers handlers) override { core_->SetHandlers(std::move(handlers)); }

  base::Error SendText(std::string_view text) override {
    return send(::webrtc::DataBuffer(std::string(text)));
  }

  base::Error SendBinary(std::string_view bytes) override {
    return send(::webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true));
  }

  base::Error SendAll(const std::vector<Message>& messages) override {
    auto dc = core_->Raw();
    if (!dc) return kChannelClosed;
    core_->threads().AssertMayWait("sending on a data channel");
    base::Error err;
    // On the signaling thread the channel's calls run at once: one hand-over for them all.
    core_->threads().signaling->BlockingCall([&] {
      for (const Message& m : messages) {
        if (!dc->Send(bufferOf(m))) {
          err = failed(*dc);
          return;
        }
      }
    });
    return err;
  }

  uint64_t BufferedAmount() override {
    auto dc = core_->Raw();
    if (!dc) return 0;
    core_->threads().AssertMayWait("reading a channel's buffered amount");
    uint64_t amount = dc->buffered_amount();
    core_->SawAmount(amount);
    return amount;
  }

  void SetBufferedAmountLowThreshold(uint64_t bytes) override { core_->SetLowThreshold(bytes); }

  void Close() override {
    core_->Closing();
    auto dc = core_->Raw();
    if (!dc) return;
    // Nothing here waits for the close: it runs on the signaling thread after the calls queued
    // there before it (a send of this channel's among them).
    core_->threads().signaling->PostTask([dc] { dc->Close(); });
  }

 private:
  base::Error send(const ::webrtc::DataBuffer& buffer) {
    auto dc = core_->Raw();
    if (!dc) return kChannelClosed;
    core_->threads().AssertMayWait("sending on a data channel");
    if (dc->Send(buffer)) return {};
    return failed(*dc);
  }

  // Why a send failed.
  static base::Error failed(::webrtc::DataChannelInterface& dc) {
    if (dc.state() != ::webrtc::DataChannelInterface::kOpen) return kChannelClosed;
    return base::New("sending on a data channel: " + std::string(dc.error().message()));
  }

  std::shared_ptr<ChannelCore> core_;
};

// Waits for one of libwebrtc's completion callbacks.
class Completion {
 public:
  void Done(::webrtc::RTCError err) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  base::Error Wait(std::string_view what) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kCallLimit, [&] { return done_; })) {
      return base::New(std::string(what) + ": no reply in time");
    }
    if (!err_.ok()) return base::New(std::string(what) + ": " + err_.message());
    return {};
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ = false;
  ::webrtc::RTCError err_;
};

class LocalSet : public ::webrtc::SetLocalDescriptionObserverInterface, public Completion {
 public:
  void OnSetLocalDescriptionComplete(::webrtc::RTCError err) override { Done(std::move(err)); }
};

class RemoteSet : public ::webrtc::SetRemoteDescriptionObserverInterface, public Completion {
 public:
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError err) override { Done(std::move(err)); }
};

// A candidate's statistics, local or remote; null for other statistics.
const ::webrtc::RTCIceCandidateStats* candidateStats(const ::webrtc::RTCStats& s) {
  std::string_view type = s.type();
  if (type == ::webrtc::RTCLocalIceCandidateStats::kType) {
    return &s.cast_to<::webrtc::RTCLocalIceCandidateStats>();
  }
  if (type == ::webrtc::RTCRemoteIceCandidateStats::kType) {
    return &s.cast_to<::webrtc::RTCRemoteIceCandidateStats>();
  }
  return nullptr;
}

std::optional<Candidate> candidate(const ::webrtc::RTCStatsReport& report, const std::string& id) {
  const ::webrtc::RTCStats* s = report.Get(id);
  const ::webrtc::RTCIceCandidateStats* cs = s ? candidateStats(*s) : nullptr;
  if (!cs) return std::nullopt;
  const auto& c = *cs;
  std::string address = c.address.is_defined() ? *c.address : c.ip.ValueOrDefault("");
  return Candidate{c.candidate_type.ValueOrDefault(""), address, int(c.port.ValueOrDefault(0))};
}

// What a peer's statistics tell: the candidate pair in use and the candidates by type.
struct StatsSummary {
  std::optional<Pair> Selected;
  rtc::Candidates Counts;
};

StatsSummary summarize(const ::webrtc::RTCStatsReport& report) {
  StatsSummary out;
  for (const auto& t : report.GetStatsOfType<::webrtc::RTCTransportStats>()) {
    if (out.Selected || !t->selected_candidate_pair_id.is_defined()) continue;
    const auto* pair = report.Get(*t->selected_candidate_pair_id);
    if (!pair) continue;
    const auto& p = pair->cast_to<::webrtc::RTCIceCandidatePairStats>();
    if (!p.local_candidate_id.is_defined() || !p.remote_candidate_id.is_defined()) continue;
    auto local = candidate(report, *p.local_candidate_id);
    auto remote = candidate(report, *p.remote_candidate_id);
    if (local && remote) out.Selected = Pair{*local, *remote};
  }
  for (const ::webrtc::RTCStats& st : report) {
    std::string_view type = st.type();
    if (const ::webrtc::RTCIceCandidateStats* c = candidateStats(st)) {
      auto& counts =
          type == ::webrtc::RTCLocalIceCandidateStats::kType ? out.Counts.Local : out.Counts.Remote;
      ++counts[c->candidate_type.ValueOrDefault("")];
    } else if (type == ::webrtc::RTCIceCandidatePairStats::kType) {
      ++out.Counts.Pairs[st.cast_to<::webrtc::RTCIceCandidatePairStats>().state.ValueOrDefault("")];
    }
  }
  return out;
}

// Waits for a peer's statistics. The report is read where libwebrtc delivers it, on its
// signaling thread, and only the summary crosses to the waiting thread: the report's reference
// count and its later release belong to libwebrtc's threads.
class StatsWait : public ::webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const ::rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& r) override {
    StatsSummary got = r ? summarize(*r) : StatsSummary{};
    std::lock_guard lock(mu_);
    summary_ = std::move(got);
    cv_.notify_all();
  }
  // The summary, once delivered; nothing after `limit`.
  std::optional<StatsSummary> Wait(base::Duration limit = kCallLimit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return summary_.has_value(); });
    return summary_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<StatsSummary> summary_;
};

// A candidate as the statistics name it.
Candidate fromCricket(const ::cricket::Candidate& c) {
  std::string type = c.type();
  if (type == ::cricket::LOCAL_PORT_TYPE) {
    type = "host";
  } else if (type == ::cricket::STUN_PORT_TYPE) {
    type = "srflx";
  }
  const ::rtc::SocketAddress& a = c.address();
  std::string address = a.ipaddr().IsNil() ? a.hostname() : a.ipaddr().ToString();
  return Candidate{std::move(type), std::move(address), a.port()};
}

State fromPC(PC::PeerConnectionState s) {
  switch (s) {
    case PC::PeerConnectionState::kNew:
      return State::New;
    case PC::PeerConnectionState::kConnecting:
      return State::Checking;
    case PC::PeerConnectionState::kConnected:
      return State::Connected;
    case PC::PeerConnectionState::kDisconnected:
      return State::Disconnected;
    case PC::PeerConnectionState::kFailed:
      return State::Failed;
    case PC::PeerConnectionState::kClosed:
      return State::Closed;
  }
  return State::New;
}

std::vector<std::string> sdpLines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

int candidateCount(const std::string& sdp) {
  int n = 0;
  for (const std::string& l : sdpLines(sdp)) n += l.starts_with("a=candidate:");
  return n;
}

// A peer connection's events: libwebrtc's observer of it, and what it reported, for Peer.
class PeerCore : public ::webrtc::PeerConnectionObserver,
                 public std::enable_shared_from_this<PeerCore> {
 public:
  PeerCore(std::shared_ptr<Shared> shared, Peer::Handlers handlers)
      : shared_(std::move(shared)),
        handlers_(std::move(handlers)),
        events_(std::make_shared<Serial>(shared_)) {}

  // PeerConnectionObserver, on the signaling thread.
  void OnSignalingChange(PC::SignalingState) override {}
  void OnDataChannel(::rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) override {
    auto core = std::make_shared<ChannelCore>(shared_, std::move(dc));
    core->Attach();
    if (!Adopt(core)) {
      core->Closed();
      return;
    }
    events_->Add([w = weak_from_this(), core] {
      auto self = w.lock();
      if (self && self->handlers_.OnChannel) {
        self->handlers_.OnChannel(std::make_shared<ChannelImpl>(core));
      }
    });
  }
  void OnConnectionChange(PC::PeerConnectionState s) override { Tell(fromPC(s)); }
  void OnIceGatheringChange(PC::IceGatheringState s) override {
    if (s != PC::kIceGatheringComplete) return;
    std::lock_guard lock(mu_);
    gathered_ = true;
    cv_.notify_all();
  }
  void OnIceSelectedCandidatePairChanged(const ::cricket::CandidatePairChangeEvent& e) override {
    Pair pair{fromCricket(e.selected_candidate_pair.local_candidate()),
              fromCricket(e.selected_candidate_pair.remote_candidate())};
    std::lock_guard lock(mu_);
    selected_ = std::move(pair);
  }
  void OnIceCandidate(const ::webrtc::IceCandidateInterface* c) override {
    if (!c || c->candidate().type() != "relay") return;
    std::lock_guard lock(mu_);
    if (!first_relay_) first_relay_ = base::MonoClock::now();
    cv_.notify_all();
  }

  // The candidate pair in use, as last reported; nothing once the peer closed.
  std::optional<Pair> Selected() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    return selected_;
  }

  // Keeps an open channel until the peer closes; false when it has closed. Closed channels kept
  // before are let go.
  bool Adopt(const std::shared_ptr<ChannelCore>& core) {
    std::vector<std::shared_ptr<ChannelCore>> closed;
    bool open = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        open = true;
        auto ended = std::partition(channels_.begin(), channels_.end(),
                                    [](const auto& c) { return !c->IsClosed(); });
        closed.assign(std::make_move_iterator(ended), std::make_move_iterator(channels_.end()));
        channels_.erase(ended, channels_.end());
        channels_.push_back(core);
      }
    }
    for (auto& c : closed) c->Detach();
    return open;
  }

  // Marks the peer closed and hands over its channels; empty when it was closed before.
  std::optional<std::vector<std::shared_ptr<ChannelCore>>> Closing() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
    cv_.notify_all();
    return std::move(channels_);
  }

  // Tells a change of the state; connected is told once, and nothing but closed once the peer
  // is closing: libwebrtc may still report a state it reached before the close took effect.
  void Tell(rtc::State s) {
    {
      std::lock_guard lock(mu_);
      if (s == state_ || state_ == rtc::State::Closed) return;
      if (closed_ && s != rtc::State::Closed) return;
      state_ = s;
      if (s == rtc::State::Connected) {
        if (connected_told_) return;
        connected_told_ = true;
      }
    }
    events_->Add([w = weak_from_this(), s] {
      auto self = w.lock();
      if (self && self->handlers_.OnState) self->handlers_.OnState(s);
    });
  }

  // Waits for gathering as Peer::Gathered says; false when it took too long or the peer closed.
  bool WaitGathered(base::Duration limit, std::optional<base::Duration> relay_early) {
    auto deadline = base::MonoClock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = base::MonoClock::now();
      if (closed_) return false;
      if (gathered_) return true;
      auto wake = deadline;
      if (relay_early && first_relay_) {
        auto early = *first_relay_ + *relay_early;
        if (now >= early) return true;
        wake = std::min(wake, early);
      }
      if (now >= deadline) return false;
      cv_.wait_until(lock, wake);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  const Peer::Handlers handlers_;
  std::shared_ptr<Serial> events_;

  base::Mutex mu_;  // guards everything below
  base::CondVar cv_;
  bool gathered_ = false;
  std::optional<base::MonoClock::time_point> first_relay_;
  rtc::State state_ = rtc::State::New;
  bool connected_told_ = false;
  bool closed_ = false;
  std::optional<Pair> selected_;
  // Open channels live as long as they are open, whether or not their user keeps them.
  std::vector<std::shared_ptr<ChannelCore>> channels_;
};

class PeerImpl : public Peer {
 public:
  PeerImpl(std::shared_ptr<Shared> shared, std::shared_ptr<PeerCore> core)
      : shared_(std::move(shared)), core_(std::move(core)) {}
  ~PeerImpl() override { Close(); }

  void Start(::rtc::scoped_refptr<PC> pc) {
    std::lock_guard lock(mu_);
    pc_ = std::move(pc);
  }

  base::Result<std::shared_ptr<Channel>> CreateChannel(const std::string& label,
                                                       std::vector<Message> first) override {
    auto pc = get();
    if (!pc) return base::Fail(kPeerClosed);
    threads().AssertMayWait("opening a data channel");
    // Made and observed in one call on the signaling thread.
    std::shared_ptr<ChannelCore> core;
    std::string failed;
    threads().signaling->BlockingCall([&] {
      ::webrtc::DataChannelInit init;
      auto made = pc->CreateDataChannelOrError(label, &init);
      if (!made.ok()) {
        failed = made.error().message();
        return;
      }
      core = std::make_shared<ChannelCore>(shared_, made.MoveValue());
      core->Attach(std::move(first));
    });
    if (!core) return base::Fail(base::New("opening a data channel: " + failed));
    if (!core_->Adopt(core)) {
      core->Detach();
      return base::Fail(kPeerClosed);
    }
    return std::shared_ptr<Channel>(std::make_shared<ChannelImpl>(core));
  }

  base::Error CreateOffer() override { return describe("making an offer"); }
  base::Error CreateAnswer() override { return describe("making an answer"); }

  base::Result<std::string> Gathered(base::Duration limit,
                                     std::optional<base::Duration> relay_early) override {
    if (!core_->WaitGathered(limit, relay_early)) {
      if (!get()) return base::Fail(kPeerClosed);
      return base::Fail(base::New("gathering candidates took too long"));
    }
    auto pc = get();
    if (!pc) return base::Fail(kPeerClosed);
    threads().AssertMayWait("reading the local description");
    std::string sdp;
    threads().signaling->BlockingCall([&] {
      if (const auto* desc = pc->local_description()) desc->ToString(&sdp);
    });
    if (sdp.empty()) return base::Fail(base::New("no local description"));
    if (candidateCount(sdp) == 0) return base::Fail(base::New("gathered no candidate"));
    return sdp;
  }

  base::Error SetRemote(bool offer, const std::string& sdp) override {
    auto pc = get();
    if (!pc) return kPeerClosed;
    ::webrtc::SdpParseError parse;
    auto desc = ::webrtc::CreateSessionDescription(
        offer ? ::webrtc::SdpType::kOffer : ::webrtc::SdpType::kAnswer, sdp, &parse);
    if (!desc) return base::New("not a session description: " + parse.description);
    threads().AssertMayWait("setting the remote description");
    auto done = ::rtc::make_ref_counted<RemoteSet>();
    pc->SetRemoteDescription(std::move(desc), done);
    return done->Wait("setting the remote description");
  }

  std::optional<Pair> Selected() override { return core_->Selected(); }

  rtc::Candidates Candidates() override {
    auto got = stats();
    return got ? got->Counts : rtc::Candidates{};
  }

  void Close() override {
    auto channels = core_->Closing();
    if (!channels) return;
    ::rtc::scoped_refptr<PC> pc;
    std::vector<::rtc::scoped_refptr<StatsWait>> asked;
    {
      std::lock_guard lock(mu_);
      pc = std::move(pc_);
      asked = stats_;
    }
    for (auto& c : *channels) c->Closing();
    if (pc) {
      threads().AssertMayWait("closing a peer connection");
      // A statistics request under way is delivered first: closing would wait for its report.
      for (auto& w : asked) (void)w->Wait();
      pc->Close();
    }
    for (auto& c : *channels) {
      c->Closed();
      c->Detach();
    }
    core_->Tell(State::Closed);
  }

 private:
  const Threads& threads() const { return shared_->threads(); }

  ::rtc::scoped_refptr<PC> get() {
    std::lock_guard lock(mu_);
    return pc_;
  }

  // Makes an offer or an answer, as the signaling state calls for, and sets it as the local
  // description.
  base::Error describe(const char* what) {
    auto pc = get();
    if (!pc) return kPeerClosed;
    threads().AssertMayWait(what);
    auto done = ::rtc::make_ref_counted<LocalSet>();
    pc->SetLocalDescription(done);
    return done->Wait(what);
  }

  std::optional<StatsSummary> stats() {
    threads().AssertMayWait("reading a peer connection's statistics");
    auto wait = ::rtc::make_ref_counted<StatsWait>();
    ::rtc::scoped_refptr<PC> pc;
    {
      // Noted under the same hold as the connection, so that Close sees every request made.
      std::lock_guard lock(mu_);
      if (!pc_) return std::nullopt;
      pc = pc_;
      stats_.push_back(wait);
    }
    pc->GetStats(wait.get());
    auto got = wait->Wait();
    std::lock_guard lock(mu_);
    std::erase(stats_, wait);
    return got;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<PeerCore> core_;
  base::Mutex mu_;  // guards pc_ and stats_
  ::rtc::scoped_refptr<PC> pc_;
  // Statistics requests under way.
  std::vector<::rtc::scoped_refptr<StatsWait>> stats_;
};

// The networks of the machine that a peer may gather candidates on: those of the interfaces
// named, or, when none are named, every one but the loopback interface. On the network thread.
class FilteredNetworks : public ::rtc::NetworkManagerBase, public sigslot::has_slots<> {
 public:
  FilteredNetworks(::rtc::SocketFactory* sockets, std::vector<std::string> names)
      : all_(sockets), names_(std::move(names)) {
    all_.SignalNetworksChanged.connect(this, &FilteredNetworks::update);
    all_.SignalError.connect(this, &FilteredNetworks::failed);
  }

  void StartUpdating() override { all_.StartUpdating(); }
  void StopUpdating() override { all_.StopUpdating(); }

 private:
  void update() {
    std::vector<std::unique_ptr<::rtc::Network>> kept;
    for (const ::rtc::Network* n : all_.GetNetworks()) {
      bool named = std::find(names_.begin(), names_.end(), n->name()) != names_.end();
      if (names_.empty() ? n->type() != ::rtc::ADAPTER_TYPE_LOOPBACK : named) {
        kept.push_back(std::make_unique<::rtc::Network>(*n));
      }
    }
    bool changed = false;
    MergeNetworkList(std::move(kept), &changed);
    SignalNetworksChanged();
  }
  void failed() { SignalError(); }

  ::rtc::BasicNetworkManager all_;
  const std::vector<std::string> names_;
};

// UDP sockets with a receive buffer of kReceiveBuffer bytes (or the most the system allows)
// instead of the system's default, about 200 datagrams' worth: a link that carries many small asks
// at once sends bursts that overflowed it while the network thread was busy, and every datagram
// dropped there cost SCTP a retransmission and held back the stream resets of closed channels.
class SocketFactory : public ::rtc::BasicPacketSocketFactory {
 public:
  static constexpr int kReceiveBuffer = 4 << 20;

  using ::rtc::BasicPacketSocketFactory::BasicPacketSocketFactory;

  ::rtc::AsyncPacketSocket* CreateUdpSocket(const ::rtc::SocketAddress& address, uint16_t min_port,
                                            uint16_t max_port) override {
    ::rtc::AsyncPacketSocket* s =
        ::rtc::BasicPacketSocketFactory::CreateUdpSocket(address, min_port, max_port);
    // A smaller buffer than asked for still works, as before.
    if (s) (void)s->SetOption(::rtc::Socket::OPT_RCVBUF, kReceiveBuffer);
    return s;
  }
};

class LibwebrtcStack : public Stack {
 public:
  LibwebrtcStack()
      : threads_(std::make_shared<Threads>()), shared_(std::make_shared<Shared>(threads_)) {
    threads_->network->SetName("zorv-rtc-network", nullptr);
    threads_->worker->SetName("zorv-rtc-worker", nullptr);
    threads_->network->Start();
    threads_->worker->Start();
    sockets_ = std::make_unique<SocketFactory>(threads_->network->socketserver());
    ::webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = threads_->network.get();
    deps.worker_thread = threads_->worker.get();
    deps.signaling_thread = threads_->signaling;
    deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
    factory_ = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (factory_) {
      // The loopback interface is left out by the peers' own network lists unless named.
      ::webrtc::PeerConnectionFactoryInterface::Options options;
      options.network_ignore_mask = 0;
      factory_->SetOptions(options);
    }
  }

  ~LibwebrtcStack() override {
    std::vector<std::shared_ptr<PeerImpl>> peers;
    {
      std::lock_guard lock(mu_);
      for (auto& w : peers_) {
        if (auto p = w.lock()) peers.push_back(std::move(p));
      }
      peers_.clear();
    }
    for (auto& p : peers) p->Close();
    peers.clear();
    shared_->Stop();
    factory_ = nullptr;
    threads_->network->BlockingCall([&] { networks_.clear(); });
    threads_->worker->Stop();
    threads_->network->Stop();
  }

  bool Ready() const { return factory_ != nullptr; }

  base::Result<std::shared_ptr<Peer>> NewPeer(const Settings& settings,
                                              Peer::Handlers handlers) override {
    if (!settings.Interfaces.empty() && InterfaceAddresses(settings.Interfaces).empty()) {
      return base::Fail(base::New("no network interface matches the interface filter"));
    }
    threads_->AssertMayWait("making a peer connection");
    ::rtc::NetworkManager* networks = nullptr;
    threads_->network->BlockingCall([&] { networks = networksFor(settings.Interfaces); });
    auto core = std::make_shared<PeerCore>(shared_, std::move(handlers));
    ::webrtc::PeerConnectionDependencies deps(core.get());
    deps.allocator = std::make_unique<::cricket::BasicPortAllocator>(networks, sockets_.get());
    auto made = factory_->CreatePeerConnectionOrError(configuration(settings), std::move(deps));
    if (!made.ok()) {
      return base::Fail(
          base::New("making a peer connection: " + std::string(made.error().message())));
    }
    auto peer = std::make_shared<PeerImpl>(shared_, core);
    peer->Start(made.MoveValue());
    std::lock_guard lock(mu_);
    std::erase_if(peers_, [](const std::weak_ptr<PeerImpl>& w) { return w.expired(); });
    peers_.push_back(peer);
    return std::shared_ptr<Peer>(peer);
  }

 private:
  static PC::RTCConfiguration configuration(const Settings& s) {
    PC::RTCConfiguration c;
    c.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
    c.bundle_policy = PC::kBundlePolicyMaxBundle;
    c.rtcp_mux_policy = PC::kRtcpMuxPolicyRequire;
    c.tcp_candidate_policy = PC::kTcpCandidatePolicyDisabled;
    c.continual_gathering_policy = PC::GATHER_ONCE;
    c.type = s.RelayOnly ? PC::kRelay : PC::kAll;
    for (const ICEServer& server : s.Servers) {
      PC::IceServer entry;
      entry.urls = server.URLs;
      entry.username = server.Username;
      entry.password = server.Credential;
      c.servers.push_back(std::move(entry));
    }
    if (s.KeepaliveEvery) {
      // Checks go out at this pace once the link is up, answered or not, on the candidate pair in
      // use and on the others that work (a second network, IPv4 beside IPv6): the link counts as
      // disconnected only once none of them answers, so each must be checked as often. (The ICE
      // agent's own pace, one check of any pair at a time, stays its default, well below.)
      c.stable_writable_connection_ping_interval_ms = millis(*s.KeepaliveEvery);
      c.ice_backup_candidate_pair_ping_interval = millis(*s.KeepaliveEvery);
    }
    // libwebrtc counts its limits from the first check left unanswered, which goes out up to one
    // check interval after the last traffic; the limits here count from the last traffic.
    auto sinceTraffic = [&](base::Duration d) {
      base::Duration interval = s.KeepaliveEvery.value_or(std::chrono::milliseconds(2500));
      return millis(std::max(d - interval, interval));
    };
    if (s.DisconnectedAfter) {
      c.ice_connection_receiving_timeout = millis(*s.DisconnectedAfter);
      c.ice_unwritable_timeout = sinceTraffic(*s.DisconnectedAfter);
      c.ice_unwritable_min_checks = 2;
    }
    if (s.FailedAfter) c.ice_inactive_timeout = sinceTraffic(*s.FailedAfter);
    return c;
  }

  ::rtc::NetworkManager* networksFor(const std::vector<std::string>& names) {
    auto& n = networks_[names];
    if (!n) n = std::make_unique<FilteredNetworks>(threads_->network->socketserver(), names);
    return n.get();
  }

  std::shared_ptr<Threads> threads_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<::rtc::BasicPacketSocketFactory> sockets_;
  ::rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory_;
  // The network lists by interface filter; touched on the network thread only.
  std::map<std::vector<std::string>, std::unique_ptr<FilteredNetworks>> networks_;
  base::Mutex mu_;
  std::vector<std::weak_ptr<PeerImpl>> peers_;
};

// The SRTP session that keeps libsrtp started (see below); never destroyed, since its destructor
// must run on the thread that made it. Volatile, so that the store stays and the leak checker
// finds the session through it.
::cricket::SrtpSession* volatile keptSrtpSession = nullptr;

}  // namespace

std::unique_ptr<Stack> NewLibwebrtcStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libwebrtc's own log would go to standard error, line by line.
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::InitializeSSL();
    // libwebrtc starts libsrtp when the process's first SRTP session is made and stops it when
    // the last one goes. Every link makes one once its DTLS handshake is done, on the network
    // thread, before the link's connected state is told; the start runs libsrtp's self-tests
    // (0.4 to 2.8 s on a loaded machine under the sanitizers), so that a link made after the
    // others had closed came up that much later. One session kept for the life of the process
    // (it protects no packet) starts libsrtp once, here.
    auto* session = new ::cricket::SrtpSession();
    std::vector<uint8_t> key(30, 0);  // the suite's 16-byte key and 14-byte salt
    // A session that fails to start leaves libsrtp to start with the first link, as before.
    (void)session->SetSend(::rtc::kSrtpAes128CmSha1_80, key.data(), key.size(), {});
    keptSrtpSession = session;
  });
  auto stack = std::make_unique<LibwebrtcStack>();
  if (!stack->Ready()) return nullptr;
  return stack;
}

}  // namespace zorv::rtc
