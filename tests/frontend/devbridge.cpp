#include "devbridge.hpp"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "app/test_shell.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"

namespace zorv::devbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Headless;

// A parsed JSON value as text again.
std::string Write(const base::json::Value& v) { return base::json::Marshal(v); }

// A window that exists only as a record.
using Window = app::testing::TestWindow;

// One page's WebSocket: reads its calls, writes answers and events one at a time.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(Headless* bridge, tcp::socket sock) : bridge_(bridge), ws_(std::move(sock)) {}
  // Completes the handshake even when not allowed, since a close code can only be sent over an
  // open WebSocket.
  void Accept(http::request<http::string_body> req, bool allowed);
  void Send(std::string text);

 private:
  void Read();
  // Needs a non-empty queue and no write under way.
  void Write();

  Headless* bridge_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  // Touched only on the I/O thread. The front entry is the one being written and stays in place
  // until that write completes.
  std::deque<std::string> out_;
};

// One HTTP connection: files, or the upgrade to the bridge's WebSocket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Headless* bridge, tcp::socket sock) : bridge_(bridge), stream_(std::move(sock)) {}
  void Read();

 private:
  void Serve();

  Headless* bridge_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  // A member because the asynchronous write reads from it after Serve has returned.
  std::shared_ptr<http::response<http::string_body>> res_;
};

class Headless final : public Bridge {
 public:
  // Works from options_, not the parameter, which has been moved from by the time the body runs.
  // Without middleware the file handler answers directly.
  explicit Headless(ui::Options options) : options_(std::move(options)), acceptor_(io_) {
    files_ = ui::Files(std::span<const ui::File>(options_.Assets));
    handler_ = options_.Middleware ? options_.Middleware(files_) : files_;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Ends the loop and waits for running tasks, which use the members through a bare pointer.
  ~Headless() override { Wait(); }

  base::Error Listen() {
    try {
      // Port 0 lets the system pick a free port, so the real number can be read only after
      // binding.
      tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
      acceptor_.open(at.protocol());
      acceptor_.bind(at);
      acceptor_.listen();
      port_ = acceptor_.local_endpoint().port();
    } catch (const std::exception& e) {
      return base::Errorf("listening on 127.0.0.1: %s", e.what());
    }
    token_ = base::HexEncode(base::RandomBytes(16));
    // The first accept is queued before the thread starts, as run() returns at once when it has no
    // work. The port and token are also set by then, so the I/O thread can read them without a
    // lock.
    Accept();
    io_thread_ = std::jthread([this] { io_.run(); });
    return {};
  }

  std::string Address() const override {
    // The token sits in the fragment, which browsers don't send with requests; the page has to
    // pass it on itself as "?token=" when it opens the WebSocket.
    return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
  }
  void OnRecord(std::function<void(const std::string&)> record) override {
    std::lock_guard lock(mu_);
    record_ = std::move(record);
  }
  void Record(const std::string& line) {
    std::function<void(const std::string&)> record;
    {
      std::lock_guard lock(mu_);
      record = record_;
    }
    // Called on a copy with mu_ released, so that the callback may use the bridge's other methods.
    if (record) record(line);
  }

  // The upgrade is allowed with the token and from a page of this origin only.
  bool Allowed(const http::request<http::string_body>& req) const {
    std::string origin(req[http::field::origin]);
    if (origin != "http://127.0.0.1:" + std::to_string(port_)) return false;
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find("?token=");
    // For "/bridge?token=ab", q is 7: the path is the first 7 characters and the token starts at
    // 14. A bare "/bridge" passes the path comparison, because substr with npos takes the whole
    // string, and is refused by the second check.
    if (target.substr(0, q) != "/bridge" || q == std::string_view::npos) return false;
    std::string_view given = target.substr(q + 7);
    // The comparison needs equal lengths, so size is checked first; its time doesn't depend on
    // where the bytes differ. Anything after the token, such as "&x=1", changes the length and is
    // refused.
    return given.size() == token_.size() &&
           CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
  }
  // Runs on the I/O thread, so a slow handler holds up every connection.
  ui::Response Serve(const ui::Request& r) { return handler_(r); }

  void Joined(const std::shared_ptr<Socket>& s) {
    std::lock_guard lock(mu_);
    sockets_.insert(s);
  }
  void Left(const std::shared_ptr<Socket>& s) {
    std::lock_guard lock(mu_);
    sockets_.erase(s);
  }

  // A page's message: a call of a bound method or of its window, answered on its socket.
  void Message(std::shared_ptr<Socket> from, std::string text) {
    // A task keeps a slow method off the I/O thread. Calls may therefore finish out of order, and
    // the page matches answers by id. The captured pointer keeps the socket alive until then.
    Go([this, from, text = std::move(text)] { from->Send(Answer(text)); });
  }

  bool Remote() const override { return false; }
  void Bind(const std::string& service, std::map<std::string, ui::Method> methods) override {
    std::lock_guard lock(mu_);
    // Replaces the service's whole table; methods from an earlier Bind of the same name are not
    // merged.
    services_[service] = std::move(methods);
  }
  // The payload must already be JSON, since it is inserted as it stands: "tick" with "3" gives
  // {"event":"tick","payload":3}, and an empty payload becomes null.
  void Emit(std::string_view name, std::string payload) override {
    std::string text = R"({"event":)";
    base::json::AppendQuoted(text, name);
    text += ",\"payload\":" + (payload.empty() ? std::string("null") : payload) + "}";
    std::set<std::shared_ptr<Socket>> all;
    {
      std::lock_guard lock(mu_);
      all = sockets_;
    }
    for (auto& s : all) s->Send(text);
  }
  std::shared_ptr<ui::Window> NewWindow(const ui::WindowOptions& options) override {
    auto w = std::make_shared<Window>(options.Name, true);
    {
      std::lock_guard lock(mu_);
      windows_.push_back(w);
    }
    // Comes after the block because Record locks mu_ itself.
    Record("made " + options.Name);
    return w;
  }
  std::vector<std::shared_ptr<ui::Window>> Windows() override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<ui::Window>> open;
    for (auto& w : windows_) {
      if (!w->Closed()) open.push_back(w);
    }
    return open;
  }
  // There is no UI thread: window work runs where it is asked for, one at a time.
  void OnUI(const std::function<void()>& fn) override {
    // The mutex is held while fn runs and isn't recursive, so fn must not call OnUI. Work that
    // arrives after quitting is dropped.
    std::lock_guard lock(ui_mu_);
    if (!ended_.load()) fn();
  }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    // The handler's own copy of the pointer keeps the timer alive until it fires. The work then
    // moves to a task, leaving the I/O thread free.
    timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) Go([this, fn] { OnUI(fn); });
    });
  }
  void Go(std::function<void()> fn) override {
    // Refused only once the group is closed, which it never is.
    (void)tasks_.Go(std::move(fn));
  }
  void Wait() override {
    // Quitting first cancels ctx_, which lets methods that watch it return instead of prolonging
    // the wait.
    Quit();
    (void)tasks_.Wait(base::Context());  // without a deadline it returns once every task ended
  }
  // Tells the application, on a task, that its loop has started, as a real shell does: that
  // starts the follower whose download events reach the pages.
  base::Error Run() override {
    if (options_.OnStarted) Go(options_.OnStarted);
    std::unique_lock lock(run_mu_);
    // The condition is tested before waiting, so a Quit that came before Run makes it return at
    // once.
    run_cv_.wait(lock, [this] { return ended_.load(); });
    return {};
  }
  // Closes every window, as a real shell's quitting does, and ends the loop.
  void Quit() override {
    // Only the first call does the work; later ones, such as the destructor's, return here.
    if (ended_.exchange(true)) return;
    std::vector<std::shared_ptr<Window>> windows;
    {
      std::lock_guard lock(mu_);
      // Takes the windows out under the lock so that they are closed without holding it.
      windows.swap(windows_);
    }
    for (auto& w : windows) w->Close();
    cancel_();
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    io_.stop();
    // A thread can't join itself, and there is no thread to join if listening failed.
    if (io_thread_.joinable() && io_thread_.get_id() != std::this_thread::get_id()) {
      io_thread_.join();
    }
    { std::lock_guard lock(run_mu_); }
    // Taking and releasing run_mu_ just before means Run has either seen ended_ or is already
    // waiting. Otherwise this wake-up could fall between its test and its wait and be lost.
    run_cv_.notify_all();
  }
  base::Error OpenURL(const std::string& address) override {
    Record("open " + address);
    return {};
  }
  std::vector<std::string> OpenFiles(const std::string&, const std::vector<ui::Filter>&) override {
    return {};
  }
  // The folder a test picked in advance, as a person would pick it in the dialog.
  std::string ChooseFolder(const std::string&, const std::string&, bool) override {
    std::lock_guard lock(mu_);
    return chosen_folder_;
  }
  void ChooseFolderWith(std::string folder) override {
    std::lock_guard lock(mu_);
    chosen_folder_ = std::move(folder);
  }
  std::string ClipboardText() override {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  base::Error SetClipboardText(const std::string& text) override {
    std::lock_guard lock(mu_);
    clipboard_ = text;
    return {};
  }

  asio::io_context& io() { return io_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec) return;
      // No one else holds the session: its pending handlers own it, and it ends when none is left.
      std::make_shared<Session>(this, std::move(sock))->Read();
      Accept();
    });
  }

  // Turns {"id":7,"service":"S","method":"M","args":[1]} into {"id":7,"ok":true,"result":...}, or
  // into "ok":false with an error text. An id that is missing or not a number is answered as null,
  // as is text that doesn't parse.
  std::string Answer(const std::string& text) {
    auto parsed = base::json::Parse(text);
    std::string id = "null";
    if (parsed) {
      if (const auto* v = parsed->Find("id"); v && v->type == base::json::Value::Type::kNumber) {
        id = v->text;
      }
    }
    auto fail = [&](std::string_view why) {
      std::string a = R"({"id":)" + id + R"(,"ok":false,"error":)";
      base::json::AppendQuoted(a, why);
      return a + "}";
    };
    if (!parsed) return fail("bad call");
    std::string args = "[]";
    if (const auto* a = parsed->Find("args"); a && a->type == base::json::Value::Type::kArray) {
      args = Write(*a);
    }
    // A "window" entry takes precedence over service and method. It is only recorded, for example
    // as "size []", and answered with fixed values.
    if (const auto* op = parsed->Find("window");
        op && op->type == base::json::Value::Type::kString) {
      Record(op->text + " " + args);
      std::string result = op->text == "size"
                               ? R"({"width":560,"height":396,"pageWidth":560,"pageHeight":360})"
                               : "null";
      return R"({"id":)" + id + R"(,"ok":true,"result":)" + result + "}";
    }
    const auto* service = parsed->Find("service");
    const auto* method = parsed->Find("method");
    ui::Method fn;
    if (service && method && service->type == base::json::Value::Type::kString &&
        method->type == base::json::Value::Type::kString) {
      // The method is copied under the lock and called after it, so it may itself call Emit or
      // others that take mu_.
      std::lock_guard lock(mu_);
      if (auto s = services_.find(service->text); s != services_.end()) {
        if (auto m = s->second.find(method->text); m != s->second.end()) fn = m->second;
      }
    }
    if (!fn) return fail("no such method");
    auto result = fn(ctx_, args);
    if (!result) return fail(result.error().Message());
    return R"({"id":)" + id + R"(,"ok":true,"result":)" +
           (result->empty() ? std::string("null") : *result) + "}";
  }

  ui::Options options_;
  ui::Handler files_, handler_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::jthread io_thread_;
  uint16_t port_ = 0;
  std::string token_;
  std::atomic<bool> ended_{false};
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  // Separate from mu_, so that window work can use methods that lock mu_.
  std::mutex ui_mu_;

  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::map<std::string, ui::Method>> services_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::set<std::shared_ptr<Socket>> sockets_;
  std::function<void(const std::string&)> record_;
  std::string clipboard_;
  std::string chosen_folder_;

  base::Tasks tasks_{32};
};

void Session::Read() {
  // Starts from an empty message so nothing of the previous request remains. buffer_ is kept, as
  // it may already hold the start of the next one.
  req_ = {};
  http::async_read(stream_, buffer_, req_,
                   [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                     if (!ec) self->Serve();
                   });
}

void Session::Serve() {
  if (websocket::is_upgrade(req_)) {
    bool allowed = bridge_->Allowed(req_);
    // The socket leaves this session, which starts no further read and so ends.
    auto s = std::make_shared<Socket>(bridge_, stream_.release_socket());
    s->Accept(std::move(req_), allowed);
    return;
  }
  std::string target(req_.target());
  auto q = target.find('?');
  ui::Response r =
      bridge_->Serve({target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1)});
  res_ = std::make_shared<http::response<http::string_body>>(http::status(r.Status), 11);
  if (!r.ContentType.empty()) res_->set(http::field::content_type, r.ContentType);
  for (const auto& [k, v] : r.Headers) res_->set(k, v);
  res_->body() = std::move(r.Body);
  res_->keep_alive(req_.keep_alive());
  // Comes after the body is set, because it derives Content-Length from it.
  res_->prepare_payload();
  http::async_write(stream_, *res_,
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      if (!ec && self->res_->keep_alive()) self->Read();
                    });
}

void Socket::Accept(http::request<http::string_body> req, bool allowed) {
  auto self = shared_from_this();
  auto keep = std::make_shared<http::request<http::string_body>>(std::move(req));
  ws_.async_accept(*keep, [self, keep, allowed](const boost::system::error_code& ec) {
    if (ec) return;
    if (!allowed) {
      // A page without the token, or of another origin: closed as a policy violation.
      self->ws_.async_close(websocket::close_reason(websocket::close_code::policy_error),
                            [self](const boost::system::error_code&) {});
      return;
    }
    // Joins only after the handshake, so Emit never writes to a socket that isn't open yet.
    self->bridge_->Joined(self);
    self->Read();
  });
}

void Socket::Read() {
  ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    if (ec) {
      self->bridge_->Left(self);
      return;
    }
    std::string text = beast::buffers_to_string(self->buffer_.data());
    // Without this the next message would be appended to this one.
    self->buffer_.consume(self->buffer_.size());
    self->bridge_->Message(self, std::move(text));
    self->Read();
  });
}

void Socket::Send(std::string text) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    self->out_.push_back(std::move(text));
    // A size of 1 means nothing was being written. With a write under way the text just waits, and
    // that write's completion sends it, as Beast allows one write at a time.
    if (self->out_.size() == 1) self->Write();
  });
}

void Socket::Write() {
  ws_.text(true);
  ws_.async_write(asio::buffer(out_.front()),
                  [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                    if (ec) {
                      self->out_.clear();
                      return;
                    }
                    // Removed only now, since the write was reading from this string.
                    self->out_.pop_front();
                    if (!self->out_.empty()) self->Write();
                  });
}

}  // namespace

base::Result<std::unique_ptr<Bridge>> Bridge::New(ui::Options options) {
  auto b = std::make_unique<Headless>(std::move(options));
  // On failure the half-started bridge is destroyed here, so callers only get one that is
  // listening.
  if (auto err = b->Listen()) return std::unexpected(err);
  return std::unique_ptr<Bridge>(std::move(b));
}

}  // namespace zorv::devbridge
