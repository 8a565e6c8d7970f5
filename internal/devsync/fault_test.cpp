// Folder sync survives being killed anywhere: a pair of folders is synced by sessions on both
// sides in a child process, which is killed at a random file step or after a random delay, then
// run again to the end. Both trees must end exactly as an uninterrupted run leaves them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "devsync/syncer.hpp"
#include "devsync/test_transport.hpp"
#include "platform/trash.hpp"
#include "syncseams/syncseams.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devsync {
namespace {

constexpr int64_t kBase = 1700000000;  // when both sides last agreed
constexpr const char* kLink = "00000000000000aa";

std::atomic<int> steps_taken{
    0};           // file steps so far in this process (fetches run on threads of their own)
int kill_at = 0;  // the step at which this process kills itself; 0 for never
void Step() {
  if (++steps_taken == kill_at) ::raise(SIGKILL);
}

void Put(const std::string& path, std::string_view data, int64_t mod) {
  ASSERT_FALSE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
  testutil::WriteFile(path, data);
  const struct timespec times[2] = {{mod, 0}, {mod, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

base::Result<Index> ScanOf(const std::string& folder) {
  auto got = detail::scan(folder, {}, std::chrono::system_clock::now());
  if (!got) return base::Fail(got.error());
  return got->index;
}

// Two computers that last agreed on the same six files, then changed them apart.
void MakePair(const std::string& root) {
  for (const char* side : {"/A", "/B"}) {
    for (int i = 1; i <= 6; i++)
      Put(root + side + "/c" + std::to_string(i) + ".txt", "common " + std::to_string(i), kBase);
  }
  auto agreed = ScanOf(root + "/A");
  ASSERT_TRUE(agreed);
  for (const char* side : {"A", "B"}) {
    const std::string other = side[0] == 'A' ? "B" : "A";
    saved s;
    s.links.push_back(Link{.ID = kLink,
                           .Device = other,
                           .DeviceName = other,
                           .Dir = root + "/" + side,
                           .Mode = "mirror"});
    ASSERT_FALSE(detail::writeJSON(root + "/state" + side + "/sync.json", s));
    ASSERT_FALSE(detail::writeJSON(root + "/state" + side + "/link-" + kLink + ".json",
                                   memory{*agreed, *agreed, false}));
  }
  Put(root + "/A/c1.txt", "edited on A", kBase + 10);
  ASSERT_FALSE(base::RemoveIfExists(root + "/B/c2.txt"));
  ASSERT_FALSE(base::RemoveIfExists(root + "/A/c3.txt"));
  Put(root + "/B/c4.txt", "edited on B", kBase + 10);
  Put(root + "/A/c5.txt", "both edited: A", kBase + 20);
  Put(root + "/B/c5.txt", "both edited: B, later", kBase + 30);
  ASSERT_FALSE(base::MakeDirs(root + "/B/moved", 0755));
  ASSERT_FALSE(base::Rename(root + "/B/c6.txt", root + "/B/moved/c6.txt"));
  Put(root + "/A/new on A.txt", "new on A", kBase + 40);
  std::string big(64 * 1024, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i * 7 % 26);
  Put(root + "/B/deep/er/big.bin", big, kBase + 50);
  Put(root + "/B/deep/er/same as big.bin", big, kBase + 51);
}

// Sessions on A then B, over and over, until neither has anything left to do.
void SyncPair(const std::string& root) {
  for (int round = 0; round < 10; round++) {
    bool busy = false;
    for (const char* side : {"A", "B"}) {
      const std::string other = side[0] == 'A' ? "B" : "A";
      Config cfg;
      cfg.State = root + "/state" + side;
      cfg.Transport = std::make_shared<testing::MemoryTransport>(root + "/" + other);
      static_cast<testing::MemoryTransport&>(*cfg.Transport).OnAsk([](const Request&) { Step(); });
      cfg.ID = side;
      cfg.Name = side;
      cfg.Bin = [](const std::string& path) {
        Step();
        base::Error err = platform::Trash(path);
        Step();
        return err;
      };
      cfg.Log = base::Logger::ToFunction([](const base::Record&) {});
      auto syncer = Syncer::New(std::move(cfg));
      ASSERT_TRUE(syncer) << syncer.error().Message();
      auto [link, found] = TestSeams(**syncer).link(kLink);
      ASSERT_TRUE(found);
      auto local = ScanOf(root + "/" + side);
      auto remote = ScanOf(root + "/" + other);
      ASSERT_TRUE(local && remote);
      memory theirs;
      ASSERT_FALSE(detail::readJSON(root + "/state" + other + "/link-" + kLink + ".json", &theirs));
      const memory mine = TestSeams(**syncer).memoryCopy(kLink);
      const auto plan =
          Plan(*local, *remote, mine.base, theirs.base,
               PlanSettings{"mirror", side, side[0] == 'A', false, base::Time::Now()});
      if (plan.empty()) continue;
      busy = true;
      auto [changed, err] =
          TestSeams(**syncer).apply(base::Context::Background(), *local, plan, link);
      ASSERT_FALSE(err) << err.Message();
    }
    if (!busy) return;
  }
  FAIL() << "the pair never settled";
}

// Every file under folder (the parts folder included) with its content's hash.
std::map<std::string, std::string> HashedTree(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    auto names = base::ListDir(dir);
    if (!names) return;  // no such folder: nothing in it
    for (const std::string& name : *names) {
      const std::string path = dir + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        walk(path, rel + name + "/");
      } else {
        out[rel + name] = base::SHA256Hex(testutil::ReadFile(path));
      }
    }
  };
  walk(folder, "");
  return out;
}

// What the Trash holds, as a list of content hashes (names differ when one file is binned twice).
std::multiset<std::string> TrashOf(const std::string& root) {
  std::multiset<std::string> out;
  for (const auto& [name, sum] : HashedTree(root + "/data/Trash/files")) out.insert(sum);
  return out;
}

// Runs fn in a child process with the Trash under root; killed after delay when one is given.
// Returns whether the child ran to the end.
bool InChild(const std::string& root, int kill_step, std::chrono::microseconds delay,
             const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    steps_taken = 0;
    kill_at = kill_step;
    fn();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (delay.count() > 0) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SyncFault, KilledAnywhereEndsAsAnUninterruptedRun) {
  auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-fault-");
  ASSERT_TRUE(dir);
  const std::string root = *dir;
  const std::string clean = root + "/clean", run = root + "/run";

  MakePair(clean);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto started = std::chrono::steady_clock::now();
  int total_steps = 0;
  ASSERT_TRUE(InChild(clean, 0, {}, [&] {
    SyncPair(clean);
    // Tell the parent how many steps a whole run takes, through a file.
    testutil::WriteFile(clean + "/steps", std::to_string(steps_taken));
  }));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  total_steps = std::stoi(testutil::ReadFile(clean + "/steps"));
  ASSERT_GT(total_steps, 5);
  const auto want_a = HashedTree(clean + "/A"), want_b = HashedTree(clean + "/B");
  const auto want_trash = TrashOf(clean);
  ASSERT_EQ(want_a, want_b);
  ASSERT_TRUE(want_a.contains("c5 (A's, " + base::Time::Now().FormatLocal("%Y-%m-%d") + ").txt"));

  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  const char* runs_env = std::getenv("ZORV_FAULT_RUNS");
  // 40 runs in the suite; ZORV_FAULT_RUNS asks for more (the "soak" test runs 200, alone).
  const int runs = runs_env != nullptr ? std::atoi(runs_env) : 40;
  for (int i = 0; i < runs; i++) {
    ASSERT_FALSE(base::RemoveAll(run));
    MakePair(run);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // Half the runs die at a file step, half after a random part of a whole run's time.
    if (i % 2 == 0) {
      InChild(run, 1 + static_cast<int>(random() % total_steps), {}, [&] { SyncPair(run); });
    } else {
      const auto delay =
          std::chrono::microseconds(1 + random() % std::max<int64_t>(took.count(), 2));
      InChild(run, 0, delay, [&] { SyncPair(run); });
    }
    ASSERT_TRUE(InChild(run, 0, {}, [&] { SyncPair(run); })) << "run " << i;
    ASSERT_EQ(HashedTree(run + "/A"), want_a) << "run " << i << ", seed " << seed;
    ASSERT_EQ(HashedTree(run + "/B"), want_b) << "run " << i << ", seed " << seed;
    ASSERT_EQ(TrashOf(run), want_trash) << "run " << i << ", seed " << seed;
    for (const char* side : {"A", "B"}) {
      saved s;
      memory m;
      ASSERT_FALSE(detail::readJSON(run + "/state" + side + "/sync.json", &s)) << "run " << i;
      ASSERT_FALSE(detail::readJSON(run + "/state" + side + "/link-" + kLink + ".json", &m))
          << "run " << i;
    }
  }
  // A test's scratch folder: a leftover fails nothing.
  (void)base::RemoveAll(root);
}

}  // namespace
}  // namespace zorv::devsync
