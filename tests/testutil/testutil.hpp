// Helpers shared by tests that make media with ffmpeg or look at files, and the one scratch
// folder every test uses.
#pragma once

#include <chrono>
#include <functional>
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

// Whether done holds within limit, asked every few milliseconds: for a state that no event
// announces. The limit is generous, so that a loaded machine doesn't fail a sound run; a test
// still ends at once when done holds.
bool Eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(120));

// The whole file ("" when it can't be read).
std::string ReadFile(const std::string& path);

// Replaces the file with data, making missing folders; a failure fails the calling test.
void WriteFile(const std::string& path, std::string_view data);

}  // namespace zorv::testutil
