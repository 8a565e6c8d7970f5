// The index of 200,000 files streamed to a JSON file and read back, with the heap counted by
// replacing operator new and delete: the peak above the index itself, apart from the index read.
//
// Rescanning a synced folder of 200,000 files in which nothing changed, against find listing the
// same tree with sizes and times (find -printf '%s %T@ %p\n'), alternated, median of 5. The
// rescan takes every sum over from the previous index, so it reads no file contents: the bytes it
// reads through read calls are counted from /proc/self/io.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "base/file.hpp"
#include "devsync/devsync.hpp"
#include "support.hpp"

namespace {

std::atomic<int64_t> heap_now{0}, heap_peak{0};

void* Counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t now = heap_now += int64_t(malloc_usable_size(p));
  int64_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (!p) return;
  heap_now -= int64_t(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }

namespace zorv::devsync {
namespace {

constexpr int kFolders = 200;
constexpr int kPerFolder = 1000;

int64_t ReadChars() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

void BM_Rescan200000(benchmark::State& state) {
  bench::TempDir dir("zorv-devsync-bench");
  const std::string folder = dir / "Sync";
  bench::fs::create_directory(folder);
  for (int f = 0; f < kFolders; ++f) {
    const std::string sub = folder + "/Folder " + std::to_string(f);
    bench::fs::create_directory(sub);
    for (int i = 0; i < kPerFolder; ++i) {
      std::ofstream(sub + "/file " + std::to_string(i) + ".txt") << "file " << f << "/" << i;
    }
  }
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto first = detail::scan(folder, {}, later);
  if (!first || first->index.size() != size_t{kFolders * kPerFolder}) {
    state.SkipWithError("the first scan failed");
    return;
  }
  std::vector<double> rescans, finds;
  int64_t read_bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const int64_t before = ReadChars();
      const auto start = std::chrono::steady_clock::now();
      auto again = detail::scan(folder, first->index, later);
      rescans.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      read_bytes = std::max(read_bytes, ReadChars() - before);
      if (!again || again->index != first->index) state.SkipWithError("the rescan differs");
      finds.push_back(bench::Run({"find", folder, "-printf", "%s %T@ %p\n"}).seconds);
    }
  }
  state.counters["rescan_s"] = bench::Median(rescans);
  state.counters["find_s"] = bench::Median(finds);
  state.counters["ratio"] = bench::Median(rescans) / bench::Median(finds);
  state.counters["bytes_read"] = double(read_bytes);
  state.SetLabel("load " + bench::Load());
}
void BM_IndexStream200000(benchmark::State& state) {
  bench::TempDir dir("zorv-devsync-bench");
  const std::string path = dir / "index.json";
  const int64_t empty = heap_now.load();
  Index index;
  for (int i = 0; i < 200000; ++i) {
    index["Folder " + std::to_string(i / 1000) + "/file " + std::to_string(i) + ".txt"] =
        Entry{i, 1700000000 + i, std::string(64, 'a'), false};
  }
  const int64_t held = heap_now.load() - empty;
  double write_over = 0, read_over = 0;
  for (auto _ : state) {
    const int64_t before_write = heap_now.load();
    heap_peak = before_write;
    base::Error err = detail::writeStreamed(
        path, [&](const detail::Sink& sink) { return WriteIndex(index, sink); });
    write_over = double(heap_peak.load() - before_write);

    const int64_t before_read = heap_now.load();
    heap_peak = before_read;
    base::Result<Index> back = base::Fail(base::New("not read"));
    {
      auto fd = base::OpenFile(path, O_RDONLY);
      if (fd) back = ReadIndex(fd->get(), path);
    }
    const int64_t read_held = heap_now.load() - before_read;
    read_over = double(heap_peak.load() - before_read - read_held);
    if (err || !back || *back != index) state.SkipWithError("the index didn't come back");
  }
  state.counters["index_MiB"] = double(held) / (1 << 20);
  state.counters["write_over_MiB"] = write_over / (1 << 20);
  state.counters["read_over_MiB"] = read_over / (1 << 20);
  state.SetLabel("load " + bench::Load());
}
BENCHMARK(BM_IndexStream200000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Rescan200000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::devsync
