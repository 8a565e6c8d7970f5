/*
 * Opens ws and wss connections with Boost.Beast and offers them as blocking calls. A caller posts
 * its operation to the connection's strand and sleeps in await on an Op, which a completion
 * handler finishes with an error code. Dial parses the address, builds a plain or TLS stream and
 * runs the Dialer's chain: resolve, connect, TLS where needed, upgrade. Writes queue on the strand
 * with the front one in flight, while a read fills a buffer that Read copies out once its Op is
 * done. After closeNow has set closed, further steps end with operation_aborted.
 */
#include "net/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/blocking.hpp"
#include "base/format.hpp"
#include "base/tasks.hpp"

namespace zorv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The I/O threads every connection shares: two tasks of one group, for the life of the program.
class IoThreads {
 public:
  // The guard counts as outstanding work, so run() doesn't return while the connections have
  // nothing pending.
  IoThreads() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; i++) runners_.Go([this] { io_.run(); });
  }
  ~IoThreads() {
    // Without the guard run() could return once pending operations had ended; stop() makes it
    // return without waiting for them.
    guard_.reset();
    io_.stop();
    (void)runners_.Wait(base::Context::Background());  // io_ stopped: both runs return
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  base::Tasks runners_{2};
};

// The threads start with the first call, when the local static is built.
asio::io_context& sharedIo() {
  static IoThreads threads;
  return threads.io();
}

// One pending operation that a caller waits for.
struct Op {
  base::Mutex mu;
  base::CondVar cv;
  // Stays true once set, so an operation that ends before its caller begins to wait isn't missed.
  bool done = false;
  error_code ec;

  // Works under the lock, so a waiter that sees done also sees ec and what the strand wrote
  // earlier, such as the read buffer.
  void Finish(error_code e) {
    std::lock_guard lock(mu);
    ec = e;
    done = true;
    cv.notify_all();
  }
};

struct WsAddress {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

base::Result<WsAddress> parseAddress(std::string_view url) {
  WsAddress a;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::Fail(base::Errorf("not a websocket address"));
  std::string scheme = base::AsciiLower(url.substr(0, sep));
  if (scheme == "wss") {
    a.tls = true;
  } else if (scheme != "ws") {
    return base::Fail(base::Errorf("unsupported websocket scheme %q", scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (a.target.front() == '?') a.target.insert(0, "/");
  a.host_header = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(base::Errorf("bad websocket host"));
    a.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) return base::Fail(base::Errorf("websocket address without a host"));
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  return a;
}

base::Error fromCode(const error_code& ec) { return base::New(ec.message()); }

}  // namespace

// A connection's shared part; the stream type lives in the derived template.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  virtual ~Impl() = default;
  virtual asio::any_io_executor executor() = 0;
  // All of these run on the strand.
  virtual void closeNow() = 0;
  virtual void setLimit(uint64_t limit) = 0;
  virtual void startRead(std::shared_ptr<Op> op) = 0;
  virtual void startWrite() = 0;
  virtual int closeCode() = 0;

  struct Pending {
    std::string data;
    bool binary = false;
    std::shared_ptr<Op> op;
  };
  std::deque<Pending> writes;  // on the strand; the front one is being written
  bool closed = false;         // on the strand
  beast::flat_buffer buffer;   // the read's; only the reading task touches it once read
  bool got_text = true;

  void post(std::function<void()> fn) { asio::post(executor(), std::move(fn)); }

  // Waits for op, closing the connection when ctx ends first (the op then ends promptly).
  base::Error await(const base::Context& ctx, const std::shared_ptr<Op>& op) {
    // Weak, so that the registered callback doesn't itself keep the connection alive.
    std::weak_ptr<Impl> self = weak_from_this();
    auto reg = ctx.OnDone([self] {
      if (auto s = self.lock()) s->post([s] { s->closeNow(); });
    });
    std::unique_lock lock(op->mu);
    op->cv.wait(lock, [&] { return op->done; });
    // Comes before the op's own code: the close on an ended ctx makes the op fail as aborted,
    // which would otherwise be reported as kWebSocketClosed. An op that succeeded just as ctx
    // ended gives ctx's error too.
    if (ctx.Done()) return ctx.Err();
    // The peer began this close, as closeNow sends no close frame. Code 1001 gives a kind holding
    // 1001 and a text ending in "close 1001".
    if (op->ec == websocket::error::closed) {
      return base::MakeKind(ClosedByPeer{closeCode(), ""},
                            base::Sprintf("%v: close %d", kWebSocketClosed, closeCode()),
                            kWebSocketClosed);
    }
    // Operations cut off by closeNow, or refused because closed was set, end up here.
    if (op->ec == asio::error::operation_aborted || op->ec == asio::error::bad_descriptor) {
      return kWebSocketClosed;
    }
    if (op->ec) return fromCode(op->ec);
    return {};
  }
};

namespace {

template <class Next>
class Conn final : public WebSocket::Impl {
 public:
  template <class... Args>
  explicit Conn(std::shared_ptr<asio::ssl::context> ssl, Args&&... args)
      : ssl_(std::move(ssl)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  // The strand that Dial passed in. Posted work, the resolver and the stream's handlers share it,
  // so they don't overlap although two threads run the context.
  asio::any_io_executor executor() override { return ws_.get_executor(); }

  void closeNow() override {
    // Needed besides closing the socket: a dial step whose operation has already succeeded sees
    // the flag and goes no further.
    closed = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void setLimit(uint64_t limit) override { ws_.read_message_max(limit); }

  void startRead(std::shared_ptr<Op> op) override {
    // async_read appends to the buffer, so the previous message has to go first.
    buffer.clear();
    if (closed) return op->Finish(asio::error::operation_aborted);
    ws_.async_read(buffer, [self = shared_from_this(), this, op](error_code ec, size_t) {
      // Stored before Finish, since Read looks at it as soon as await returns.
      got_text = ws_.got_text();
      op->Finish(ec);
    });
  }

  // Called with no write in flight: by write when the queue was empty, and by the handler after it
  // popped the finished message. Beast allows one write at a time.
  void startWrite() override {
    if (writes.empty()) return;
    if (closed) {
      // Nothing else would finish these ops, and their callers would wait on.
      while (!writes.empty()) {
        writes.front().op->Finish(asio::error::operation_aborted);
        writes.pop_front();
      }
      return;
    }
    // The entry stays queued during the write because the buffer points into its data; push_back
    // on a deque keeps references to existing entries valid.
    Pending& next = writes.front();
    ws_.text(!next.binary);
    ws_.async_write(asio::buffer(next.data),
                    [self = shared_from_this(), this](error_code ec, size_t) {
                      writes.front().op->Finish(ec);
                      writes.pop_front();
                      // Closing makes the startWrite below fail the rest: if the first of three
                      // queued messages fails, it gets ec and the other two get operation_aborted.
                      if (ec) closeNow();
                      startWrite();
                    });
  }

  int closeCode() override { return ws_.reason().code; }

 private:
  // Declared before ws_, so it outlives the stream built from it; null for a plain connection.
  std::shared_ptr<asio::ssl::context> ssl_;
  websocket::stream<Next> ws_;
};

using PlainConn = Conn<beast::tcp_stream>;
using TlsConn = Conn<beast::ssl_stream<beast::tcp_stream>>;

// The steps of a dial, each on the strand; fail ends them with the op's error.
template <class C>
struct Dialer : std::enable_shared_from_this<Dialer<C>> {
  std::shared_ptr<C> conn;
  WsAddress address;
  std::shared_ptr<Op> op;
  tcp::resolver resolver;
  websocket::response_type response;

  Dialer(std::shared_ptr<C> c, WsAddress a, std::shared_ptr<Op> o)
      : conn(std::move(c)), address(std::move(a)), op(std::move(o)), resolver(conn->executor()) {}

  void start() {
    resolver.async_resolve(
        address.host, address.port,
        [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type r) {
          // A close during the lookup can leave ec clear, hence the second test: async_connect
          // would open a socket again.
          if (ec || self->conn->closed) return self->finish(ec);
          self->connect(r);
        });
  }

  void connect(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(conn->ws())
        .async_connect(results, [self = this->shared_from_this()](error_code ec, tcp::endpoint) {
          if (ec || self->conn->closed) return self->finish(ec);
          self->secure();
        });
  }

  // Specialised below: a plain connection goes straight to upgrade, a TLS one does its handshake
  // first.
  void secure();

  void upgrade() {
    // The first value is the handshake limit, off because the ctx given to await already bounds
    // the dial.
    conn->ws().set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                          websocket::stream_base::none(), false});
    conn->ws().async_handshake(
        response, address.host_header, address.target,
        [self = this->shared_from_this()](error_code ec) { self->finish(ec); });
  }

  void finish(error_code ec) {
    // Without this, a dial closed between two steps would report success on a dead socket.
    if (!ec && conn->closed) ec = asio::error::operation_aborted;
    op->Finish(ec);
  }
};

template <>
void Dialer<PlainConn>::secure() {
  upgrade();
}

template <>
void Dialer<TlsConn>::secure() {
  auto& ssl = conn->ws().next_layer();
  error_code ec;
  asio::ip::make_address(address.host, ec);
  if (ec && !SSL_set_tlsext_host_name(ssl.native_handle(), address.host.c_str())) {
    return finish(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  // Has to be set before the handshake. The chain check alone would accept a valid certificate
  // issued for another host.
  ssl.set_verify_callback(asio::ssl::host_name_verification(address.host));
  ssl.async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](error_code e) {
    if (e || self->conn->closed) return self->finish(e);
    self->upgrade();
  });
}

template <class C>
base::Result<std::shared_ptr<C>> dialWith(const base::Context& ctx, std::shared_ptr<C> conn,
                                          WsAddress address) {
  auto op = std::make_shared<Op>();
  auto dialer = std::make_shared<Dialer<C>>(conn, std::move(address), op);
  conn->post([dialer] { dialer->start(); });
  base::Error err = conn->await(ctx, op);
  if (!err) return conn;
  int status = dialer->response.result_int();
  // Tests the op's code because await has already reduced it to message text. A 403 answer becomes
  // an UpgradeRefused with status 403 and the server's reason phrase.
  if (op->ec == websocket::error::upgrade_declined && status != 0) {
    std::string reason(dialer->response.reason());
    return base::Fail(base::MakeKind(UpgradeRefused{status, reason},
                                     base::Sprintf("upgrade refused: %d %s", status, reason)));
  }
  conn->post([conn] { conn->closeNow(); });
  return base::Fail(err);
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx,
                                                         std::string_view url,
                                                         const WebSocketOptions& options) {
  auto address = parseAddress(url);
  if (!address) return base::Fail(address.error());
  asio::io_context& io = sharedIo();
  std::shared_ptr<Impl> impl;
  if (address->tls) {
    auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    if (options.ca_file.empty()) {
      ssl->set_default_verify_paths(ec);
    } else {
      ssl->load_verify_file(options.ca_file, ec);
    }
    if (ec) return base::Fail(base::Wrap(fromCode(ec), "loading certificate authorities"));
    ssl->set_verify_mode(asio::ssl::verify_peer);
    auto conn = std::make_shared<TlsConn>(ssl, asio::make_strand(io), *ssl);
    auto dialled = dialWith(ctx, conn, *std::move(address));
    if (!dialled) return base::Fail(dialled.error());
    impl = conn;
  } else {
    auto conn = std::make_shared<PlainConn>(nullptr, asio::make_strand(io));
    auto dialled = dialWith(ctx, conn, *std::move(address));
    if (!dialled) return base::Fail(dialled.error());
    impl = conn;
  }
  // Posted without waiting: a later Read posts to the same strand, so the limit is set before its
  // read starts.
  if (options.read_limit) impl->post([impl, n = options.read_limit] { impl->setLimit(n); });
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::~WebSocket() { Close(); }

void WebSocket::SetReadLimit(uint64_t limit) {
  auto impl = impl_;
  impl->post([impl, limit] { impl->setLimit(limit); });
}

base::Result<WebSocketMessage> WebSocket::Read(const base::Context& ctx) {
  auto op = std::make_shared<Op>();
  auto impl = impl_;
  impl->post([impl, op] { impl->startRead(op); });
  if (base::Error err = impl->await(ctx, op)) return base::Fail(err);
  WebSocketMessage msg;
  msg.binary = !impl->got_text;
  // Read off the strand, which is fine after await: the buffer stays untouched until the next
  // startRead clears it.
  msg.data = beast::buffers_to_string(impl->buffer.data());
  return msg;
}

base::Error WebSocket::WriteText(const base::Context& ctx, std::string_view text,
                                 const std::function<void()>& queued) {
  return write(ctx, text, false, queued);
}

base::Error WebSocket::WriteBinary(const base::Context& ctx, std::string_view bytes) {
  return write(ctx, bytes, true, nullptr);
}

base::Error WebSocket::write(const base::Context& ctx, std::string_view data, bool binary,
                             const std::function<void()>& queued) {
  auto op = std::make_shared<Op>();
  auto impl = impl_;
  impl->post([impl, op, data = std::string(data), binary]() mutable {
    impl->writes.push_back({std::move(data), binary, op});
    // A size of one means that nothing was in flight. Otherwise the running write's handler gets
    // to this message in turn.
    if (impl->writes.size() == 1) impl->startWrite();
  });
  if (queued) queued();  // the strand runs what was posted in the order it was posted
  return impl->await(ctx, op);
}

// Returns before the socket is closed: work posted earlier runs first, and operations still
// pending are then cut off.
void WebSocket::Close() {
  auto impl = impl_;
  impl->post([impl] { impl->closeNow(); });
}

}  // namespace zorv::net
