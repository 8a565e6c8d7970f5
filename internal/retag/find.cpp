// The song finder: Find asks the catalogues in a fixed order for a file's song, Search answers
// the free-text search box; both rate, merge and order the candidates.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "base/blocking.hpp"
#include "base/tasks.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "retag/likeness.hpp"
#include "retag/lookup.hpp"

namespace zorv::retag {

namespace detail {

// Drops repeated candidates and keeps the first. Two are the same when source, title, artist,
// album, year and rounded seconds agree, ignoring case; 199.6 and 200.4 seconds both count as 200.
// The zero bytes keep neighbouring fields apart, so "ab" and "c" don't equal "a" and "bc".
std::vector<Found> once(const std::vector<Found>& list) {
  std::vector<Found> out;
  std::vector<std::string> keys;
  for (const Found& f : list) {
    std::string year = f.Tags.Date.size() >= 4 ? f.Tags.Date.substr(0, 4) : "";
    double seconds = std::chrono::duration<double>(f.Length).count();
    std::string key = f.Source + '\0' + f.Tags.Title + '\0' + f.Tags.Artist + '\0' + f.Tags.Album +
                      '\0' + year + '\0' +
                      std::to_string(static_cast<int64_t>(std::round(seconds)));
    key = base::ToLower(key);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    out.push_back(f);
  }
  return out;
}

// Equal scores keep their order, so the catalogue added first wins a tie.
void bestFirst(std::vector<Found>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Found& a, const Found& b) { return a.Score > b.Score; });
}

// Returns the guess that rates highest against any result, or the first when nothing rates above
// 0. The guesses must not be empty, and the reference is valid only as long as they are.
const guess& likeliest(const std::vector<guess>& guesses, const std::vector<Found>& results,
                       base::Duration length) {
  const guess* chosen = &guesses.front();
  double top = 0;
  for (const Found& f : results) {
    for (const guess& g : guesses) {
      if (double r = g.rate(length, f); r > top) {
        top = r;
        chosen = &g;
      }
    }
  }
  return *chosen;
}

// Tells whether the first result can be believed although the file names no artist. Its length
// must be known and within 3 seconds, the take equal and the name nearly the same, and no other
// result may have a similar name by a different artist. Both lists must be non-empty, with the
// best result in front.
bool alone(const std::vector<guess>& guesses, const std::vector<Found>& results,
           base::Duration length) {
  const guess& g0 = guesses.front();
  const Found& f0 = results.front();
  if (!g0.artist.empty() || length <= base::Duration::zero()) return false;
  base::Duration off = f0.Length > length ? f0.Length - length : length - f0.Length;
  if (off > std::chrono::seconds(3)) return false;
  reading r0 = read(f0.Tags.Title);
  if (r0.take != g0.r.take || similar(g0.r.name, r0.name) < 0.95) return false;
  for (size_t i = 1; i < results.size(); i++) {
    if (similar(read(results[i].Tags.Title).name, g0.r.name) >= 0.9 &&
        !sameArtist(results[i].Tags.Artist, f0.Tags.Artist)) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

base::Error Finder::Find(const base::Context& ctx, const Song& song, std::vector<Found>* list) {
  list->clear();
  std::vector<detail::guess> guesses = detail::guessesOf(song);
  if (guesses.empty()) return ErrUnknownSong;

  Scorer scorer = [&](const Found& f) {
    double top = 0;
    for (const detail::guess& g : guesses) top = std::max(top, g.rate(song.Length, f));
    return top;
  };
  // A low score doesn't rule out a candidate whose name fits closely, as its details may still
  // raise the score.
  Filter wanted = [&](const Found& f) {
    if (f.Score >= 0.45) return true;
    std::string name = detail::read(f.Tags.Title).name;
    return std::any_of(guesses.begin(), guesses.end(), [&](const detail::guess& g) {
      return detail::similar(g.r.name, name) >= 0.9;
    });
  };
  Filter sure = [&](const Found& f) { return IsSure(f, song.Length); };
  auto anySure = [&](const std::vector<Found>& l) { return std::any_of(l.begin(), l.end(), sure); };

  std::vector<std::string> queries;
  for (size_t i = 0; i < std::min<size_t>(3, guesses.size()); i++) {
    queries.push_back(guesses[i].query());
  }
  std::vector<Found> results;
  base::Error failure;
  // Keeps the first error only; whether it is reported is decided at the end.
  auto remember = [&](const base::Error& err) {
    if (err && !failure) failure = err;
  };
  auto append = [&](const std::vector<Found>& more) {
    results.insert(results.end(), more.begin(), more.end());
  };

  bool fallback = false;
  bool found_sure = false;
  // The size is read anew each round because the loop can add one query itself. When the last
  // query is through, the first guess has an artist and nothing reached 0.45, its plain text is
  // tried once more. A failed request ends the Deezer queries, but not the search.
  for (size_t i = 0; i < queries.size(); i++) {
    base::Result<std::vector<Found>> answer = deezer(ctx, queries[i], scorer, wanted, sure, 5);
    if (answer) append(*answer);
    remember(answer ? base::Error() : answer.error());
    if (ctx.Done()) return ctx.Err();
    if (anySure(results)) {
      found_sure = true;
      break;
    }
    if (!answer) break;
    if (i + 1 == queries.size() && !guesses.front().artist.empty() && !fallback &&
        detail::best(results) < 0.45) {
      queries.push_back(guesses.front().r.plain);
      fallback = true;
    }
  }

  if (!found_sure) {
    const detail::guess& g = detail::likeliest(guesses, results, song.Length);
    base::Result<std::vector<Found>> apple = iTunes(ctx, g.query(), scorer);
    if (apple) append(*apple);
    remember(apple ? base::Error() : apple.error());
    if (ctx.Done()) return ctx.Err();
    // MusicBrainz is asked last, and only when neither Deezer nor iTunes gave a sure match.
    if (!anySure(results)) {
      std::vector<Found> mb;
      remember(musicBrainz(ctx, song.Length, scorer, g, &mb));
      append(mb);
    }
  }
  if (ctx.Done()) return ctx.Err();

  results = detail::once(results);
  detail::bestFirst(results);
  // Lifts a lone convincing match, say from 0.6 to 0.8, when a missing artist held its score down.
  if (!results.empty() && results.front().Score < 0.8 &&
      detail::alone(guesses, results, song.Length)) {
    results.front().Score = 0.8;
  }
  for (const Found& f : results) {
    if (list->size() == 6) break;
    if (f.Score >= 0.45) list->push_back(f);
  }
  // Covers are looked up after the cut, for at most six candidates.
  findCovers(ctx, *list);
  // An earlier failure matters only without a sure match; the list is still filled when the error
  // is returned.
  if (failure && !anySure(*list)) return failure;
  return {};
}

namespace {

// Two searches at once, each with two catalogues beside its own thread's.
constexpr size_t kSearchTasks = 4;

}  // namespace

Finder::Finder() : tasks_(std::make_unique<base::Tasks>(kSearchTasks)) {}

Finder::~Finder() = default;

// Runs the jobs on other threads and here on the caller's, and returns only when all have ended. A
// job that gets no thread runs on the caller's before here does.
void Finder::beside(std::vector<std::function<void()>> jobs, const std::function<void()>& here) {
  struct pending {
    base::Mutex mu;
    base::CondVar cv;
    size_t left = 0;
  };
  // Shared with the jobs, so that the lock still exists while the last one lets go of it after the
  // caller has woken.
  auto p = std::make_shared<pending>();
  p->left = jobs.size();
  auto ended = [p] {
    std::lock_guard lock(p->mu);
    if (--p->left == 0) p->cv.notify_all();
  };
  for (std::function<void()>& job : jobs) {
    bool started = false;
    try {
      started = tasks_->Go([job, ended] {
        job();
        ended();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the job runs here instead.
    }
    if (!started) {
      job();
      ended();
    }
  }
  here();
  std::unique_lock lock(p->mu);
  // The jobs in Search write to its local variables, so returning earlier would leave them writing
  // to variables that are gone.
  p->cv.wait(lock, [&] { return p->left == 0; });
}

base::Result<std::vector<Found>> Finder::Search(const base::Context& ctx, std::string_view query,
                                                base::Duration length) {
  std::string q(base::TrimSpace(query));
  if (q.empty()) return std::vector<Found>{};
  Scorer scorer = [&](const Found& f) { return detail::searchScore(q, length, f); };
  Filter wanted = [](const Found& f) { return f.Score >= 0.45; };

  // Placeholders until the jobs assign them. Each is written by one job and read only after beside
  // returns, so they need no lock.
  base::Result<std::vector<Found>> apple = base::Fail(base::Error());
  base::Result<std::vector<Found>> mb = base::Fail(base::Error());
  base::Result<std::vector<Found>> dz = base::Fail(base::Error());
  {
    beside({[&] { apple = iTunes(ctx, q, scorer); },
            [&] {
              mb = mbSearch(ctx, {{"query", q}, {"dismax", "true"}}, scorer);
            }},
           [&] { dz = deezer(ctx, q, scorer, wanted, nullptr, 3); });
    if (ctx.Done()) return base::Fail(ctx.Err());
    // A catalogue that failed is simply left out; only when all three fail is an error returned,
    // and it is the one from iTunes.
    if (!dz && !apple && !mb) return base::Fail(apple.error());
    std::vector<Found> all;
    for (const auto* part : {&dz, &apple, &mb}) {
      if (*part) all.insert(all.end(), (*part)->begin(), (*part)->end());
    }
    all = detail::once(all);
    detail::bestFirst(all);
    if (all.size() > 20) all.resize(20);
    findCovers(ctx, all);
    return all;
  }
}

}  // namespace zorv::retag
