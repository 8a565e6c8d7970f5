// The WebRTC stack on GStreamer's webrtcbin and libnice.
//
// One GLib main-context thread (the loop) makes every call into webrtcbin; callers post work to
// it and wait for the result without holding a lock of ours. webrtcbin's signals arrive on its
// own threads and only queue events: each peer and each data channel has a serial queue whose
// handlers run on the stack's task group, one at a time, in order.
//
// A channel's queue holds at most about 1 MiB of messages: past that the thread that delivers
// them waits until the handler has taken some, which holds webrtcbin's delivery and so slows the
// sender through the channel's flow control.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/nice/nicetransport.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/blocking.hpp"
#include "base/tasks.hpp"
#include "rtc/rtc.hpp"

namespace zorv::rtc {

base::Result<std::unique_ptr<Stack>> NewGstStack();

namespace {

const base::Error kStackClosed = base::New("the WebRTC stack is closed");
const base::Error kPeerClosed = base::New("the peer connection is closed");
constexpr size_t kHeldBytes = 1 << 20;
constexpr auto kCallLimit = std::chrono::seconds(30);
constexpr size_t kHandlerTasks = 256;
constexpr auto kLateCandidates = std::chrono::seconds(3);

// Runs closures on the loop thread; the loop and the handler task group live as long as the
// Stack, and calls after it has stopped fail.
class Shared {
 public:
  Shared() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {}
  ~Shared() {
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  void Start() {
    std::promise<void> started;
    auto ready = started.get_future();
    (void)loop_task_.Go([this, &started] {
      thread_ = std::this_thread::get_id();
      g_main_context_push_thread_default(ctx_);
      GSource* s = g_idle_source_new();
      g_source_set_callback(
          s,
          [](gpointer p) -> gboolean {
            static_cast<std::promise<void>*>(p)->set_value();
            return G_SOURCE_REMOVE;
          },
          &started, nullptr);
      g_source_attach(s, ctx_);
      g_source_unref(s);
      g_main_loop_run(loop_);
      // Runs what was posted before the stop, so that no caller waits for it in vain.
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx_);
    });
    ready.wait();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    g_main_loop_quit(loop_);
    loop_task_.Close();
    (void)loop_task_.Wait(base::Context());  // no deadline: the loop ends once told to
    std::unique_ptr<base::Tasks> tasks;
    {
      std::lock_guard lock(mu_);
      tasks = std::move(tasks_);
    }
    tasks->Close();
    (void)tasks->Wait(base::Context());  // handlers end once their channels are closed
  }

  // Runs fn on the loop thread and waits for it; false when the stack has stopped.
  bool Call(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == thread_) {
      fn();
      return true;
    }
    struct Job {
      std::function<void()> fn;
      std::promise<bool> done;
      bool ran = false;
      ~Job() {
        if (!ran) done.set_value(false);
      }
    };
    auto* job = new Job{fn, {}, false};
    auto result = job->done.get_future();
    if (!attach(
            [](gpointer p) -> gboolean {
              auto* j = static_cast<Job*>(p);
              j->fn();
              j->ran = true;
              j->done.set_value(true);
              return G_SOURCE_REMOVE;
            },
            job, [](gpointer p) { delete static_cast<Job*>(p); })) {
      delete job;
      return false;
    }
    return result.get();
  }

  // Runs fn on the loop thread later, without waiting for it; dropped once the stack has stopped.
  void Post(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    if (!attach(
            [](gpointer p) -> gboolean {
              (*static_cast<std::function<void()>*>(p))();
              return G_SOURCE_REMOVE;
            },
            job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); })) {
      delete job;
    }
  }

  // Starts fn on the handler task group; false once the stack has stopped.
  bool Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    return tasks_ && tasks_->Go(std::move(fn));
  }

 private:
  // Queues fn(data) on the loop, which frees data with destroy once it has run; false (and data
  // still the caller's) once the stack has stopped.
  bool attach(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    GSource* s = g_idle_source_new();
    g_source_set_callback(s, fn, data, destroy);
    g_source_attach(s, ctx_);
    g_source_unref(s);
    return true;
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  base::Tasks loop_task_{1};
  std::thread::id thread_;
  base::Mutex mu_;
  bool stopped_ = false;
  std::unique_ptr<base::Tasks> tasks_ = std::make_unique<base::Tasks>(kHandlerTasks);
};

// Calls queued functions one after another on the stack's task group.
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
    if (!shared_->Go([self = shared_from_this()] { self->drain(); })) {
      std::lock_guard lock(mu_);
      queue_.clear();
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

template <class T>
void connect(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& self) {
  g_signal_connect_data(
      instance, signal, cb, new std::weak_ptr<T>(self),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<T>*>(p); }, GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> lockData(gpointer p) {
  return static_cast<std::weak_ptr<T>*>(p)->lock();
}

base::Error fromGError(GError* err, std::string_view what) {
  std::string text = err && err->message ? err->message : "failed";
  if (err) g_error_free(err);
  return base::New(std::string(what) + ": " + text);
}

// A data channel's events, queued for its handlers.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  // closed is called once, on whatever thread, when the stack has closed the channel.
  ChannelCore(std::shared_ptr<Shared> shared, GstWebRTCDataChannel* ch,
              std::function<void()> closed)
      : shared_(std::move(shared)), ch_(ch), on_closed_(std::move(closed)) {
    gchar* label = nullptr;
    g_object_get(ch_, "label", &label, nullptr);
    label_ = label ? label : "";
    g_free(label);
  }
  ~ChannelCore() { gst_object_unref(ch_); }

  void Hook() {
    auto self = shared_from_this();
    connect(ch_, "on-open", G_CALLBACK(+[](GObject*, gpointer p) {
              if (auto c = lockData<ChannelCore>(p)) c->push(Event{Event::Open});
            }),
            self);
    connect(ch_, "on-close", G_CALLBACK(+[](GObject*, gpointer p) {
              if (auto c = lockData<ChannelCore>(p)) c->Closed();
            }),
            self);
    connect(ch_, "on-error", G_CALLBACK(+[](GObject*, GError*, gpointer p) {
              if (auto c = lockData<ChannelCore>(p)) c->Closed();
            }),
            self);
    connect(ch_, "on-message-string", G_CALLBACK(+[](GObject*, gchar* s, gpointer p) {
              if (auto c = lockData<ChannelCore>(p)) {
                c->push(Event{Event::Message, false, s ? std::string(s) : std::string()});
              }
            }),
            self);
    connect(ch_, "on-message-data", G_CALLBACK(+[](GObject*, GBytes* b, gpointer p) {
              if (auto c = lockData<ChannelCore>(p)) {
                gsize n = 0;
                const char* d = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
                c->push(Event{Event::Message, true, std::string(d ? d : "", n)});
              }
            }),
            self);
    connect(ch_, "on-buffered-amount-low", G_CALLBACK(+[](GObject*, gpointer p) {
              if (auto c = lockData<ChannelCore>(p)) c->push(Event{Event::Low});
            }),
            self);
    // A channel may have opened before its handlers were connected.
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(ch_, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) push(Event{Event::Open});
  }

  const std::string& Label() const { return label_; }
  GstWebRTCDataChannel* Raw() const { return ch_; }

  void SetHandlers(Channel::Handlers h) {
    std::lock_guard lock(mu_);
    handlers_ = std::make_shared<Channel::Handlers>(std::move(h));
    startLocked();
  }

  // The channel closed: later messages are dropped and the close is told once.
  void Closed() {
    {
      std::lock_guard lock(mu_);
      if (close_queued_) return;
      dropping_ = true;
      dropMessagesLocked();
      close_queued_ = true;
      queue_.push_back(Event{Event::Close});
      room_.notify_all();
      startLocked();
    }
    if (on_closed_) on_closed_();
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return close_queued_;
  }

  // The user closed it: drop what is queued and let the delivering thread go.
  void Closing() {
    std::lock_guard lock(mu_);
    dropping_ = true;
    dropMessagesLocked();
    room_.notify_all();
  }

 private:
  struct Event {
    enum Kind { Open, Message, Close, Low } kind;
    bool binary = false;
    std::string data;
  };

  void push(Event e) {
    std::unique_lock lock(mu_);
    if (close_queued_) return;
    if (e.kind == Event::Open) {
      if (open_told_) return;
      open_told_ = true;
    }
    if (e.kind == Event::Message) {
      room_.wait(lock, [&] { return dropping_ || queued_ < kHeldBytes; });
      if (dropping_) return;
      queued_ += e.data.size();
    }
    queue_.push_back(std::move(e));
    startLocked();
  }

  void dropMessagesLocked() {
    std::erase_if(queue_, [](const Event& e) { return e.kind == Event::Message; });
    queued_ = 0;
  }

  void startLocked() {
    if (running_ || !handlers_ || queue_.empty()) return;
    running_ = true;
    if (!shared_->Go([self = shared_from_this()] { self->drain(); })) running_ = false;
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
        if (e.kind == Event::Message) {
          queued_ -= std::min(queued_, e.data.size());
          room_.notify_all();
        }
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
  GstWebRTCDataChannel* ch_;
  const std::function<void()> on_closed_;
  std::string label_;
  base::Mutex mu_;
  base::CondVar room_;
  std::deque<Event> queue_;
  size_t queued_ = 0;
  std::shared_ptr<Channel::Handlers> handlers_;
  bool running_ = false;
  bool dropping_ = false;
  bool close_queued_ = false;
  bool open_told_ = false;
};

class ChannelImpl : public Channel {
 public:
  ChannelImpl(std::shared_ptr<Shared> shared, std::shared_ptr<ChannelCore> core)
      : shared_(std::move(shared)), core_(std::move(core)) {}

  const std::string& Label() const override { return core_->Label(); }
  void SetHandlers(Handlers handlers) override { core_->SetHandlers(std::move(handlers)); }

  base::Error SendText(std::string_view text) override {
    std::string copy(text);
    return send([&](GError** err) {
      return gst_webrtc_data_channel_send_string_full(core_->Raw(), copy.c_str(), err);
    });
  }

  base::Error SendBinary(std::string_view bytes) override {
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    base::Error err = send(
        [&](GError** e) { return gst_webrtc_data_channel_send_data_full(core_->Raw(), b, e); });
    g_bytes_unref(b);
    return err;
  }

  uint64_t BufferedAmount() override {
    guint64 n = 0;
    (void)shared_->Call([&] { g_object_get(core_->Raw(), "buffered-amount", &n, nullptr); });
    return n;
  }

  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    (void)shared_->Call([&] {
      g_object_set(core_->Raw(), "buffered-amount-low-threshold", guint64(bytes), nullptr);
    });
  }

  void Close() override {
    core_->Closing();
    (void)shared_->Call([&] { gst_webrtc_data_channel_close(core_->Raw()); });
  }

 private:
  base::Error send(const std::function<gboolean(GError**)>& fn) {
    GError* gerr = nullptr;
    gboolean ok = FALSE;
    if (!shared_->Call([&] { ok = fn(&gerr); })) return kStackClosed;
    if (!ok) return fromGError(gerr, "sending on a data channel");
    return {};
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ChannelCore> core_;
};

// Waits for a webrtcbin promise's reply.
class Awaited {
 public:
  ~Awaited() {
    if (reply_) gst_structure_free(reply_);
  }

  // A promise that hands its reply to this.
  static GstPromise* Promise(const std::shared_ptr<Awaited>& a) {
    return gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto& self = *static_cast<std::shared_ptr<Awaited>*>(data);
          const GstStructure* r = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED
                                      ? gst_promise_get_reply(p)
                                      : nullptr;
          std::lock_guard lock(self->mu_);
          self->reply_ = r ? gst_structure_copy(r) : nullptr;
          self->done_ = true;
          self->cv_.notify_all();
        },
        new std::shared_ptr<Awaited>(a),
        [](gpointer data) { delete static_cast<std::shared_ptr<Awaited>*>(data); });
  }

  // The reply (owned by this), or an error when none came in time or it reports one.
  base::Result<const GstStructure*> Wait(std::string_view what) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kCallLimit, [&] { return done_; })) {
      return base::Fail(base::New(std::string(what) + ": no reply in time"));
    }
    if (reply_ && gst_structure_has_field(reply_, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply_, "error", G_TYPE_ERROR, &err, nullptr);
      return base::Fail(fromGError(err, what));
    }
    return reply_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ = false;
  GstStructure* reply_ = nullptr;
};

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "stun:host:port" as webrtcbin takes it.
std::string stunURI(std::string_view url) { return "stun://" + std::string(url.substr(5)); }

// "turn:host:port?transport=udp" with the user and password put in, as webrtcbin takes it.
std::string turnURI(std::string_view url, const ICEServer& s) {
  return "turn://" + percentEncode(s.Username) + ":" + percentEncode(s.Credential) + "@" +
         std::string(url.substr(5));
}

std::vector<std::string> lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\r\n";
  return out;
}

// The type word of a candidate attribute ("candidate:… typ host …").
std::string candidateType(std::string_view cand) {
  size_t at = cand.find(" typ ");
  if (at == std::string_view::npos) return "";
  cand.remove_prefix(at + 5);
  return std::string(cand.substr(0, cand.find(' ')));
}

std::map<std::string, int> countCandidates(const std::string& sdp) {
  std::map<std::string, int> out;
  for (const std::string& l : lines(sdp)) {
    if (l.starts_with("a=candidate:")) ++out[candidateType(l)];
  }
  return out;
}

// The SDP with the candidates it lacks added to their media sections.
std::string withCandidates(const std::string& sdp,
                           const std::vector<std::pair<unsigned, std::string>>& cands) {
  std::vector<std::string> ls = lines(sdp);
  for (const auto& [mline, cand] : cands) {
    std::string attr = "a=" + cand;
    if (std::find(ls.begin(), ls.end(), attr) != ls.end()) continue;
    int section = -1;
    size_t insert_at = ls.size();
    for (size_t i = 0; i < ls.size(); ++i) {
      if (!ls[i].starts_with("m=")) continue;
      ++section;
      if (section == int(mline) + 1) {
        insert_at = i;
        break;
      }
    }
    if (section < int(mline)) continue;
    ls.insert(ls.begin() + insert_at, attr);
  }
  return joinLines(ls);
}

std::string withoutHostCandidates(const std::string& sdp) {
  std::vector<std::string> ls = lines(sdp);
  std::erase_if(ls, [](const std::string& l) {
    return l.starts_with("a=candidate:") && candidateType(l) == "host";
  });
  return joinLines(ls);
}

// webrtcbin wraps each data channel's sending end (an appsrc, with a streaming thread of its own)
// and its receiving end (an appsink) in a bin of one element, added to webrtcbin and linked to the
// SCTP elements. When the channel closes it unlinks them but keeps them in the bin for its life.
// Such a bin is marked once one of its pads has been linked: a marked bin with nothing linked is a
// closed channel's end, while a new channel's ends are not linked yet.
GQuark linkedMark() { return g_quark_from_static_string("zorv-channel-end-linked"); }

bool holdsChannelEnd(GstElement* e) {
  if (!GST_IS_BIN(e)) return false;
  bool end = false;
  GST_OBJECT_LOCK(e);
  if (GST_BIN_NUMCHILDREN(e) == 1) {
    std::string_view type = G_OBJECT_TYPE_NAME(GST_BIN_CHILDREN(e)->data);
    end = type == "GstAppSrc" || type == "GstAppSink";
  }
  GST_OBJECT_UNLOCK(e);
  return end;
}

// Marks a channel end's bin when one of its pads is linked; webrtcbin's "element-added".
void watchChannelEnd(GstBin*, GstElement* e, gpointer) {
  if (!holdsChannelEnd(e)) return;
  gst_element_foreach_pad(
      e,
      [](GstElement*, GstPad* pad, gpointer) -> gboolean {
        g_signal_connect(pad, "linked", G_CALLBACK(+[](GstPad* self, GstPad*, gpointer) {
                           if (GstObject* bin = gst_object_get_parent(GST_OBJECT(self))) {
                             g_object_set_qdata(G_OBJECT(bin), linkedMark(), GINT_TO_POINTER(1));
                             gst_object_unref(bin);
                           }
                         }),
                         nullptr);
        return TRUE;
      },
      nullptr);
}

bool anyPadLinked(GstElement* e) {
  bool linked = false;
  gst_element_foreach_pad(
      e,
      [](GstElement*, GstPad* pad, gpointer p) -> gboolean {
        if (gst_pad_is_linked(pad)) *static_cast<bool*>(p) = true;
        return TRUE;
      },
      &linked);
  return linked;
}

// The ends of closed channels among webrtcbin's elements, each with a reference.
std::vector<GstElement*> closedChannelEnds(GstElement* webrtc) {
  std::vector<GstElement*> out;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
  GValue v = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &v)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&v));
        if (g_object_get_qdata(G_OBJECT(e), linkedMark()) && !anyPadLinked(e)) {
          out.push_back(GST_ELEMENT(gst_object_ref(e)));
        }
        g_value_reset(&v);
        break;
      }
      case GST_ITERATOR_RESYNC:
        for (GstElement* e : out) gst_object_unref(e);
        out.clear();
        gst_iterator_resync(it);
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  return out;
}

State fromICE(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return State::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return State::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return State::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return State::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return State::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return State::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return State::Closed;
  }
  return State::New;
}

class PeerImpl : public Peer, public std::enable_shared_from_this<PeerImpl> {
 public:
  PeerImpl(std::shared_ptr<Shared> shared, Settings settings, Handlers handlers)
      : shared_(std::move(shared)),
        settings_(std::move(settings)),
        handlers_(std::move(handlers)),
        events_(std::make_shared<Serial>(shared_)) {}

  ~PeerImpl() override { shutDown(); }

  // Builds the pipeline; on the loop thread.
  base::Error Build(const std::vector<std::string>& addresses) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) return base::New("webrtcbin isn't installed");
    gst_object_ref_sink(pipeline_);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    bool stun_set = false;
    for (const ICEServer& s : settings_.Servers) {
      for (const std::string& url : s.URLs) {
        if (url.starts_with("stun:") && !stun_set) {
          g_object_set(webrtc_, "stun-server", stunURI(url).c_str(), nullptr);
          stun_set = true;
        } else if (url.starts_with("turn:")) {
          gboolean ok = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", turnURI(url, s).c_str(), &ok);
          if (!ok) return base::New("webrtcbin refused a TURN server");
        }
      }
    }
    if (settings_.RelayOnly) {
      g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    }
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      for (const std::string& a : addresses) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
        if (!ok) {
          gst_object_unref(ice);
          return base::New("the ICE agent refused the address " + a);
        }
      }
      gst_object_unref(ice);
    }
    auto self = shared_from_this();
    connect(webrtc_, "on-ice-candidate",
            G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer p) {
              if (auto peer = lockData<PeerImpl>(p)) peer->candidate(mline, cand ? cand : "");
            }),
            self);
    connect(webrtc_, "notify::ice-gathering-state",
            G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer p) {
              GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
              g_object_get(obj, "ice-gathering-state", &st, nullptr);
              if (auto peer = lockData<PeerImpl>(p)) {
                if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) peer->gatheringComplete();
              }
            }),
            self);
    connect(webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* ch, gpointer p) {
              if (auto peer = lockData<PeerImpl>(p)) peer->incoming(GST_WEBRTC_DATA_CHANNEL(ch));
            }),
            self);
    g_signal_connect(webrtc_, "element-added", G_CALLBACK(watchChannelEnd), nullptr);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return base::New("couldn't start webrtcbin");
    }
    return {};
  }

  base::Result<std::shared_ptr<Channel>> CreateChannel(const std::string& label) override {
    std::shared_ptr<ChannelCore> core;
    if (!call([&] {
          GstWebRTCDataChannel* ch = nullptr;
          g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
          if (ch) core = adopt(ch);
        })) {
      return base::Fail(kPeerClosed);
    }
    if (!core) return base::Fail(base::New("webrtcbin refused a data channel"));
    return std::shared_ptr<Channel>(std::make_shared<ChannelImpl>(shared_, core));
  }

  base::Error CreateOffer() override { return describe("create-offer", "offer"); }
  base::Error CreateAnswer() override { return describe("create-answer", "answer"); }

  base::Result<std::string> Gathered(base::Duration limit,
                                     std::optional<base::Duration> relay_early) override {
    auto deadline = base::MonoClock::now() + limit;
    std::vector<std::pair<unsigned, std::string>> cands;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        auto now = base::MonoClock::now();
        if (gathered_) break;
        auto wake = deadline;
        if (relay_early && first_relay_) {
          auto early = *first_relay_ + *relay_early;
          if (now >= early) break;
          wake = std::min(wake, early);
        }
        if (now >= deadline) return base::Fail(base::New("gathering candidates took too long"));
        cv_.wait_until(lock, wake);
      }
      // webrtcbin can report gathering complete before it has handed over the last candidates:
      // give a candidate that is on its way a moment to come.
      cv_.wait_for(lock, kLateCandidates, [&] { return !candidates_.empty(); });
      cands = candidates_;
    }
    std::string sdp;
    if (!call([&] {
          GstWebRTCSessionDescription* desc = nullptr;
          g_object_get(webrtc_, "local-description", &desc, nullptr);
          if (!desc) return;
          gchar* text = gst_sdp_message_as_text(desc->sdp);
          sdp = text ? text : "";
          g_free(text);
          gst_webrtc_session_description_free(desc);
        })) {
      return base::Fail(kPeerClosed);
    }
    if (sdp.empty()) return base::Fail(base::New("no local description"));
    sdp = withCandidates(sdp, cands);
    if (countCandidates(sdp).empty()) return base::Fail(base::New("gathered no candidate"));
    std::lock_guard lock(mu_);
    local_sdp_ = sdp;
    return sdp;
  }

  base::Error SetRemote(bool offer, const std::string& sdp) override {
    std::string text = settings_.DropRemoteHost ? withoutHostCandidates(sdp) : sdp;
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg) {
      return base::New("not a session description");
    }
    auto* desc = gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    auto waiter = std::make_shared<Awaited>();
    if (!call([&] {
          GstPromise* p = Awaited::Promise(waiter);
          g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
          gst_promise_unref(p);
        })) {
      gst_webrtc_session_description_free(desc);
      return kPeerClosed;
    }
    gst_webrtc_session_description_free(desc);
    auto r = waiter->Wait("setting the remote description");
    if (!r) return r.error();
    {
      std::lock_guard lock(mu_);
      remote_sdp_ = text;
    }
    (void)call([&] { hookTransport(); });
    return {};
  }

  std::optional<Pair> Selected() override {
    std::optional<Pair> out;
    (void)call([&] {
      if (!ice_transport_ || !GST_IS_WEBRTC_NICE_TRANSPORT(ice_transport_)) return;
      auto* stream = GST_WEBRTC_ICE_STREAM(GST_WEBRTC_NICE_TRANSPORT(ice_transport_)->stream);
      GstWebRTCICE* ice = nullptr;
      g_object_get(webrtc_, "ice-agent", &ice, nullptr);
      if (!ice || !stream) {
        if (ice) gst_object_unref(ice);
        return;
      }
      GstWebRTCICECandidateStats* local = nullptr;
      GstWebRTCICECandidateStats* remote = nullptr;
      if (gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote) && local && remote) {
        auto side = [](const GstWebRTCICECandidateStats* s) {
          return Candidate{s->type ? s->type : "", s->ipaddr ? s->ipaddr : "", int(s->port)};
        };
        out = Pair{side(local), side(remote)};
      }
      if (local) gst_webrtc_ice_candidate_stats_free(local);
      if (remote) gst_webrtc_ice_candidate_stats_free(remote);
      gst_object_unref(ice);
    });
    return out;
  }

  rtc::Candidates Candidates() override {
    std::lock_guard lock(mu_);
    rtc::Candidates c{countCandidates(local_sdp_), countCandidates(remote_sdp_), {}};
    int local = 0, remote = 0;
    for (const auto& [type, n] : c.Local) local += n;
    for (const auto& [type, n] : c.Remote) remote += n;
    if (local * remote > 0) c.Pairs[std::string(StateName(state_))] = local * remote;
    return c;
  }

  void Close() override {
    if (shutDown()) state(State::Closed);
  }

 private:
  // Tears the pipeline down and closes every channel; false when that was done before.
  bool shutDown() {
    std::vector<std::shared_ptr<ChannelCore>> channels;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      channels.swap(channels_);
    }
    for (auto& c : channels) c->Closing();
    (void)shared_->Call([&] {
      if (ice_transport_) gst_object_unref(ice_transport_);
      ice_transport_ = nullptr;
      if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
      }
      pipeline_ = nullptr;
      webrtc_ = nullptr;
    });
    for (auto& c : channels) c->Closed();
    return true;
  }

  // Runs fn on the loop while the peer is open.
  bool call(const std::function<void()>& fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
    }
    bool open = false;
    bool ran = shared_->Call([&] {
      if (!webrtc_) return;
      open = true;
      fn();
    });
    return ran && open;
  }

  std::shared_ptr<ChannelCore> adopt(GstWebRTCDataChannel* ch) {
    auto core = std::make_shared<ChannelCore>(shared_, ch, [w = weak_from_this()] {
      if (auto self = w.lock()) self->releaseClosedLater();
    });
    core->Hook();
    std::lock_guard lock(mu_);
    std::erase_if(channels_, [](const std::shared_ptr<ChannelCore>& c) { return c->IsClosed(); });
    channels_.push_back(core);
    return core;
  }

  // Takes the closed channels' ends out of webrtcbin soon, on the loop thread; one pass serves
  // every close before it.
  void releaseClosedLater() {
    {
      std::lock_guard lock(mu_);
      if (closed_ || release_posted_) return;
      release_posted_ = true;
    }
    shared_->Post([w = weak_from_this()] {
      if (auto self = w.lock()) self->releaseClosed();
    });
  }

  // Stops and removes the ends of closed channels, so that their threads end; on the loop thread.
  // The channel objects keep their own references to them.
  void releaseClosed() {
    {
      std::lock_guard lock(mu_);
      release_posted_ = false;
    }
    if (!webrtc_) return;
    for (GstElement* e : closedChannelEnds(webrtc_)) {
      gst_element_set_locked_state(e, TRUE);
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(webrtc_), e);
      gst_object_unref(e);
    }
  }

  // Makes an offer or an answer and sets it as the local description.
  base::Error describe(const char* signal, const char* field) {
    auto made = std::make_shared<Awaited>();
    if (!call([&] {
          GstPromise* p = Awaited::Promise(made);
          g_signal_emit_by_name(webrtc_, signal, nullptr, p);
          gst_promise_unref(p);
        })) {
      return kPeerClosed;
    }
    auto reply = made->Wait(signal);
    if (!reply) return reply.error();
    GstWebRTCSessionDescription* desc = nullptr;
    if (*reply)
      gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) return base::New(std::string(signal) + ": no description");
    auto set = std::make_shared<Awaited>();
    bool ran = call([&] {
      GstPromise* p = Awaited::Promise(set);
      g_signal_emit_by_name(webrtc_, "set-local-description", desc, p);
      gst_promise_unref(p);
    });
    gst_webrtc_session_description_free(desc);
    if (!ran) return kPeerClosed;
    auto done = set->Wait("setting the local description");
    if (!done) return done.error();
    (void)call([&] { hookTransport(); });
    return {};
  }

  // Follows the ICE transport under the data channels' SCTP and DTLS transports, once it exists;
  // on the loop thread.
  void hookTransport() {
    if (ice_transport_) return;
    GObject* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    GObject* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    gst_object_unref(sctp);
    if (!dtls) return;
    GstWebRTCICETransport* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    gst_object_unref(dtls);
    if (!ice) return;
    ice_transport_ = ice;
    if (ice->src && g_object_class_find_property(G_OBJECT_GET_CLASS(ice->src), "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice->src, "agent", &agent, nullptr);
      if (agent) {
        auto ms = guint(std::chrono::duration_cast<std::chrono::milliseconds>(
                            settings_.FailedAfter.value_or(std::chrono::seconds(12)))
                            .count());
        // Keepalives as checks that need an answer, so that a peer gone silent fails the link;
        // the idle timeout is how long the agent then waits before it gives the link up.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck")) {
          g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "idle-timeout")) {
          g_object_set(agent, "idle-timeout", ms, nullptr);
        }
        g_object_unref(agent);
      }
    }
    connect(ice, "notify::state", G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer p) {
              GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
              g_object_get(obj, "state", &st, nullptr);
              if (auto peer = lockData<PeerImpl>(p)) peer->state(fromICE(st));
            }),
            shared_from_this());
    state(fromICE(ice->state));
  }

  void candidate(unsigned mline, std::string cand) {
    std::lock_guard lock(mu_);
    if (!first_relay_ && candidateType(cand) == "relay") {
      first_relay_ = base::MonoClock::now();
      cv_.notify_all();
    }
    candidates_.emplace_back(mline, std::move(cand));
    cv_.notify_all();
  }

  void gatheringComplete() {
    std::lock_guard lock(mu_);
    gathered_ = true;
    cv_.notify_all();
  }

  void incoming(GstWebRTCDataChannel* ch) {
    auto core = adopt(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)));
    events_->Add([self = shared_from_this(), core] {
      if (self->handlers_.OnChannel) {
        self->handlers_.OnChannel(std::make_shared<ChannelImpl>(self->shared_, core));
      }
    });
  }

  // Tells a change of the ICE transport's state; connected (or completed) is told once.
  void state(State s) {
    {
      std::lock_guard lock(mu_);
      if (s == state_ || state_ == State::Closed) return;
      state_ = s;
      if (s == State::Connected || s == State::Completed) {
        if (connected_told_) return;
        connected_told_ = true;
        s = State::Connected;
      }
    }
    events_->Add([self = shared_from_this(), s] {
      if (self->handlers_.OnState) self->handlers_.OnState(s);
    });
  }

  std::shared_ptr<Shared> shared_;
  const Settings settings_;
  const Handlers handlers_;
  std::shared_ptr<Serial> events_;
  // Touched on the loop thread only.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCICETransport* ice_transport_ = nullptr;

  base::Mutex mu_;  // guards everything below
  base::CondVar cv_;
  bool gathered_ = false;
  std::optional<base::MonoClock::time_point> first_relay_;
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::string local_sdp_;
  std::string remote_sdp_;
  State state_ = State::New;
  bool connected_told_ = false;
  bool closed_ = false;
  bool release_posted_ = false;
  // Open channels live as long as they are open, whether or not their user keeps them.
  std::vector<std::shared_ptr<ChannelCore>> channels_;
};

class GstStack : public Stack {
 public:
  GstStack() : shared_(std::make_shared<Shared>()) { shared_->Start(); }

  ~GstStack() override {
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
  }

  base::Result<std::shared_ptr<Peer>> NewPeer(const Settings& settings,
                                              Peer::Handlers handlers) override {
    std::vector<std::string> addresses;
    if (!settings.Interfaces.empty()) {
      addresses = InterfaceAddresses(settings.Interfaces);
      if (addresses.empty()) {
        return base::Fail(base::New("no network interface matches the interface filter"));
      }
    }
    auto peer = std::make_shared<PeerImpl>(shared_, settings, std::move(handlers));
    base::Error err;
    if (!shared_->Call([&] { err = peer->Build(addresses); })) return base::Fail(kStackClosed);
    if (err) {
      peer->Close();
      return base::Fail(err);
    }
    std::lock_guard lock(mu_);
    std::erase_if(peers_, [](const std::weak_ptr<PeerImpl>& w) { return w.expired(); });
    peers_.push_back(peer);
    return std::shared_ptr<Peer>(peer);
  }

 private:
  std::shared_ptr<Shared> shared_;
  base::Mutex mu_;
  std::vector<std::weak_ptr<PeerImpl>> peers_;
};

}  // namespace

base::Result<std::unique_ptr<Stack>> NewGstStack() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] {
    GError* err = nullptr;
    loaded = gst_init_check(nullptr, nullptr, &err);
    if (err) g_error_free(err);
    if (loaded) {
      GstElementFactory* f = gst_element_factory_find("webrtcbin");
      loaded = f != nullptr;
      if (f) gst_object_unref(f);
    }
  });
  if (!loaded) return base::Fail(base::New("the WebRTC stack (GStreamer webrtcbin) isn't there"));
  return std::unique_ptr<Stack>(std::make_unique<GstStack>());
}

}  // namespace zorv::rtc
