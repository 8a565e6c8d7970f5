#include "tools/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "testutil/testutil.hpp"

namespace zorv::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testutil::TempDir;

std::string WriteFile(const std::string& path, const std::string& text, int mode = 0755) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

using testutil::ReadFile;

std::string Stub(const std::string& dir, const std::string& name) {
  return WriteFile((fs::path(dir) / name).string(), "#!/bin/sh\nexit 0\n");
}

void SetModTime(const std::string& path, std::chrono::seconds ago) {
  auto t = fs::file_time_type::clock::now() - ago;
  fs::last_write_time(path, t);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Logged {
  std::mutex mu;
  std::vector<base::Record> records;
  base::Logger logger() {
    return base::Logger::ToFunction([this](const base::Record& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    });
  }
  std::string Attr(size_t i, const std::string& key) {
    for (const auto& a : records.at(i).attrs) {
      if (a.key == key) return a.value;
    }
    return "<missing>";
  }
};

TEST(Find, ZorvToolsComesFirst) {
  TempDir t;
  std::string env = t.Sub("env"), tools = t.Sub("tools"), program = t.Sub("program");
  for (const char* name : {"ffmpeg", "ffprobe", "yt-dlp"}) Stub(tools, name);
  std::string ffmpeg = Stub(env, "ffmpeg");
  std::string ffprobe = Stub(env, "ffprobe");
  ScopedEnv path("PATH", t.Sub("empty-path"));

  Paths got = detail::findIn(env, tools, program);
  EXPECT_EQ(got.FFmpeg, ffmpeg);
  EXPECT_EQ(got.FFprobe, ffprobe);
  EXPECT_EQ(got.YtDLP, (fs::path(tools) / "yt-dlp").string());
  EXPECT_EQ(got.Node, "");
}

TEST(Find, HonoursTheZorvToolsVariable) {
  TempDir t;
  std::string env = t.Sub("env"), tools = t.Sub("tools");
  std::string ytdlp = Stub(env, "yt-dlp");
  Stub(tools, "yt-dlp");
  std::string ffmpeg = Stub(tools, "ffmpeg");
  ScopedEnv zorv_tools("ZORV_TOOLS", env);
  ScopedEnv path("PATH", t.Sub("empty-path"));

  Paths got = Find(tools);
  EXPECT_EQ(got.YtDLP, ytdlp);
  EXPECT_EQ(got.FFmpeg, ffmpeg);
}

TEST(Find, ToolsBesideTheProgramComeAfterTheToolsFolder) {
  TempDir t;
  std::string tools = t.Sub("tools"), program = t.Sub("program");
  std::string shipped_ytdlp = Stub(program + "/tools", "yt-dlp");
  std::string ffmpeg = Stub(tools, "ffmpeg");
  Stub(program + "/tools", "ffmpeg");
  ScopedEnv path("PATH", t.Sub("empty-path"));

  Paths got = detail::findIn("", tools, program);
  EXPECT_EQ(got.YtDLP, shipped_ytdlp);
  EXPECT_EQ(got.FFmpeg, ffmpeg);
}

TEST(Find, FfprobeBesideTheChosenFfmpegWins) {
  TempDir t;
  std::string tools = t.Sub("tools"), bin = t.Sub("bin");
  Stub(tools, "ffprobe");
  std::string ffmpeg = Stub(bin, "ffmpeg");
  std::string ffprobe = Stub(bin, "ffprobe");
  ScopedEnv path("PATH", "relative:" + bin);

  Paths got = detail::findIn("", tools, "");
  EXPECT_EQ(got.FFmpeg, ffmpeg);
  EXPECT_EQ(got.FFprobe, ffprobe);
}

TEST(Find, NodeComesFromPathOnly) {
  TempDir t;
  std::string tools = t.Sub("tools"), bin = t.Sub("bin");
  Stub(tools, "node");
  ScopedEnv path("PATH", t.Sub("empty-path"));
  EXPECT_EQ(detail::findIn(tools, tools, "").Node, "");

  std::string node = Stub(bin, "node");
  ScopedEnv path2("PATH", bin);
  EXPECT_EQ(detail::findIn(tools, tools, "").Node, node);
}

TEST(Find, SkipsFoldersFilesThatCannotRunAndTheCurrentFolder) {
  TempDir t;
  std::string a = t.Sub("a"), b = t.Sub("b"), cwd = t.Sub("cwd");
  fs::create_directories(fs::path(a) / "ffmpeg");              // a folder
  WriteFile((fs::path(b) / "ffmpeg").string(), "data", 0644);  // not executable
  Stub(cwd, "ffmpeg");
  std::string old_cwd = fs::current_path();
  fs::current_path(cwd);
  ScopedEnv path("PATH", ":.:" + t.Sub("empty-path"));
  std::string got = detail::find("ffmpeg", {a, b});
  fs::current_path(old_cwd);
  EXPECT_EQ(got, "");
}

TEST(PrepareYtDLP, CopiesTheShippedFileAsAnExecutable) {
  TempDir t;
  std::string shipped = WriteFile(t.path() + "/program/tools/yt-dlp", "shipped v1", 0555);
  std::string tools = t.path() + "/data/tools";
  Logged logged;

  std::string copy = detail::prepare(shipped, tools, logged.logger());
  EXPECT_EQ(copy, tools + "/yt-dlp");
  EXPECT_EQ(ReadFile(copy), "shipped v1");
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(copy + ".download"));
  EXPECT_TRUE(logged.records.empty());
}

TEST(PrepareYtDLP, KeepsACopyAsNewAsTheShippedFile) {
  TempDir t;
  std::string shipped = WriteFile(t.path() + "/program/tools/yt-dlp", "shipped v1");
  std::string copy = WriteFile(t.path() + "/tools/yt-dlp", "updated itself");
  SetModTime(shipped, std::chrono::seconds(100));
  SetModTime(copy, std::chrono::seconds(100));
  EXPECT_EQ(detail::prepare(shipped, t.path() + "/tools", base::Logger()), copy);
  EXPECT_EQ(ReadFile(copy), "updated itself");

  SetModTime(copy, std::chrono::seconds(10));
  EXPECT_EQ(detail::prepare(shipped, t.path() + "/tools", base::Logger()), copy);
  EXPECT_EQ(ReadFile(copy), "updated itself");
}

TEST(PrepareYtDLP, ANewerShippedFileReplacesTheCopy) {
  TempDir t;
  std::string shipped = WriteFile(t.path() + "/program/tools/yt-dlp", "shipped v2");
  std::string copy = WriteFile(t.path() + "/tools/yt-dlp", "old copy", 0600);
  WriteFile(copy + ".download", "left over from a crash");
  SetModTime(copy, std::chrono::seconds(100));
  EXPECT_EQ(detail::prepare(shipped, t.path() + "/tools", base::Logger()), copy);
  EXPECT_EQ(ReadFile(copy), "shipped v2");
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0755));
}

TEST(PrepareYtDLP, NothingShippedGivesEmptyAndCopiesNothing) {
  TempDir t;
  std::string tools = t.path() + "/tools";
  EXPECT_EQ(detail::prepare(t.path() + "/program/tools/yt-dlp", tools, base::Logger()), "");
  EXPECT_FALSE(fs::exists(tools));
}

TEST(PrepareYtDLP, AFailedCopyIsAWarningAndEmpty) {
  TempDir t;
  std::string shipped = WriteFile(t.path() + "/program/tools/yt-dlp", "shipped");
  std::string not_a_folder = WriteFile(t.path() + "/tools", "a file where the folder goes");
  Logged logged;
  EXPECT_EQ(detail::prepare(shipped, not_a_folder, logged.logger()), "");
  ASSERT_EQ(logged.records.size(), 1u);
  EXPECT_EQ(logged.records[0].level, base::Level::kWarn);
  EXPECT_EQ(logged.records[0].message, "couldn't set up yt-dlp for updates");
  EXPECT_NE(logged.Attr(0, "err"), "");
}

TEST(PrepareYtDLP, WithoutAShippedFileBesideThisProgramGivesEmpty) {
  TempDir t;
  EXPECT_EQ(PrepareYtDLP(t.path() + "/tools", base::Logger()), "");
  EXPECT_FALSE(fs::exists(t.path() + "/tools"));
}

TEST(LastLine, TakesTheLastLineTrimmed) {
  EXPECT_EQ(detail::lastLine("  one\ntwo  \n\n"), "two");
  EXPECT_EQ(detail::lastLine("only"), "only");
  EXPECT_EQ(detail::lastLine("a\n   b c \r\n"), "b c");
  EXPECT_EQ(detail::lastLine(" \n "), "");
}

TEST(IsVersion, AcceptsOnlyYtDlpsVersionForms) {
  for (const char* good : {"stable", "2025.01.15", "2023.3.4", "2024.03.10.232654",
                           "stable@2025.01.15", "nightly@2025.01.16.123456"}) {
    EXPECT_TRUE(detail::isVersion(good)) << good;
  }
  for (const char* bad : {"", "nightly", "someone/fork@2025.01.15", "@2025.01.15", "stable@",
                          "2025.01.15 --exec x", "../2025.01.15", "latest", "2025-01-15"}) {
    EXPECT_FALSE(detail::isVersion(bad)) << bad;
  }
}

// A yt-dlp stand-in that records its arguments and prints what it is told.
std::string FakeYtDlp(const TempDir& t, const std::string& body) {
  return WriteFile(t.path() + "/bin/yt-dlp",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" + body);
}

std::string ArgsOf(const TempDir& t) { return ReadFile(t.path() + "/bin/args"); }

TEST(UpdateYtDLP, RunsTheUpdateAndLogsItsLastLine) {
  TempDir t;
  std::string ytdlp = FakeYtDlp(t,
                                "echo 'Current version: stable@2023.03.04'\n"
                                "echo 'Updated yt-dlp to stable@2025.01.15' >&2\n");
  Logged logged;
  UpdateYtDLP(base::Context::Background(), ytdlp, "2025.01.15", logged.logger());
  EXPECT_EQ(ArgsOf(t), "--update-to\n2025.01.15\n--ignore-config\n");
  ASSERT_EQ(logged.records.size(), 1u);
  EXPECT_EQ(logged.records[0].level, base::Level::kInfo);
  EXPECT_EQ(logged.records[0].message, "yt-dlp update");
  EXPECT_EQ(logged.Attr(0, "result"), "Updated yt-dlp to stable@2025.01.15");
}

TEST(UpdateYtDLP, AnEmptyVersionAsksForStable) {
  TempDir t;
  std::string ytdlp = FakeYtDlp(t, "echo ok\n");
  UpdateYtDLP(base::Context::Background(), ytdlp, "", base::Logger());
  EXPECT_EQ(ArgsOf(t), "--update-to\nstable\n--ignore-config\n");
}

TEST(UpdateYtDLP, AnEmptyPathStartsNothing) {
  Logged logged;
  UpdateYtDLP(base::Context::Background(), "", "2025.01.15", logged.logger());
  EXPECT_TRUE(logged.records.empty());
}

TEST(UpdateYtDLP, AFailureIsAWarningWithWhatItSaid) {
  TempDir t;
  std::string ytdlp = FakeYtDlp(t,
                                "echo 'ERROR: You installed yt-dlp with a package manager' >&2\n"
                                "exit 1\n");
  Logged logged;
  UpdateYtDLP(base::Context::Background(), ytdlp, "", logged.logger());
  ASSERT_EQ(logged.records.size(), 1u);
  EXPECT_EQ(logged.records[0].level, base::Level::kWarn);
  EXPECT_EQ(logged.records[0].message, "yt-dlp couldn't update itself");
  EXPECT_EQ(logged.Attr(0, "err"), "exit status 1");
  EXPECT_EQ(logged.Attr(0, "said"), "ERROR: You installed yt-dlp with a package manager");
}

TEST(UpdateYtDLP, AVersionThatIsNotYtDlpsIsRefused) {
  TempDir t;
  std::string ytdlp = FakeYtDlp(t, "echo ran\n");
  Logged logged;
  UpdateYtDLP(base::Context::Background(), ytdlp, "someone/fork@master", logged.logger());
  EXPECT_FALSE(fs::exists(t.path() + "/bin/args"));
  ASSERT_EQ(logged.records.size(), 1u);
  EXPECT_EQ(logged.records[0].message, "yt-dlp couldn't update itself");
  EXPECT_THAT(logged.Attr(0, "err"), HasSubstr("someone/fork@master"));
}

TEST(UpdateYtDLP, ARunThatOutlastsItsLimitIsKilled) {
  TempDir t;
  std::string ytdlp = FakeYtDlp(t, "sleep 60\n");
  Logged logged;
  auto start = std::chrono::steady_clock::now();
  detail::update(base::Context::Background(), ytdlp, "stable", std::chrono::milliseconds(300),
                 logged.logger());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_EQ(logged.records.size(), 1u);
  EXPECT_EQ(logged.records[0].message, "yt-dlp couldn't update itself");
  EXPECT_EQ(logged.Attr(0, "err"), "context deadline exceeded");
}

}  // namespace
}  // namespace zorv::tools
