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
  const std::string& address = job_.Meta.Tags.Cover;
  if (address.empty() || files_.final().empty()) return {};
  // A slow cover site must not hold the download in this stage.
  auto [limited, cancel] = base::WithTimeout(ctx, waits_.Cover);
  auto fetched = cover::Fetch(limited, address, job_.WorkDir);
  const bool late = limited.Done();
  cancel();
  base::Error err;
  if (!fetched) {
    err = late && !ctx.Done() ? base::Errorf("the cover didn't arrive within %v", waits_.Cover)
                              : fetched.error();
  } else {
    err = cover::Embed(ctx, programs_.FFmpeg, files_.final(), *fetched);
    // The fetched cover is litter in the work folder, removed with it.
    (void)base::RemoveIfExists(*fetched);
  }
  if (ctx.Done()) return ctx.Err();
  if (err) {
    const std::string reason = base::WithoutQueries(err.Message());
    log_.Info("couldn't put the cover in", {{"download", base::NoQuery(job_.URL)},
                                            {"cover", base::NoQuery(address)},
                                            {"err", reason}});
    report_.Note("Saved without its cover: " + reason);
  }
  return {};
}

stream::songFacts stream::song(const base::Context& ctx) {
  const meta::Tags& known = job_.Meta.Tags;
  if (!lyrics_ || lyrics::Choice(job_.Choice.Lyrics) == "off" || job_.Choice.Audio.empty() ||
      job_.Choice.Clip.IsSet() || !known.Show.empty() || known.Episode > 0 ||
      files_.final().empty() || !lyrics::Embeds(files_.final())) {
    return {};
  }
  meta::Tags t = known;
  if (!finish_.tags().empty()) {
    if (auto read = ytdlp::TagsOf(finish_.tags())) t = *read;
  }
  if (t.Title.empty() || t.Artist.empty()) return {};
  base::Duration length = ytdlp::LengthOf(finish_.tags());
  if (length <= base::Duration(0)) length = fileLength(ctx, programs_.FFmpeg, files_.final());
  return {.song = {.Title = t.Title, .Artist = t.Artist, .Album = t.Album, .Duration = length},
          .ok = true};
}

base::Error stream::putLyrics(const base::Context& ctx) {
  songFacts facts = song(ctx);
  if (!facts.ok) return {};
  report_.Stage("Adding its lyrics");
  const std::string choice = lyrics::Choice(job_.Choice.Lyrics);
  lyrics::Lyrics found;
  base::Error err;
  if (auto answer = lyrics_->Find(ctx, facts.song); !answer) {
    err = answer.error();
  } else {
    found = *answer;
    if (!found.Instrumental) {
      err = lyrics::Embed(ctx, programs_.FFmpeg, files_.final(), found.ForFile(choice));
    }
  }
  if (ctx.Done()) return ctx.Err();
  if (base::Is(err, lyrics::ErrNoLyrics)) {
    report_.Said("No lyrics for this song on LRCLIB");
  } else if (err) {
    const std::string reason = base::WithoutQueries(err.Message());
    log_.Info("couldn't put the lyrics in",
              {{"download", base::NoQuery(job_.URL)}, {"err", reason}});
    report_.Note("Saved without its lyrics: " + reason);
  } else if (found.Instrumental) {
    report_.Said("LRCLIB has this song as an instrumental, without lyrics");
  } else if (found.Synced.empty()) {
    report_.Said("Put its lyrics in, from LRCLIB, which doesn't have their timing");
  } else if (choice == "lrc") {
    finish_.setLyrics(found.Synced);
    report_.Said("Put its lyrics in, from LRCLIB, with their timing in a .lrc beside it");
  } else {
    report_.Said("Put its lyrics in, timed, from LRCLIB");
  }
  return {};
}

}  // namespace zorv::streamdl::detail
