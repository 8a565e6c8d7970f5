#include "crash.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/format.hpp"
#include "logfile.hpp"

namespace zorv::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs crash in a child process whose log is kept in dir, and returns the log once it died.
std::string CrashLog(const fs::path& dir, const std::function<void()>& crash) {
  fs::remove_all(dir);
  pid_t pid = ::fork();
  if (pid == 0) {
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);  // the report goes to standard error too
    auto file = keepLog(dir.string(), quiet);
    if (!file) ::_exit(3);
    crash();
    ::_exit(4);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4))
      << "the child didn't crash";
  return Read(dir / "zorv.log");
}

// A bad memory access and an abort each leave their name and a backtrace in the log.
TEST(CrashReport, FatalSignalsReachTheLog) {
  fs::path dir = fs::path(::testing::TempDir()) / ("zorv-crash-" + std::to_string(::getpid()));
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);

  std::string fault = CrashLog(dir, [page] { *static_cast<volatile char*>(page) = 1; });
  EXPECT_THAT(fault, HasSubstr(base::Sprintf("zorv crashed: signal SIGSEGV (segmentation fault) "
                                             "at address 0x%x\nbacktrace of the crashing thread:\n",
                                             reinterpret_cast<uintptr_t>(page))));
  // Frames follow, one line each with an address in brackets.
  EXPECT_THAT(fault, MatchesRegex("(.|\n)*thread:\n(.*\\[0x[0-9a-f]+\\]\n)+"));

  std::string abort = CrashLog(dir, [] { std::abort(); });
  EXPECT_THAT(abort, HasSubstr("zorv crashed: signal SIGABRT (aborted)\nbacktrace"));
  EXPECT_THAT(abort, MatchesRegex("(.|\n)*thread:\n(.*\\[0x[0-9a-f]+\\]\n)+"));

  ::munmap(page, 4096);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorv::cmd
