#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/blocking.hpp"
#include "base/number.hpp"
#include "base/task_set.hpp"
#include "hls/hls.hpp"

namespace zorv::hls {
namespace {

// Estimate probes its pieces all at once in the usual case (a few init sections and at most the
// requested samples); a playlist naming thousands of init sections still gets only this many
// requests at a time.
constexpr size_t kEstimateParallel = 16;

// A copy of the client that keeps the page's Authorization for the playlist's own origin.
Client ForPieces(const Client& client, std::string_view playlist) {
  Client pieces = client;
  if (pieces.auth_origin.empty()) pieces.auth_origin = detail::origin(playlist);
  return pieces;
}

}  // namespace

int64_t Client::Estimate(const base::Context& ctx, std::string_view address, int samples) const {
  const Client client = ForPieces(*this, address);
  auto playlist = client.Get(ctx, address, kPlaylistMax);
  if (!playlist || detail::master(playlist->text)) return 0;
  const std::vector<Piece> pieces = Pieces(playlist->text);
  std::vector<int64_t> sizes(pieces.size(), 0);

  std::vector<size_t> probe;       // init pieces first, then the samples
  std::vector<size_t> candidates;  // media pieces without a byte range, in playlist order
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].Bytes >= 1) {
      sizes[i] = pieces[i].Bytes;
    } else if (pieces[i].Init) {
      probe.push_back(i);
    } else {
      candidates.push_back(i);
    }
  }
  const size_t j = candidates.size();
  const size_t c = std::min(j, static_cast<size_t>(std::max(samples, 0)));
  std::vector<size_t> sampled;
  for (size_t l = 0; l < c; ++l) sampled.push_back(candidates[((2 * l + 1) * j) / (2 * c)]);
  probe.insert(probe.end(), sampled.begin(), sampled.end());

  std::vector<std::string> addresses(probe.size());
  for (size_t k = 0; k < probe.size(); ++k) {
    addresses[k] = detail::resolve(playlist->url, pieces[probe[k]].URI);
  }
  base::FanOut(client.Tasks, probe.size(), kEstimateParallel, [&](size_t k) {
    if (!addresses[k].empty()) sizes[probe[k]] = client.Size(ctx, addresses[k]);
  });

  size_t known_media = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].Init && sizes[i] > 0) ++known_media;
  }
  if (!sampled.empty() && known_media < 2) {
    int read = 0;
    for (size_t i : sampled) {
      if (read == 2) break;
      if (sizes[i] != 0) continue;
      ++read;
      std::string piece = detail::resolve(playlist->url, pieces[i].URI);
      if (!piece.empty()) sizes[i] = client.Read(ctx, piece);
    }
  }
  return detail::extrapolate(pieces, sizes);
}

base::Result<int64_t> Client::Count(const base::Context& ctx, std::string_view address, int workers,
                                    const ProgressFunc& progress) const {
  const Client client = ForPieces(*this, address);
  auto playlist = client.Get(ctx, address, kPlaylistMax);
  if (!playlist) return base::Fail(playlist.error());
  if (detail::master(playlist->text)) return base::Fail(kMasterPlaylist);
  if (!detail::ended(playlist->text)) return base::Fail(kLiveStream);
  const std::vector<Piece> pieces = Pieces(playlist->text);
  if (pieces.empty()) return base::Fail(kNoPieces);

  std::vector<int64_t> sizes(pieces.size(), 0);
  std::vector<int> ask;
  for (int i : detail::spreadOrder(static_cast<int>(pieces.size()))) {
    if (pieces[i].Bytes >= 1) {
      sizes[i] = pieces[i].Bytes;
    } else {
      ask.push_back(i);
    }
  }
  if (ask.size() > static_cast<size_t>(kCountMax)) return base::Fail(kTooManyPieces);

  auto [own, cancel] = base::WithCancel(ctx);
  base::Mutex mu;
  int successes = 0, failures = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report;
  // Once own has ended, the pieces not asked yet are left as they are.
  base::FanOut(client.Tasks, ask.size(), static_cast<size_t>(std::max(workers, 1)), [&](size_t k) {
    if (own.Done()) return;
    const int i = ask[k];
    const std::string piece = detail::resolve(playlist->url, pieces[i].URI);
    int64_t size = 0;
    if (!piece.empty()) {
      for (int tries = 0; tries < 2 && size == 0 && !own.Done(); ++tries) {
        size = client.Size(own, piece);
      }
    }
    std::optional<int64_t> report;
    {
      std::lock_guard lock(mu);
      sizes[i] = size;
      if (size > 0) {
        ++successes;
        const auto now = std::chrono::steady_clock::now();
        if (successes >= 8 && progress &&
            (!last_report || now - *last_report >= std::chrono::seconds(1))) {
          last_report = now;
          report = detail::extrapolate(pieces, sizes);
        }
      } else if (!own.Done()) {
        if (++failures == 8) cancel();
      }
    }
    // The receiver hears outside the lock, so a slow one holds up only this worker.
    if (report) progress(*report);
  });
  cancel();

  if (failures > 0) return base::Fail(kSizesMissing);
  if (ctx.Done()) return base::Fail(ctx.Err());
  int64_t total = 0;
  for (int64_t size : sizes) total = base::SaturatingAdd(total, size);
  return total;
}

}  // namespace zorv::hls
