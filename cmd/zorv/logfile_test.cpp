#include "logfile.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"

namespace zorv::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("zorv-log-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    stderr_path_ = root_ / "stderr.txt";
    stderr_fd_ = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(stderr_fd_, 0);
  }
  void TearDown() override {
    (void)base::Logger::ConfigureDefault("");  // no file: nothing to fail
    plainOutput([](std::string_view) {}, true);
    ::close(stderr_fd_);
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path stderr_path_;
  int stderr_fd_ = -1;
};

// One run's log holds INFO and up from both loggers, in the structured and the plain form, and
// the same lines reach standard error; the next start keeps it as zorv.log.1 and the one after
// drops it.
TEST_F(LogFileTest, EachStartKeepsTheRunBeforeIt) {
  fs::path dir = root_ / "data" / "zorv";  // neither folder exists yet
  auto file = keepLog(dir.string(), stderr_fd_);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(Mode(dir), 0755u);
  EXPECT_EQ(Mode(dir / "zorv.log"), 0600u);

  base::Logger& log = base::Logger::Default();
  log.Debug("not kept");
  log.Info("first run", {{"path", "/a b/c"}});
  log.Warn("careful", {{"err", base::New("disk \"full\"")}});
  log.Error("broken");
  plainLog("couldn't set the browsers up: no");

  std::string text = Read(dir / "zorv.log");
  EXPECT_THAT(text, Not(HasSubstr("DEBUG")));
  EXPECT_THAT(text, Not(HasSubstr("not kept")));
  const RE2 lines(
      "time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) level=INFO "
      "msg=\"first run\" path=\"/a b/c\"\n"
      "time=\\S+ level=WARN msg=careful err=\"disk \\\\\"full\\\\\"\"\n"
      "time=\\S+ level=ERROR msg=broken\n"
      "couldn't set the browsers up: no\n");
  EXPECT_TRUE(RE2::FullMatch(text, lines)) << text;
  EXPECT_EQ(Read(stderr_path_), text);
  ASSERT_FALSE((*file)->Close());

  // After the close, records reach standard error only.
  log.Info("after the close");
  EXPECT_THAT(Read(stderr_path_), HasSubstr("after the close"));
  EXPECT_THAT(Read(dir / "zorv.log"), Not(HasSubstr("after the close")));

  auto second = keepLog(dir.string(), stderr_fd_);
  ASSERT_TRUE(second);
  log.Info("second run");
  EXPECT_EQ(Read(dir / "zorv.log.1"), text);
  EXPECT_THAT(Read(dir / "zorv.log"), Not(HasSubstr("first run")));
  ASSERT_FALSE((*second)->Close());

  auto third = keepLog(dir.string(), stderr_fd_);
  ASSERT_TRUE(third);
  EXPECT_THAT(Read(dir / "zorv.log.1"), HasSubstr("second run"));
  EXPECT_THAT(Read(dir / "zorv.log.1"), Not(HasSubstr("first run")));
  EXPECT_EQ(Read(dir / "zorv.log"), "");
  ASSERT_FALSE((*third)->Close());
}

// A data folder that can't be made (a file stands in its way) fails keepLog, and the loggers
// stay on standard error.
TEST_F(LogFileTest, UnmakeableFolderLeavesTheLoggersAlone) {
  std::ofstream(root_ / "file") << "x";
  plainOutput(
      // The test reads what reached the pipe; a short write shows there.
      [this](std::string_view line) { (void)!::write(stderr_fd_, line.data(), line.size()); },
      true);
  auto file = keepLog((root_ / "file" / "zorv").string(), stderr_fd_);
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().Message(), HasSubstr("not a directory"));
  plainLog("still here");
  EXPECT_TRUE(
      RE2::FullMatch(Read(stderr_path_), "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d still here\n"))
      << Read(stderr_path_);
}

}  // namespace
}  // namespace zorv::cmd
