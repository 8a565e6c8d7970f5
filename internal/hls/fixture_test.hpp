// Test media made with ffmpeg at test time: a three-variant HLS stream (720p, 480p and 360p at
// constant bit rates, MPEG-TS pieces of one second) and a single-file variant whose pieces are
// byte ranges of one fMP4 file.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace zorv::hls::testing {

struct HlsFixture {
  std::filesystem::path dir;  // master.m3u8, v0..v2/index.m3u8 + seg*.ts, single/index.m3u8
  std::string error;          // why it could not be made
};

namespace fixture_detail {

// The two ffmpeg runs that make the stream in dir.
inline std::vector<base::Command> Commands(const std::filesystem::path& dir) {
  // clang-format off
  base::Command variants{
      .program = "ffmpeg",
      .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",
               "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=10:duration=24",
               "-f", "lavfi", "-i", "sine=frequency=440:duration=24",
               "-filter_complex", "[0:v]split=3[a][b][c];[b]scale=854:480[b2];[c]scale=640:360[c2]",
               "-map", "[a]", "-map", "[b2]", "-map", "[c2]",
               "-map", "1:a", "-map", "1:a", "-map", "1:a",
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-keyint_min", "10",
               "-sc_threshold", "0", "-x264-params", "nal-hrd=cbr",
               "-b:v:0", "400k", "-minrate:v:0", "400k", "-maxrate:v:0", "400k", "-bufsize:v:0", "400k",
               "-b:v:1", "200k", "-minrate:v:1", "200k", "-maxrate:v:1", "200k", "-bufsize:v:1", "200k",
               "-b:v:2", "100k", "-minrate:v:2", "100k", "-maxrate:v:2", "100k", "-bufsize:v:2", "100k",
               "-c:a", "aac", "-b:a", "32k",
               "-var_stream_map", "v:0,a:0 v:1,a:1 v:2,a:2", "-master_pl_name", "master.m3u8",
               "-hls_time", "1", "-hls_playlist_type", "vod",
               "-hls_segment_filename", "v%v/seg%03d.ts", "-f", "hls", "v%v/index.m3u8"},
      .dir = dir.string()};
  base::Command single{
      .program = "ffmpeg",
      .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",
               "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=24",
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-b:v", "100k",
               "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
               "-hls_flags", "single_file", "-f", "hls", "single/index.m3u8"},
      .dir = dir.string()};
  // clang-format on
  return {variants, single};
}

// The runs' arguments, one line each: a copy made with other arguments is made again.
inline std::string Key(const std::vector<base::Command>& commands) {
  std::string key;
  for (const auto& cmd : commands) {
    for (const auto& arg : cmd.args) key += arg + " ";
    key += "\n";
  }
  return key;
}

inline std::string Make(const std::filesystem::path& dir,
                        const std::vector<base::Command>& commands) {
  std::filesystem::create_directories(dir / "single");
  for (const auto& cmd : commands) {
    auto out = base::RunCommand(base::Context::Background(), cmd);
    if (!out) return out.error().Message();
    if (!out->status.ok()) return "ffmpeg: " + out->status.String() + ": " + out->err;
  }
  return "";
}

}  // namespace fixture_detail

// Makes the stream once for all test programs of the build (in the build folder, under a lock,
// so test processes running side by side share one copy) and returns where it is.
inline const HlsFixture& MakeHlsFixture() {
  static const HlsFixture fixture = [] {
    HlsFixture f;
    const std::filesystem::path root = std::filesystem::path(ZORV_BINARY_DIR) / "testmedia";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    f.dir = root / "hls-three-variants";
    const int lock = ::open((root / "hls.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      f.error = "can't lock the test media folder";
      if (lock >= 0) ::close(lock);
      return f;
    }
    const std::filesystem::path done = f.dir / "done";
    const auto commands = fixture_detail::Commands(f.dir);
    const std::string key = fixture_detail::Key(commands);
    std::ifstream in(done);
    std::string made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (made != key) {
      std::filesystem::remove_all(f.dir, ec);
      f.error = fixture_detail::Make(f.dir, commands);
      if (f.error.empty()) std::ofstream(done) << key;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return f;
  }();
  return fixture;
}

}  // namespace zorv::hls::testing
