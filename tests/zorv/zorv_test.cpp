#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.hpp"
#include "testutil/desktop.hpp"
#include "testutil/testutil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Whether done holds within limit. The limit is generous: on a loaded machine the sanitized
// program can take tens of seconds to start, and a wait that ends early fails a sound run.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

// The leak checker's suppressions for the program (in the sanitizer build): GTK, WebKit and the
// libraries below them keep caches for the life of the process that look like leaks at exit; the
// program's own allocations are still checked.
std::string LeakSuppressions() {
  static const std::string path = [] {
    std::string p =
        (fs::path(::testing::TempDir()) / ("zorv-lsan-" + std::to_string(::getpid()) + ".supp"))
            .string();
    std::string text;
    for (const char* lib :
         {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libfontconfig",
          "libglib-2.0", "libgobject-2.0", "libgio-2.0", "libpango", "libcairo", "libgdk_pixbuf",
          "libharfbuzz", "libX11", "libsoup-3", "libatk", "libepoxy", "libfreetype", "libdbus"}) {
      text += std::string("leak:") + lib + "\n";
    }
    zorv::testutil::WriteFile(p, text);
    return p;
  }();
  return path;
}

// A user of its own: a temporary home with the XDG folders inside it, and the socket there too.
class User {
 public:
  explicit User(const std::string& name) {
    root_ = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "bin");  // PATH for the browser search: no browser programs
  }
  ~User() { fs::remove_all(root_); }

  fs::path Home() const { return root_ / "home"; }
  fs::path Data() const { return Home() / ".local/share/zorv"; }
  fs::path Log() const { return Data() / "zorv.log"; }
  std::string Socket() const { return (root_ / "run/zorv/zorv.sock").string(); }

  // The environment of zorv for this user: the test's own, without what names another user's
  // files, with extra added.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("ZORV_") ||
          v.starts_with("DISPLAY=") || v.starts_with("DBUS_") || v.starts_with("WAYLAND_") ||
          v.starts_with("LSAN_OPTIONS=")) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("HOME=" + Home().string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env.push_back("ZORV_SOCKET=" + Socket());
    env.push_back("LSAN_OPTIONS=suppressions=" + LeakSuppressions());
    return With(env, extra);
  }

  fs::path Root() const { return root_; }

  // env with the entries of extra in place of those of the same name.
  static std::vector<std::string> With(std::vector<std::string> env,
                                       const std::vector<std::string>& extra) {
    for (const std::string& e : extra) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    return env;
  }

 private:
  fs::path root_;
};

// One run of the zorv program, its output going to files.
class Zorv {
 public:
  Zorv(const User& user, const std::vector<std::string>& args, const std::vector<std::string>& env,
       std::string program = ZORV_PROGRAM)
      : out_(user.Root() / ("out-" + std::to_string(++runs_))),
        err_(user.Root() / ("err-" + std::to_string(runs_))) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{program.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Zorv() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit code once it ended within limit (-1 for a signal's end); none while it runs on.
  std::optional<int> Wait(std::chrono::seconds limit = 60s) {
    // The process's descriptor becomes readable when it ends: the wait is for that.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    EXPECT_GE(fd, 0) << "pidfd_open: " << std::strerror(errno);
    if (fd >= 0 && !status_) {
      pollfd p{fd, POLLIN, 0};
      const auto end = std::chrono::steady_clock::now() + limit;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0 || (n < 0 && errno != EINTR)) break;
      }
    }
    if (fd >= 0) ::close(fd);
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return zorv::testutil::ReadFile(out_.string()); }
  std::string Err() const { return zorv::testutil::ReadFile(err_.string()); }

 private:
  static inline int runs_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs zorv to its end; its exit code, standard output and standard error.
struct Ended {
  int code = -2;
  std::string out, err;
};
Ended RunToEnd(const User& user, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
  Zorv z(user, args, env);
  auto code = z.Wait();
  EXPECT_TRUE(code) << "zorv didn't end";
  return Ended{code.value_or(-2), z.Out(), z.Err()};
}

TEST(ZorvCommandLine, BadFlagsEndWithTwoAndHelpWithZero) {
  User user("zorv-flags");
  Ended bogus = RunToEnd(user, {"--bogus"}, user.Env());
  EXPECT_EQ(bogus.code, 2);
  EXPECT_THAT(bogus.err, StartsWith("flag provided but not defined: -bogus\nUsage of zorv:\n"));
  EXPECT_THAT(bogus.err, HasSubstr("  -background\n    \tstart in the tray, without the window\n"));
  Ended help = RunToEnd(user, {"--help"}, user.Env());
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, StartsWith("Usage of zorv:\n"));
  EXPECT_FALSE(fs::exists(user.Data())) << "a command-line error must not start the program";
}

// Registering writes the host manifest of each browser the user has, naming the zorv-host beside
// zorv; with both browser flags only the registration runs; unregistering takes them away.
TEST(ZorvCommandLine, BrowserSetUpCommands) {
  User user("zorv-browsers");
  // No browser program is found: only the browsers' folders in the home say what is installed.
  std::vector<std::string> env = user.Env({"PATH=" + (user.Root() / "bin").string(),
                                           "XDG_DATA_DIRS=" + (user.Root() / "bin").string()});

  Ended none = RunToEnd(user, {"--register-browsers"}, env);
  EXPECT_EQ(none.code, 0) << none.err;
  std::string folder = (user.Data() / "extension").string();
  EXPECT_THAT(none.out, StartsWith("No supported browser found.\nTo add Zorv's extension to "));
  EXPECT_THAT(none.out, HasSubstr("(it writes the extension to " + folder + ")"));
  EXPECT_THAT(none.out, HasSubstr("\"Load unpacked\""));

  fs::create_directories(user.Home() / ".config/google-chrome");
  fs::create_directories(user.Home() / ".mozilla");
  fs::path chrome = user.Home() / ".config/google-chrome/NativeMessagingHosts/zorv.host.json";
  fs::path firefox = user.Home() / ".mozilla/native-messaging-hosts/zorv.host.json";

  Ended both = RunToEnd(user, {"--register-browsers", "--unregister-browsers"}, env);
  EXPECT_EQ(both.code, 0) << both.err;
  EXPECT_THAT(both.out, StartsWith("Zorv's browser helper is set up for: Chrome, Firefox\n"));
  EXPECT_THAT(both.out, HasSubstr(folder));
  std::string host = (fs::canonical(ZORV_PROGRAM).parent_path() / "zorv-host").string();
  EXPECT_THAT(zorv::testutil::ReadFile(chrome.string()), HasSubstr("\"path\": \"" + host + "\""));
  EXPECT_THAT(zorv::testutil::ReadFile(firefox.string()), HasSubstr("\"path\": \"" + host + "\""));

  Ended gone = RunToEnd(user, {"-unregister-browsers"}, env);
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_FALSE(fs::exists(chrome));
  EXPECT_FALSE(fs::exists(firefox));
  EXPECT_FALSE(fs::exists(user.Data())) << "the set-up commands keep no log";
}

// Without a graphical session the program says so in one line and ends with 1, before it
// touches its data folder.
TEST(ZorvCommandLine, NoDisplayEndsWithOneSentence) {
  User user("zorv-nodisplay");
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--background"}}) {
    Ended ended = RunToEnd(user, args, user.Env());
    EXPECT_EQ(ended.code, 1) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr("Zorv needs a graphical session"));
    EXPECT_THAT(ended.err, Not(HasSubstr("cannot open display")));
    EXPECT_THAT(ended.err.substr(0, ended.err.find('\n')),
                HasSubstr("Zorv needs a graphical session"));
  }
  EXPECT_FALSE(fs::exists(user.Data()));
}

// Asks the program's socket for a ping; whether it answered.
bool Pings(const std::string& socket) {
  auto conn = zorv::ipc::Dial(socket, 1s);
  if (!conn) return false;
  if ((*conn)->SendRaw(R"({"type":"ping","rid":7})")) return false;
  auto line = (*conn)->Receive();
  (void)(*conn)->Close();  // the answer is in hand
  return line && line->find("\"rid\":7") != std::string::npos &&
         line->find("\"ok\":true") != std::string::npos;
}

class ZorvDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.ok()) GTEST_SKIP() << desktop_.why();
  }
  std::vector<std::string> Env(const User& user, const std::vector<std::string>& extra = {}) {
    return User::With(user.Env(desktop_.Env()), extra);
  }
  zorv::testutil::Desktop desktop_;
};

// The program in the tray serves the socket without a window; a second start in the background
// changes nothing, a plain second start shows the first one's window, and a terminate signal
// closes it with the list saved and a log of INFO lines and up.
TEST_F(ZorvDesktop, BackgroundStartSecondLaunchesAndClose) {
  User user("zorv-desktop");
  Zorv first(user, {"--background"}, Env(user));
  ASSERT_TRUE(WaitFor([&] { return Pings(user.Socket()); }))
      << first.Err() << zorv::testutil::ReadFile(user.Log().string());
  EXPECT_THAT(desktop_.VisibleWindows(), ::testing::IsEmpty());

  Ended again = RunToEnd(user, {"--background"}, Env(user));
  EXPECT_EQ(again.code, 0) << again.err;
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(desktop_.VisibleWindows(), ::testing::IsEmpty());

  std::string log_before = zorv::testutil::ReadFile(user.Log().string());
  Ended show = RunToEnd(user, {}, Env(user));
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_TRUE(WaitFor([&] { return !desktop_.VisibleWindows().empty(); }))
      << "the running copy didn't show its window";
  EXPECT_FALSE(fs::exists(user.Data() / "zorv.log.1")) << "a second launch touched the log";
  EXPECT_THAT(zorv::testutil::ReadFile(user.Log().string()), StartsWith(log_before));

  first.Signal(SIGTERM);
  auto code = first.Wait();
  ASSERT_TRUE(code) << "zorv didn't close after SIGTERM";
  EXPECT_EQ(*code, 0) << first.Err();
  EXPECT_TRUE(fs::exists(user.Data() / "list.json"));
  std::string log = zorv::testutil::ReadFile(user.Log().string());
  EXPECT_THAT(log, HasSubstr(" level=INFO "));
  EXPECT_THAT(log, Not(HasSubstr("level=DEBUG")));
  EXPECT_FALSE(Pings(user.Socket()));

  // The next start keeps this run's log as zorv.log.1 and begins a fresh one.
  Zorv next(user, {"--at-login"}, Env(user));
  ASSERT_TRUE(WaitFor([&] { return Pings(user.Socket()); }))
      << next.Err() << zorv::testutil::ReadFile(user.Log().string());
  EXPECT_EQ(zorv::testutil::ReadFile((user.Data() / "zorv.log.1").string()), log);
  EXPECT_THAT(zorv::testutil::ReadFile(user.Log().string()), HasSubstr(" level=INFO "));
  EXPECT_THAT(desktop_.VisibleWindows(), ::testing::IsEmpty());
  next.Signal(SIGINT);
  EXPECT_EQ(next.Wait(), std::optional<int>(0)) << next.Err();
}

// A data folder that can't be made costs only the log file: the program says so and runs.
TEST_F(ZorvDesktop, RunsWithoutALogFile) {
  User user("zorv-nolog");
  zorv::testutil::WriteFile((user.Root() / "data").string(), "a file, not a folder");
  Zorv z(user, {"--background"}, Env(user, {"XDG_DATA_HOME=" + (user.Root() / "data").string()}));
  ASSERT_TRUE(WaitFor([&] { return Pings(user.Socket()); })) << z.Err();
  EXPECT_THAT(z.Err(), HasSubstr("couldn't keep a log file: "));
  z.Signal(SIGTERM);
  EXPECT_EQ(z.Wait(), std::optional<int>(0)) << z.Err();
}

// A start whose service can't serve its socket (a socket folder others may enter) is fatal: exit
// code 1, the error as the last line on standard error, and not in the log, which was closed
// first.
TEST_F(ZorvDesktop, FailedStartEndsWithOneAndLeavesTheLog) {
  User user("zorv-fatal");
  fs::create_directories(user.Root() / "open");
  fs::permissions(user.Root() / "open", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  Ended failed = RunToEnd(user, {"--background"},
                          Env(user, {"ZORV_SOCKET=" + (user.Root() / "open/zorv.sock").string()}));
  EXPECT_EQ(failed.code, 1) << failed.err;
  std::string err = failed.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  std::string last = err.substr(err.rfind('\n') + 1);
  ASSERT_FALSE(last.empty());
  EXPECT_THAT(last, Not(StartsWith("time=")));
  std::string log = zorv::testutil::ReadFile(user.Log().string());
  EXPECT_THAT(log, HasSubstr("msg=\"starting Zorv\""));
  EXPECT_THAT(log, Not(HasSubstr(last)));
}

// A build whose feed key isn't an Ed25519 public key can't start: the failure comes after the log
// file was opened, so it is the last line on standard error and not in the log.
TEST_F(ZorvDesktop, ABadFeedKeyIsFatal) {
  User user("zorv-badkey");
  Zorv z(user, {"--background"}, Env(user), ZORV_BADKEY_PROGRAM);
  auto code = z.Wait();
  ASSERT_TRUE(code) << "zorv didn't end";
  EXPECT_EQ(*code, 1) << z.Err();
  EXPECT_THAT(z.Err(), EndsWith("\nthe feed's key isn't an Ed25519 public key\n"));
  std::string log = zorv::testutil::ReadFile(user.Log().string());
  EXPECT_THAT(log, HasSubstr("msg=\"starting Zorv\""));
  EXPECT_THAT(log, Not(HasSubstr("Ed25519")));
}

}  // namespace
