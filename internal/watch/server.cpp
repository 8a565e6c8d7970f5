// The server itself: the door (one thread that accepts connections, reads each waiting
// connection's request as its bytes come, and watches the players being answered for hang-ups),
// a bounded group of tasks that answer whole requests, and closing everything at once.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <list>
#include <optional>
#include <set>
#include <vector>

#include "base/blocking.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/tasks.hpp"
#include "store/store.hpp"
#include "watch/watch.hpp"

namespace zorv::watch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kHeaderTime = std::chrono::seconds(10);
// A request's head and body each; a request past them is answered 400.
constexpr size_t kHeadLimit = 64 << 10;
constexpr size_t kBodyLimit = 64 << 10;
// Bytes read from a waiting connection at a time.
constexpr size_t kReadPiece = 16 << 10;
// How long the door leaves the listener alone when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

}  // namespace

// One connection, with what has been read of its next request.
struct Server::conn {
  // What reading a waiting connection came to.
  enum class Got { kWaiting, kWhole, kBad, kGone };

  base::ScopedFd fd;
  beast::flat_buffer buffer;  // bytes read and not yet taken by a request
  std::optional<http::request_parser<http::string_body>> parser;
  Clock::time_point deadline;  // its request must have come whole by then
  Clock::time_point heard;     // its last bytes, or when it began to wait

  explicit conn(base::ScopedFd f) : fd(std::move(f)) { wait(); }
  // Starts waiting for the next request.
  void wait() {
    parser.emplace();
    parser->header_limit(kHeadLimit);
    parser->body_limit(kBodyLimit);
    heard = Clock::now();
    deadline = heard + kHeaderTime;
  }
  // Reads what the peer has sent, without waiting, and parses it as far as it goes.
  Got read() {
    for (;;) {
      auto room = buffer.prepare(kReadPiece);
      ssize_t n = ::recv(fd.get(), room.data(), room.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Got::kGone;
      }
      if (n == 0) return Got::kGone;
      buffer.commit(static_cast<size_t>(n));
      heard = Clock::now();
      if (static_cast<size_t>(n) < room.size()) break;
      // A request can't be longer than its limits: the parser refuses what is there already.
      if (buffer.size() > kHeadLimit + kBodyLimit) break;
    }
    while (buffer.size() > 0 && !parser->is_done()) {
      boost::system::error_code ec;
      size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return Got::kBad;
      if (used == 0) break;
    }
    // A request without a body is whole once its head is.
    return parser->is_done() ? Got::kWhole : Got::kWaiting;
  }
};

struct Server::impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  base::Context ctx;  // ends when the server closes
  base::CancelFunc cancel;
  // The door, one task for the server's whole life: started by Start and joined by Close. It
  // writes a refusal to a connection that isn't a request, so it blocks SIGPIPE like the answers.
  // Requests are answered on the conns group below.
  base::Tasks door{1, base::QuietPipeSignal};
  int wake = -1;  // wakes the door

  base::Mutex mu;
  bool closed = false;
  // The sockets of the connections whose request is being answered; Close shuts them down.
  std::set<int> open;
  // Connections whose answer is over, handed back to the door to wait for their next request.
  std::vector<std::unique_ptr<conn>> back;
  // The answering tasks. A player that hangs up mid-file is an error of its answer (sendfile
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
};

Server::Server(std::shared_ptr<Source> src, std::string ffmpeg, base::Logger log,
               ServerOptions options)
    : src_(std::move(src)),
      ffmpeg_(std::move(ffmpeg)),
      log_(std::move(log)),
      wait_(options.Wait),
      impl_(std::make_unique<impl>()) {}

Server::~Server() { (void)Close(); }  // closing never fails; a second call does nothing

base::Result<std::unique_ptr<Server>> Start(std::shared_ptr<Source> src, std::string ffmpeg,
                                            base::Logger log, ServerOptions options) {
  std::unique_ptr<Server> s(
      new Server(std::move(src), std::move(ffmpeg), std::move(log), std::move(options)));
  Server::impl& im = *s->impl_;
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(endpoint.protocol(), ec);
  if (!ec) im.acceptor.bind(endpoint, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) im.acceptor.non_blocking(true, ec);
  if (ec) {
    im.closed = true;
    return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: %s", ec.message()));
  }
  s->addr_ = base::Sprintf("127.0.0.1:%d", im.acceptor.local_endpoint().port());
  s->secret_ = store::RandomHex(16);
  std::tie(im.ctx, im.cancel) = base::WithCancel(base::Context());
  im.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Server* self = s.get();
  im.door.Go([self] { self->doorLoop(); });
  return s;
}

namespace {

// Answers 400 on a connection whose bytes aren't a request; it is closed right after.
void badRequest(int fd) {
  Response w(fd, false, 11, false);
  httpError(w, "400 Bad Request", 400);
  (void)w.Finish();  // the connection closes after this answer anyway
}

}  // namespace

void Server::doorLoop() {
  impl& im = *impl_;
  // Connections waiting for a request, in the order they began to wait.
  std::list<std::unique_ptr<conn>> waiting;
  std::optional<Clock::time_point> accept_after;  // out of descriptors: try the listener then
  bool listening = true;

  // Closes the connection that has waited longest since its last bytes.
  auto dropIdlest = [&] {
    if (waiting.empty()) return false;
    auto idlest =
        std::min_element(waiting.begin(), waiting.end(),
                         [](const auto& a, const auto& b) { return a->heard < b->heard; });
    waiting.erase(idlest);
    return true;
  };
  // Hands a whole request to a task; false when the server is closing.
  auto dispatch = [&](std::unique_ptr<conn> c) {
    std::lock_guard lock(im.mu);
    if (im.closed) return;
    int fd = c->fd.get();
    im.open.insert(fd);
    auto shared = std::make_shared<std::unique_ptr<conn>>(std::move(c));
    if (!im.conns.Go([this, shared] { answerOn(std::move(*shared)); })) im.open.erase(fd);
  };
  // Reads the connection; true when it is to stay waiting.
  auto take = [&](std::unique_ptr<conn>& c) {
    switch (c->read()) {
      case conn::Got::kWaiting:
        return true;
      case conn::Got::kWhole:
        dispatch(std::move(c));
        return false;
      case conn::Got::kBad:
        badRequest(c->fd.get());
        return false;
      case conn::Got::kGone:
        return false;
    }
    return false;
  };
  auto acceptAll = [&] {
    for (;;) {
      int fd = ::accept4(im.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // A waiting connection gives its descriptor up; failing that the listener rests.
          if (!dropIdlest()) accept_after = Clock::now() + kAcceptPause;
          return;
        }
        log_.Warn("the watch server stopped", {{"err", base::ErrnoText(errno)}});
        listening = false;
        return;
      }
      if (waiting.size() >= kMaxWaiting) dropIdlest();
      waiting.push_back(std::make_unique<conn>(base::ScopedFd(fd)));
    }
  };

  for (;;) {
    std::vector<std::unique_ptr<conn>> returned;
    std::vector<int> answering;
    {
      std::lock_guard lock(im.mu);
      if (im.closed) return;
      returned.swap(im.back);
      for (const auto& [fd, end] : im.watched) answering.push_back(fd);
    }
    // A connection back from its answer may hold its next request already.
    for (auto& c : returned) {
      c->wait();
      if (take(c)) waiting.push_back(std::move(c));
    }

    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if ((*it)->deadline <= now) {
        it = waiting.erase(it);  // no request within the deadline
        continue;
      }
      next = next ? std::min(*next, (*it)->deadline) : (*it)->deadline;
      ++it;
    }
    if (accept_after && *accept_after <= now) accept_after.reset();
    if (accept_after) next = next ? std::min(*next, *accept_after) : *accept_after;

    std::vector<pollfd> fds{{im.wake, POLLIN, 0}};
    const bool polls_listener = listening && !accept_after;
    if (polls_listener) fds.push_back({im.acceptor.native_handle(), POLLIN, 0});
    const size_t first_waiting = fds.size();
    for (const auto& c : waiting) fds.push_back({c->fd.get(), POLLIN, 0});
    const size_t first_answering = fds.size();
    for (int fd : answering) fds.push_back({fd, POLLRDHUP, 0});

    int timeout = -1;
    if (next) {
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count());
      timeout = std::max(timeout, 0);
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
      log_.Warn("the watch server stopped", {{"err", base::ErrnoText(errno)}});
      return;
    }
    if (rc <= 0) continue;
    if (fds[0].revents) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(im.wake, &n, sizeof n);
    }

    // Players that hung up end their requests at once, so that waits for bytes not written yet
    // end with them.
    std::vector<base::CancelFunc> gone;
    {
      std::lock_guard lock(im.mu);
      for (size_t i = first_answering; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = im.watched.find(fds[i].fd);
        if (it == im.watched.end()) continue;
        gone.push_back(std::move(it->second));
        im.watched.erase(it);
      }
    }
    for (auto& end : gone) end();

    // The waiting connections before the new ones, so that a request that came is never behind
    // idle connections.
    size_t i = first_waiting;
    for (auto it = waiting.begin(); i < first_answering; i++) {
      bool ready = fds[i].revents != 0;
      if (ready && !take(*it)) {
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    if (polls_listener && fds[1].revents) acceptAll();
  }
}

void Server::answerOn(std::unique_ptr<conn> c) {
  impl& im = *impl_;
  const int fd = c->fd.get();
  auto msg = c->parser->release();
  c->parser.reset();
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

  std::lock_guard lock(im.mu);
  im.open.erase(fd);  // closed or handed on below: Close must not touch a reused number
  if (w.KeepConnection() && !im.closed) {
    im.back.push_back(std::move(c));
    im.poke();
    return;
  }
  ::shutdown(fd, SHUT_RDWR);
}

base::Error Server::Close() {
  impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return {};
    im.closed = true;
    for (int fd : im.open) ::shutdown(fd, SHUT_RDWR);
  }
  if (im.cancel) im.cancel();
  if (im.wake >= 0) im.poke();
  im.door.Close();
  im.door.Wait(base::Context());
  im.conns.Close();
  im.conns.Wait(base::Context());
  {
    std::lock_guard lock(im.mu);
    im.back.clear();
  }
  boost::system::error_code ignored;
  im.acceptor.close(ignored);
  if (im.wake >= 0) ::close(im.wake);
  im.wake = -1;
  return {};
}

}  // namespace zorv::watch
