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
#include <poll.h>
#include <sys/inotify.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

#include "base/file.hpp"
#include "devsync/devsync.hpp"
#include "devsync/syncer.hpp"
#include "devsync/test_transport.hpp"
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

// Every file under root by relative path with its content's hash, as one text.
std::string TreeHash(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : bench::fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      files[bench::fs::relative(e.path(), root).string()] = bench::HashFile(e.path().string());
  }
  std::string out;
  for (const auto& [path, sum] : files) out += path + " " + sum + "\n";
  return out;
}

// First sync of a folder into an empty one: this computer scans both sides, plans and applies
// over the in-memory transport (each part flushed before it takes its name), against
// `rsync -a --fsync` into an `rsync --daemon` on 127.0.0.1, alternated, median of 5; both
// destinations are checked by hash. The bytes written to the link's memory file are summed from
// every copy that took its name (inotify), beside its final size.
void FirstSync(benchmark::State& state, int files, int64_t size) {
  bench::TempDir dir("zorv-devsync-first");
  const std::string there = dir / "there";
  bench::fs::create_directories(there);
  std::string chunk(size, '\0');
  for (int i = 0; i < files; ++i) {
    const std::string sub = there + "/d" + std::to_string(i / 1000);
    bench::fs::create_directories(sub);
    for (int64_t k = 0; k < size; k += 8)
      std::snprintf(&chunk[k], 9, "%08x", unsigned(i * 131 + k));
    std::ofstream(sub + "/f" + std::to_string(i) + ".bin", std::ios::binary) << chunk;
  }
  // Old enough that no file counts as busy.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::string want = TreeHash(there);

  const int port = bench::FreePort();
  const std::string conf = dir / "rsyncd.conf";
  // The daemon writes as this user: run as root it would otherwise drop to "nobody".
  std::ofstream(conf) << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid()
                      << "\nport = " << port
                      << "\naddress = 127.0.0.1\n[dest]\npath = " << (dir / "rsync")
                      << "\nread only = no\n";
  bench::fs::create_directories(dir / "rsync");
  pid_t daemon = bench::Spawn({"rsync", "--daemon", "--no-detach", "--config=" + conf});
  for (int i = 0; i < 200 && !bench::Accepts(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<double> ours, theirs;
  double memory_written = 0, memory_final = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool zorv_first = round % 2 == 0;
        if ((turn == 0) == zorv_first) {
          const std::string here = dir / "here", state_dir = dir / "state";
          bench::fs::remove_all(here);
          bench::fs::remove_all(state_dir);
          bench::fs::create_directories(here);
          Config cfg;
          cfg.State = state_dir;
          cfg.Transport = std::make_shared<testing::MemoryTransport>(there);
          cfg.Bin = [](const std::string&) { return base::Error(); };
          cfg.Log = base::Logger::ToFunction([](const base::Record&) {});
          auto syncer = Syncer::New(std::move(cfg));
          if (!syncer) {
            state.SkipWithError("no syncer");
            return;
          }
          bench::fs::create_directories(state_dir);
          int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
          inotify_add_watch(watch, state_dir.c_str(), IN_MOVED_TO);
          std::atomic<bool> done{false};
          int64_t written = 0;
          std::thread watcher([&] {
            char buf[4096];
            while (!done) {
              pollfd p{watch, POLLIN, 0};
              if (::poll(&p, 1, 20) <= 0) continue;
              ssize_t n = ::read(watch, buf, sizeof buf);
              for (ssize_t off = 0; off < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buf + off);
                if (e->len > 0 && std::string_view(e->name).starts_with("link-")) {
                  struct stat st;
                  if (::stat((state_dir + "/" + e->name).c_str(), &st) == 0) written += st.st_size;
                }
                off += ssize_t(sizeof(inotify_event) + e->len);
              }
            }
          });
          const Link link{
              .ID = "00000000000000bb", .Device = "there", .Dir = here, .Mode = "mirror"};
          const auto start = std::chrono::steady_clock::now();
          auto local = detail::scan(here, {}, later);
          auto remote = detail::scan(there, {}, later);
          bool ok = local && remote;
          if (ok) {
            const memory mine = (*syncer)->memoryCopy(link.ID);
            const auto plan = Plan(local->index, remote->index, mine.base, {},
                                   PlanSettings{"mirror", "here", true, false, base::Time::Now()});
            auto [changed, err] =
                (*syncer)->apply(base::Context::Background(), local->index, plan, link);
            ok = !err;
          }
          ours.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          done = true;
          watcher.join();
          ::close(watch);
          memory_written = double(written);
          memory_final = double(bench::fs::file_size(state_dir + "/link-00000000000000bb.json"));
          if (!ok || TreeHash(here) != want) state.SkipWithError("zorv's copy differs");
        } else {
          bench::fs::remove_all(dir / "rsync");
          bench::fs::create_directories(dir / "rsync");
          auto m = bench::Run({"rsync", "-a", "--fsync", there + "/",
                               "rsync://127.0.0.1:" + std::to_string(port) + "/dest/"});
          theirs.push_back(m.seconds);
          if (!m.ok || TreeHash(dir / "rsync") != want) state.SkipWithError("rsync's copy differs");
        }
      }
    }
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  state.counters["zorv_s"] = bench::Median(ours);
  state.counters["rsync_s"] = bench::Median(theirs);
  state.counters["ratio"] = bench::Median(ours) / bench::Median(theirs);
  state.counters["memory_written_x_final"] = memory_written / std::max(memory_final, 1.0);
  state.SetLabel("load " + bench::Load());
}
void BM_FirstSync50000x4KiB(benchmark::State& state) { FirstSync(state, 50000, 4096); }
void BM_FirstSync64x16MiB(benchmark::State& state) { FirstSync(state, 64, 16 << 20); }
BENCHMARK(BM_FirstSync50000x4KiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSync64x16MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexStream200000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Rescan200000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::devsync
