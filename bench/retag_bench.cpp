// Reading and comparing song names at the finder's pace: read of 100,000 seeded titles (Latin,
// Cyrillic and Han words; brackets, credits, version and video words, hashtags) on one and on
// four threads, similar over name pairs, and guessesOf with the rating of 10 candidates per song.
// Goals: read at least 30,000 titles/s on one thread and four threads at least 3 times that;
// similar at least 300,000 pairs/s; guessesOf plus 10 ratings at least 1,000 songs/s.
//
// Find: 1,000 fixture songs in the loopback catalogues, spacing zeroed, three callers on one
// Finder. Goals: median wall per Find under 2 ms; a sure song costs at most three requests
// (search, track, album); resident memory flat once the caches are full.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "catalogues/catalogues.hpp"
#include "retag/likeness.hpp"
#include "retag/rating.hpp"
#include "retag/text.hpp"

namespace zorv::retag::detail {
namespace {

constexpr size_t kTitles = 100000;

const std::vector<std::string> kLatin = {"Love", "Night",   "River", "Dance", "Heart", "Fire",
                                         "Sky",  "Dreamer", "Gold",  "Rain",  "Café",  "Straße",
                                         "Måne", "Corazón", "Blue",  "Light", "Road",  "Home"};
const std::vector<std::string> kCyrillic = {"Любовь", "Ночь", "Река", "Сердце", "Огонь", "Мир"};
const std::vector<std::string> kHan = {"爱", "夜空", "河流", "心", "火焰", "梦想"};
const std::vector<std::string> kArtists = {"The Rovers", "Salt & Pepper", "DJ Someone",
                                           "Мария",      "周杰伦",        "Band of Gold"};
const std::vector<std::string> kTails = {" (Official Video)",
                                         " [Official Music Video]",
                                         " (Lyrics)",
                                         " (Live at the Arena)",
                                         " (Remix)",
                                         " (Acoustic Version)",
                                         " (feat. Guest & Other)",
                                         " slowed + reverb",
                                         " (Sped Up)",
                                         " - Remastered 2011",
                                         " #music #fyp",
                                         " (Spanish Version)",
                                         " | Some Channel",
                                         " HD",
                                         " (Part 2)",
                                         " ft. Someone Else",
                                         "",
                                         ""};

std::string pick(std::mt19937_64& rng, const std::vector<std::string>& from, int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    if (!s.empty() && &from != &kHan) s += ' ';
    s += from[rng() % from.size()];
  }
  return s;
}

std::string title(std::mt19937_64& rng) {
  std::string t;
  switch (rng() % 5) {
    case 0:
      t = pick(rng, kCyrillic, 1 + static_cast<int>(rng() % 3));
      break;
    case 1:
      t = pick(rng, kHan, 1 + static_cast<int>(rng() % 3));
      break;
    default:
      t = pick(rng, kLatin, 1 + static_cast<int>(rng() % 4));
  }
  if (rng() % 3 == 0) t = kArtists[rng() % kArtists.size()] + " - " + t;
  t += kTails[rng() % kTails.size()];
  if (rng() % 4 == 0) t += kTails[rng() % kTails.size()];
  return t;
}

const std::vector<std::string>& titles() {
  static const auto* all = [] {
    auto* out = new std::vector<std::string>;
    std::mt19937_64 rng(51);
    for (size_t i = 0; i < kTitles; i++) out->push_back(title(rng));
    return out;
  }();
  return *all;
}

void BM_Read(benchmark::State& state) {
  const auto& all = titles();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(all[i % all.size()]));
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read)->Threads(1)->Threads(4)->UseRealTime();

void BM_Similar(benchmark::State& state) {
  // Folded names against the names of other titles and against themselves with one letter off.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::mt19937_64 rng(7);
  const auto& all = titles();
  for (size_t k = 0; k < 10000; k++) {
    std::string a = read(all[rng() % all.size()]).name;
    std::string b = read(all[rng() % all.size()]).name;
    if (k % 2 == 0 && a.size() > 2) {
      b = a;
      b.erase(b.size() / 2, 1);
    }
    pairs.emplace_back(std::move(a), std::move(b));
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(similar(a, b));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Similar);

void BM_GuessesAndRate10(benchmark::State& state) {
  std::mt19937_64 rng(11);
  const auto& all = titles();
  std::vector<Song> songs;
  for (size_t k = 0; k < 1000; k++) {
    songs.push_back(Song{.Title = all[rng() % all.size()],
                         .Artist = kArtists[rng() % kArtists.size()] + (k % 3 ? "" : " - Topic"),
                         .Length = std::chrono::seconds(180 + rng() % 60),
                         .Name = all[rng() % all.size()] + ".mp3"});
  }
  std::vector<Found> candidates;
  for (size_t k = 0; k < 10; k++) {
    Found f;
    f.Tags.Title = all[rng() % all.size()];
    f.Tags.Artist = kArtists[rng() % kArtists.size()];
    f.Tags.Album = k % 4 ? "Album" : "Live at Wembley";
    f.Length = std::chrono::seconds(180 + rng() % 60);
    candidates.push_back(f);
  }
  size_t i = 0;
  for (auto _ : state) {
    const Song& song = songs[i++ % songs.size()];
    double top = 0;
    for (const guess& g : guessesOf(song)) {
      for (const Found& f : candidates) top = std::max(top, g.rate(song.Length, f));
    }
    benchmark::DoNotOptimize(top);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuessesAndRate10);

// A name of three letters for song k, so that no search word of one song is part of another's.
std::string token(size_t k) {
  std::string t;
  for (int i = 0; i < 3; i++, k /= 26) t += static_cast<char>('a' + k % 26);
  return t;
}

constexpr size_t kSongs = 1000;

// The loopback catalogues with every song on Deezer, and one Finder with no spacing.
struct Catalogues {
  catalogues::Server fake;
  Finder finder;
  std::vector<Song> songs;

  Catalogues() {
    for (size_t k = 0; k < kSongs; k++) {
      fake.Add({.title = "Song " + token(k),
                .artist = "Band " + token(k),
                .album = "Album " + token(k),
                .length_ms = static_cast<int64_t>(180000 + k * 37 % 60000),
                .track = 1,
                .date = "2001-02-03",
                .genre = "Pop",
                .deezer_id = static_cast<int64_t>(k + 1),
                .deezer_album = static_cast<int64_t>(k + 100001),
                .contributors = {{"Band " + token(k), "Main"}},
                .album_date = "2001-02-03"});
      songs.push_back({.Title = "Song " + token(k),
                       .Artist = "Band " + token(k),
                       .Length = std::chrono::milliseconds(180000 + k * 37 % 60000),
                       .Name = "Band " + token(k) + " - Song " + token(k)});
    }
    finder.HTTP = std::make_shared<net::Client>();
    finder.Deezer = fake.DeezerBase();
    finder.ITunes = fake.ITunesAddress();
    finder.MusicBrainz = fake.MusicBrainzBase();
    finder.CoverArt = fake.CoverArtBase();
    finder.pacing.apple = finder.pacing.apple_rest = {};
    finder.pacing.deezer = finder.pacing.deezer_rest = {};
    finder.pacing.music_brainz = finder.pacing.music_brainz_rest = {};
  }
};

int64_t residentKiB() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

void BM_Find(benchmark::State& state) {
  constexpr size_t kPerThread = 1000;
  static Catalogues* c = nullptr;
  static std::atomic<size_t> next{0};
  static std::atomic<size_t> unsure{0};
  static std::atomic<int64_t> before{0};
  static std::atomic<size_t> logged{0};
  // Each Find writes its own slot; the loop's end is a barrier of all threads.
  static std::vector<double> walls;
  if (state.thread_index() == 0) {
    c = new Catalogues;
    next = 0;
    unsure = 0;
    logged = 0;
    walls.assign(kPerThread * static_cast<size_t>(state.threads()), 0);
  }
  for (auto _ : state) {
    size_t i = next++;
    if (i == kSongs) {
      // Every album is cached after one round. The fake's own request log is emptied, so that
      // the growth measured from here is the finder's.
      logged = c->fake.Log().size();
      c->fake.ClearLog();
      before = residentKiB();
    }
    const Song& song = c->songs[i % kSongs];
    std::vector<Found> list;
    auto start = std::chrono::steady_clock::now();
    base::Error err = c->finder.Find({}, song, &list);
    walls[i] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (err || list.empty() || !IsSure(list[0], song.Length)) unsure++;
  }
  if (state.thread_index() == 0) {
    std::vector<double> all(walls.begin(), walls.begin() + static_cast<long>(next.load()));
    std::sort(all.begin(), all.end());
    state.counters["median_ms"] = all.empty() ? 0 : all[all.size() / 2];
    state.counters["requests_per_find"] = static_cast<double>(logged + c->fake.Log().size()) /
                                          static_cast<double>(std::max<size_t>(1, next));
    state.counters["unsure"] = static_cast<double>(unsure.load());
    state.counters["resident_growth_KiB"] = static_cast<double>(residentKiB() - before.load());
  }
}
BENCHMARK(BM_Find)->Threads(3)->Iterations(1000)->UseRealTime();

}  // namespace
}  // namespace zorv::retag::detail
