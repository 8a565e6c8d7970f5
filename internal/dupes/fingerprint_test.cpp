// Fingerprints of files through a real ffmpeg (on sound it makes here) and through small stand-ins
// for the ways a decoding run can end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/context.hpp"
#include "dupes/print.hpp"
#include "testutil/testutil.hpp"

namespace zorv::dupes {
namespace {

using namespace std::chrono_literals;
using testutil::RunTool;
using testutil::WriteFile;

// A shell script standing in for ffmpeg.
std::string Script(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

class FingerprintTest : public ::testing::Test {
 protected:
  // Seeded noise kept to the bands the print listens to, under a slow envelope so that their
  // energies rise and fall, made once per test program.
  static std::string Sound(const std::string& name, int seed, int length_s,
                           std::vector<std::string> codec) {
    std::string file = dir_ + "/" + name;
    if (std::filesystem::exists(file)) return file;
    std::vector<std::string> args{
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "anoisesrc=d=" + std::to_string(length_s) +
            ":c=white:r=22050:a=0.6:seed=" + std::to_string(seed),
        "-af",
        "highpass=f=250,lowpass=f=2500,"
        "volume='0.15+0.85*abs(sin(2*PI*t*0.9))*abs(sin(2*PI*t*0.23))':eval=frame"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(file);
    RunTool("ffmpeg", args);
    return file;
  }

  static void SetUpTestSuite() {
    char pattern[] = "/tmp/zorv-print-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:duration=1",
                       "-c:v", "mpeg4", dir_ + "/silent.mkv"});
    WriteFile(dir_ + "/notes.txt", "not a sound at all\n");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static Print PrintOf(const std::string& file) {
    auto print = Fingerprint(base::Context(), "", file);
    EXPECT_TRUE(print) << file << ": " << print.error().Message();
    return print.value_or(Print{});
  }

  static std::string dir_;
};

std::string FingerprintTest::dir_;

TEST_F(FingerprintTest, OneSoundSavedTwiceIsAlikeAndAnotherIsNot) {
  // 125 seconds, of which only the first 120 are decoded.
  const Print flac = PrintOf(Sound("one.flac", 1, 125, {"-c:a", "flac"}));
  const Print mp3 = PrintOf(Sound("one.mp3", 1, 125, {"-c:a", "libmp3lame", "-b:a", "128k"}));
  const Print other = PrintOf(Sound("two.flac", 2, 125, {"-c:a", "flac"}));
  EXPECT_EQ(flac.size(), 5159u);  // the first 120 seconds only
  EXPECT_EQ(mp3.size(), 5159u);
  EXPECT_GE(Likeness(flac, mp3), 0.8);
  EXPECT_LT(Likeness(flac, other), 0.65);
  EXPECT_LT(Likeness(mp3, other), 0.65);
}

TEST_F(FingerprintTest, FilesWithoutSound) {
  for (const char* name : {"silent.mkv", "notes.txt", "missing.flac"}) {
    auto print = Fingerprint(base::Context(), "", dir_ + "/" + name);
    ASSERT_FALSE(print) << name;
    EXPECT_TRUE(base::Is(print.error(), ErrNoSound)) << name << ": " << print.error().Message();
    EXPECT_EQ(print.error().Message(), "its sound can't be read");
  }
}

TEST_F(FingerprintTest, MissingFFmpegFailsTheStart) {
  auto print = Fingerprint(base::Context(), dir_ + "/no-such-ffmpeg", dir_ + "/notes.txt");
  ASSERT_FALSE(print);
  EXPECT_FALSE(base::Is(print.error(), ErrNoSound));
  EXPECT_NE(print.error().Message().find("no-such-ffmpeg"), std::string::npos)
      << print.error().Message();
}

// Stand-ins that write raw sound the way ffmpeg ends: cleanly, with an odd byte count, or failing
// part way. 4608 bytes are 2304 samples, one word.
TEST_F(FingerprintTest, WhatARunLeavesBehind) {
  struct Case {
    const char* name;
    std::string body;
    size_t words;  // or, with fails, the run gives no print
    bool fails;
  } cases[] = {
      {"whole", "head -c 4608 /dev/urandom", 1, false},
      {"odd byte count", "head -c 4609 /dev/urandom", 1, false},
      {"fails after some sound", "head -c 4609 /dev/urandom; exit 1", 1, false},
      {"fails after too little sound", "head -c 4000 /dev/urandom; exit 1", 0, false},
      {"fails after one byte", "head -c 1 /dev/urandom; exit 1", 0, true},
      {"fails silently", "exit 1", 0, true},
      {"ends cleanly without sound", "exit 0", 0, false},
  };
  for (const Case& c : cases) {
    std::string fake = Script(dir_ + "/fake-ffmpeg", c.body);
    auto print = Fingerprint(base::Context(), fake, dir_ + "/notes.txt");
    if (c.fails) {
      ASSERT_FALSE(print) << c.name;
      EXPECT_TRUE(base::Is(print.error(), ErrNoSound)) << c.name;
      continue;
    }
    ASSERT_TRUE(print) << c.name << ": " << print.error().Message();
    EXPECT_EQ(print->size(), c.words) << c.name;
  }
}

// With no path given, "ffmpeg" is looked up on the search path and handed its arguments as
// separate words, in this order.
TEST_F(FingerprintTest, EmptyPathRunsFFmpegFromTheSearchPath) {
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  const std::string file = dir_ + "/a song; with 'quotes'.flac";
  Script(bin + "/ffmpeg", "[ $# -eq 16 ] && [ \"$5\" = \"" + file +
                              "\" ] && [ \"$*\" = \"-v error -nostdin -i " + file +
                              " -t 120 -map 0:a:0 -ac 1 -ar 11025 -f s16le -\" ] || exit 3\n"
                              "head -c 4608 /dev/zero");
  std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  auto print = Fingerprint(base::Context(), "", file);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(print) << print.error().Message();
  EXPECT_EQ(*print, Print{0});
}

// A relative path whose first part looks like a protocol name is still read as a file.
TEST_F(FingerprintTest, RelativePathIsReadAsAFile) {
  const std::string sound = Sound("short.flac", 3, 3, {"-c:a", "flac"});
  std::filesystem::copy_file(sound, dir_ + "/x:short.flac");
  const std::filesystem::path old_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto print = Fingerprint(base::Context(), "", "x:short.flac");
  std::filesystem::current_path(old_dir);
  ASSERT_TRUE(print) << print.error().Message();
  EXPECT_FALSE(print->empty());
  EXPECT_EQ(*print, PrintOf(sound));
}

// ffmpeg stuck opening a pipe nobody writes to: cancelling ends the run and leaves no reader.
TEST_F(FingerprintTest, CancellingKillsTheRun) {
  const std::string fifo = dir_ + "/stuck.flac";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto result =
      std::async(std::launch::async, [&, ctx = ctx] { return Fingerprint(ctx, "", fifo); });
  // Opening the write end without blocking works once ffmpeg has the read end open; keep it
  // open (and silent) so ffmpeg waits for data.
  int writer = -1;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       writer < 0 && std::chrono::steady_clock::now() < until;) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(writer, 0) << "ffmpeg never opened the pipe";
  cancel();
  auto print = result.get();
  ::close(writer);
  ASSERT_FALSE(print);
  EXPECT_TRUE(base::Is(print.error(), base::kCanceled)) << print.error().Message();
  // No reader is left on the pipe: ffmpeg is gone.
  int again = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_LT(again, 0);
  EXPECT_EQ(errno, ENXIO);
  if (again >= 0) ::close(again);
}

}  // namespace
}  // namespace zorv::dupes
