// The server itself: the listener, a bounded group of connection tasks, the hang-up watch that ends
// a request's context when its player goes away, and closing everything at once.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <set>
#include <vector>

#include "base/blocking.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/tasks.hpp"
#include "store/store.hpp"
#include "watch/watch.hpp"

namespace zorv::watch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHeaderTime = std::chrono::seconds(10);

// A socket read with one deadline for the whole request: a client that sends its request slowly
// or not at all is dropped when the time is up.
class DeadlineStream {
 public:
  DeadlineStream(tcp::socket& socket, std::chrono::steady_clock::time_point deadline)
      : socket_(socket), deadline_(deadline) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      pollfd p{socket_.native_handle(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) continue;
      return socket_.read_some(buffers, ec);
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

struct Server::impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  base::Context ctx;  // ends when the server closes
  base::CancelFunc cancel;
  // Two threads for the server's whole life, started by Start and joined by Close: the accept
  // loop and the hang-up watch. Connections run on the conns group below.
  std::thread accept_thread;
  std::thread watch_thread;
  int wake = -1;  // wakes the hang-up watch

  base::Mutex mu;
  bool closed = false;
  // The sockets of the connections being served; Close shuts them down.
  std::set<int> open;
  base::CondVar freed;  // a connection ended, or the server closed
  // The connections' tasks. A player that hangs up mid-file is an error of its answer (sendfile
  // has no flag to keep it from raising SIGPIPE), never the end of the process: every thread of
  // the group blocks that signal.
  base::Tasks conns{kMaxConnections, base::QuietPipeSignal};
  // Requests being answered: connection socket → the request's cancel.
  std::map<int, base::CancelFunc> watched;

  // wake is an eventfd, not a file: it stays on the system calls.
  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
  void watchRequest(int fd, base::CancelFunc end) {
    {
      std::lock_guard lock(mu);
      watched[fd] = std::move(end);
    }
    poke();
  }
  void unwatchRequest(int fd) {
    {
      std::lock_guard lock(mu);
      watched.erase(fd);
    }
    poke();
  }
  // Ends the context of a request whose player has hung up (the peer closed its side), as soon as
  // that happens, so that waits for bytes not written yet end with it.
  void watchLoop() {
    for (;;) {
      std::vector<pollfd> fds{{wake, POLLIN, 0}};
      {
        std::lock_guard lock(mu);
        if (closed) return;
        for (const auto& [fd, end] : watched) fds.push_back({fd, POLLRDHUP, 0});
      }
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wake, &n, sizeof n);
      }
      std::vector<base::CancelFunc> gone;
      {
        std::lock_guard lock(mu);
        for (size_t i = 1; i < fds.size(); i++) {
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          auto it = watched.find(fds[i].fd);
          if (it == watched.end()) continue;
          gone.push_back(std::move(it->second));
          watched.erase(it);
        }
      }
      for (auto& end : gone) end();
    }
  }
};

Server::Server(std::shared_ptr<Source> src, std::string ffmpeg, base::Logger log)
    : src_(std::move(src)),
      ffmpeg_(std::move(ffmpeg)),
      log_(std::move(log)),
      impl_(std::make_unique<impl>()) {}

Server::~Server() { (void)Close(); }  // closing never fails; a second call does nothing

base::Result<std::unique_ptr<Server>> Start(std::shared_ptr<Source> src, std::string ffmpeg,
                                            base::Logger log) {
  std::unique_ptr<Server> s(new Server(std::move(src), std::move(ffmpeg), std::move(log)));
  Server::impl& im = *s->impl_;
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(endpoint.protocol(), ec);
  if (!ec) im.acceptor.bind(endpoint, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    im.closed = true;
    return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: %s", ec.message()));
  }
  s->addr_ = base::Sprintf("127.0.0.1:%d", im.acceptor.local_endpoint().port());
  s->secret_ = store::RandomHex(16);
  std::tie(im.ctx, im.cancel) = base::WithCancel(base::Context());
  im.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  im.watch_thread = std::thread([&im] { im.watchLoop(); });
  Server* self = s.get();
  im.accept_thread = std::thread([self] { self->acceptLoop(); });
  return s;
}

void Server::acceptLoop() {
  impl& im = *impl_;
  for (;;) {
    {
      // At the limit, connections wait in the listener's backlog until one being served ends
      // (an idle one ends at its header deadline).
      std::unique_lock lock(im.mu);
      im.freed.wait(lock, [&] { return im.closed || im.open.size() < kMaxConnections; });
      if (im.closed) return;
    }
    tcp::socket socket(im.io);
    boost::system::error_code ec;
    im.acceptor.accept(socket, ec);
    {
      std::lock_guard lock(im.mu);
      if (im.closed) return;
    }
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      log_.Warn("the watch server stopped", {{"err", ec.message()}});
      return;
    }
    std::lock_guard lock(im.mu);
    if (im.closed) return;
    int fd = socket.native_handle();
    im.open.insert(fd);
    bool started = im.conns.Go(
        [this, s = std::make_shared<tcp::socket>(std::move(socket))] { serveConn(std::move(*s)); });
    if (!started) im.open.erase(fd);
  }
}

void Server::serveConn(tcp::socket socket) {
  impl& im = *impl_;
  int fd = socket.native_handle();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 << 10);
    parser.body_limit(64 << 10);
    DeadlineStream stream(socket, std::chrono::steady_clock::now() + kHeaderTime);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::timed_out &&
          ec != asio::error::eof && ec != asio::error::connection_reset && buffer.size() > 0) {
        Response w(fd, false, 11, false);
        httpError(w, "400 Bad Request", 400);
        (void)w.Finish();  // the connection closes after this answer anyway
      }
      break;
    }
    const auto& msg = parser.get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = msg.version();
    for (const auto& field : msg) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.host = r.Header("Host");
    auto [ctx, cancel] = base::WithCancel(im.ctx);
    r.ctx = ctx;
    im.watchRequest(fd, cancel);
    Response w(fd, msg.method() == http::verb::head, msg.version(), msg.keep_alive());
    ServeHTTP(w, r);
    (void)w.Finish();  // a failed answer already marks the connection not to be kept
    im.unwatchRequest(fd);
    cancel();
    if (!w.KeepConnection()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  std::lock_guard lock(im.mu);
  im.open.erase(fd);  // closed below: Close must not touch a reused number
  im.freed.notify_all();
}

base::Error Server::Close() {
  impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return {};
    im.closed = true;
    for (int fd : im.open) ::shutdown(fd, SHUT_RDWR);
  }
  im.freed.notify_all();
  if (im.cancel) im.cancel();
  boost::system::error_code ignored;
  if (im.acceptor.is_open()) ::shutdown(im.acceptor.native_handle(), SHUT_RDWR);
  if (im.accept_thread.joinable()) im.accept_thread.join();
  if (im.wake >= 0) im.poke();
  if (im.watch_thread.joinable()) im.watch_thread.join();
  im.conns.Close();
  im.conns.Wait(base::Context());
  im.acceptor.close(ignored);
  if (im.wake >= 0) ::close(im.wake);
  im.wake = -1;
  return {};
}

}  // namespace zorv::watch
