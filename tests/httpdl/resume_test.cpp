// The main road end to end: a file added to an engine that runs the HTTP runner is fetched over
// four connections into a folder on another file system; the hosting process is killed partway
// and started again, and the download resumes from what was saved and ends verified in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

using testutil::ReadFile;

std::string MakeTemp(const std::string& parent) {
  std::string pattern = parent + "/zorv-httpdl-e2e-XXXXXX";
  if (!::mkdtemp(pattern.data())) return "";
  return pattern;
}

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_dev;
}

// The resume state files of the work folders in folder.
std::vector<std::string> StateFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (fs::exists(entry.path() / "state.json"))
      out.push_back((entry.path() / "state.json").string());
  }
  return out;
}

struct HostRun {
  std::vector<std::string> lines;
  std::string errors;
  base::ExitStatus status;
};

// Starts the host and reads its lines until it ends; stop_when, given each line, may ask to kill
// it at once.
HostRun RunHost(const std::vector<std::string>& args,
                const std::function<bool(std::string_view)>& stop_when = nullptr) {
  HostRun run;
  auto process = base::Process::Start({.program = ZORV_HTTPDL_HOST, .args = args});
  EXPECT_TRUE(process) << process.error().Message();
  if (!process) return run;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 180s);
  base::Error err = (*process)->ReadLines(
      ctx,
      [&](std::string_view line) {
        run.lines.emplace_back(line);
        if (stop_when && stop_when(line)) (*process)->KillGroup(SIGKILL);
      },
      [&](std::string_view line) { run.errors += std::string(line) + "\n"; });
  cancel();
  EXPECT_FALSE(err) << err.Message();
  run.status = (*process)->Wait();
  return run;
}

bool Contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Resume, KilledAndStartedAgainEndsVerifiedInPlace) {
  const int64_t size = 50 * kMiB;
  const uint64_t seed = 2024;
  testserver::Server server;
  auto route = testserver::Route::Generated(size, seed);
  route.throttle = kMiB;  // per answer: four connections fetch about 4 MiB a second
  server.Serve("/files/big.bin", route);

  const std::string state = MakeTemp(fs::temp_directory_path().string());
  ASSERT_FALSE(state.empty());
  std::string downloads = fs::is_directory("/dev/shm") ? MakeTemp("/dev/shm") : "";
  if (downloads.empty() || DeviceOf(downloads) == DeviceOf(state)) {
    fs::remove_all(downloads);
    GTEST_SKIP() << "needs a second file system at /dev/shm";
  }

  // The work folder goes to the parts folder on the download folder's file system.
  const std::string parts = downloads + "/.zorv";

  // First start: add the download and kill the host once about 20 MiB are in and a resume state
  // has been saved.
  HostRun first = RunHost(
      {"--state", state, "--connections", "4", "--add", server.URL("/files/big.bin"), "--dir",
       downloads, "--cookie", "session=abc"},
      [&](std::string_view line) {
        long long done = 0;
        if (std::sscanf(std::string(line).c_str(), "progress downloading %lld", &done) != 1) {
          return false;
        }
        return done >= 20 * kMiB && !StateFiles(parts).empty();
      });
  ASSERT_EQ(first.status.signal, SIGKILL) << first.errors;
  EXPECT_EQ(server.PeakConcurrent("/files/big.bin"), 4);
  for (const auto& r : server.Requests("/files/big.bin")) {
    EXPECT_TRUE(r.Header("Range").starts_with("bytes=")) << r.Header("Range");
  }
  ASSERT_EQ(StateFiles(parts).size(), 1u);
  EXPECT_TRUE(StateFiles(state + "/work").empty());

  // Second start on the same folder: it resumes and finishes.
  server.ClearLog();
  HostRun second = RunHost({"--state", state, "--connections", "4"});
  ASSERT_TRUE(second.status.ok()) << second.status.String() << "\n" << second.errors;
  EXPECT_TRUE(Contains(second.lines, "finished done"));
  EXPECT_TRUE(Contains(second.lines, "said Started again, from what was saved"));
  EXPECT_TRUE(Contains(second.lines, "said Finished"));
  auto resumed = server.Requests("/files/big.bin");
  ASSERT_FALSE(resumed.empty());
  for (const auto& r : resumed) EXPECT_NE(r.Header("Range"), "bytes=0-");

  const std::string final_path = downloads + "/big.bin";
  EXPECT_EQ(base::SHA256Hex(ReadFile(final_path)), testserver::PatternSHA256Hex(seed, size));
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state + "/work", ec)) {
    left.push_back(entry.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_FALSE(fs::exists(parts));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"});

  auto list = base::json::Parse(ReadFile(state + "/list.json"));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->items.size(), 1u);
  const base::json::Value& saved = list->items[0];
  ASSERT_NE(saved.Find("status"), nullptr);
  EXPECT_EQ(saved.Find("status")->text, "done");
  EXPECT_EQ(saved.Find("path")->text, final_path);
  bool has_cookies = false;
  for (const auto& [key, value] : saved.members) has_cookies = has_cookies || key == "cookies";
  EXPECT_FALSE(has_cookies);

  fs::remove_all(downloads);
  fs::remove_all(state);
}

}  // namespace
}  // namespace zorv
