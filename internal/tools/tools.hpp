// Finding the outside programs (yt-dlp, ffmpeg, ffprobe, Node.js) and keeping a writable copy of
// the yt-dlp that ships beside the program, so that yt-dlp can update itself.
//
// At start the program calls PrepareYtDLP with its tools folder, keeps the answer as the yt-dlp
// that the updater updates, then calls Find with the same folder. The tools folder is searched
// before the folder beside the program, so the writable copy is the yt-dlp that runs.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace zorv::tools {

// The full path of each program found; empty when it was not found.
struct Paths {
  std::string YtDLP;
  std::string FFmpeg;
  std::string FFprobe;
  std::string Node;

  friend bool operator==(const Paths&, const Paths&) = default;
};

// Searches, in order, the folder named by ZORV_TOOLS, `tools_dir` and the folder "tools" beside
// the program's executable, then PATH. An ffprobe beside the ffmpeg found comes first; Node.js is
// taken from PATH only.
Paths Find(const std::string& tools_dir);

// Makes or refreshes the writable copy of the shipped yt-dlp in `tools_dir` and returns its
// path; empty when nothing ships or the copy failed (logged as a warning).
std::string PrepareYtDLP(const std::string& tools_dir,
                         const base::Logger& log = base::Logger::Default());

// Lets the yt-dlp at `ytdlp` update itself to `version` (a date version such as "2025.01.15",
// or empty for the latest stable one). Reports only to the log.
void UpdateYtDLP(const base::Context& ctx, const std::string& ytdlp, const std::string& version,
                 const base::Logger& log = base::Logger::Default());

namespace detail {

// The program's file name on this system ("yt-dlp" here, "yt-dlp.exe" on Windows).
std::string programFile(const std::string& name);

// The folder of this program's own executable, or empty.
std::string exeDir();

// Find with the ZORV_TOOLS value and the program's folder given.
Paths findIn(const std::string& env_tools, const std::string& tools_dir,
             const std::string& program_dir);

// The first executable file called `name` in the folders, then on PATH; empty when none.
std::string find(const std::string& name, const std::vector<std::string>& folders);

// PrepareYtDLP with the shipped file given.
std::string prepare(const std::string& shipped, const std::string& tools_dir,
                    const base::Logger& log);

// Reads `from` whole and writes it as the executable `to` (writeExecutable).
base::Error copyFile(const std::string& from, const std::string& to);
// Writes bytes to path + ".download" (mode 0755, folders made) and renames it over path.
base::Error writeExecutable(const std::string& path, const std::string& bytes);

// The last line of the trimmed text, trimmed.
std::string lastLine(const std::string& text);

// Whether the text is a yt-dlp version: "stable" or a date version ("2025.01.15", with an
// optional build number after it), which may follow a channel's name and "@"
// ("stable@2025.01.15").
bool isVersion(const std::string& version);

// UpdateYtDLP with its time limit given.
void update(const base::Context& ctx, const std::string& ytdlp, const std::string& version,
            base::Duration limit, const base::Logger& log);

}  // namespace detail

}  // namespace zorv::tools
