/*
 * Works through a job's files one at a time and turns whatever happens to each into a Result for
 * the caller's callback. Run checks that a path is still a regular file, then hands songs to
 * Steps::Song and the rest to Steps::Video. These look the file up with a finder, store what it
 * found and word the outcome. A failed file doesn't end the run: Run returns an error only when it
 * can't make its work folder or when the context has ended. A refusal that holds for the whole
 * source is kept in Run and answers the later videos.
 */
#include "fill/runner.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unicode/locdspnm.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "fileinfo/fileinfo.hpp"
#include "filenames/filenames.hpp"
#include "media/media.hpp"
#include "subs/subs.hpp"

namespace zorv::fill {

namespace {

Result Outcome(const std::string& path, std::string_view status, std::string detail) {
  return Result{.Path = path, .Status = std::string(status), .Detail = std::move(detail)};
}

// False for a folder as well as for a missing path, so both end in Run's "it isn't there any
// more".
bool IsRegularFile(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISREG(st->st_mode);
}

// The failures after which a source answers every later video the same way, so that the run
// doesn't ask it again.
bool StopsTheSource(const base::Error& err) {
  // Is also finds an error that was wrapped on its way up, such as "downloading: " around
  // ErrQuota. ErrNoSubtitles doesn't belong here, as it speaks of one video and the next may well
  // have some.
  return base::Is(err, ErrQuota) || base::Is(err, ErrNoAPIKey) || base::Is(err, ErrSiteUnreadable);
}

// "“Title” by Artist", or "“Title”" without an artist.
std::string Describe(const lyrics::Song& song) {
  std::string text = "\u201c" + song.Title + "\u201d";
  if (!song.Artist.empty()) text += " by " + song.Artist;
  return text;
}

// A language the subtitle may be filed and tagged under: a tag that reads as a language, else
// none. Finders may hand back what a server said, and the language ends up in a file name.
std::string CheckedLanguage(std::string_view lang) {
  // For example "../../x" doesn't read as a language and gives "", so it adds nothing to the path;
  // "pt-BR" comes back as it is, only trimmed.
  std::string tag(base::TrimSpace(lang));
  return base::ReadLanguage(tag) ? tag : "";
}

// The name a language is shown under: its English name, else its code.
std::string ShownName(const std::string& code) {
  std::string name = detail::languageName(code);
  return name.empty() ? code : name;
}

// The work on one file. It keeps references to the runner and the job, so both must outlive it.
// Its methods neither report nor check that the file exists; Run does both around them.
class Steps {
 public:
  Steps(Runner& runner, const Job& job) : runner_(runner), job_(job) {}

  Result Song(const base::Context& ctx, const std::string& path) {
    if (!runner_.Lyrics) return Outcome(path, kNone, "no lyrics were asked for");
    lyrics::Song song = detail::songOf(ctx, runner_.FFmpeg, path);
    if (song.Title.empty()) {
      return Outcome(path, kNone, "its tags and name don't say which song it is");
    }
    base::Result<lyrics::Lyrics> found = runner_.Lyrics->Find(ctx, song);
    if (!found) {
      // Having no lyrics is an ordinary answer and counts as "none"; every other error from the
      // finder is a failure with its own text.
      if (base::Is(found.error(), lyrics::ErrNoLyrics)) {
        return Outcome(path, kNone, "LRCLIB has no lyrics for " + Describe(song));
      }
      return Outcome(path, kFailed, found.error().Message());
    }
    if (found->Instrumental) return Outcome(path, kNone, "LRCLIB has it as an instrumental");
    // Timed lyrics are preferred wherever there is a choice. The word carries its own leading
    // space, so the sentences read "Lyrics in ..." or "Lyrics timed in ...".
    const bool timed = !found->Synced.empty();
    const std::string timed_word = timed ? " timed" : "";

    // The job's lyrics setting isn't looked at here: such a file gets a single .lrc, with the
    // timed text when there is some and the plain text otherwise.
    if (!lyrics::Embeds(path)) {
      if (base::Error err = lyrics::WriteBeside(path, timed ? found->Synced : found->Plain)) {
        return Outcome(path, kFailed, err.Message());
      }
      return Outcome(path, kDone,
                     "Lyrics" + timed_word + " in a .lrc beside it, for " + Describe(song));
    }
    const bool lrc = job_.Lyrics == "lrc";
    const bool timed_inside = !lrc && job_.Lyrics != "off" && timed;
    if (base::Error err =
            lyrics::Embed(ctx, runner_.FFmpeg, path, timed_inside ? found->Synced : found->Plain)) {
      return Outcome(path, kFailed, err.Message());
    }
    // The plain text is already in the file at this point, so a failure to write the .lrc reports
    // "failed" with the embedded lyrics left in place.
    if (lrc && timed) {
      if (base::Error err = lyrics::WriteBeside(path, found->Synced)) {
        return Outcome(path, kFailed, err.Message());
      }
      return Outcome(path, kDone,
                     "Lyrics in it, and timed in a .lrc beside it, for " + Describe(song));
    }
    return Outcome(path, kDone, "Lyrics" + timed_word + " in it, for " + Describe(song));
  }

  // The video's outcome, and the error that ended the search when it was a failure.
  [[nodiscard]] std::pair<Result, base::Error> Video(const base::Context& ctx, size_t index,
                                                     const std::string& path) {
    if (!runner_.Subtitles) return {Outcome(path, kNone, "no subtitles were asked for"), {}};
    if (job_.Languages.empty()) return {Outcome(path, kNone, "no language was asked for"), {}};
    // Only a starting value: the list isn't empty here, so the loop replaces it at least once.
    base::Result<Subtitle> found = base::Fail(ErrNoSubtitles);
    std::string asked;
    // Goes on to the next language only after ErrNoSubtitles. With {"en", "fr", "de"} and a hit
    // for "fr", "de" is never asked for; any other error ends the search at once.
    for (const std::string& lang : job_.Languages) {
      asked = lang;
      found = runner_.Subtitles->Find(ctx, path, lang);
      if (found || !base::Is(found.error(), ErrNoSubtitles)) break;
    }
    if (!found) {
      if (base::Is(found.error(), ErrNoSubtitles)) {
        return {Outcome(path, kNone, detail::noneFound(job_.Languages, found.error())), {}};
      }
      return {Outcome(path, kFailed, found.error().Message()), found.error()};
    }
    Subtitle& subtitle = *found;
    // From here on there are two forms: the finder's own tag is what the user is shown and the
    // result carries, while only the checked one reaches the path and the request to Attach.
    if (subtitle.Lang.empty()) subtitle.Lang = asked;
    const std::string lang = CheckedLanguage(subtitle.Lang);

    const std::string sidecar = subs::SidecarPath(path, lang);
    // Has to be read before Attach. A sidecar that is there afterwards but wasn't before is how an
    // embedding that fell back to a file beside the video is recognised.
    const bool sidecar_before = base::Stat(sidecar).has_value();
    // The work folder ends in the file's index, as in "work/0", so that no two files of a job
    // share one.
    base::Error err = subs::Attach(ctx, subs::Request{
                                            .URL = subtitle.URL,
                                            .Text = subtitle.Text,
                                            .Path = path,
                                            .Lang = lang,
                                            .Sidecar = job_.Sidecar,
                                            .Headers = subtitle.Headers,
                                            .Cookies = subtitle.Cookies,
                                            .FFmpeg = runner_.FFmpeg,
                                            .WorkDir = runner_.Work + "/" + std::to_string(index),
                                        });
    const std::string name = ShownName(subtitle.Lang);
    Result result;
    if (err) {
      result = Outcome(path, kFailed, err.Message());
    } else if (job_.Sidecar) {
      result = Outcome(path, kDone, name + " subtitles beside it");
    } else if (!sidecar_before && base::Stat(sidecar)) {
      result = Outcome(path, kDone, name + " subtitles beside it, as it can't hold them");
    } else {
      result = Outcome(path, kDone, name + " subtitles in it");
    }
    // Set after a failed Attach too, since the search itself succeeded. The returned error stays
    // empty in that case, so Run goes on asking the source for later videos.
    result.Lang = subtitle.Lang;
    result.Remaining = subtitle.Remaining;
    return {result, {}};
  }

 private:
  Runner& runner_;
  const Job& job_;
};

}  // namespace

base::Error Runner::Run(const base::Context& ctx, const Job& job) {
  if (Work.empty()) {
    // Each file's captions are converted in a folder of the run's own; never beside the root.
    auto made = base::MakeTempDir((std::filesystem::temp_directory_path() / "zorv-fill-").string());
    if (!made) return made.error();
    // Kept in the member because Steps::Video builds each file's folder from it.
    Work = *made;
  }
  // A temporary folder: what can't be removed is the system's temporary litter.
  auto remove_work = [this] { (void)base::RemoveAll(Work); };
  auto report = [this](size_t index, const Result& result) {
    // Calling an empty std::function throws, so a runner without a callback has to be caught here.
    if (Report) Report(index, result);
  };
  Steps run(*this, job);
  base::Error stopped;  // what a source said that answers every later video the same way
  for (size_t i = 0; i < job.Files.size(); i++) {
    const File& file = job.Files[i];
    // Checked before the "working" report, so a file that is never started isn't reported at all.
    if (ctx.Done()) {
      remove_work();
      return ctx.Err();
    }
    report(i, Result{.Path = file.Path, .Status = std::string(kWorking)});
    Result result;
    // Comes before the look at "stopped", so a vanished video is still reported as gone after the
    // source has refused.
    if (!IsRegularFile(file.Path)) {
      result = Outcome(file.Path, kFailed, "it isn't there any more");
    } else if (file.Kind == media::kSong) {
      result = run.Song(ctx, file.Path);
    } else if (stopped) {
      result = Outcome(file.Path, kFailed, stopped.Message());
    } else {
      base::Error err;
      std::tie(result, err) = run.Video(ctx, i, file.Path);
      if (StopsTheSource(err)) stopped = err;
    }
    // A step cut short by cancellation may return a misleading outcome, so its result is dropped
    // instead of reported.
    if (ctx.Done()) {
      remove_work();
      return ctx.Err();
    }
    report(i, result);
  }
  remove_work();
  return {};
}

namespace detail {

std::string languageName(std::string_view code) {
  std::string tag(base::TrimSpace(code));
  // Language tags are joined with hyphens, so "pt_BR" is read as "pt-BR".
  std::replace(tag.begin(), tag.end(), '_', '-');
  if (tag.empty()) return "";
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || locale.isBogus()) return "";
  locale.canonicalize(status);
  if (U_FAILURE(status) || locale.isBogus()) return "";
  std::string language = locale.getLanguage();
  if (language.empty() || language == "und") return "";
  // The caller owns what createInstance returns. Dialect names give "Brazilian Portuguese" where
  // the standard ones would give "Portuguese (Brazil)".
  std::unique_ptr<icu::LocaleDisplayNames> names(
      icu::LocaleDisplayNames::createInstance(icu::Locale::getEnglish(), ULDN_DIALECT_NAMES));
  if (!names) return "";
  icu::UnicodeString shown;
  names->localeDisplayName(locale, shown);
  std::string out;
  shown.toUTF8String(out);
  return out;
}

lyrics::Song songOf(const base::Context& ctx, const std::string& ffmpeg, const std::string& path) {
  fileinfo::FileFacts facts = fileinfo::Read(ctx, ffmpeg, path);
  lyrics::Song song{
      .Title = facts.Title, .Artist = facts.Artist, .Album = facts.Album, .Duration = facts.Length};
  // Each field is filled on its own: a file with a title tag but no artist keeps its title and
  // takes just the artist from its name.
  if (song.Title.empty() || song.Artist.empty()) {
    filenames::Song named = filenames::SongOfName(path);
    if (song.Title.empty()) song.Title = named.title;
    if (song.Artist.empty()) song.Artist = named.artist;
  }
  return song;
}

std::string noneFound(const std::vector<std::string>& languages, const base::Error& last) {
  std::string names;
  for (const std::string& code : languages) {
    if (!names.empty()) names += " or ";
    names += ShownName(code);
  }
  std::string text = "No " + names + " subtitles found";
  const std::string& said = last.Message();
  // Cuts at the first "; " only: from a message ending in ": a; b; c" the part up to "a" is
  // dropped and "; b; c" is added.
  if (size_t at = said.find("; "); at != std::string::npos) text += "; " + said.substr(at + 2);
  return text;
}

}  // namespace detail
}  // namespace zorv::fill
