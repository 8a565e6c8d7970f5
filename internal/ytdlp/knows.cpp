#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <tuple>

#include "base/blocking.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "ytdlp/args.hpp"

namespace zorv::ytdlp {

namespace {

constexpr auto kHelpLimit = std::chrono::seconds(60);

// One yt-dlp file as it is now: a file that yt-dlp updates gets a new size or time.
struct FileKey {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;

  auto Tie() const { return std::tie(path, device, inode, size, modified); }
  bool operator<(const FileKey& other) const { return Tie() < other.Tie(); }
};

std::optional<Knows> Ask(const std::string& ytdlp) {
  base::Command cmd;
  cmd.program = ytdlp;
  cmd.args = {"--ignore-config", "--help"};
  auto run = base::RunTool(base::Context::Background(), cmd, kHelpLimit);
  if (!run || !run->status.ok()) return std::nullopt;
  const std::string& help = run->out;
  Knows knows;
  knows.Color = detail::listsOption(help, "--color");
  knows.NoQuiet = detail::listsOption(help, "--no-quiet");
  knows.JSRuntimes = detail::listsOption(help, "--js-runtimes");
  return knows;
}

}  // namespace

std::optional<Knows> KnowsOf(const std::string& ytdlp) {
  static base::Mutex mu;
  static std::map<FileKey, std::shared_future<std::optional<Knows>>> answers;

  FileKey key{ytdlp};
  if (auto st = base::Stat(ytdlp)) {
    key.device = st->st_dev;
    key.inode = st->st_ino;
    key.size = st->st_size;
    key.modified = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
  }
  std::shared_future<std::optional<Knows>> answer;
  std::promise<std::optional<Knows>> mine;
  bool first = false;
  {
    std::lock_guard lock(mu);
    auto it = answers.find(key);
    if (it != answers.end()) {
      answer = it->second;
    } else {
      answer = mine.get_future().share();
      answers.emplace(key, answer);
      first = true;
    }
  }
  // The first caller for a file asks it; the others wait for that one answer.
  if (first) {
    std::optional<Knows> asked = Ask(ytdlp);
    if (!asked) {
      // A failed answer is handed to those waiting for it but never kept.
      std::lock_guard lock(mu);
      answers.erase(key);
    }
    mine.set_value(asked);
  }
  return answer.get();
}

}  // namespace zorv::ytdlp
