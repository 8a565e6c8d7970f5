// Reading a large podcast feed (1,000 items, about 5 MiB) and planning 1,000 downloads from a
// list.
//
// Measured only in the sanitizer build (ASan/UBSan, -O1) on the shared 8-core machine under heavy
// load: ParseFeed 223 ms, Plan 114 ms. An optimised build's figures are still to be taken.
#include <benchmark/benchmark.h>

#include <string>

#include "base/format.hpp"
#include "playlist/playlist.hpp"

namespace zorv::playlist {
namespace {

std::string BigFeed() {
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>
<title>A long-running show</title><itunes:author>Host</itunes:author>
<itunes:image href="https://cdn.example/show.jpg"/>)";
  const std::string notes(4800, 'x');
  for (int i = 0; i < 1000; i++) {
    doc += base::Sprintf(
        R"(<item><title>Episode %d: a title of some length</title><guid>ep-%d</guid>
<pubDate>Mon, 02 Jan 2006 15:04:05 +0000</pubDate>
<enclosure url="media/episode-%d.mp3" type="audio/mpeg" length="123456"/>
<itunes:duration>1:02:03</itunes:duration><itunes:episode>%d</itunes:episode>
<description><![CDATA[%s]]></description></item>
)",
        i, i, i, i, notes);
  }
  return doc + "</channel></rss>";
}

void BM_ParseFeed(benchmark::State& state) {
  const std::string doc = BigFeed();
  for (auto _ : state) {
    auto list = ParseFeed(doc, "https://feeds.example/show/rss");
    if (!list || list->Entries.size() != 1000) state.SkipWithError("feed not read");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseFeed)->Unit(benchmark::kMillisecond);

void BM_Plan(benchmark::State& state) {
  auto list = ParseFeed(BigFeed(), "https://feeds.example/show/rss");
  Choice choice{.Quality = "published", .Directory = "/music", .Naming = "{n} - {title}"};
  for (int64_t i = 0; i < 1000; i++) choice.Entries.push_back(i);
  for (auto _ : state) {
    auto planned = Plan(*list, choice);
    if (!planned || planned->size() != 1000) state.SkipWithError("not planned");
    benchmark::DoNotOptimize(planned);
  }
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::playlist
