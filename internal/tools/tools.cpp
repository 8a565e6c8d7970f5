#include "tools/tools.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/process.hpp"
#include "platform/rename.hpp"

namespace zorv::tools {

namespace fs = std::filesystem;

namespace {

constexpr base::Duration kUpdateLimit = std::chrono::seconds(300);

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An existing file, not a folder, that may be run.
bool IsProgram(const std::string& path) {
  auto st = base::Stat(path);
  return st && !S_ISDIR(st->st_mode) && (st->st_mode & 0111) != 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

// Modification time, or false when the file is missing.
bool ModTime(const std::string& path, struct timespec* out) {
  auto st = base::Stat(path);
  if (!st) return false;
  *out = st->st_mtim;
  return true;
}

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

namespace detail {

std::string programFile(const std::string& name) { return name; }

std::string exeDir() {
  auto exe = base::ReadLink("/proc/self/exe");
  if (!exe || exe->empty()) return "";
  return fs::path(*exe).parent_path().string();
}

std::string find(const std::string& name, const std::vector<std::string>& folders) {
  std::string file = programFile(name);
  for (const std::string& folder : folders) {
    std::string path = Join(folder, file);
    if (IsProgram(path)) return path;
  }
  std::stringstream path_list(Env("PATH"));
  std::string folder;
  while (std::getline(path_list, folder, ':')) {
    // Only absolute folders: the current folder (an empty or relative entry) is not accepted.
    if (folder.empty() || folder[0] != '/') continue;
    std::string path = Join(folder, file);
    if (IsProgram(path)) return path;
  }
  return "";
}

Paths findIn(const std::string& env_tools, const std::string& tools_dir,
             const std::string& program_dir) {
  std::vector<std::string> folders;
  if (!env_tools.empty()) folders.push_back(env_tools);
  if (!tools_dir.empty()) folders.push_back(tools_dir);
  if (!program_dir.empty()) folders.push_back(Join(program_dir, "tools"));

  Paths paths;
  paths.FFmpeg = find("ffmpeg", folders);
  paths.YtDLP = find("yt-dlp", folders);
  std::vector<std::string> probe_folders;
  if (!paths.FFmpeg.empty()) probe_folders.push_back(fs::path(paths.FFmpeg).parent_path().string());
  probe_folders.insert(probe_folders.end(), folders.begin(), folders.end());
  paths.FFprobe = find("ffprobe", probe_folders);
  paths.Node = find("node", {});
  return paths;
}

base::Error writeExecutable(const std::string& path, const std::string& bytes) {
  std::string parent = fs::path(path).parent_path().string();
  if (base::Error err = base::MakeDirs(parent, 0755)) return err;
  std::string temp = path + ".download";
  auto fd = base::OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!fd) return fd.error();
  if (base::Error err = base::WriteAll(fd->get(), bytes, temp)) return err;
  // An emptied earlier file keeps its old mode; the copy must be runnable. (The file layer has
  // no mode change of its own: this is its only user.)
  if (::fchmod(fd->get(), 0755) != 0) return base::PathError("chmod", temp, errno);
  if (int code = fd->Close(); code != 0) return base::PathError("close", temp, code);
  return platform::Rename(temp, path);
}

base::Error copyFile(const std::string& from, const std::string& to) {
  auto bytes = base::ReadFile(from);
  if (!bytes) return bytes.error();
  return writeExecutable(to, *bytes);
}

std::string prepare(const std::string& shipped, const std::string& tools_dir,
                    const base::Logger& log) {
  struct timespec shipped_time, copy_time;
  if (!ModTime(shipped, &shipped_time)) return "";
  std::string copy = Join(tools_dir, programFile("yt-dlp"));
  // The copy may have updated itself since it was made: only a newer shipped file replaces it.
  if (ModTime(copy, &copy_time) && !Later(shipped_time, copy_time)) return copy;
  if (base::Error err = copyFile(shipped, copy)) {
    log.Warn("couldn't set up yt-dlp for updates", {{"err", err}});
    return "";
  }
  return copy;
}

std::string lastLine(const std::string& text) {
  std::string trimmed(base::AsciiTrim(text));
  size_t feed = trimmed.rfind('\n');
  if (feed != std::string::npos) trimmed = trimmed.substr(feed + 1);
  return std::string(base::AsciiTrim(trimmed));
}

bool isVersion(const std::string& version) {
  // A date version, alone or after a channel's name ("nightly@2025.01.16.123456"); never a
  // repository ("owner/repo@..."), which would run another project's code.
  static const RE2 date(R"((?:[a-z]+@)?\d{4}\.\d{1,2}\.\d{1,2}(?:\.\d+)?)");
  return version == "stable" || RE2::FullMatch(version, date);
}

void update(const base::Context& ctx, const std::string& ytdlp, const std::string& version,
            base::Duration limit, const base::Logger& log) {
  if (ytdlp.empty()) return;
  std::string target = version.empty() ? "stable" : version;
  // yt-dlp also takes other channels and other repositories here; a feed names only a version.
  if (!isVersion(target)) {
    log.Warn("yt-dlp couldn't update itself",
             {{"err", base::Errorf("not a yt-dlp version: %q", target)}, {"said", ""}});
    return;
  }
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  base::Command cmd;
  cmd.program = ytdlp;
  cmd.args = {"--update-to", target, "--ignore-config"};
  std::string output;
  base::Error err;
  auto started = base::Process::Start(cmd);
  if (!started) {
    err = started.error();
  } else {
    auto append = [&output](std::string_view line) {
      output.append(line);
      output.push_back('\n');
    };
    err = (*started)->ReadLines(run_ctx, append, append);
    base::ExitStatus status = (*started)->Wait();
    if (!err && !status.ok()) err = base::New(status.String());
  }
  cancel();
  std::string said = lastLine(output);
  if (err) {
    log.Warn("yt-dlp couldn't update itself", {{"err", err}, {"said", said}});
  } else {
    log.Info("yt-dlp update", {{"result", said}});
  }
}

}  // namespace detail

Paths Find(const std::string& tools_dir) {
  return detail::findIn(Env("ZORV_TOOLS"), tools_dir, detail::exeDir());
}

std::string PrepareYtDLP(const std::string& tools_dir, const base::Logger& log) {
  std::string dir = detail::exeDir();
  if (dir.empty()) return "";
  return detail::prepare(Join(Join(dir, "tools"), detail::programFile("yt-dlp")), tools_dir, log);
}

void UpdateYtDLP(const base::Context& ctx, const std::string& ytdlp, const std::string& version,
                 const base::Logger& log) {
  detail::update(ctx, ytdlp, version, kUpdateLimit, log);
}

}  // namespace zorv::tools
