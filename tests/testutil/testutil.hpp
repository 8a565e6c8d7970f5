// Helpers shared by tests that make media with ffmpeg or look at files, and the one scratch
// folder every test uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::testutil {

// A new owner-only folder for one test, removed with everything in it when it goes. A failure to
// make it fails the calling test.
class TempDir {
 public:
  // In the system's temporary folder.
  TempDir();
  // In parent, which must exist (for tests that need the folder on a given file system).
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the folder.
  std::string operator/(std::string_view name) const;
  // Writes a file of the given name and mode with data; its path.
  std::string File(std::string_view name, std::string_view data, unsigned mode = 0644) const;
  // Makes a folder of the given name (and its parents); its path.
  std::string Sub(std::string_view name) const;

 private:
  std::string path_;
};

// Runs a tool to its end within a minute and returns its standard output; a failure to start or
// a non-zero exit fails the calling test, naming what the tool said.
std::string RunTool(const std::string& program, std::vector<std::string> args);

// Whether done holds within limit, asked every few milliseconds. Only for a state that no event
// announces (no callback, channel, log line, file watch or process end tells of it): where the
// code under test tells of the change, wait for that with Changes. The limit is generous, so that
// a loaded machine doesn't fail a sound run; a test still ends at once when done holds.
bool Eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(120));

// Whether done holds within limit, asked at once and again at every change to a file in folder
// (written, made, moved in): for the stand-in programs that note their runs in files there.
bool UntilFilesChange(const std::string& folder, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(120));

// What a test hears from the code under test through its callbacks: each Tell counts one event
// and wakes the waiters, so that a wait ends with the event it waits for. Safe from any thread.
class Changes {
 public:
  // One event more (after the callback changed what a waiter looks at).
  void Tell();
  // The events so far.
  int Count() const;
  // Whether n events came within limit.
  bool WaitCount(int n, std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Whether done holds within limit, asked at once and again after every event.
  bool Until(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(120)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int count_ = 0;
};

// The whole file ("" when it can't be read).
std::string ReadFile(const std::string& path);

// Replaces the file with data, making missing folders; a failure fails the calling test.
void WriteFile(const std::string& path, std::string_view data);

}  // namespace zorv::testutil
