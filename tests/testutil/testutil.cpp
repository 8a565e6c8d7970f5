/*
 * Gives tests scratch folders, files, tool runs and several ways to wait for a state. Failures are
 * reported through non-fatal gtest expectations, so the helpers still return and the calling test
 * goes on. The waits differ in what wakes them: Eventually polls by the clock, UntilFilesChange
 * sleeps on inotify, and Changes sleeps on a condition variable that Tell signals. Those that take
 * a done condition look once more when time runs out, so a change at the last moment still counts.
 */
#include "testutil/testutil.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"

namespace zorv::testutil {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  auto made = base::MakeTempDir(parent + "/zorv-test-");
  EXPECT_TRUE(made) << made.error().Message();
  // On failure path_ stays empty, which the destructor takes as nothing to remove.
  if (made) path_ = std::move(*made);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // A test that left something unremovable behind has failed already or doesn't care.
  (void)base::RemoveAll(path_);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDir::File(std::string_view name, std::string_view data, unsigned mode) const {
  std::string path = *this / name;
  WriteFile(path, data);
  // The mode is set after the writing, so a read-only mode doesn't get in its way and the umask
  // doesn't alter it.
  EXPECT_TRUE(base::Chmod(path, static_cast<mode_t>(mode)).ok()) << "chmod " << path;
  return path;
}

std::string TempDir::Sub(std::string_view name) const {
  std::string path = *this / name;
  base::Error err = base::MakeDirs(path, 0700);
  EXPECT_FALSE(err) << err.Message();
  return path;
}

std::string RunTool(const std::string& program, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto out = base::RunCommand(ctx, base::Command{.program = program, .args = std::move(args)});
  // The command has ended by now; this releases the timeout's context before the result is looked
  // at.
  cancel();
  EXPECT_TRUE(out) << program << ": " << out.error().Message();
  if (!out) return "";
  // A non-zero exit fails the test, but the output is still returned.
  EXPECT_TRUE(out->status.ok()) << program << " " << out->status.String() << ": " << out->err;
  return out->out;
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The pause sits in the loop's step, so done is asked before the first sleep.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (done()) return true;
  }
  return done();
}

bool UntilFilesChange(const std::string& folder, const std::function<bool()>& done,
                      std::chrono::seconds limit) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0) << "inotify";
  if (fd < 0) return done();
  // Watched before the first look, so that no change between the two is missed.
  int wd = ::inotify_add_watch(fd, folder.c_str(),
                               IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
  EXPECT_GE(wd, 0) << "watching " << folder;
  auto end = std::chrono::steady_clock::now() + limit;
  bool held = done();
  // Without a working watch no event could end the wait, so the loop is skipped.
  while (!held && wd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Zero means that the time is up. An interrupted poll gives a negative value and goes on to
    // another look.
    if (::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    char events[4096];
    // Empties the queue before done is asked; left-over events would wake the next poll at once. A
    // change during done queues a new event and isn't lost. The descriptor is non-blocking, so the
    // read ends when the queue is empty.
    while (::read(fd, events, sizeof events) > 0) {
    }
    held = done();
  }
  ::close(fd);
  return held || done();
}

void Changes::Tell() {
  std::lock_guard lock(mu_);
  count_++;
  changed_.notify_all();
}

int Changes::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool Changes::WaitCount(int n, std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  // Counts from the object's creation: events before the call are included, and n is a total, not
  // a number of further events.
  return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
}

bool Changes::Until(const std::function<bool()>& done, std::chrono::seconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    // Noted before done is asked. If a Tell raises the count from 3 to 4 while done runs, the wait
    // below sees 4 != 3 and returns at once.
    int seen = count_;
    // done may take the code under test's own locks: asked without this one.
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (!changed_.wait_until(lock, end, [&] { return count_ != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  // The error code keeps a failure here from throwing; a folder that is still missing then shows
  // as a failed open below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  EXPECT_TRUE(out.good()) << "writing " << path;
}

}  // namespace zorv::testutil
