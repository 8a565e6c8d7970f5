/*
 * Checks KnowsOf against small shell scripts that stand in for yt-dlp. Each test gets a fresh
 * directory, and each script run there appends a line to the file "asked", so the number of lines
 * tells a real run from an answer taken from memory. The tests cover reading the options, asking
 * again after a failure, sharing one run between threads, and asking again once the file has
 * changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ytdlp/args.hpp"

namespace zorv::ytdlp {
namespace {

namespace fs = std::filesystem;

class KnowsOfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string and not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "zorv-knows-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A yt-dlp stand-in whose help is `help`; every run is counted in the file "asked".
  std::string Fake(const std::string& name, const std::string& help, int exit_code = 0) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream closes when this statement ends, so the script is complete before it is
    // made executable and run. The quoted HELP stops the shell from expanding the help text, and
    // the sleep keeps a run going long enough for other threads to arrive during it.
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\necho x >> \"$(dirname \"$0\")/asked\"\nsleep 0.2\ncat <<'HELP'\n"
        << help << "\nHELP\nexit " << exit_code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  int Asked() {
    // Before the first run there is no such file; reading then fails at once and the count is 0.
    std::ifstream in(dir_ + "/asked");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n++;
    return n;
  }

  std::string dir_;
};

const char* kOldHelp =
    "    --no-colors                     Do not emit color codes in output (Alias:\n"
    "                                    --no-colours)\n"
    "    -q, --quiet                     Activate quiet mode\n";
const char* kNewHelp =
    "    --color [STREAM:]POLICY         Whether to emit color codes in output\n"
    "    --no-quiet                      Deactivate quiet mode. (Default)\n"
    "    --js-runtimes RUNTIME[:PATH]    Additional JavaScript runtime to enable\n";

TEST_F(KnowsOfTest, ReadsTheHelpOfEachFile) {
  EXPECT_EQ(KnowsOf(Fake("old", kOldHelp)), (Knows{false, false, false}));
  EXPECT_EQ(KnowsOf(Fake("new", kNewHelp)), (Knows{true, true, true}));
  EXPECT_EQ(KnowsOf(Fake("part", "    --no-quiet   x\n")), (Knows{false, true, false}));
}

TEST_F(KnowsOfTest, AFailedAnswerIsNeverKept) {
  std::string ytdlp = Fake("broken", kOldHelp, 2);
  EXPECT_FALSE(KnowsOf(ytdlp).has_value());
  EXPECT_FALSE(KnowsOf(ytdlp).has_value());
  EXPECT_EQ(Asked(), 2);  // asked again, not answered from memory
  EXPECT_FALSE(KnowsOf(dir_ + "/missing").has_value());
}

TEST_F(KnowsOfTest, AsksOnceForConcurrentCallersAndAgainWhenTheFileChanges) {
  std::string ytdlp = Fake("yt-dlp", kOldHelp);
  std::vector<std::thread> callers;
  std::vector<Knows> answers(6);
  for (size_t i = 0; i < answers.size(); i++) {
    // Each thread writes only its own element of a vector sized beforehand, so the answers need no
    // lock.
    callers.emplace_back([&, i] { answers[i] = KnowsOf(ytdlp).value_or(Knows{}); });
  }
  for (std::thread& t : callers) t.join();
  for (const Knows& k : answers) EXPECT_EQ(k, (Knows{false, false, false}));
  EXPECT_EQ(Asked(), 1);
  EXPECT_EQ(KnowsOf(ytdlp), (Knows{false, false, false}));
  EXPECT_EQ(Asked(), 1);

  // yt-dlp updated itself: a new file with a new size.
  Fake("yt-dlp", kNewHelp);
  // The path is the same, but the longer help gives the file another size, so its key differs from
  // the remembered one.
  EXPECT_EQ(KnowsOf(ytdlp), (Knows{true, true, true}));
  EXPECT_EQ(Asked(), 2);
}

}  // namespace
}  // namespace zorv::ytdlp
