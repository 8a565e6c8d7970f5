/*
 * Fetches captions for a playlist entry by running yt-dlp in a fresh folder and reading back the
 * first .srt file it leaves there. YtDLPCaptions prepares the folder, the cookie file and the
 * options, runs the process under a time limit and then decides between text, a failure and
 * ErrNoSubtitles. Guard objects undo each preparation on every way out. NoneIn words the error for
 * tracks that offer other languages.
 */
#include "fill/captions.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/process.hpp"
#include "cookies/cookies.hpp"
#include "platform/process.hpp"
#include "ytdlp/info.hpp"

namespace zorv::fill {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kCaptionsLimit = 120s;
constexpr size_t kMaxOutput = 1 << 20;
constexpr std::string_view kCaptionPrefix = "zorv-captions.";

// The characters Python's regular expressions treat specially (as its re.escape does).
constexpr std::string_view kRegexSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";

// Removes its folder when it goes out of scope.
struct FolderGuard {
  std::string path;
  // A temporary folder: what can't be removed is the system's temporary litter.
  ~FolderGuard() { (void)base::RemoveAll(path); }
};

base::Result<std::string> MakeRunFolder(const std::string& work) {
  // The work folder has to exist before a temporary folder can be made inside it.
  if (base::Error err = base::MakeDirs(work, 0777)) return base::Fail(err);
  return base::MakeTempDir(work + "/captions-");
}

// The first caption file yt-dlp wrote, in name order; empty when there is none.
std::string FirstCaptionFile(const std::string& folder) {
  std::vector<std::string> names;
  auto listed = base::ListDir(folder);
  if (!listed) return "";
  for (const std::string& name : *listed) {
    // The size check asks for at least one character between prefix and extension.
    // "zorv-captions.srt" would otherwise pass, with one dot serving both; "zorv-captions.en.srt"
    // is accepted.
    if (name.starts_with(kCaptionPrefix) && name.ends_with(".srt") &&
        name.size() > kCaptionPrefix.size() + 4) {
      names.push_back(name);
    }
  }
  if (names.empty()) return "";
  // Sorting makes the choice the same whatever order the folder is listed in.
  std::sort(names.begin(), names.end());
  return folder + "/" + names.front();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text that ends in a newline gives a last empty line, and empty text gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

namespace detail {

std::string captionLanguages(const std::string& lang) {
  std::string escaped;
  for (char c : lang) {
    if (kRegexSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  // "en" becomes "en,en-.*": the language itself, then a pattern for its variants such as en-US.
  // Only the pattern is escaped, so "pt-BR" gives "pt-BR,pt\-BR-.*".
  return lang + "," + escaped + "-.*";
}

}  // namespace detail

base::Result<Subtitle> YtDLPCaptions(const base::Context& ctx, const CaptionTools& tools,
                                     const playlist::Playlist& list, const playlist::Entry& entry,
                                     const std::string& lang) {
  // The limit is set on top of the caller's context. The guards below are destroyed in reverse
  // order: cookie file, folder, then this cancel.
  auto [limited, cancel] = base::WithTimeout(ctx, kCaptionsLimit);
  struct Canceller {
    base::CancelFunc cancel;
    ~Canceller() { cancel(); }
  } canceller{cancel};

  base::Result<std::string> folder = MakeRunFolder(tools.Work);
  if (!folder) return base::Fail(folder.error());
  FolderGuard folder_guard{*folder};
  base::Result<cookies::Temp> cookie_file = cookies::TempFile(list.Cookies);
  if (!cookie_file) return base::Fail(cookie_file.error());
  struct CookieGuard {
    std::function<void()> cleanup;
    ~CookieGuard() {
      if (cleanup) cleanup();
    }
  } cookie_guard{cookie_file->cleanup};

  // Field by field: GCC 12 at -O3 takes a designated initialiser of this record for a read of
  // fields it left unset (-Wmaybe-uninitialized).
  ytdlp::DownloadOptions options;
  options.URL = entry.URL;
  options.Dir = *folder;
  options.Headers = list.Headers;
  options.CookieFile = cookie_file->path;
  options.Programs = tools.Programs;
  // This must follow the copy of Programs, which would overwrite it, and come before CaptionArgs
  // reads the options.
  options.Programs.Knows = ytdlp::KnowsOf(tools.YtDLP).value_or(ytdlp::kKnowsLeast);
  base::Command command{.program = tools.YtDLP,
                        .args = ytdlp::CaptionArgs(detail::captionLanguages(lang), false, options)};
  std::string out, said;
  base::Error failed;
  // A failed start does not return here; the folder is then empty and the error is handled with
  // the others below.
  if (auto process = platform::StartGroup(command); !process) {
    failed = process.error();
  } else {
    // Output is collected before the wait, since a child blocked on a full pipe would never exit.
    // An error from collecting takes precedence over the exit status.
    failed = (*process)->Collect(limited, &out, &said, kMaxOutput);
    base::ExitStatus status = (*process)->Wait();
    if (!failed && !status.ok()) failed = base::New("yt-dlp failed: " + status.String());
  }

  // The file is looked for before the failure is considered, so captions already written are used
  // even if yt-dlp ended badly.
  if (std::string file = FirstCaptionFile(*folder); !file.empty()) {
    base::Result<std::string> text = base::ReadFile(file);
    if (!text) return base::Fail(text.error());
    // Lang is the language asked for, even when the file is a variant: a request for "en" answered
    // by en-US is labelled "en".
    return Subtitle{.Text = std::move(*text), .Lang = lang};
  }
  // Once the context is done, by timeout or by the caller, the result is ErrNoSubtitles instead of
  // the process error.
  if (failed && !limited.Done()) {
    // The newline between the two keeps the last line of out from running into the first of said.
    std::string last = ytdlp::LastError(Lines(out + "\n" + said));
    return base::Fail(last.empty() ? failed : base::New(last));
  }
  return base::Fail(ErrNoSubtitles);
}

base::Error NoneIn(const std::vector<subs::Track>& tracks) {
  std::vector<std::string> langs;
  for (const subs::Track& track : tracks) {
    if (track.Lang.empty() || track.Lang == "und") continue;
    // Each language is named once, in track order: en, und, en, fr gives "en, fr".
    if (std::find(langs.begin(), langs.end(), track.Lang) == langs.end()) {
      langs.push_back(track.Lang);
    }
  }
  if (langs.empty()) return ErrNoSubtitles;
  std::string joined;
  for (const std::string& lang : langs) joined += (joined.empty() ? "" : ", ") + lang;
  return base::Errorf("%w; its player has %s", ErrNoSubtitles, joined);
}

}  // namespace zorv::fill
