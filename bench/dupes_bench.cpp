// The duplicate finder against jdupes and fdupes, and the sound prints against bare ffmpeg.
//
// "file" mode: a tree of 20 folders (ZORV_BENCH_FILES files, 1,000 by default) of random bytes,
// sizes spread evenly on a log scale from 10 KiB to 20 MiB (ZORV_BENCH_MAX_MIB), with 5 % planted
// copies of other files and 10 % files of another file's size but other bytes (half of them
// differ only in their last block, so a prefix pass can't tell them apart). Find runs over the
// records of the scanned tree, as the Tools page hands them over; jdupes -r and fdupes -r run on
// the same tree. The three take turns in a rotating order, each round once with the page cache
// warm and once cold (every file dropped with posix_fadvise DONTNEED first; the files were synced
// when made, so nothing stays cached). Every tool's groups must equal the planted sets.
//
// Prints: Fingerprint of a 3-minute MP3 and FLAC (made at run time) against ffmpeg started with
// the same arguments into /dev/null, alternated; printOf alone on 120 s of samples; Likeness of
// two prints of 5,159 words. The machine's 1-minute load is printed beside each row.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "base/context.hpp"
#include "dupes/find.hpp"
#include "dupes/print.hpp"
#include "support.hpp"

namespace zorv::dupes {
namespace {

using Sets = std::set<std::set<std::string>>;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// Random bytes, quickly: the content only has to differ between files.
void Fill(std::mt19937_64& rng, std::string& buf) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    uint64_t word = rng();
    std::memcpy(buf.data() + i, &word, 8);
  }
}

bool WriteSynced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size()) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The tree and what it must be found to hold.
struct Tree {
  std::vector<File> files;
  Sets planted;
};

bool MakeTree(const std::string& root, Tree& tree) {
  const int64_t count = EnvInt("ZORV_BENCH_FILES", 1000);
  const double low = std::log(10.0 * 1024),
               high = std::log(double(EnvInt("ZORV_BENCH_MAX_MIB", 20)) * 1024 * 1024);
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> spread(low, high);
  const int64_t copies = count * 5 / 100, twins = count * 10 / 100;
  const int64_t originals = count - copies - twins;
  std::vector<std::string> paths;
  std::vector<int64_t> sizes;
  auto pathOf = [&](int64_t i) {
    return root + "/folder " + std::to_string(i % 20) + "/file " + std::to_string(i) + ".bin";
  };
  for (int f = 0; f < 20; f++) bench::fs::create_directories(root + "/folder " + std::to_string(f));
  std::string buf;
  for (int64_t i = 0; i < originals; i++) {
    buf.assign(size_t(std::exp(spread(rng))) & ~size_t(7), '\0');
    Fill(rng, buf);
    paths.push_back(pathOf(i));
    sizes.push_back(int64_t(buf.size()));
    if (!WriteSynced(paths.back(), buf)) return false;
  }
  // Copies of distinct originals, and files of an original's size with other bytes.
  std::vector<int64_t> order(static_cast<size_t>(originals));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  int64_t next = originals;
  for (int64_t k = 0; k < copies + twins; k++) {
    const int64_t of = order[size_t(k)];
    const std::string path = pathOf(next++);
    if (k < copies) {
      std::error_code ec;
      bench::fs::copy_file(paths[size_t(of)], path, ec);
      if (ec || !bench::Sync(path)) return false;
      tree.planted.insert({paths[size_t(of)], path});
    } else {
      buf.assign(size_t(sizes[size_t(of)]), '\0');
      if (k % 2 == 0) {
        Fill(rng, buf);
      } else {
        // The original's bytes but for the last 4 KiB.
        std::ifstream in(paths[size_t(of)], std::ios::binary);
        in.read(buf.data(), std::streamsize(buf.size()));
        for (size_t i = buf.size() > 4096 ? buf.size() - 4096 : 0; i < buf.size(); i++)
          buf[i] ^= 0x5a;
      }
      if (!WriteSynced(path, buf)) return false;
    }
    paths.push_back(path);
    sizes.push_back(k < copies ? sizes[size_t(of)] : int64_t(buf.size()));
  }
  // The records as a scan of the tree gives them.
  for (const auto& entry : bench::fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    tree.files.push_back(File{.Path = entry.path().string(), .Size = int64_t(entry.file_size())});
  }
  return true;
}

void DropCache(const Tree& tree) {
  for (const File& f : tree.files) {
    int fd = ::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Only advice to drop the cache; a refusal leaves the cold row warmer.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void WarmCache(const Tree& tree) {
  std::string buf(1 << 20, '\0');
  for (const File& f : tree.files) {
    int fd = ::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

// Groups as jdupes and fdupes print them: paths one per line, a blank line after each group.
Sets ReadGroups(const std::string& listing) {
  Sets out;
  std::ifstream in(listing);
  std::set<std::string> group;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!group.empty()) out.insert(group);
      group.clear();
    } else {
      group.insert(line);
    }
  }
  if (!group.empty()) out.insert(group);
  return out;
}

void BM_FileMode(benchmark::State& state) {
  bench::TempDir dir("zorv-dupes-bench");
  Tree tree;
  if (!MakeTree(dir / "tree", tree)) {
    state.SkipWithError("couldn't make the tree");
    return;
  }
  const base::Context& ctx = base::Context::Background();
  const std::vector<std::string> tools = {"zorv", "jdupes", "fdupes"};
  // Seconds by tool and cache state.
  std::map<std::string, std::vector<double>> warm, cold;
  bool same = true;
  for (auto _ : state) {
    for (int round = 0; round < 3; round++) {
      for (int cached = 1; cached >= 0; cached--) {
        for (size_t t = 0; t < tools.size(); t++) {
          const std::string& tool = tools[(t + size_t(round)) % tools.size()];
          if (cached) {
            WarmCache(tree);
          } else {
            DropCache(tree);
          }
          Sets got;
          double seconds = 0;
          if (tool == "zorv") {
            auto start = std::chrono::steady_clock::now();
            auto groups = Find(ctx, tree.files, kModeFile, {}, {});
            seconds = Since(start);
            if (!groups) {
              state.SkipWithError(groups.error().Message().c_str());
              return;
            }
            for (const Group& g : *groups) {
              std::set<std::string> paths;
              for (const Copy& c : g.Copies) paths.insert(c.Path);
              got.insert(paths);
            }
          } else {
            const std::string listing = dir / (tool + ".txt");
            auto m = bench::Run(
                {tool, "-r", dir / "tree"}, [] { return true; }, listing);
            if (!m.ok) {
              state.SkipWithError((tool + " failed (is it installed?)").c_str());
              return;
            }
            seconds = m.seconds;
            got = ReadGroups(listing);
          }
          same = same && got == tree.planted;
          (cached ? warm : cold)[tool].push_back(seconds);
          std::fprintf(stderr, "round %d %s %s: %.3f s, %zu groups, load %s\n", round,
                       cached ? "warm" : "cold", tool.c_str(), seconds, got.size(),
                       bench::Load().c_str());
        }
      }
    }
  }
  for (const auto& tool : tools) {
    state.counters[tool + "_warm_s"] = bench::Median(warm[tool]);
    state.counters[tool + "_cold_s"] = bench::Median(cold[tool]);
  }
  state.counters["warm_vs_jdupes"] = bench::Median(warm["zorv"]) / bench::Median(warm["jdupes"]);
  state.counters["warm_vs_fdupes"] = bench::Median(warm["zorv"]) / bench::Median(warm["fdupes"]);
  state.counters["cold_vs_jdupes"] = bench::Median(cold["zorv"]) / bench::Median(cold["jdupes"]);
  state.counters["files"] = double(tree.files.size());
  state.counters["groups_match"] = same ? 1 : 0;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_FileMode)->Iterations(1)->Unit(benchmark::kSecond);

// A 3-minute song: a chord whose notes move, with some noise, so the print has something to say.
bool MakeSong(const std::string& path, const std::vector<std::string>& codec) {
  std::vector<std::string> args = {
      "ffmpeg",
      "-v",
      "error",
      "-f",
      "lavfi",
      "-i",
      "aevalsrc=0.4*sin(2*PI*(220+40*sin(t/3))*t)+0.3*sin(2*PI*(330+25*sin(t/5))*t)"
      "+0.05*(random(0)-0.5):s=44100:d=180",
      "-ac",
      "2"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(path);
  return bench::Run(args).ok;
}

void BM_Fingerprint(benchmark::State& state) {
  bench::TempDir dir("zorv-print-bench");
  const std::vector<std::pair<std::string, std::vector<std::string>>> songs = {
      {dir / "song.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {dir / "song.flac", {"-c:a", "flac"}}};
  for (const auto& [path, codec] : songs) {
    if (!MakeSong(path, codec)) {
      state.SkipWithError("ffmpeg couldn't make the songs");
      return;
    }
  }
  const base::Context& ctx = base::Context::Background();
  for (auto _ : state) {
    for (const auto& [path, codec] : songs) {
      std::vector<double> ours, theirs;
      for (int round = 0; round < 6; round++) {
        if (round % 2 == 0) {
          auto start = std::chrono::steady_clock::now();
          auto print = Fingerprint(ctx, "ffmpeg", path);
          if (!print || print->empty()) {
            state.SkipWithError("no print");
            return;
          }
          ours.push_back(Since(start));
        } else {
          auto m = bench::Run({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-t",
                               std::to_string(kPrintSeconds), "-map", "0:a:0", "-ac", "1", "-ar",
                               std::to_string(kSampleRate), "-f", "s16le", "-"});
          if (!m.ok) {
            state.SkipWithError("bare ffmpeg failed");
            return;
          }
          theirs.push_back(m.seconds);
        }
      }
      const std::string kind = path.substr(path.rfind('.') + 1);
      state.counters[kind + "_zorv_s"] = bench::Median(ours);
      state.counters[kind + "_ffmpeg_s"] = bench::Median(theirs);
      state.counters[kind + "_ratio"] = bench::Median(ours) / bench::Median(theirs);
      std::fprintf(stderr, "%s: Fingerprint %.3f s, ffmpeg %.3f s, load %s\n", kind.c_str(),
                   bench::Median(ours), bench::Median(theirs), bench::Load().c_str());
    }
  }
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Fingerprint)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PrintOf(benchmark::State& state) {
  // 120 s of the same kind of sound as the songs, made here: printOf's work doesn't depend on
  // what the samples say.
  std::vector<double> samples(size_t(kPrintSeconds) * kSampleRate);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  for (size_t i = 0; i < samples.size(); i++) {
    const double t = double(i) / kSampleRate;
    samples[i] = 0.4 * std::sin(2 * M_PI * (220 + 40 * std::sin(t / 3)) * t) + noise(rng);
  }
  std::vector<double> runs;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(printOf(samples));
    runs.push_back(Since(start));
  }
  state.counters["ms_per_minute"] = bench::Median(runs) * 1e3 / (double(kPrintSeconds) / 60);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_PrintOf)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Likeness(benchmark::State& state) {
  std::mt19937 rng(11);
  Print a(5159), b(5159);
  for (auto& w : a) w = rng();
  // The second print is the first, shifted by 40 words, with one bit in eight flipped.
  for (size_t i = 0; i < b.size(); i++) {
    b[i] = a[(i + 40) % a.size()] ^ (rng() & rng() & rng());
  }
  double got = 0;
  for (auto _ : state) benchmark::DoNotOptimize(got = Likeness(a, b));
  state.counters["likeness"] = got;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Likeness)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::dupes
