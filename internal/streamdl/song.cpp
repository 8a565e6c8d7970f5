// Songs: the cover picture the tags point to, and lyrics from the lyrics finder, put into the
// file before it moves into place; timed lyrics may also land beside it as an ".lrc" file. None of
// it fails the download: a failure leaves a note or an activity line.
#include <unistd.h>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/texts.hpp"
#include "cover/cover.hpp"
#include "engine/engine.hpp"
#include "fileinfo/fileinfo.hpp"
#include "meta/meta.hpp"
#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

base::Duration fileLength(const base::Context& ctx, const std::string& ffmpeg,
                          const std::string& file) {
  return fileinfo::Read(ctx, ffmpeg, file).Length;
}

base::Error stream::putCover(const base::Context& ctx) {
  const std::string& address = job.Meta.Tags.Cover;
  if (address.empty() || final.empty()) return {};
  // A slow cover site must not hold the download in this stage.
  auto [limited, cancel] = base::WithTimeout(ctx, waits.Cover);
  auto fetched = cover::Fetch(limited, address, job.WorkDir);
  const bool late = limited.Done();
  cancel();
  base::Error err;
  if (!fetched) {
    err = late && !ctx.Done() ? base::Errorf("the cover didn't arrive within %v", waits.Cover)
                              : fetched.error();
  } else {
    err = cover::Embed(ctx, programs.FFmpeg, final, *fetched);
    (void)base::RemoveIfExists(*fetched);
  }
  if (ctx.Done()) return ctx.Err();
  if (err) {
    const std::string reason = base::WithoutQueries(err.Message());
    log.Info(
        "couldn't put the cover in",
        {{"download", base::NoQuery(job.URL)}, {"cover", base::NoQuery(address)}, {"err", reason}});
    report.Note("Saved without its cover: " + reason);
  }
  return {};
}

stream::songFacts stream::song(const base::Context& ctx) {
  const meta::Tags& known = job.Meta.Tags;
  if (!lyrics || lyrics::Choice(job.Choice.Lyrics) == "off" || job.Choice.Audio.empty() ||
      job.Choice.Clip.IsSet() || !known.Show.empty() || known.Episode > 0 || final.empty() ||
      !lyrics::Embeds(final)) {
    return {};
  }
  meta::Tags t = known;
  if (!tags.empty()) {
    if (auto read = ytdlp::TagsOf(tags)) t = *read;
  }
  if (t.Title.empty() || t.Artist.empty()) return {};
  base::Duration length = ytdlp::LengthOf(tags);
  if (length <= base::Duration(0)) length = fileLength(ctx, programs.FFmpeg, final);
  return {.song = {.Title = t.Title, .Artist = t.Artist, .Album = t.Album, .Duration = length},
          .ok = true};
}

base::Error stream::putLyrics(const base::Context& ctx) {
  songFacts facts = song(ctx);
  if (!facts.ok) return {};
  report.Stage("Adding its lyrics");
  const std::string choice = lyrics::Choice(job.Choice.Lyrics);
  lyrics::Lyrics found;
  base::Error err;
  if (auto answer = lyrics->Find(ctx, facts.song); !answer) {
    err = answer.error();
  } else {
    found = *answer;
    if (!found.Instrumental) {
      err = lyrics::Embed(ctx, programs.FFmpeg, final, found.ForFile(choice));
    }
  }
  if (ctx.Done()) return ctx.Err();
  if (base::Is(err, lyrics::ErrNoLyrics)) {
    report.Said("No lyrics for this song on LRCLIB");
  } else if (err) {
    const std::string reason = base::WithoutQueries(err.Message());
    log.Info("couldn't put the lyrics in", {{"download", base::NoQuery(job.URL)}, {"err", reason}});
    report.Note("Saved without its lyrics: " + reason);
  } else if (found.Instrumental) {
    report.Said("LRCLIB has this song as an instrumental, without lyrics");
  } else if (found.Synced.empty()) {
    report.Said("Put its lyrics in, from LRCLIB, which doesn't have their timing");
  } else if (choice == "lrc") {
    lrc = found.Synced;
    report.Said("Put its lyrics in, from LRCLIB, with their timing in a .lrc beside it");
  } else {
    report.Said("Put its lyrics in, timed, from LRCLIB");
  }
  return {};
}

void stream::keepLyrics() {
  if (lrc.empty() || path.empty()) return;
  if (base::Error err = lyrics::WriteBeside(path, lrc)) {
    log.Info("couldn't write the lyrics beside a song", {{"path", path}, {"err", err}});
    report.Note("Saved without its .lrc lyrics: " + err.Message());
  }
}

}  // namespace zorv::streamdl::detail
