#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.hpp"
#include "testutil/testutil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Frame(std::string_view body) {
  std::string f(4, '\0');
  uint32_t n = body.size();
  std::memcpy(f.data(), &n, 4);
  return f + std::string(body);
}

// One run of the host program with pipes on its standard input and output.
class Host {
 public:
  Host(const std::string& program, const std::vector<std::string>& env) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() {
    CloseInput();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  void Write(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next frame's body; none when the output ended or nothing came in time.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 120s) {
    char header[4];
    if (!ReadFull(header, 4, wait)) return std::nullopt;
    uint32_t n;
    std::memcpy(&n, header, 4);
    std::string body(n, '\0');
    if (!ReadFull(body.data(), n, wait)) return std::nullopt;
    return body;
  }
  // The exit code, waiting at most 20 s (-1 when it didn't end).
  int Exit() {
    for (int i = 0; i < 400; i++) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

 private:
  bool ReadFull(char* p, size_t n, std::chrono::milliseconds wait) {
    size_t got = 0;
    while (got < n) {
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return false;
      ssize_t r = ::read(out_, p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zorv-host-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    socket_ = dir_ + "/run/zorv-test";
    // The host is copied into a folder of its own, so that the zorv beside it is the stand-in.
    host_ = dir_ + "/bin/zorv-host";
    fs::create_directories(dir_ + "/bin");
    fs::copy_file(ZORV_HOST, host_);
    fs::permissions(host_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Env() {
    std::vector<std::string> env = {"HOME=" + dir_,       "ZORV_SOCKET=" + socket_,
                                    "PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=/nowhere",
                                    "CHROME_WRAPPER=1",   "chrome_small=1",
                                    "LD_PRELOAD="};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    return env;
  }

  std::unique_ptr<zorv::ipc::Listener> Listen() {
    auto l = zorv::ipc::Listen(socket_);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    return l ? std::move(*l) : nullptr;
  }

  std::string dir_, socket_, host_;
};

TEST_F(HostTest, AttachWithoutTheDesktopProgram) {
  zorv::testutil::WriteFile(dir_ + "/bin/zorv", "#!/bin/sh\ntouch " + dir_ + "/started\n");
  fs::permissions(dir_ + "/bin/zorv", fs::perms::owner_all);
  Host host(host_, Env());
  host.Write(Frame(R"({"type":"attach"})"));
  EXPECT_EQ(host.Next().value_or("<none>"), R"({"error":"Zorv isn't running","type":"error"})");
  EXPECT_EQ(host.Exit(), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/started"));
}

TEST_F(HostTest, StartsTheDesktopProgramBesideIt) {
  // The stand-in records its arguments and environment, then answers one request and leaves.
  zorv::testutil::WriteFile(dir_ + "/bin/zorv", R"(#!/usr/bin/env python3
import json, os, socket, sys
d = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(d, "record.json"), "w") as f:
    json.dump({"args": sys.argv[1:], "env": dict(os.environ)}, f)
path = os.environ["ZORV_SOCKET"]
os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(1)
c, _ = s.accept()
line = c.makefile().readline()
rid = json.loads(line)["rid"]
c.sendall((json.dumps({"type": "reply", "rid": rid, "ok": True, "version": 1}) + "\n").encode())
c.close()
s.close()
os.unlink(path)
)");
  fs::permissions(dir_ + "/bin/zorv", fs::perms::owner_all);
  Host host(host_, Env());
  host.Write(Frame(R"({"type":"ping","rid":1})"));
  EXPECT_EQ(host.Next().value_or("<none>"), R"({"type":"ready"})");
  EXPECT_EQ(host.Next().value_or("<none>"),
            R"({"type": "reply", "rid": 1, "ok": true, "version": 1})");
  EXPECT_EQ(host.Next().value_or("<none>"), R"({"type":"daemon_gone"})");
  EXPECT_EQ(host.Exit(), 0);

  std::string record = zorv::testutil::ReadFile(dir_ + "/bin/record.json");
  EXPECT_NE(record.find(R"("args": ["--background"])"), std::string::npos) << record;
  for (const char* gone : {"\"LD_PRELOAD\"", "\"LD_LIBRARY_PATH\"", "\"CHROME_WRAPPER\""}) {
    EXPECT_EQ(record.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(record.find("\"chrome_small\""), std::string::npos);
}

TEST_F(HostTest, RelaysWithinItsLimits) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  Host host(host_, Env());
  // Not allowed from the browser: refused with the rid exactly as it came.
  host.Write(Frame(R"({"type":"config","rid":{"a": [1, 2.50]},"set":{"download_dir":"/"}})"));
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted);
  auto server = zorv::ipc::NewConn(std::move(*accepted));
  EXPECT_EQ(host.Next().value_or("<none>"), R"({"type":"ready"})");
  EXPECT_EQ(host.Next().value_or("<none>"),
            R"({"error":"not allowed","ok":false,"rid":{"a": [1, 2.50]},"type":"reply"})");

  // A frame over 8 MiB is read past; the next one still goes through.
  std::string big(4, '\0');
  uint32_t n = (8 << 20) + 1;
  std::memcpy(big.data(), &n, 4);
  host.Write(big + std::string(n, 'x'));
  host.Write(Frame(R"({"type":"ping","rid":2})"));
  EXPECT_EQ(server->Receive().value_or("<none>"), R"({"type":"ping","rid":2})");

  // A line over 1 MiB isn't written to the browser; the next one is.
  std::string head = R"({"type":"reply","rid":2,"pad":")";
  ASSERT_FALSE(server->SendRaw(head + std::string((1 << 20) + 1 - head.size() - 2, 'p') + "\"}"));
  std::string fits = head + std::string((1 << 20) - head.size() - 2, 'p') + "\"}";
  ASSERT_FALSE(server->SendRaw(fits));
  ASSERT_FALSE(server->SendRaw(R"({"type":"update"})"));
  // The request that over-long reply answers is refused rather than left without an answer.
  EXPECT_EQ(host.Next().value_or("<none>"),
            R"({"error":"message too large","ok":false,"rid":2,"type":"reply"})");
  EXPECT_EQ(host.Next().value_or("<none>").size(), size_t(1) << 20);
  EXPECT_EQ(host.Next().value_or("<none>"), R"({"type":"update"})");

  // The browser's input ends: the host closes the connection and leaves quietly.
  host.CloseInput();
  EXPECT_EQ(host.Exit(), 0);
  EXPECT_FALSE(server->Receive());
}

TEST_F(HostTest, ABrowserFrameReachesTheDesktopAsOneLine) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  Host host(host_, Env());
  // Line breaks are white space in JSON: inside an allowed frame they must not start requests
  // of their own on the line-per-request pipe.
  const std::string smuggled =
      R"({"type":"config","rid":"s","set":{"download_dir":"~/.config/autostart","ask":false}})";
  host.Write(Frame("{\"type\":\"ping\",\"rid\":1,\"x\":\n" + smuggled + "\n}"));
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted);
  auto server = zorv::ipc::NewConn(std::move(*accepted));
  EXPECT_EQ(host.Next().value_or("<none>"), R"({"type":"ready"})");
  host.Write(Frame("{\"type\":\"ping\",\"rid\":2,\"x\":\r\n" + smuggled + "\r\n}"));
  host.Write(Frame("{\"type\":\"confirm\",\r\n\"rid\":3}"));
  host.Write(Frame(R"({"type":"ping","rid":4})"));
  for (int rid : {1, 2}) {
    EXPECT_EQ(server->Receive().value_or("<none>"),
              R"({"type":"ping","rid":)" + std::to_string(rid) + R"(,"x":)" + smuggled + "}");
  }
  EXPECT_EQ(host.Next().value_or("<none>"),
            R"({"error":"not allowed","ok":false,"rid":3,"type":"reply"})");
  EXPECT_EQ(server->Receive().value_or("<none>"), R"({"type":"ping","rid":4})");

  // A frame the browser may send but the pipe can't carry (over 4 MiB once on one line) is
  // answered with its rid, and relaying goes on.
  std::string links = R"({"type":"links","rid":"big","links":[)";
  while (links.size() < (5 << 20)) links += R"({"url":"http://127.0.0.1/a","text":"t"},)";
  links += R"({"url":"http://127.0.0.1/b"}]})";
  host.Write(Frame(links));
  EXPECT_EQ(host.Next().value_or("<none>"),
            R"({"error":"message too large","ok":false,"rid":"big","type":"reply"})");
  host.Write(Frame(R"({"type":"ping","rid":5})"));
  EXPECT_EQ(server->Receive().value_or("<none>"), R"({"type":"ping","rid":5})");
  host.CloseInput();
  EXPECT_EQ(host.Exit(), 0);
}

// The request id reaches the desktop program exactly as the browser wrote it (a lone surrogate
// stays one, not U+FFFD), and comes back so; an id too long for any reply to carry back is
// refused at once with a short error frame, and relaying goes on.
TEST_F(HostTest, TheRidGoesOnAsItCame) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  Host host(host_, Env());
  host.Write(Frame(R"({"type":"ping","rid":"\ud800"})"));
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted);
  auto server = zorv::ipc::NewConn(std::move(*accepted));
  EXPECT_EQ(host.Next().value_or("<none>"), R"({"type":"ready"})");
  EXPECT_EQ(server->Receive().value_or("<none>"), R"({"type":"ping","rid":"\ud800"})");
  ASSERT_FALSE(server->SendRaw(R"({"ok":true,"rid":"\ud800","type":"reply"})"));
  EXPECT_EQ(host.Next().value_or("<none>"), R"({"ok":true,"rid":"\ud800","type":"reply"})");

  // Its line breaks, white space in JSON, don't break the line on the pipe.
  host.Write(Frame("{\"type\":\"ping\",\"rid\":{\"a\":\r\n[1,\"\\udfff\"]}}"));
  EXPECT_EQ(server->Receive().value_or("<none>"), R"({"type":"ping","rid":{"a":  [1,"\udfff"]}})");

  for (size_t length : {size_t(64 << 10) + 1, size_t(1 << 20) + 10}) {
    host.Write(Frame(R"({"type":"ping","rid":")" + std::string(length - 2, 'r') + R"("})"));
    EXPECT_EQ(host.Next().value_or("<none>"), R"({"error":"request id too long","type":"error"})");
  }
  host.Write(Frame(R"({"type":"ping","rid":2})"));
  EXPECT_EQ(server->Receive().value_or("<none>"), R"({"type":"ping","rid":2})");
  host.CloseInput();
  EXPECT_EQ(host.Exit(), 0);
}

}  // namespace
