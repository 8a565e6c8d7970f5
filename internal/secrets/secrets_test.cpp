/*
 * Checks how a Store moves between its credential store and its files, how WritePrivate replaces a
 * file, and how SystemBackend behaves on absent, empty, silent and paused services. The Store
 * tests use an in-memory backend whose contents, call count and settable failure show which side
 * was used, and a collector for the logged warnings. The SystemBackend tests steer the real
 * backend through environment variables, which belong to the whole process and must be set before
 * SystemBackend is called. A base::Error is true when it holds a failure, so ASSERT_FALSE around
 * Set or Delete expects success.
 */
#include "secrets/secrets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "keyring/keyring.hpp"
#include "testutil/testutil.hpp"

namespace zorv::secrets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::TempDir;

using testutil::ReadFile;
using testutil::WriteFile;

// The mask drops the file type and keeps the permission bits: 0100600 becomes 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order. Hidden files are listed too, so a leftover
// temporary file would show up. A missing folder throws, so an empty result means that the folder
// exists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A credential store in memory that counts its calls and can be made to fail.
class MemoryBackend : public Backend {
 public:
  std::map<std::string, std::string> secrets;
  base::Error fail;  // returned by every call when set
  // Counted before fail is looked at, so refused calls count as well.
  int calls = 0;

  base::Result<std::optional<std::string>> Read(const std::string& name) override {
    calls++;
    if (fail) return base::Fail(fail);
    auto it = secrets.find(name);
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  }
  base::Error Write(const std::string& name, std::string_view secret) override {
    calls++;
    if (fail) return fail;
    secrets[name] = std::string(secret);
    return {};
  }
  base::Error Delete(const std::string& name) override {
    calls++;
    if (fail) return fail;
    return secrets.erase(name) ? base::Error() : ErrNotFound;
  }
};

// Collects the warnings a Store logs.
struct Warnings {
  std::vector<std::string> lines;
  // The logger keeps a pointer to this object, which therefore has to outlive the Store that logs
  // through it.
  base::Logger logger() {
    return base::Logger::ToFunction([this](const base::Record& r) {
      // Drops the info notice about a slow credential store, so that slow calls don't change the
      // number of lines.
      if (r.level != base::Level::kWarn) return;
      std::string line = r.message;
      for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
      lines.push_back(line);
    });
  }
};

// Has to match the text in Store::fallBack exactly, since tests compare whole lines, with "
// err=..." appended from the attributes.
const std::string kWarning =
    "no credential store; keeping Zorv Cloud's keys in files only you can read";

TEST(Store, GetsFromTheCredentialStoreFirst) {
  TempDir dir;
  auto backend = std::make_shared<MemoryBackend>();
  Warnings warnings;
  Store store(dir / "cloud", backend, warnings.logger());

  auto missing = store.Get("cloud session");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  backend->secrets["cloud session"] = "from the store";
  WriteFile(dir / "cloud/cloud session", "from a file");
  // Get returns as soon as the backend has the secret, before it reads the file, so the differing
  // file is neither used nor moved.
  EXPECT_EQ(store.Get("cloud session").value(), "from the store");
  EXPECT_EQ(ReadFile(dir / "cloud/cloud session"), "from a file");  // left alone

  // The backend answers ErrNotFound here, which Store::Delete doesn't treat as a failure: no
  // fallback and no warning.
  EXPECT_FALSE(store.Delete("nowhere"));
  EXPECT_TRUE(warnings.lines.empty());
}

TEST(Store, MovesAFileKeptSecretIntoAWorkingStore) {
  TempDir dir;
  auto backend = std::make_shared<MemoryBackend>();
  Store store(dir / "cloud", backend, base::Logger());
  // The explicit length is needed because the secret begins with a zero byte, which would
  // otherwise end the string at once.
  std::string secret("\x00\x01 relay key \xff", 15);
  WriteFile(dir / "cloud/relay identity", secret);
  // The backend has nothing under this name, so Get reads the file, writes the secret to the
  // backend and then removes the file.
  EXPECT_EQ(store.Get("relay identity").value(), secret);
  EXPECT_EQ(backend->secrets["relay identity"], secret);
  EXPECT_FALSE(fs::exists(dir / "cloud/relay identity"));
}

TEST(Store, FallsBackToOwnerOnlyFilesAndLaterMovesThemBack) {
  TempDir dir;
  std::string folder = dir / "data/cloud";
  auto failing = std::make_shared<MemoryBackend>();
  failing->fail = base::New("the keyring is locked");
  Warnings warnings;
  {
    Store store(folder, failing, warnings.logger());
    ASSERT_FALSE(store.Set("cloud session", "session token"));
    ASSERT_FALSE(store.Set("relay identity", "private key"));
    // Set has already turned this Store to files, so this reads the file without asking the
    // backend.
    EXPECT_EQ(store.Get("cloud session").value(), "session token");
    ASSERT_FALSE(store.Delete("nowhere"));
    // A store that is there but failed is told apart from a machine without one.
    EXPECT_TRUE(base::Is(store.ServiceFailure(), failing->fail));
  }
  EXPECT_EQ(warnings.lines, std::vector<std::string>{kWarning + " err=the keyring is locked"});
  EXPECT_EQ(failing->calls, 1);  // only the first call tried the store
  // Neither folder existed before the first Set, so both modes come from the write itself.
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(dir / "data"), 0700u);
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"cloud session", "relay identity"}));
  EXPECT_EQ(Mode(folder + "/cloud session"), 0600u);
  EXPECT_EQ(Mode(folder + "/relay identity"), 0600u);
  EXPECT_EQ(ReadFile(folder + "/relay identity"), "private key");

  // The next run, with the store working again.
  auto working = std::make_shared<MemoryBackend>();
  Warnings later;
  // The fallback flag lives in the Store object, so a new Store on the same folder starts by
  // asking its backend again.
  Store store(folder, working, later.logger());
  EXPECT_EQ(store.Get("cloud session").value(), "session token");
  EXPECT_EQ(store.Get("relay identity").value(), "private key");
  EXPECT_EQ(working->secrets.size(), 2u);
  EXPECT_FALSE(store.ServiceFailure());
  // The secrets' files were moved out one by one; the folder itself stays.
  EXPECT_EQ(Names(folder), std::vector<std::string>{});
  EXPECT_TRUE(later.lines.empty());
}

TEST(Store, ASecretOverTheLimitGoesToAFileAndTheStoreStaysOnFiles) {
  TempDir dir;
  auto backend = std::make_shared<MemoryBackend>();
  Warnings warnings;
  Store store(dir / "cloud", backend, warnings.logger());
  // Exactly kMaxSecret bytes still fit, because the check is size > kMaxSecret; 2561 would be
  // refused.
  ASSERT_FALSE(store.Set("fits", std::string(2560, 'a')));
  EXPECT_EQ(backend->secrets["fits"].size(), 2560u);

  std::string big(3000, 'k');
  // 3000 is over 2560, so writeCredential returns ErrTooLong without calling the backend. The
  // Store treats that like any other failure and stays on files.
  ASSERT_FALSE(store.Set("relay identity", big));
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{kWarning + " err=the secret is longer than 2560 bytes"});
  EXPECT_FALSE(backend->secrets.contains("relay identity"));
  EXPECT_EQ(ReadFile(dir / "cloud/relay identity"), big);
  EXPECT_EQ(Mode(dir / "cloud/relay identity"), 0600u);

  // From here on the count must not change, whichever method is called.
  int calls = backend->calls;
  ASSERT_FALSE(store.Set("cloud session", "small"));
  EXPECT_EQ(store.Get("cloud session").value(), "small");
  // The backend still holds this secret, but no file does, and after the fallback only files are
  // read.
  EXPECT_EQ(store.Get("fits").value(), std::nullopt);  // the store isn't asked any more
  ASSERT_FALSE(store.Delete("cloud session"));
  EXPECT_EQ(backend->calls, calls);
  EXPECT_FALSE(fs::exists(dir / "cloud/cloud session"));
  EXPECT_EQ(warnings.lines.size(), 1u);
}

TEST(Store, SetReplacesAnOldFileWhenTheStoreWorks) {
  TempDir dir;
  auto backend = std::make_shared<MemoryBackend>();
  Store store(dir / "os", backend, base::Logger());
  WriteFile(dir / "os/opensubtitles", "old");
  // The order matters: the credential is written first and the old file removed after it, so a
  // failed write can't lose both.
  ASSERT_FALSE(store.Set("opensubtitles", "new"));
  EXPECT_EQ(backend->secrets["opensubtitles"], "new");
  EXPECT_FALSE(fs::exists(dir / "os/opensubtitles"));
}

TEST(Store, SetReportsAnOldFileItCantRemove) {
  TempDir dir;
  auto backend = std::make_shared<MemoryBackend>();
  Store store(dir / "os", backend, base::Logger());
  // A folder where the file would be: removing it as a file fails.
  WriteFile(dir / "os/opensubtitles/inside", "old");
  base::Error err = store.Set("opensubtitles", "new");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("its old file stays"), std::string::npos) << err.Message();
  // The error concerns only the leftover file; the new secret was stored before the removal was
  // tried.
  EXPECT_EQ(backend->secrets["opensubtitles"], "new");
}

TEST(Store, DeleteFallsBackOnAFailureButStillRemovesTheFile) {
  TempDir dir;
  auto backend = std::make_shared<MemoryBackend>();
  backend->fail = base::New("no permission");
  Warnings warnings;
  Store store(dir / "s", backend, warnings.logger());
  WriteFile(dir / "s/x", "1");
  // The backend's failure causes the fallback and its warning, but the result is that of the
  // file's removal, which succeeds.
  EXPECT_FALSE(store.Delete("x"));
  EXPECT_FALSE(fs::exists(dir / "s/x"));
  EXPECT_EQ(warnings.lines.size(), 1u);
}

TEST(Store, ReportsAFileItCantReadAndRefusesNamesOutsideItsFolder) {
  TempDir dir;
  auto backend = std::make_shared<MemoryBackend>();
  Store store(dir / "s", backend, base::Logger());
  // A folder in the file's place makes the read fail in a way that differs from a missing file, so
  // Get has to report an error and not nullopt.
  fs::create_directories(dir / "s/odd");
  auto got = store.Get("odd");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read " + (dir / "s/odd") + ": is a directory");
  // Each name is refused by Store::path before the backend is asked, which the empty map below
  // confirms.
  for (std::string name : {"../x", "", "..", "a/b"}) {
    EXPECT_TRUE(store.Set(name, "v")) << name;
    EXPECT_FALSE(store.Get(name)) << name;
  }
  EXPECT_TRUE(backend->secrets.empty());
}

TEST(WritePrivate, WritesExactlyTheBytesAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir / "a/b/key";
  ASSERT_FALSE(WritePrivate(path, "first"));
  // The 7 counts the zero byte in the middle: three letters, the zero, three letters. This second
  // write also has to replace the longer-lived first content whole.
  ASSERT_FALSE(WritePrivate(path, std::string("sec\0ond", 7)));
  EXPECT_EQ(ReadFile(path), std::string("sec\0ond", 7));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir / "a"), 0700u);
  EXPECT_EQ(Names(dir / "a/b"), std::vector<std::string>{"key"});

  // A file can't be renamed over a folder, so this write fails, and the listing then shows that
  // the failure left no temporary file either.
  fs::create_directories(dir / "a/b/folder/inside");
  base::Error err = WritePrivate(dir / "a/b/folder", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(Names(dir / "a/b"), (std::vector<std::string>{"folder", "key"}));
}

TEST(SystemBackend, WithoutASessionBusTheStoreUsesFiles) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A fresh folder has no socket named bus, so the second place that HaveSessionBus looks in fails
  // too.
  TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  Warnings warnings;
  Store store(dir / "cloud", SystemBackend(), warnings.logger());
  ASSERT_FALSE(store.Set("cloud session", "token"));
  EXPECT_EQ(ReadFile(dir / "cloud/cloud session"), "token");
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{kWarning + " err=no session bus for the Secret Service"});
  // The refusal wraps ErrNoService, and the Store doesn't keep such an error as a service failure.
  EXPECT_FALSE(store.ServiceFailure());
}

TEST(SystemBackend, ASessionBusWithoutTheSecretServiceFallsBack) {
  TempDir dir;
  auto bus = testkeyring::PrivateBus::Start(dir.path());
  if (!bus) GTEST_SKIP() << "no private bus: " << bus.error().Message();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  Warnings warnings;
  // The bus answers at once that nobody provides the service; a wide limit keeps a slow machine
  // (or a sanitizer build) from turning that answer into a time-out.
  Store store(dir / "cloud", SystemBackend(std::chrono::seconds(30)), warnings.logger());
  // This call meets the error and turns the Store to files. With no file there either, the result
  // is nullopt and not an error.
  auto got = store.Get("cloud session");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  ASSERT_FALSE(store.Set("cloud session", "token"));
  EXPECT_EQ(ReadFile(dir / "cloud/cloud session"), "token");
  ASSERT_EQ(warnings.lines.size(), 1u);
  // The bus's own message names the service it couldn't find, and FromGError carries that text
  // into the warning.
  EXPECT_NE(warnings.lines[0].find("org.freedesktop.secrets"), std::string::npos)
      << warnings.lines[0];
  EXPECT_FALSE(store.ServiceFailure()) << store.ServiceFailure().Message();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(SystemBackend, ABusThatNeverAnswersFallsBackInTime) {
  // A session bus that takes the connection and then stays silent, as a keyring waiting for its
  // unlock prompt does: each call ends at the limit and the secret goes to a file.
  TempDir dir;
  std::string socket = dir / "silent-bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes connections into the backlog, so the client
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(::listen(fd, 16), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  Warnings warnings;
  Store store(dir / "cloud", SystemBackend(std::chrono::milliseconds(300)), warnings.logger());
  ASSERT_FALSE(store.Set("cloud session", "token"));
  EXPECT_EQ(ReadFile(dir / "cloud/cloud session"), "token");
  EXPECT_EQ(warnings.lines.size(), 1u);
  // A call cancelled at the limit doesn't count as an absent service, so the failure is kept,
  // unlike in the two tests above.
  EXPECT_TRUE(store.ServiceFailure());
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(fd);
}

}  // namespace
}  // namespace zorv::secrets

namespace zorv::secrets {
namespace {

// A keyring that doesn't answer (waiting for its unlock prompt) holds the caller up: the log
// says so while it waits, and the call ends with the secret once the keyring answers.
TEST(SystemBackend, AKeyringThatWaitsIsLoggedWhileItWaits) {
  TempDir dir;
  auto bus = testkeyring::PrivateBus::Start(dir.path());
  if (!bus) GTEST_SKIP() << "no private bus: " << bus.error().Message();
  auto keyring = testkeyring::Keyring::Start(**bus, dir.path());
  ASSERT_TRUE(keyring) << keyring.error().Message();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);

  std::promise<std::string> said;
  // A promise can be set only once. The exchange lets a single info message through, and none
  // before the keyring is paused.
  std::atomic<bool> armed{false};
  base::Logger log = base::Logger::ToFunction([&](const base::Record& r) {
    if (r.level == base::Level::kInfo && armed.exchange(false)) said.set_value(r.message);
  });
  // The limit has to outlast the one-minute wait for the notice below, or the read could be
  // cancelled before the keyring resumes.
  Store store(dir / "cloud", SystemBackend(std::chrono::minutes(5)), log);
  ASSERT_FALSE(store.Set("cloud session", "token"));

  (*keyring)->Pause();
  armed.store(true);
  // Get blocks until the keyring answers, so it runs on its own thread while this one waits for
  // the log.
  auto reading = std::async(std::launch::async, [&] { return store.Get("cloud session"); });
  auto message = said.get_future();
  // The notice is due after kWaitNotice, one second; the minute is room for a slow machine.
  bool logged = message.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  (*keyring)->Resume();
  // Checked only after the keyring resumes: leaving the test earlier would block in the destructor
  // of reading until Get ended.
  ASSERT_TRUE(logged) << "nothing said that the call waits for the keyring";
  EXPECT_EQ(message.get(),
            "waiting for the credential store to answer; it may be asking to be unlocked");
  auto got = reading.get();
  ASSERT_TRUE(got) << got.error().Message();
  // The folder never held a file for this secret, so the token can only have come from the
  // keyring.
  EXPECT_EQ(*got, std::optional<std::string>("token"));
  EXPECT_FALSE(store.ServiceFailure());
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace zorv::secrets
