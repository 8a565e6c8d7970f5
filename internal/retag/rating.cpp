/*
 * Turns a song's tags and file name into guesses of artist and title, and scores catalogue
 * candidates against them. guessesOf works through the title tag first and the file name second,
 * and its collector drops a guess that repeats an earlier one. rate reads the candidate's title
 * the same way, weighs title, length and artist, and then lets floors and caps decide on which
 * side of 0.8 and 0.45 the score lands. Several helpers match whole words only, so a name inside a
 * longer word doesn't count.
 */
#include "retag/rating.hpp"

#include <algorithm>
#include <chrono>

#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "retag/likeness.hpp"

namespace zorv::retag::detail {

namespace {

// Counts bytes, not characters, so a letter stored in several bytes counts several times towards
// the limit of 5 used below.
size_t bytesWithoutSpaces(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c != ' '; }));
}

bool holds(const std::vector<std::string>& list, std::string_view x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// The candidate's names followed by its whole folded credit: the ways it can stand in a text.
std::vector<std::string> creditCuts(std::string_view c) {
  std::vector<std::string> cuts = names(c);
  cuts.push_back(fold(c));
  return cuts;
}

// s followed by a space begins with q followed by a space.
bool startsWithWords(std::string_view s, std::string_view q) {
  return s.starts_with(q) && (s.size() == q.size() || s[q.size()] == ' ');
}

// A space followed by s ends with a space followed by q.
bool endsWithWords(std::string_view s, std::string_view q) {
  return s.ends_with(q) && (s.size() == q.size() || s[s.size() - q.size() - 1] == ' ');
}

// The file's guesses as they are made, each added only when it says something new.
class guesses {
 public:
  guesses(const Song& song, const reading& borrowed)
      : all_(fold(song.Artist + " " + song.Title)),
        parts_(partsOf(song.Artist + " - " + song.Title)),
        borrowed_(&borrowed) {}

  // Later guesses take their missing take and featured names from this reading.
  void borrow(const reading& r) { borrowed_ = &r; }

  void add(std::string_view artist, std::string_view text) {
    guess g;
    g.artist = std::string(base::TrimSpace(bounded(artist).view()));
    g.r = read(text);
    if (g.r.take.empty()) g.r.take = borrowed_->take;
    for (const std::string& f : borrowed_->featured) {
      if (!holds(g.r.featured, f)) g.r.featured.push_back(f);
    }
    g.artists = names(g.artist);
    // Checked after borrowing, so a take found in a title wins over the wording of the artist.
    if (g.r.take.empty() && has(pats().coverWord, g.artist)) g.r.take = "cover";
    if (g.r.name.empty()) return;
    // A repeat needs the same name and take. An equal artist, or two non-empty artists that
    // sameArtist accepts, then drops the newcomer; a guess with an artist and one without are both
    // kept.
    for (const guess& e : list_) {
      if (e.r.name != g.r.name || e.r.take != g.r.take) continue;
      if (e.artist == g.artist) return;
      if (!e.artist.empty() && !g.artist.empty() && sameArtist(e.artist, g.artist)) return;
    }
    g.all = all_;
    g.parts = parts_;
    list_.push_back(std::move(g));
  }

  bool hasName(std::string_view name) const {
    return std::any_of(list_.begin(), list_.end(),
                       [&](const guess& g) { return g.r.name == name; });
  }

  std::vector<guess> take() { return std::move(list_); }

 private:
  // Built from the two tags alone, yet copied into guesses made from the file name too.
  std::string all_;
  std::vector<std::string> parts_;
  // Not owned: the reading must outlive each add that uses it, so guessesOf keeps both readings as
  // locals.
  const reading* borrowed_;
  std::vector<guess> list_;
};

}  // namespace

std::string guess::query() const { return std::string(base::TrimSpace(artist + " " + r.plain)); }

std::vector<guess> guessesOf(const Song& song) {
  const patterns& p = pats();
  std::string up = uploader(song.Artist);
  reading tr = read(song.Title);
  guesses out(song, tr);

  // The title tag: "artist - title", "title - artist", a quoted title, or just the title.
  split title = parted(tr.plain);
  // With the artist tag "The Band - Topic" and the title "Song Title - The Band", only the right
  // side matches up, so the sides are swapped. If both sides match, the next branch keeps the left
  // one as artist.
  if (title.ok && !up.empty() && sameArtist(title.right, up) && !sameArtist(title.left, up)) {
    out.add(up, title.left);
  } else if (title.ok && !up.empty() && sameArtist(title.left, up)) {
    out.add(title.left, title.right);
  } else if (title.ok) {
    out.add(title.left, title.right);
    if (!has(p.channelWords, up)) out.add(up, song.Title);
  } else {
    std::string before, quote;
    if (RE2::PartialMatch(tr.plain, p.quoted, &before, &quote) &&
        !base::TrimSpace(before).empty()) {
      out.add(before, quote);
    }
    // Clearing up here also leaves the artist empty for a guess made from the file name below.
    if (has(p.channelWords, up)) up.clear();
    out.add(up, song.Title);
  }

  // The file name.
  reading n = read(song.Name);
  if (!n.name.empty()) {
    out.borrow(n);
    split name = parted(n.plain);
    if (name.ok) {
      out.add(name.left, name.right);
    } else if (!out.hasName(n.name)) {
      out.add(up, song.Name);
    }
  }
  return out.take();
}

bool sameArtist(std::string_view a, std::string_view b) {
  std::string fa = fold(a), fb = fold(b);
  // Whole credits pass at 0.8 or when one lies within the other. Single names need 0.9, as one
  // matching pair is enough.
  if (similar(fa, fb) >= 0.8 || within(fa, fb) || within(fb, fa)) return true;
  std::vector<std::string> na = names(a), nb = names(b);
  for (const std::string& x : na) {
    for (const std::string& y : nb) {
      if (similar(x, y) >= 0.9) return true;
    }
  }
  return false;
}

double near(base::Duration l, base::Duration m) {
  using std::chrono::seconds;
  if (l <= base::Duration::zero() || m <= base::Duration::zero()) return 0.5;
  // The larger minus the smaller, so the order of the arguments doesn't matter. The limits are
  // inclusive: 30 s apart still gives 0.2.
  base::Duration d = l > m ? l - m : m - l;
  if (d <= seconds(3)) return 1;
  if (d <= seconds(10)) return 0.6;
  if (d <= seconds(30)) return 0.2;
  return 0;
}

double guess::rate(base::Duration length, const Found& f) const {
  const patterns& p = pats();
  bool credited = !artists.empty();
  reading fr = read(f.Tags.Title);
  // The title's own take comes first; album and credit are asked only while it is still empty.
  if (fr.take.empty()) fr.take = albumTake(f.Tags.Album);
  if (fr.take.empty()) fr.take = creditTake(f.Tags.Artist);

  double t = std::max(similar(r.name, fr.name), similar(r.whole, fr.whole));
  double a = 0;
  if (credited) {
    a = artistLike(f.Tags.Artist, fr.featured);
    // A soundtrack is often credited to its composer while the file names the film, so the film's
    // name in the album counts as an artist match, just enough for the 0.8 limits below.
    if (a < 0.8 && has(p.soundtrackWords, bounded(f.Tags.Album)) &&
        within(fold(artist), fold(f.Tags.Album))) {
      a = 0.8;
    }
  }
  // Both the artist and the title must be found in the file's tags; then a poor split into artist
  // and title no longer costs the match.
  if (t < 0.9 && artistIn(f.Tags.Artist, all) && partNames(parts, fr.name, f.Tags.Artist)) {
    t = 0.9;
    if (credited) a = std::max(a, 0.85);
  }
  double n = near(length, f.Length);
  if (t < 0.9 && n >= 0.6 && similar(r.name, fr.alt) >= 0.9) t = 0.9;
  if (t < 0.9 && credited && a >= 0.8) {
    auto [k, bytes] = wordsWithin(r.name, fr.name);
    if (k > 0) {
      // Extra words are forgiven when the lengths are within 3 s. Otherwise three shared words
      // give 0.8, which escapes the low cap but stays short of the 0.9 a sure match needs.
      if (n == 1 && (k >= 2 || bytes >= 5)) {
        t = 0.9;
      } else if (k >= 3) {
        t = std::max(t, 0.8);
      }
    }
  }
  bool same = r.take == fr.take;
  // Without an artist a flat 0.15, half the artist's weight, stands in. A full match 1 s apart
  // gives 0.5 + 0.2 + 0.3 = 1.
  double s = credited ? 0.5 * t + 0.2 * n + 0.3 * a : 0.5 * t + 0.2 * n + 0.15;
  s = std::clamp(s, 0.0, 1.0);

  bool lengths_agree =
      length <= base::Duration::zero() || f.Length <= base::Duration::zero() || n > 0;
  if (same && t >= 0.9 && credited && a >= 0.8 && lengths_agree) {
    if (base::FoldCase(f.Tags.AlbumArtist) == "various artists") s -= 0.01;
    // The floor matters for weaker sums: t 0.9, n 0.2 and a 0.8 add up to 0.73 and are raised to
    // 0.8.
    return std::max(s, 0.8);
  }
  // From here on nothing can be sure, whatever the sum; a full match without an artist has 0.85
  // and ends at 0.79.
  s = std::min(s, 0.79);
  if (!same) s = std::min(s, 0.6);
  // A plain file is held under 0.45 against these three takes; another one, such as live, may keep
  // 0.6 unless the lengths disagree.
  bool unlike_take = !same && r.take.empty() &&
                     (fr.take == "instrumental" || fr.take == "cover" || fr.take == "a cappella");
  bool low = unlike_take || (!same && r.take.empty() && n == 0) || (credited && a < 0.7) ||
             t < 0.5 || (t < 0.75 && !(credited && a >= 0.8 && n >= 0.6));
  return low ? std::min(s, 0.44) : s;
}

double guess::artistLike(std::string_view c, const std::vector<std::string>& featured) const {
  std::string fa = fold(artist), fc = fold(c);
  double best = similar(fa, fc);
  std::vector<std::string> theirs = names(c);
  theirs.insert(theirs.end(), featured.begin(), featured.end());
  for (const std::string& x : artists) {
    // Among several names a short one matches too easily to count alone; a sole artist is compared
    // however short.
    if (artists.size() > 1 && bytesWithoutSpaces(x) < 5) continue;
    for (const std::string& y : theirs) {
      best = std::max(best, similar(x, y));
      if (leads(y, x) || leads(x, y)) best = std::max(best, 0.85);
    }
  }
  if (leads(fc, fa) || leads(fa, fc)) best = std::max(best, 0.85);
  return best;
}

bool leads(std::string_view a_text, std::string_view b_text) {
  bounded a_in(a_text), b_in(b_text);
  std::string_view a = a_in, b = b_in;
  return bytesWithoutSpaces(a) > 4 && startsWithWords(b, a) && a != b;
}

std::pair<int, int> wordsWithin(std::string_view a_text, std::string_view b_text) {
  bounded a_in(a_text), b_in(b_text);
  std::vector<std::string_view> wa = words(a_in), wb = words(b_in);
  const auto& shorter = wa.size() <= wb.size() ? wa : wb;
  const auto& longer = wa.size() <= wb.size() ? wb : wa;
  if (shorter.empty() || wa.size() == wb.size()) return {0, 0};
  // One pass suffices: each word of the longer list is used at most once. For "song title" in "my
  // song x title", k goes to 1 at "song" and 2 at "title", giving 2 words and 9 bytes.
  size_t k = 0;
  for (std::string_view w : longer) {
    if (k < shorter.size() && w == shorter[k]) k++;
  }
  if (k < shorter.size()) return {0, 0};
  int bytes = 0;
  for (std::string_view w : shorter) bytes += static_cast<int>(bytesWithoutSpaces(w));
  return {static_cast<int>(shorter.size()), bytes};
}

std::string albumTake(std::string_view album) {
  bounded in(album);
  if (has(pats().liveAlbum, in)) return "live";
  if (has(pats().coverAlbum, in)) return "cover";
  return "";
}

std::string creditTake(std::string_view artist) {
  return has(pats().coverActs, bounded(artist)) ? "cover" : "";
}

bool partNames(const std::vector<std::string>& parts, std::string_view name, std::string_view c) {
  if (name.empty()) return false;
  std::vector<std::string> cuts = creditCuts(c);
  for (const std::string& part : parts) {
    std::string rest(bounded(part).view());
    // Cuts add up: each works on what the last one left, and may take from both ends. "the band
    // song title" loses "the band" and leaves "song title".
    for (const std::string& q : cuts) {
      if (q.empty()) continue;
      std::string_view v = rest;
      if (startsWithWords(v, q)) v = base::TrimSpace(v.substr(q.size()));
      if (endsWithWords(v, q)) v = base::TrimSpace(v.substr(0, v.size() - q.size()));
      // v points into rest, so a separate string is built before rest is replaced.
      rest = std::string(v);
    }
    if (similar(rest, name) >= 0.9) return true;
  }
  return false;
}

bool artistIn(std::string_view c, std::string_view text) {
  bounded in(text);
  // The added spaces let a name match at either end of the text while still matching whole words
  // only.
  std::string padded = " " + std::string(in.view()) + " ";
  for (const std::string& q : creditCuts(c)) {
    if (q.size() > 1 && padded.find(" " + q + " ") != std::string::npos) return true;
  }
  return false;
}

double searchScore(std::string_view query, base::Duration length, const Found& f) {
  std::string q = fold(query);
  std::string name = read(f.Tags.Title).name;
  std::string fa = fold(f.Tags.Artist);
  // The query may hold the title alone or with the artist on either side, so the best of the three
  // counts.
  double like =
      std::max({similar(q, name), similar(q, fa + " " + name), similar(q, name + " " + fa)});
  return 0.7 * like + 0.3 * near(length, f.Length);
}

}  // namespace zorv::retag::detail
