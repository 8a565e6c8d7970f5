// Random and cut input through the image header reader and through the decoding of catalogue
// answers: nothing crashes or reads past its input (the sanitizers watch), widths stay in range.
#include <gtest/gtest.h>

#include <random>

#include "retag/catalogues_fixture.hpp"
#include "retag/lookup.hpp"
#include "testserver/testserver.hpp"

namespace zorv::retag {
namespace {

// A literal's bytes, zero bytes included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Heads of each format with their lengths in place, 322 pixels wide, to be cut and mutated.
const std::vector<std::string> kHeads = {
    bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x42\0\0\0\x7a"),
    bytes("GIF89a\x42\x01\x7a\0"),
    bytes("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
          "\xFF\xC0\0\x11\x08\0\x7a\x01\x42"),
    bytes("RIFF\0\0\0\0WEBPVP8 \x10\0\0\0\0\0\0\x9d\x01\x2a\x42\x01\x7a\0"),
    bytes("RIFF\0\0\0\0WEBPVP8L\x05\0\0\0\x2f\x41\x01\x1e\0"),
    bytes("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x10\0\0\0\x41\x01\0\x79\0\0"),
};

std::string mutate(std::mt19937& rng, std::string s) {
  if (s.empty()) return s;
  int edits = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < edits; i++) {
    size_t at = std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
    s[at] = static_cast<char>(rng());
  }
  return s.substr(0, std::uniform_int_distribution<size_t>(0, s.size())(rng));
}

TEST(Fuzz, ImageHeaders) {
  std::mt19937 rng(52);
  for (const std::string& head : kHeads) ASSERT_EQ(detail::imageWidth(head), 322) << head;
  for (int i = 0; i < 200000; i++) {
    std::string s = mutate(rng, kHeads[rng() % kHeads.size()]);
    if (rng() % 4 == 0) s += std::string(rng() % 64, static_cast<char>(rng()));
    // Exact-size copies on the heap, so that a read past the end is caught.
    std::unique_ptr<char[]> bytes(new char[s.size()]);
    std::copy(s.begin(), s.end(), bytes.get());
    int64_t w = detail::imageWidth(std::string_view(bytes.get(), s.size()));
    ASSERT_GE(w, 0);
    ASSERT_LE(w, int64_t{0xFFFFFFFF});
  }
}

class FuzzAnswers : public CataloguesTest {};

TEST_F(FuzzAnswers, CatalogueAnswers) {
  // One route serves whatever body comes next, standing for every service.
  testserver::Server server;
  std::mutex mu;
  std::string body;
  server.Serve("/any", testserver::Route::Handler([&](const testserver::Request&) {
                 std::lock_guard lock(mu);
                 return testserver::Reply{.body = body, .content_type = "application/json"};
               }));
  lookups.Deezer = server.URL("/any?");
  lookups.ITunes = server.URL("/any");
  lookups.MusicBrainz = server.URL("/any?");
  lookups.CoverArt = server.URL("/any?");
  lookups.pacing = {};
  lookups.pacing.apple = lookups.pacing.deezer = lookups.pacing.music_brainz = {};
  const std::vector<std::string> samples = {
      R"({"data":[{"id":1,"title":"T","duration":200,"md5_image":"","artist":{"name":"A"},"album":{"id":2,"title":"B","cover_xl":"x","md5_image":""}}],"total":1})",
      R"({"resultCount":1,"results":[{"trackName":"T","artistName":"A","discCount":2,"discNumber":1,"releaseDate":"2001-01-01T00:00:00Z","artworkUrl100":"a/100x100bb.jpg","trackTimeMillis":200000}]})",
      R"({"count":1,"recordings":[{"id":"r","title":"T","length":1,"artist-credit":[{"name":"A","joinphrase":" feat. "},{"name":"B"}],"releases":[{"id":"x","release-group":{"id":"g","secondary-types":["Live"]},"media":[{"position":2,"track":[{"number":"1"}]}]}]}]})",
      R"({"track_position":1,"disk_number":2,"contributors":[{"name":"A","role":"Main"}],"album":{"release_date":"2001"}})",
      R"({"error":{"type":"x","message":"m","code":4}})",
      R"({"images":[{"front":true,"image":"","thumbnails":{"1200":""}}]})",
  };
  std::mt19937 rng(52);
  auto score = [](const Found&) { return 0.9; };
  Filter all = [](const Found&) { return true; };
  for (int i = 0; i < 400; i++) {
    {
      std::lock_guard lock(mu);
      body = mutate(rng, samples[rng() % samples.size()]);
    }
    // Fuzzing: only that reading never crashes counts.
    (void)lookups.deezer(ctx, "q", score, all, nullptr, 2);
    (void)lookups.iTunes(ctx, "q", score);
    (void)lookups.mbSearch(ctx, {{"query", "q"}}, score);
    std::optional<detail::caaCover> c = lookups.frontCover(ctx, "release/" + std::to_string(i));
    if (c) {
      ASSERT_EQ(c->size, 0);
    }
  }
}

}  // namespace
}  // namespace zorv::retag
