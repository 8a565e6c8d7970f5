// A process killed while saving leaves the old record or the new one, never a damaged file.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "store/test_records.hpp"

namespace zorv::store {
namespace {

namespace fs = std::filesystem;

using testing::Names;
using testing::Saved;

// Smaller records than elsewhere: more saves, more moments to be killed in.
std::string PayloadFor(int64_t counter) { return testing::PayloadFor(counter, 16 * 1024); }

struct Saver {
  pid_t pid = -1;
  int ready = -1;  // gives one byte once the first record is on disk
};

// Forks a child that saves records with rising counters from counter on until it is killed.
Saver StartSaver(const std::string& path, int64_t counter) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    File<Saved> file(path);
    for (bool first = true;; first = false, counter++) {
      if (file.Save(Saved{counter, PayloadFor(counter)})) ::_exit(1);
      if (first && ::write(fds[1], "r", 1) != 1) ::_exit(1);
    }
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return Saver{pid, fds[0]};
}

TEST(Crash, KilledWhileSavingLeavesTheOldOrTheNewRecord) {
  // A killed process loses nothing the kernel already has, so a memory-backed folder tests the
  // same thing as a disk, only without the disk's slow flushes: more saves, more kill points.
  char shm[] = "/dev/shm/zorv-crash-XXXXXX";
  char tmp[] = "/tmp/zorv-crash-XXXXXX";
  const char* made = ::access("/dev/shm", W_OK) == 0 ? ::mkdtemp(shm) : nullptr;
  if (!made) made = ::mkdtemp(tmp);
  ASSERT_NE(made, nullptr);
  const std::string folder = made;
  struct Cleanup {
    std::string folder;
    ~Cleanup() { fs::remove_all(folder); }
  } cleanup{folder};
  std::string path = folder + "/state.json";
  std::mt19937 random(20260102);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int64_t last = 0;
  int advanced = 0;
  for (int round = 0; round < 200; round++) {
    Saver child = StartSaver(path, last + 1);
    ASSERT_GT(child.pid, 0);
    char ready = 0;
    bool started = ::read(child.ready, &ready, 1) == 1;
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.ready);
    ASSERT_TRUE(started) << "round " << round;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

    Saved got;
    base::Error err = File<Saved>(path).Load(&got);
    ASSERT_FALSE(err) << "round " << round << ": " << err.Message();
    ASSERT_GE(got.counter, last + 1) << "round " << round;  // at least the ready record
    ASSERT_EQ(got.payload, PayloadFor(got.counter)) << "round " << round;
    if (got.counter > last + 1) advanced++;
    last = got.counter;
  }
  // Only the target and temporary files a crash left can be there; nothing was set aside.
  for (const std::string& name : Names(folder)) {
    EXPECT_TRUE(name == "state.json" || RE2::FullMatch(name, R"(state\.json\.[0-9a-f]+\.tmp)"))
        << name;
  }
  EXPECT_GT(advanced, 0);  // the kills landed while later records were being saved
  std::printf("rounds that saw later records: %d of 200\n", advanced);
}

}  // namespace
}  // namespace zorv::store
