/*
 * Merges tags field by field, where an earlier source wins and an empty text or a 0 is a gap to
 * fill. Known chains Or to rank a label's own tags before the given title, and that before the
 * defaults.
 */
#include "meta/meta.hpp"

namespace zorv::meta {

namespace {

void Fill(std::string& field, const std::string& other) {
  if (field.empty()) field = other;
}

void Fill(int64_t& field, int64_t other) {
  if (field == 0) field = other;
}

}  // namespace

bool Tags::IsSet() const {
  // Lists the fields by hand, as Or does, so a new field has to be added in both.
  return !Title.empty() || !Artist.empty() || !Album.empty() || !AlbumArtist.empty() ||
         Track != 0 || Disc != 0 || !Show.empty() || Season != 0 || Episode != 0 || !Date.empty() ||
         !Page.empty() || !Cover.empty();
}

Tags Tags::Or(const Tags& other) const {
  Tags out = *this;
  Fill(out.Title, other.Title);
  Fill(out.Artist, other.Artist);
  Fill(out.Album, other.Album);
  Fill(out.AlbumArtist, other.AlbumArtist);
  Fill(out.Track, other.Track);
  Fill(out.Disc, other.Disc);
  Fill(out.Show, other.Show);
  Fill(out.Season, other.Season);
  Fill(out.Episode, other.Episode);
  Fill(out.Date, other.Date);
  Fill(out.Page, other.Page);
  Fill(out.Cover, other.Cover);
  return out;
}

meta::Tags Label::Known(const std::string& title) const {
  if (Only) return Tags;
  meta::Tags given;
  given.Title = title;
  return Tags.Or(given).Or(Defaults);
}

}  // namespace zorv::meta
