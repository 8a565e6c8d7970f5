// The kill -9 soak of folder sync between two processes (`zorv_devsync_bench --benchmark_filter=
// KillSoak`): two computers, A and B, each a process of this program (--soak-side) running a
// Syncer's loop as the program does, linked in mirror mode. A starts with 2,000 files and B with
// none; once B has them all, both sides edit, delete and rename files of their own. Meanwhile the
// benchmark kills one side or the other with SIGKILL at random, 50 times, and starts it again
// from what it left on disk. At the end every file on both sides must be as the changes made it
// (SHA-256 of each), and the linked folders must hold nothing but those files.
//
// The two processes reach each other over a Unix socket that stands in for the direct link and
// the relay: an ask is a request and its answer's body streamed in frames, ended by an end or an
// error record as a direct link ends it, a message is delivered and acknowledged. A connection
// that closes before the end record fails the body as unreachable, as a link that goes down does.
// The WebRTC stack itself is measured by the Link* rows.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/tasks.hpp"
#include "devsync/link_control.hpp"
#include "devsync/peer_door.hpp"
#include "devsync/syncer.hpp"
#include "devsync/transport.hpp"
#include "platform/trash.hpp"
#include "support.hpp"

extern char** environ;

namespace zorv::devsync::soak {

// One frame on the socket: a kind byte, a 32-bit length, the bytes.
enum : char {
  kAsk = 'A',    // device "\n" request JSON
  kTell = 'T',   // device "\n" name "\n" type "\n" body
  kReply = 'R',  // the answer's JSON
  kData = 'D',   // the next bytes of the answer's body
  kEnd = 'E',    // the body ended
  kError = 'X',  // the body broke off: the reason
  kAck = 'K',    // the message was taken
};

constexpr auto kQuiet = std::chrono::seconds(60);  // the longest a read waits for a byte

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

bool sendFrame(int fd, char kind, std::string_view payload) {
  char head[5] = {kind};
  const auto n = uint32_t(payload.size());
  std::memcpy(head + 1, &n, 4);
  return writeAll(fd, head, 5) && writeAll(fd, payload.data(), payload.size());
}

// Reads n bytes, waiting at most kQuiet for each and giving up when ctx ends.
bool readAll(int fd, char* p, size_t n, const base::Context& ctx) {
  while (n > 0) {
    pollfd w{fd, POLLIN, 0};
    int waited = 0;
    while (::poll(&w, 1, 200) == 0) {
      if (ctx.Done() || (waited += 200) > int(kQuiet.count() * 1000)) return false;
    }
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

bool readFrame(int fd, char* kind, std::string* payload, const base::Context& ctx) {
  char head[5];
  if (!readAll(fd, head, 5, ctx)) return false;
  uint32_t n = 0;
  std::memcpy(&n, head + 1, 4);
  *kind = head[0];
  payload->resize(n);
  return readAll(fd, payload->data(), n, ctx);
}

base::Error unreachable(std::string_view why) {
  return base::Errorf("%w: %s", ErrPeerUnreachable, std::string(why));
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// An answer's body as its frames arrive.
class socketBody : public Body {
 public:
  explicit socketBody(int fd) : fd_(fd) {}
  ~socketBody() override { Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (pos_ == chunk_.size()) {
      if (ended_) return size_t{0};
      if (fd_ < 0) return base::Fail(unreachable("the body was closed"));
      char kind = 0;
      if (!readFrame(fd_, &kind, &chunk_, base::Context::Background()))
        return base::Fail(unreachable("the connection closed"));
      pos_ = 0;
      if (kind == kEnd) {
        ended_ = true;
        chunk_.clear();
      } else if (kind == kError) {
        return base::Fail(unreachable(chunk_));
      } else if (kind != kData) {
        return base::Fail(unreachable("not a body"));
      }
    }
    const size_t k = std::min(n, chunk_.size() - pos_);
    std::memcpy(buf, chunk_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string chunk_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// The transport to the other side's socket.
class socketWire : public Transport {
 public:
  socketWire(std::string peer, std::string me, std::string name)
      : peer_(std::move(peer)), me_(std::move(me)), name_(std::move(name)) {}

  base::Result<Answer> Ask(const base::Context& ctx, const std::string&,
                           const Request& request) override {
    const int fd = connectTo(peer_);
    if (fd < 0) return base::Fail(ctx.Done() ? ctx.Err() : unreachable("it isn't running"));
    auto body = std::make_unique<socketBody>(fd);
    char kind = 0;
    std::string reply;
    if (!sendFrame(fd, kAsk, me_ + "\n" + base::json::Marshal(request)) ||
        !readFrame(fd, &kind, &reply, ctx) || kind != kReply)
      return base::Fail(ctx.Done() ? ctx.Err() : unreachable("no answer"));
    Response r;
    if (base::Error err = base::json::Unmarshal(reply, &r))
      return base::Fail(base::Errorf("%w: not an answer: %w", ErrPeerUnreachable, err));
    if (!r.OK) return Answer{r, nullptr};
    return Answer{r, std::move(body)};
  }

  base::Error Tell(const base::Context& ctx, const std::string&, std::string_view type,
                   std::string_view body) override {
    const int fd = connectTo(peer_);
    if (fd < 0) return base::New("it isn't running");
    char kind = 0;
    std::string ack;
    const bool ok =
        sendFrame(fd, kTell,
                  me_ + "\n" + name_ + "\n" + std::string(type) + "\n" + std::string(body)) &&
        readFrame(fd, &kind, &ack, ctx) && kind == kAck;
    ::close(fd);
    return ok ? base::Error() : base::New("the message wasn't taken");
  }

 private:
  std::string peer_, me_, name_;
};

// Answers the other side's asks and takes its messages, one task per connection.
class server {
 public:
  server(std::string path, Syncer& s) : path_(std::move(path)), s_(s) {}
  ~server() {
    tasks_.Cancel();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    tasks_.Close();
    (void)tasks_.Wait(base::Context::Background());  // the accept loop ends on the shutdown
    if (listener_ >= 0) ::close(listener_);
  }

  bool Start() {
    (void)::unlink(path_.c_str());  // a socket left by a killed run
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0)
      return false;
    return tasks_.Go([this] { accept(); });
  }

 private:
  void accept() {
    while (!tasks_.Context().Done()) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (!tasks_.Go([this, fd] {
            serve(fd);
            ::close(fd);
          }))
        ::close(fd);
    }
  }

  void serve(int fd) {
    const base::Context& ctx = tasks_.Context();
    char kind = 0;
    std::string in;
    if (!readFrame(fd, &kind, &in, ctx)) return;
    auto line = [&in](size_t& at) {
      const size_t nl = in.find('\n', at);
      std::string out = in.substr(at, nl - at);
      at = nl == std::string::npos ? in.size() : nl + 1;
      return out;
    };
    size_t at = 0;
    const std::string device = line(at);
    if (kind == kTell) {
      const std::string name = line(at), type = line(at);
      s_.Peers().Told(ctx, device, name, type, std::string_view(in).substr(at));
      (void)sendFrame(fd, kAck, "");  // a side that went meanwhile learns it from the next tell
      return;
    }
    auto [r, body] = s_.Peers().ServeJSON(ctx, device, std::string_view(in).substr(at));
    bool ok = sendFrame(fd, kReply, base::json::Marshal(r));
    if (body) {
      std::string buf(1 << 16, '\0');
      while (ok) {
        auto n = body->Read(buf.data(), buf.size());
        if (!n) {
          ok = sendFrame(fd, kError, n.error().Message());
          break;
        }
        if (*n == 0) {
          ok = sendFrame(fd, kEnd, "");
          break;
        }
        ok = sendFrame(fd, kData, std::string_view(buf.data(), *n));
      }
      body->Close();
    } else if (ok) {
      (void)sendFrame(fd, kEnd, "");  // the asker reads no body after a refusal
    }
  }

  std::string path_;
  Syncer& s_;
  int listener_ = -1;
  base::Tasks tasks_{64};
};

constexpr char kLink[] = "5a5a5a5a5a5a5a5a";

// One side: --soak-side <root> <my id> <peer id> <my socket> <peer socket>. Runs its loop until it
// is killed (or ends on SIGTERM).
int SideMain(char** argv) {
  const std::string root = argv[0], me = argv[1], peer = argv[2], mine = argv[3], theirs = argv[4];
  // A side outlives no benchmark that stopped.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);  // the Trash stays beside the side
  std::ofstream log(root + "/log.txt", std::ios::app);
  std::mutex log_mu;
  Config cfg;
  cfg.State = root + "/state";
  cfg.Transport = std::make_shared<socketWire>(theirs, me, me);
  cfg.ID = me;
  cfg.Name = me;
  cfg.Inbox = [root] { return root + "/inbox"; };
  cfg.Home = [root] { return root + "/home"; };
  cfg.Places = [] { return std::vector<Folder>{}; };
  cfg.Bin = [](const std::string& path) { return platform::Trash(path); };
  cfg.Fold = false;
  cfg.Log = base::Logger::ToFunction([&](const base::Record& r) {
    std::lock_guard lock(log_mu);
    log << base::FormatRecord(r) << std::endl;
  });
  auto s = Syncer::New(std::move(cfg));
  if (!s) return 1;
  server answers(mine, **s);
  if (!answers.Start()) return 1;
  (*s)->Run(base::Context::Background());  // until the benchmark kills this process
  return 0;
}

// Every file under folder with its content's SHA-256 (hex), the parts folder and any other
// leftover included.
std::map<std::string, std::string> Hashes(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = bench::fs::recursive_directory_iterator(folder, ec);
       !ec && it != bench::fs::recursive_directory_iterator(); it.increment(ec)) {
    // The sides run meanwhile: a file gone between the listing and its read is only left out.
    const std::string rel = it->path().lexically_relative(folder).string();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) {
      std::error_code empty_ec;
      if (bench::fs::is_empty(it->path(), empty_ec) && !empty_ec) out[rel + "/"] = "(empty folder)";
      continue;
    }
    if (kind_ec) continue;
    auto data = base::ReadFile(it->path().string());
    if (!data && !bench::fs::exists(it->path(), kind_ec)) continue;
    out[rel] = data ? base::SHA256Hex(*data) : "(unreadable)";
  }
  return out;
}

// Writes a file of its own random bytes with the given time.
std::string PutFile(const std::string& path, std::mt19937_64& random, int64_t mod) {
  std::string data(4096, '\0');
  for (char& c : data) c = char(random());
  bench::fs::create_directories(bench::fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  const struct timespec times[2] = {{mod, 0}, {mod, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  return base::SHA256Hex(data);
}

// The number of paths in a side's saved base of the link.
size_t BaseSize(const std::string& root) {
  memory m;
  if (detail::readJSON(root + "/state/link-" + kLink + ".json", &m)) return 0;
  return m.base.size();
}

struct Figures {
  int kills_first = 0, kills_changes = 0;
  double first_s = 0, total_s = 0, settle_s = 0;
  bool ok = false;
  bool changing = false;  // the changes were made: the kills count as theirs
  std::string failure;
  unsigned seed = 0;
};

// The soak itself.
Figures Run(const std::string& self, const std::string& dir, int files, int kills) {
  Figures f;
  f.seed = std::random_device{}();
  std::mt19937_64 random(f.seed);
  struct Side {
    std::string id, root, sock;
    pid_t pid = -1;
  };
  const std::string tag = std::to_string(::getpid());
  Side sides[2] = {{"aaaa", dir + "/A", "/tmp/zorv-soak-" + tag + "-a.sock"},
                   {"bbbb", dir + "/B", "/tmp/zorv-soak-" + tag + "-b.sock"}};
  // Every file written here is older than the 5 seconds that keep a file busy.
  const int64_t day_ago = base::Time::Now().Unix() - 86400;
  std::map<std::string, std::string> want;  // relative path to SHA-256
  for (Side& s : sides) {
    bench::fs::create_directories(s.root + "/Sync");
    bench::fs::create_directories(s.root + "/state");
    saved links;
    const Side& other = &s == &sides[0] ? sides[1] : sides[0];
    links.links.push_back(Link{.ID = kLink,
                               .Device = other.id,
                               .DeviceName = other.id,
                               .Dir = s.root + "/Sync",
                               .Mode = "mirror",
                               .Added = base::Time::Now()});
    if (detail::writeJSON(s.root + "/state/sync.json", links)) f.failure = "no sync.json";
  }
  auto name = [](int i) {
    return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
  };
  for (int i = 0; i < files; i++)
    want[name(i)] = PutFile(sides[0].root + "/Sync/" + name(i), random, day_ago + i);

  auto start = [&](Side& s) {
    const Side& other = &s == &sides[0] ? sides[1] : sides[0];
    std::vector<std::string> args = {self,     "--soak-side", s.root,    s.id,
                                     other.id, s.sock,        other.sock};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&s.pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) s.pid = -1;
  };
  auto kill = [](Side& s) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
  };
  const auto began = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  for (Side& s : sides) start(s);

  // Both folders hold exactly want's files, nothing else, and both bases know them.
  auto settled = [&] {
    return Hashes(sides[0].root + "/Sync") == want && Hashes(sides[1].root + "/Sync") == want &&
           BaseSize(sides[0].root) == want.size() && BaseSize(sides[1].root) == want.size();
  };
  // Kills at random moments until `until` kills in all, or until done() holds once the kills of
  // the phase are over; false when it doesn't within 15 minutes of them.
  auto phase = [&](int until, const std::function<bool()>& done) {
    std::uniform_int_distribution<int> wait_ms(50, 1500);
    while (f.kills_first + f.kills_changes < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(random)));
      Side& s = sides[random() % 2];
      kill(s);
      (f.changing ? f.kills_changes : f.kills_first)++;
      start(s);
      if (!f.changing && done()) return true;  // the first sync ended among the kills
    }
    const auto quiet = std::chrono::steady_clock::now();
    while (since(quiet) < 900) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };

  // The first sync, among at most two thirds of the kills.
  if (f.failure.empty() && !phase(kills * 2 / 3, settled)) f.failure = "the first sync didn't end";
  f.first_s = since(began);
  f.changing = true;
  if (f.failure.empty()) {
    // Each side edits, deletes and renames files of its own, as a user would while both run.
    // Each side's files come from folders of their own, and no folder is emptied.
    for (int side = 0; side < 2; side++) {
      const std::string root = sides[side].root + "/Sync/";
      const int from = side * (files / 2);  // 150 of each side's half of the files
      const std::string who = side == 0 ? "a" : "b";
      for (int i = from; i < from + 50; i++)
        want[name(i)] = PutFile(root + name(i), random, day_ago + 40000 + i);
      for (int i = from + 50; i < from + 100; i++) {
        bench::fs::remove(root + name(i));
        want.erase(name(i));
      }
      for (int i = from + 100; i < from + 150; i++) {
        const std::string to = "moved/" + who + std::to_string(i) + ".bin";
        bench::fs::create_directories(root + "moved");
        bench::fs::rename(root + name(i), root + to);
        want[to] = want[name(i)];
        want.erase(name(i));
      }
    }
    const auto changed = std::chrono::steady_clock::now();
    if (!phase(kills, settled)) f.failure = "the changes didn't settle";
    f.settle_s = since(changed);
  }
  f.total_s = since(began);
  for (Side& s : sides) kill(s);
  if (f.failure.empty()) {
    for (const Side& s : sides) {
      if (Hashes(s.root + "/Sync") != want) f.failure = s.id + "'s folder differs";
      for (const auto& [path, sum] : Hashes(s.root + "/Sync"))
        if (!want.contains(path)) f.failure = s.id + " has more: " + path;
    }
  }
  f.ok = f.failure.empty();
  // The socket files of a finished run are litter.
  for (const Side& s : sides) (void)::unlink(s.sock.c_str());
  return f;
}

}  // namespace zorv::devsync::soak
