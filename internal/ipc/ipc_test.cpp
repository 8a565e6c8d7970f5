/*
 * Checks message framing over connected socket pairs, then the life of a listener on real socket
 * files. The framing tests push raw bytes or SendRaw lines into one end and compare what Receive
 * yields at the other. The socket tests share a fixture that gives each test a fresh temporary
 * folder, and they play stale, busy, foreign and racing programs against Listen, Dial and Accept.
 * Results and errors read in opposite ways here: a Result is true when it holds a value, while an
 * Error is true when something failed, so ASSERT_FALSE on a send means that it worked.
 */
#include "ipc/ipc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace zorv::ipc {
namespace {

namespace fs = std::filesystem;

// Two connected Conns over a socket pair.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {NewConn(Stream(fds[0])), NewConn(Stream(fds[1]))};
}

// Writes raw bytes into a fresh pair on a task of its own, then closes the writing end, and
// returns the reading end.
struct Fed {
  std::shared_ptr<Conn> conn;
  // Declared after conn so that it is destroyed, and therefore joined, while conn still exists. A
  // test that stops reading early must close conn itself, or a send stuck on a full socket buffer
  // would keep the join waiting.
  std::jthread writer;
};
Fed Feed(std::string bytes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fed fed;
  fed.conn = NewConn(Stream(fds[0]));
  // The input may be larger than the socket buffer, so sending it from the test's own thread could
  // block before anyone reads.
  fed.writer = std::jthread([fd = fds[1], bytes = std::move(bytes)] {
    size_t off = 0;
    while (off < bytes.size()) {
      // A send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a closed
      // reading end into an error that ends the loop, where SIGPIPE would kill the test program.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  return fed;
}

// Collects messages until Receive fails. The end of the stream arrives as an error too, so last is
// set whenever this returns, and the caller checks which error it was.
std::vector<std::string> ReceiveAll(Conn& conn, base::Error* last) {
  std::vector<std::string> got;
  for (;;) {
    auto m = conn.Receive();
    if (!m) {
      *last = m.error();
      return got;
    }
    got.push_back(*m);
  }
}

TEST(Receive, Framing) {
  std::string long_line(200 << 10, 'x');
  // In the last case the 'y' run is one byte shorter than kReaderSize, so the carriage return is
  // byte number kReaderSize and the line feed is the one after it. A reader that looked for the
  // pair within a single buffer would leave the '\r' on the message.
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"blank lines skipped", "\n\n   \n{\"a\":1}\n", {"{\"a\":1}"}},
      {"carriage return removed", "{\"a\":1}\r\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"inner white space kept", "  {} \t\n", {"  {} \t"}},
      {"last line without a line feed", "one\ntwo", {"one", "two"}},
      {"longer than the reader's buffer", long_line + "\nnext\n", {long_line, "next"}},
      {"carriage return at a buffer's end",
       std::string(kReaderSize - 1, 'y') + "\r\nz\n",
       {std::string(kReaderSize - 1, 'y'), "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed = Feed(c.input);
    base::Error last;
    EXPECT_EQ(ReceiveAll(*fed.conn, &last), c.want);
    EXPECT_TRUE(base::Is(last, ErrEOF)) << last.Message();
  }
}

TEST(Receive, LimitIsFourMebibytes) {
  std::string exact(kMaxMessage, 'a');
  // The line ending doesn't count towards the limit: exactly kMaxMessage bytes plus "\r\n" must
  // pass, and the line after it must still be read correctly.
  Fed ok = Feed(exact + "\r\nafter\n");
  auto m = ok.conn->Receive();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->size(), kMaxMessage);
  EXPECT_EQ(ok.conn->Receive().value_or(""), "after");

  Fed over = Feed(std::string(kMaxMessage + 1, 'a') + "\n");
  auto refused = over.conn->Receive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "message too long");
  (void)over.conn->Close();  // the test is over
}

TEST(SendRaw, OneTrimmedLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto conn = NewConn(Stream(fds[0]));
  ASSERT_FALSE(conn->SendRaw("  {\"x\":1}\n\n"));
  (void)conn->Close();  // the peer sees the end either way
  // The loop below stops only when recv reports the end, which is why conn is closed before it.
  std::string raw;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) raw.append(buf, n);
  ::close(fds[1]);
  EXPECT_EQ(raw, "{\"x\":1}\n");
}

TEST(SendRaw, RefusesALineBreakInside) {
  auto [a, b] = Pair();
  // A break inside a message would reach the peer as several messages, so "config" could arrive as
  // a command of its own. The last input has a bare carriage return, which is refused as well.
  for (std::string_view smuggled :
       {"{\"type\":\"ping\",\"x\":\n{\"type\":\"config\"}\n}",
        "{\"type\":\"ping\",\"x\":\r\n{\"type\":\"config\"}\r\n}", "{\"a\":1}\r{\"b\":2}"}) {
    EXPECT_TRUE(base::Is(a->SendRaw(smuggled), ErrLineBreak)) << smuggled;
  }
  // Line breaks at the end are trimmed, not refused. That this is the first message b receives
  // also shows that the refused ones put nothing on the wire.
  ASSERT_FALSE(a->SendRaw("{\"type\":\"ping\"}\r\n"));
  EXPECT_EQ(b->Receive().value_or("<none>"), "{\"type\":\"ping\"}");
}

TEST(SendRaw, ManyWritersNeverInterleave) {
  auto [a, b] = Pair();
  constexpr int kThreads = 64, kEach = 50;
  std::vector<std::string> got;
  // Has to read while the writers run: 3200 lines of over 3000 bytes each don't fit in the
  // socket's buffers, and the writers would block.
  std::jthread reader([&, b = b] {
    for (int i = 0; i < kThreads * kEach; i++) {
      auto m = b->Receive();
      if (!m) return;
      got.push_back(*m);
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&, t, a = a] {
        // Lines longer than a socket buffer's share, so that a torn write would show.
        std::string pad(3000 + t * 37, 'p');
        for (int i = 0; i < kEach; i++) {
          EXPECT_FALSE(a->SendRaw("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                                  ",\"p\":\"" + pad + "\"}"));
        }
      });
    }
  }
  reader.join();
  ASSERT_EQ(got.size(), size_t(kThreads * kEach));
  // With exactly 3200 lines received, 3200 different pairs mean that none was lost, doubled or
  // mixed with another.
  std::set<std::pair<int, int>> seen;
  for (const auto& line : got) {
    auto v = base::json::Parse(line);
    ASSERT_TRUE(v) << line.substr(0, 80);
    seen.insert({std::stoi(v->Find("t")->text), std::stoi(v->Find("i")->text)});
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

TEST(Conn, CloseWakesABlockedReceive) {
  auto [a, b] = Pair();
  std::jthread closer([a = a] {
    // Gives the main thread time to block in Receive before Close comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)a->Close();  // what the test checks is the reader waking
  });
  EXPECT_FALSE(a->Receive());
  EXPECT_TRUE(a->SendRaw("{}"));  // writing after Close fails
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a string it can change.
    std::string pattern = (fs::temp_directory_path() / "zorv-ipc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // Not created here, so that Listen has to make it; tests that need it beforehand create it
    // themselves.
    dir_ = root_ + "/run";
    path_ = dir_ + "/zorv-test";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, dir_, path_;
};

TEST_F(SocketTest, ListenDialExchange) {
  auto l = Listen(path_);
  ASSERT_TRUE(l) << l.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Works without a second thread: the kernel completes the connection into the listener's backlog
  // before Accept is called.
  auto c = Dial(path_);
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s) << s.error().Message();
  auto server = NewConn(std::move(*s));
  ASSERT_FALSE((*c)->Send(base::json::Value{}));
  EXPECT_EQ(server->Receive().value_or(""), "null");

  // A second program finds the first one answering.
  auto second = Listen(path_);
  // Refused even within one process, because an flock belongs to the open file and each Listen
  // opens the lock file anew.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another Zorv is already running");

  // Close wakes a blocked Accept and removes the socket.
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*l)->Close();
  });
  auto after = (*l)->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrClosed));
  // Close wakes Accept before it removes the socket file, so the file may still be there until the
  // closer has finished.
  closer.join();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(Dial(path_));
}

TEST_F(SocketTest, StaleSocketReplaced) {
  fs::create_directories(dir_);
  // The mode create_directories gives depends on the umask, and Listen refuses a folder with any
  // group or other bits set.
  fs::permissions(dir_, fs::perms::owner_all);
  {
    // A socket file that nobody listens on any more.
    Stream s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    // Bound but without a listen call. Closing the descriptor leaves the file behind, and
    // connecting to it is refused, which is what lets Listen replace it.
    ASSERT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::is_socket(path_));
  auto l = Listen(path_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE(Dial(path_));
}

TEST_F(SocketTest, FolderOthersCanEnterRefused) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::all);
  auto l = Listen(path_);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find("only you can enter"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SocketTest, FolderOfAnotherUserRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  // The mode is still 0700, so only the owner check can refuse this folder.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(Listen(path_));
}

TEST_F(SocketTest, AnotherUsersConnectionClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto l = Listen(path_);
  ASSERT_TRUE(l) << l.error().Message();
  // Open the way so that only the peer check stands between the other user and the program.
  ::chmod(root_.c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(path_.c_str(), 0666);

  std::atomic<bool> accepted_other = false;
  std::jthread acceptor([&] {
    // Accept drops the other user's connection and goes on waiting, so it returns here only for
    // the connection dialled below.
    auto s = (*l)->Accept();
    if (!s) return;
    // Only our own connection may come through; the other user's must not.
    char c = 0;
    accepted_other = ::recv(s->fd(), &c, 1, 0) == 1 && c == 'o';
  });

  // The child leaves through _exit on each path: returning would run the listener's destructor,
  // which shuts down the socket shared with the parent and removes its file.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. The exit codes
    // 2, 3 and 4 tell which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    ::send(s, "o", 1, MSG_NOSIGNAL);
    char c;
    // The program closes the connection: the read ends (or is reset) without data.
    ::_exit(::recv(s, &c, 1, 0) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Also gives the acceptor a connection to return with; without it the join below would wait
  // forever.
  auto mine = Dial(path_);
  ASSERT_TRUE(mine);
  EXPECT_FALSE((*mine)->SendRaw("m"));
  acceptor.join();
  EXPECT_FALSE(accepted_other);
}

TEST_F(SocketTest, OneOfTwoRacingStartsServes) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      // Every other round starts over the stale socket of a program that ended unclean.
      Stream s(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path_.c_str());
      ASSERT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    std::atomic<int> ready = 0;
    // Holds the winner's Listener, and with it the lock, until the checks are done, so a start
    // that runs late still finds the place taken.
    base::Result<std::unique_ptr<Listener>> got[2];
    {
      std::jthread starts[2];
      for (int i = 0; i < 2; i++) {
        starts[i] = std::jthread([&, i] {
          ready++;
          // Spins until both threads are here, so that the two Listen calls overlap as closely as
          // possible.
          while (ready < 2) {
          }
          got[i] = Listen(path_);
        });
      }
    }
    int serving = 0;
    for (auto& g : got) {
      if (g) {
        serving++;
      } else {
        EXPECT_TRUE(base::Is(g.error(), ErrAlreadyRunning)) << g.error().Message();
      }
    }
    // The bind at the top of an even round also relies on the Close below having removed the
    // socket file, or the name would be in use.
    ASSERT_EQ(serving, 1);
    for (auto& g : got) {
      if (g) {
        EXPECT_TRUE(Dial(path_));  // the one that serves owns the socket
        (*g)->Close();
      }
    }
  }
}

TEST_F(SocketTest, ABusyProgramStillCountsAsRunning) {
  auto l = Listen(path_);
  ASSERT_TRUE(l) << l.error().Message();
  // Connections nobody accepts fill the backlog: further ones would wait.
  std::vector<Stream> waiting;
  // Well above the 64 that Listen asks for as its backlog, so the loop ends at the break. The
  // sockets are non-blocking because a full backlog would otherwise make connect wait.
  for (int i = 0; i < 300; i++) {
    Stream s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    waiting.push_back(std::move(s));
  }
  auto second = Listen(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning)) << second.error().Message();
  // The first keeps its socket.
  (*l)->Close();
  waiting.clear();
  // Close released the lock and removed the socket, so the place is free although l itself still
  // exists.
  EXPECT_TRUE(Listen(path_));
}

TEST_F(SocketTest, DialWithoutServerFails) {
  // Neither the folder nor the socket exists, and that error is returned at once; only a full
  // backlog or a connection in progress makes Dial wait.
  auto c = Dial(path_);
  ASSERT_FALSE(c);
}

}  // namespace
}  // namespace zorv::ipc
