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
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <random>
#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "devsync/devsync.hpp"
#include "devsync/file_sends.hpp"
#include "devsync/link_control.hpp"
#include "devsync/loop_steps.hpp"
#include "devsync/peer_door.hpp"
#include "devsync/syncer.hpp"
#include "devsync/test_transport.hpp"
#include "devsync/transport.hpp"
#include "devsync_soak.hpp"
#include "fakecloud/fakecloud.hpp"
#include "relay/direct.hpp"
#include "relay/node.hpp"
#include "relay/syncwire.hpp"
#include "rtcwrap/rtcwrap.hpp"
#include "support.hpp"
#include "syncseams/syncseams.hpp"
#include "turn/turn.hpp"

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

// Fills root with files of size bytes each, a thousand to a folder, each file's bytes its own.
void MakeTree(const std::string& root, int files, int64_t size) {
  bench::fs::create_directories(root);
  std::string chunk(size_t(size), '\0');
  for (int i = 0; i < files; ++i) {
    const std::string sub = root + "/d" + std::to_string(i / 1000);
    bench::fs::create_directories(sub);
    for (int64_t k = 0; k + 8 <= size; k += 8) {
      char word[9];
      std::snprintf(word, sizeof word, "%08x", unsigned(i * 131 + k));
      std::memcpy(&chunk[size_t(k)], word, 8);
    }
    std::ofstream(sub + "/f" + std::to_string(i) + ".bin", std::ios::binary) << chunk;
  }
}

// An `rsync --daemon` on 127.0.0.1 whose module "dest" is the folder dest, written as this user
// (run as root it would otherwise drop to "nobody").
struct RsyncDaemon {
  std::string dest;
  int port = bench::FreePort();
  pid_t pid = -1;

  explicit RsyncDaemon(const std::string& dir) : dest(dir + "/rsync") {
    const std::string conf = dir + "/rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid()
                        << "\nport = " << port << "\naddress = 127.0.0.1\n[dest]\npath = " << dest
                        << "\nread only = no\n";
    bench::fs::create_directories(dest);
    pid = bench::Spawn({"rsync", "--daemon", "--no-detach", "--config=" + conf});
    for (int i = 0; i < 200 && !bench::Accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RsyncDaemon() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // `rsync -a --fsync` of the folder's contents into an emptied dest.
  bench::Measured Copy(const std::string& from) {
    bench::fs::remove_all(dest);
    bench::fs::create_directories(dest);
    return bench::Run({"rsync", "-a", "--fsync", from + "/",
                       "rsync://127.0.0.1:" + std::to_string(port) + "/dest/"});
  }
};

// First sync of a folder into an empty one: this computer scans both sides, plans and applies
// over the in-memory transport (each part flushed before it takes its name), against
// `rsync -a --fsync` into an `rsync --daemon` on 127.0.0.1, alternated, median of 5; both
// destinations are checked by hash. The bytes written to the link's memory file are summed from
// every copy that took its name (inotify), beside its final size.
void FirstSync(benchmark::State& state, int files, int64_t size) {
  bench::TempDir dir("zorv-devsync-first");
  const std::string there = dir / "there";
  MakeTree(there, files, size);
  // Old enough that no file counts as busy.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::string want = TreeHash(there);
  RsyncDaemon rsync(dir.path());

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
            const memory mine = TestSeams(**syncer).memoryCopy(link.ID);
            const auto plan = Plan(local->index, remote->index, mine.base, {},
                                   PlanSettings{"mirror", "here", true, false, base::Time::Now()});
            auto [changed, err] =
                TestSeams(**syncer).apply(base::Context::Background(), local->index, plan, link);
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
          auto m = rsync.Copy(there);
          theirs.push_back(m.seconds);
          if (!m.ok || TreeHash(rsync.dest) != want) state.SkipWithError("rsync's copy differs");
        }
      }
    }
  }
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

// The Devices page's picture in one process: a Syncer with 20 links (one of them leaving out
// 10,000 files) and 200 files offered to another computer, its picture copied and encoded as the
// "devices:changed" event carries it, median of 9, with the record's size.
void BM_Picture20Links(benchmark::State& state) {
  bench::TempDir dir("zorv-devsync-picture");
  const std::string there = dir / "there";
  bench::fs::create_directories(there);
  Config cfg;
  cfg.State = dir / "state";
  cfg.Transport = std::make_shared<testing::MemoryTransport>(there);
  cfg.ID = "00000000000000aa";
  cfg.Name = "here";
  cfg.Inbox = [&dir] { return dir / "inbox"; };
  cfg.Bin = [](const std::string&) { return base::Error(); };
  cfg.Log = base::Logger::ToFunction([](const base::Record&) {});
  auto syncer = Syncer::New(std::move(cfg));
  if (!syncer) {
    state.SkipWithError("no syncer");
    return;
  }
  Syncer& s = **syncer;
  std::vector<std::string> left_out, offered;
  for (int i = 0; i < 10000; ++i)
    left_out.push_back("Folder/a file named badly " + std::to_string(i) + ".txt");
  for (int i = 0; i < 200; ++i) {
    offered.push_back(dir / ("offered " + std::to_string(i) + ".bin"));
    std::ofstream(offered.back()) << i;
  }
  for (int i = 0; i < 20; ++i) {
    const std::string folder = dir / ("Folder " + std::to_string(i));
    bench::fs::create_directories(folder);
    auto l =
        s.Links().Add(base::Context::Background(), "00000000000000bb", "there", folder, "mirror");
    if (!l) {
      state.SkipWithError(l.error().Message().c_str());
      return;
    }
    if (i == 0) TestSeams(s).noteSkipped(*l, left_out, {}, {});
  }
  if (base::Error err =
          s.Sends().Send(base::Context::Background(), "00000000000000bb", "there", offered)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::vector<double> times;
  size_t bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const std::string record = base::json::Marshal(s.View());
      times.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      bytes = record.size();
    }
  }
  s.Close();
  state.counters["ms"] = bench::Median(times) * 1e3;
  state.counters["record_KiB"] = double(bytes) / 1024;
  state.SetLabel("load " + bench::Load());
}
BENCHMARK(BM_Picture20Links)->Iterations(1)->Unit(benchmark::kMillisecond);

// Two computers over a real direct link on loopback: this program is one of them (A, with the
// fake cloud and coturn) and starts itself again with --peer as the other (B), which it drives
// through B's standard input and output, one command and one answer line at a time. Each side's
// Syncer asks the other over its Direct and tells it through its relay node, as the program wires
// them. Beside the sync rows, one ask's raw body (100 MB of a pattern, answered by B's Direct
// without the Syncer) gives the link's own rate in the same run.

constexpr char kEmail[] = "owner@example.test";
constexpr int64_t kRawSize = 100'000'000;

// Byte i of a raw body: a 1 MiB pattern, repeated.
const std::string& rawPattern() {
  static const std::string p = [] {
    std::string out(1 << 20, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = char((i * 131 + i / 7) & 0xff);
    return out;
  }();
  return p;
}

class rawBody : public relay::Body {
 public:
  explicit rawBody(int64_t size) : size_(size) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    const std::string& p = rawPattern();
    const size_t off = size_t(at_ % int64_t(p.size()));
    const size_t n =
        size_t(std::min<int64_t>({int64_t(buf.size()), size_ - at_, int64_t(p.size() - off)}));
    std::copy_n(p.data() + off, n, buf.data());
    at_ += int64_t(n);
    return n;
  }
  void Close() override {}

 private:
  int64_t size_;
  int64_t at_ = 0;
};

// An ask for a raw body of that many bytes.
struct rawAsk {
  int64_t raw = 0;
  static constexpr auto JsonFields() { return std::make_tuple(base::json::F("raw", &rawAsk::raw)); }
};

std::string rawHash(int64_t size) {
  auto h = base::Hasher::New("sha256").value();
  const std::string& p = rawPattern();
  for (int64_t at = 0; at < size; at += int64_t(p.size()))
    h.Update(p.data(), size_t(std::min<int64_t>(int64_t(p.size()), size - at)));
  return base::HexEncode(h.Finish());
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return bench::Seconds(u.ru_utime) + bench::Seconds(u.ru_stime);
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The page's "devices:changed" work, as the window application does it: the first change of a
// burst arms one build 200 ms later, which copies the Syncer's picture and encodes it. The builds
// are counted and timed.
class pageEvents {
 public:
  void Changed() {
    {
      std::lock_guard lock(mu_);
      if (due_) return;
      due_ = true;
    }
    (void)timer_.Go([this] {  // refused only once closing, when no page is left to tell
      (void)base::Sleep(timer_.Context(), std::chrono::milliseconds(200));  // ended: build anyway
      {
        std::lock_guard lock(mu_);
        due_ = false;
      }
      devsync::Syncer* s = syncer.load();
      if (!s) return;
      const auto start = std::chrono::steady_clock::now();
      const std::string record = base::json::Marshal(s->View());
      const double took = since(start);
      std::lock_guard lock(mu_);
      count_++;
      seconds_ += took;
      bytes_ = int64_t(record.size());
    });
  }
  // The builds since the last call and their time.
  std::pair<int, double> Take() {
    std::lock_guard lock(mu_);
    return {std::exchange(count_, 0), std::exchange(seconds_, 0.0)};
  }
  void Close() {
    timer_.Close();
    timer_.Cancel();
    (void)timer_.Wait(base::Context());  // no deadline: the builds end by themselves
  }
  std::atomic<devsync::Syncer*> syncer{nullptr};

 private:
  std::mutex mu_;
  bool due_ = false;
  int count_ = 0;
  double seconds_ = 0;
  int64_t bytes_ = 0;
  base::Tasks timer_{1};
};

// What one side reports between two points: its CPU seconds, its heap's peak above its size at
// the first point, and the page builds.
struct Stats {
  double cpu = 0;
  double heap_over_mib = 0;
  int events = 0;
  double event_s = 0;
};

// The relay a Computer's Direct falls back to once one is set; none before.
class laterRelayer : public relay::Relayer {
 public:
  void Set(std::shared_ptr<relay::Relayer> r) {
    std::lock_guard lock(mu_);
    r_ = std::move(r);
  }
  base::Result<relay::Grant> Grant(const base::Context& ctx) override {
    auto r = get();
    if (!r) return base::Fail(base::New("no relay"));
    return r->Grant(ctx);
  }
  void Progress(const std::string& id, int64_t used) override {
    if (auto r = get()) r->Progress(id, used);
  }
  void Settle(const std::string& id, int64_t used) override {
    if (auto r = get()) r->Settle(id, used);
  }

 private:
  std::shared_ptr<relay::Relayer> get() {
    std::lock_guard lock(mu_);
    return r_;
  }
  std::mutex mu_;
  std::shared_ptr<relay::Relayer> r_;
};

// One computer: its relay node, Direct and Syncer in a folder of its own.
struct Computer {
  std::string root;
  std::unique_ptr<relay::Node> node;
  std::shared_ptr<relay::Direct> direct;
  std::unique_ptr<devsync::Syncer> sync;
  std::atomic<devsync::Syncer*> serving{nullptr};
  std::shared_ptr<laterRelayer> relayer = std::make_shared<laterRelayer>();
  std::shared_ptr<std::atomic<bool>> relayed = std::make_shared<std::atomic<bool>>(false);
  pageEvents events;
  base::Tasks tasks{2};
  std::mutex mu;
  std::deque<std::string> received;
  base::Chan<bool> arrived{1};
  double cpu_mark = 0;
  int64_t heap_mark = 0;

  base::Error Start(const std::string& url, const relay::Identity& me,
                    const std::vector<relay::Peer>& peers, int turn_port, const std::string& at,
                    const std::string& name) {
    root = at;
    for (const char* sub : {"/state", "/home", "/inbox"}) bench::fs::create_directories(root + sub);
    // ZORV_BENCH_LOG set: the nodes' and syncers' records on stderr.
    const base::Logger quiet = base::Logger::ToFunction([](const base::Record& r) {
      if (std::getenv("ZORV_BENCH_LOG"))
        std::fprintf(stderr, "%s\n", base::FormatRecord(r).c_str());
    });
    auto n = relay::Node::NewNode(url, me, root + "/devices.json", quiet);
    if (!n) return n.error();
    node = std::move(*n);
    if (base::Error err = node->SetPeers(peers)) return err;
    relay::DirectOptions o;
    o.ICE = {"stun:127.0.0.1:" + std::to_string(turn_port)};
    o.Only = {"lo"};
    o.Times.Idle = std::chrono::hours(1);
    o.Times.ReadyWait = std::chrono::seconds(3);
    o.Relay = relayer;
    auto stack = rtcwrap::New({.DropRemoteHost = [r = relayed] { return r->load(); }});
    if (!stack) return stack.error();
    o.Stack = std::move(*stack);
    // The Syncer comes after the Direct, which asks over it: asks before are refused.
    auto d = relay::Direct::NewDirect(
        *node,
        [this](const base::Context& ctx, const relay::Peer& from,
               const std::string& request) -> base::Result<relay::Served> {
          rawAsk r;
          if (request.starts_with("{\"raw\":") && !base::json::Unmarshal(request, &r))
            return relay::Served{request, std::make_unique<rawBody>(r.raw)};
          devsync::Syncer* s = serving.load();
          if (!s) return base::Fail(base::New("no syncer yet"));
          auto [response, body] = s->Peers().ServeJSON(ctx, from.ID, request);
          return relay::SyncServed(response, std::move(body));
        },
        std::move(o));
    if (!d) return d.error();
    direct = std::move(*d);

    devsync::Config cfg;
    cfg.State = root + "/state";
    cfg.Transport = devsync::Over(relay::SyncAsker(direct), relay::SyncTeller(*node));
    cfg.ID = me.ID();
    cfg.Name = name;
    cfg.Inbox = [this] { return root + "/inbox"; };
    cfg.Home = [this] { return root + "/home"; };
    cfg.Places = [] { return std::vector<devsync::Folder>{}; };
    cfg.Bin = [](const std::string& path) { return base::Remove(path); };
    cfg.Fold = true;
    cfg.Log = quiet;
    // Ahead of the files' times, so that no file made here counts as busy.
    cfg.Now = [] { return base::Time::Now().Add(std::chrono::hours(1)); };
    cfg.Changed = [this] { events.Changed(); };
    cfg.Received = [this](const std::string&, const std::string& path) {
      {
        std::lock_guard lock(mu);
        received.push_back(path);
      }
      (void)arrived.TrySend(true);  // a signal already waiting wakes the reader as well
    };
    auto made = devsync::Syncer::New(std::move(cfg));
    if (!made) return made.error();
    sync = std::move(*made);
    events.syncer = sync.get();
    devsync::Syncer* s = sync.get();
    serving = s;
    for (const std::string& type : devsync::Messages) {
      node->On(type, [s](const relay::Peer& from, const relay::Message& m) {
        s->Peers().Told(base::Context::Background(), from.ID, from.Name, m.Type, m.Body);
      });
    }
    if (!tasks.Go([this] { node->Run(tasks.Context()); })) return base::New("closed");
    Mark();
    return {};
  }

  // From now on the Direct dials and answers through the relay r only.
  void Relayed(std::shared_ptr<relay::Relayer> r) {
    relayer->Set(std::move(r));
    *relayed = true;
  }

  // Starts the Syncer's loop, which takes the files offered to this computer.
  void Run() {
    (void)tasks.Go([this] { sync->Run(tasks.Context()); });  // open until Close
  }

  // The next file received, waiting for it at most 15 minutes; "" when none came.
  std::string Received() {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
         std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(mu);
        if (!received.empty()) {
          std::string path = received.front();
          received.pop_front();
          return path;
        }
      }
      (void)arrived.RecvFor(std::chrono::seconds(1));  // checked again above either way
    }
    return "";
  }

  // Starts a new measuring span.
  void Mark() {
    cpu_mark = cpuSeconds();
    heap_mark = heap_now.load();
    heap_peak = heap_mark;
    // Events of the set-up are dropped before the measured part.
    (void)events.Take();
  }
  // Measures the span since the last mark and starts a new one.
  Stats Measure() {
    Stats st;
    st.cpu = cpuSeconds() - cpu_mark;
    st.heap_over_mib = double(heap_peak.load() - heap_mark) / (1 << 20);
    std::tie(st.events, st.event_s) = events.Take();
    Mark();
    return st;
  }

  void Close() {
    if (direct) direct->Close();
    if (sync) sync->Close();
    events.Close();
    tasks.Cancel();
    (void)tasks.Wait(base::Context());  // the node's and the loop's tasks end on the cancellation
  }
};

relay::Peer peerOf(const std::string& id, const std::string& box, const std::string& name) {
  relay::Peer p;
  p.ID = id;
  p.Box = box;
  p.Name = name;
  p.Kind = "node";
  p.Added = base::Time::Now();
  return p;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    out.push_back(line.substr(at, tab - at));
  out.push_back(line.substr(at));
  return out;
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep = "\t") {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// A relay that grants every ask on the coturn of the port with the secret.
class turnRelayer : public relay::Relayer {
 public:
  turnRelayer(int port, std::string secret) : port_(port), secret_(std::move(secret)) {}
  base::Result<relay::Grant> Grant(const base::Context&) override {
    const std::string id = "grant-" + std::to_string(++serial_);
    auto cred = testturn::MakeCredential(secret_, id);
    return relay::Grant{id,
                        int64_t(1) << 40,
                        {{{"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"},
                          cred.Username,
                          cred.Password}}};
  }
  void Progress(const std::string&, int64_t) override {}
  void Settle(const std::string&, int64_t) override {}

 private:
  const int port_;
  const std::string secret_;
  std::atomic<int> serial_{0};
};

// A field of /proc/<pid>/status (VmRSS, VmHWM) in MiB.
double statusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return double(std::stoll(line.substr(key.size() + 1))) / 1024;
  }
  return 0;
}

// B: --peer <relay URL> <A's ID> <A's box key> <coturn's port> <folder>. It prints its ID and box
// key, waits for "go" (the cloud lists it by then), prints "ready" once its node runs, then
// answers each command on its standard input with one line: "ok" and the results, or "err" and
// the reason.
int PeerMain(char** argv) {
  const std::string url = argv[0], a_id = argv[1], a_box = argv[2], root = argv[4];
  const int turn_port = std::atoi(argv[3]);
  auto me = relay::NewIdentity();
  if (!me) return 1;
  std::cout << joined({"id", me->ID(), me->BoxKey()}) << std::endl;
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 1;
  Computer b;
  if (base::Error err =
          b.Start(url, *me, {peerOf(a_id, a_box, "a"), peerOf(me->ID(), me->BoxKey(), "b")},
                  turn_port, root, "b")) {
    std::cout << joined({"err", err.Message()}) << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  while (std::getline(std::cin, line)) {
    const std::vector<std::string> f = fields(line);
    std::vector<std::string> answer{"ok"};
    if (f[0] == "add" && f.size() == 2) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
      auto l = b.sync->Links().Add(ctx, a_id, "a", f[1], "mirror");
      cancel();
      answer = l ? std::vector<std::string>{"ok", l->ID}
                 : std::vector<std::string>{"err", l.error().Message()};
    } else if (f[0] == "remove" && f.size() == 2) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
      if (base::Error err = b.sync->Links().Remove(ctx, f[1])) answer = {"err", err.Message()};
      cancel();
    } else if (f[0] == "session" && f.size() == 2) {
      b.sync->Loop().session(base::Context::Background(), f[1]);
    } else if (f[0] == "run") {
      b.Run();
    } else if (f[0] == "got") {
      answer.push_back(b.Received());
    } else if (f[0] == "mark") {
      b.Mark();
    } else if (f[0] == "measure") {
      const Stats st = b.Measure();
      answer.insert(answer.end(), {std::to_string(st.cpu), std::to_string(st.heap_over_mib),
                                   std::to_string(st.events), std::to_string(st.event_s)});
    } else if (f[0] == "pull" && f.size() == 2) {
      // A session of a link that A made, once B knows it.
      for (int i = 0; i < 6000 && !TestSeams(*b.sync).link(f[1]).second; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      b.sync->Loop().session(base::Context::Background(), f[1]);
    } else if (f[0] == "make" && f.size() == 3) {
      MakeTree(f[1], std::atoi(f[2].c_str()), 4096);
    } else if (f[0] == "ask" && f.size() == 2) {
      // A small raw ask to A, whose body must hash as f[1].
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::minutes(2));
      auto got = b.direct->Ask(ctx, a_id, base::json::Marshal(rawAsk{4096}));
      cancel();
      std::string sum;
      if (got) {
        auto h = base::Hasher::New("sha256").value();
        std::string buf(65536, '\0');
        for (;;) {
          auto n = got->Body->Read(buf);
          if (!n || *n == 0) break;
          h.Update(buf.data(), *n);
        }
        got->Body->Close();
        sum = base::HexEncode(h.Finish());
      }
      if (!got) {
        answer = {"err", got.error().Message()};
      } else if (sum != f[1]) {
        answer = {"err", "the body differs"};
      }
    } else if (f[0] == "relay" && f.size() == 2) {
      // Dials and answers through coturn only (the secret is coturn's).
      b.Relayed(std::make_shared<turnRelayer>(turn_port, f[1]));
    } else if (f[0] == "quit") {
      break;
    } else {
      answer = {"err", "unknown command"};
    }
    std::cout << joined(answer) << std::endl;
  }
  b.Close();
  std::cout << "ok" << std::endl;
  return 0;
}

// A, with the fake cloud and coturn, and B running as a child process.
struct Pair {
  testturn::Server turn;
  fakecloud::Cloud cloud;
  bench::TempDir dir{"zorv-devsync-link"};
  relay::Identity a_id = relay::NewIdentity().value();
  std::string b_id;
  Computer a;
  pid_t child = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::string failure;
  int spawned_ = 0;

  Pair() {
    if (base::Error err = start()) failure = err.Message();
  }
  ~Pair() {
    endB(false);
    a.Close();
  }

  // Sends B a signal (SIGSTOP, SIGCONT).
  void Signal(int sig) const { ::kill(child, sig); }

  // Kills B, then starts another B with an identity of its own, listed on the account and known
  // to A in its place.
  base::Error Restart() {
    endB(true);
    std::string box;
    if (base::Error err = spawnB(box)) return err;
    cloud.AddDevice(kEmail, {b_id, "b", "node", box});
    if (base::Error err =
            a.node->SetPeers({peerOf(a_id.ID(), a_id.BoxKey(), "a"), peerOf(b_id, box, "b")}))
      return err;
    std::fprintf(to, "go\n");
    std::fflush(to);
    if (readLine()[0] != "ready") return base::New("B didn't start its node");
    if (!cloud.WaitFor([&] { return cloud.Connections(b_id) == 1; }))
      return base::New("B didn't connect");
    return {};
  }

  // One line to B and its answer's fields; a first field "err" when it failed.
  std::vector<std::string> Command(const std::vector<std::string>& line) {
    std::fprintf(to, "%s\n", joined(line).c_str());
    std::fflush(to);
    return readLine();
  }

  Stats MeasureB() {
    const auto f = Command({"measure"});
    Stats st;
    if (f.size() == 5) {
      st.cpu = std::stod(f[1]);
      st.heap_over_mib = std::stod(f[2]);
      st.events = std::stoi(f[3]);
      st.event_s = std::stod(f[4]);
    }
    return st;
  }

  // A link of B's folder to A in mirror mode, known to A: its ID, "" when it failed.
  std::string Link(const std::string& folder) {
    const auto f = Command({"add", folder});
    if (f.size() != 2 || f[0] != "ok") return "";
    for (int i = 0; i < 6000 && !TestSeams(*a.sync).link(f[1]).second; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return TestSeams(*a.sync).link(f[1]).second ? f[1] : "";
  }
  // Removes the link on both sides.
  bool Unlink(const std::string& id) {
    if (Command({"remove", id})[0] != "ok") return false;
    for (int i = 0; i < 6000 && TestSeams(*a.sync).link(id).second; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !TestSeams(*a.sync).link(id).second;
  }

  // One raw ask of size bytes from A to B: its rate in MB/s, 0 when the body differs.
  double RawRate(int64_t size, const std::string& want) {
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::minutes(10));
    auto answer = a.direct->Ask(ctx, b_id, base::json::Marshal(rawAsk{size}));
    cancel();
    if (!answer) return 0;
    auto h = base::Hasher::New("sha256").value();
    std::string buf(65536, '\0');
    for (;;) {
      auto n = answer->Body->Read(buf);
      if (!n) return 0;
      if (*n == 0) break;
      h.Update(buf.data(), *n);
    }
    answer->Body->Close();
    const double seconds = since(start);
    return base::HexEncode(h.Finish()) == want ? double(size) / 1e6 / seconds : 0;
  }

 private:
  std::vector<std::string> readLine() {
    char* buf = nullptr;
    size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, from);
    std::string line = n > 0 ? std::string(buf, size_t(n)) : "err\tB ended";
    std::free(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return fields(line);
  }

 public:
  // Ends B: killed, or told to quit and waited for.
  void endB(bool kill) {
    if (kill && child > 0) ::kill(child, SIGKILL);
    if (to) {
      if (!kill) (void)Command({"quit"});  // B closes its side; waited for below either way
      std::fclose(to);
      to = nullptr;
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
    child = -1;
    if (from) std::fclose(from);
    from = nullptr;
  }

 private:
  // Starts B and reads its ID (b_id) and box key.
  base::Error spawnB(std::string& box) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return base::New("no pipes");
    const std::string self = bench::fs::read_symlink("/proc/self/exe").string();
    // Each B keeps its files in a folder of its own; the first one's is "b".
    const std::string root = dir / (spawned_++ == 0 ? "b" : "b" + std::to_string(spawned_));
    std::vector<std::string> args = {self,      "--peer",      cloud.RelayURL(),
                                     a_id.ID(), a_id.BoxKey(), std::to_string(turn.Port()),
                                     root};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // B in a process group of its own, with A outside it: a group whose parents are all outside
    // the session (a benchmark started in the background from a shell that has ended) is
    // orphaned, and when one of its processes ends the kernel sends its stopped members SIGCONT,
    // which would end a SIGSTOP that the silent-computer rows hold.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&child, self.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
    if (rc != 0) {
      child = -1;
      return base::New("B didn't start");
    }
    const auto id = readLine();
    if (id.size() != 3 || id[0] != "id") return base::New("B didn't say who it is");
    b_id = id[1];
    box = id[2];
    return {};
  }

  base::Error start() {
    if (!testturn::Server::Installed()) return base::New("coturn isn't installed");
    std::string box;
    if (base::Error err = spawnB(box)) return err;
    cloud.AddDevice(kEmail, {a_id.ID(), "a", "node", a_id.BoxKey()});
    cloud.AddDevice(kEmail, {b_id, "b", "node", box});
    std::fprintf(to, "go\n");
    std::fflush(to);
    if (base::Error err = a.Start(cloud.RelayURL(), a_id,
                                  {peerOf(a_id.ID(), a_id.BoxKey(), "a"), peerOf(b_id, box, "b")},
                                  turn.Port(), dir / "a", "a"))
      return err;
    if (readLine()[0] != "ready") return base::New("B didn't start its node");
    if (!cloud.WaitFor(
            [&] { return cloud.Connections(a_id.ID()) == 1 && cloud.Connections(b_id) == 1; }))
      return base::New("the nodes didn't connect");
    // The link comes up on the first ask.
    if (RawRate(1 << 20, rawHash(1 << 20)) == 0) return base::New("no direct link");
    return {};
  }
};

// Runs fns[0..n) in an order that turns with the round, so that each goes first in turn.
void alternated(int round, const std::vector<std::function<void()>>& fns) {
  for (size_t i = 0; i < fns.size(); ++i) fns[(size_t(round) + i) % fns.size()]();
}

// First sync over the link: B links a folder of `files` files of `size` bytes to A, whose first
// session pulls them all into its inbox (each file flushed before it takes its name), against
// `rsync -a --fsync` of the same folder into an `rsync --daemon` on 127.0.0.1 and a raw ask of
// 100 MB on the same link, in turn; both copies are checked by hash. Between rounds the link is
// removed and A's copy deleted.
void LinkFirstSync(benchmark::State& state, int files, int64_t size, int rounds) {
  Pair p;
  if (!p.failure.empty()) {
    state.SkipWithError(p.failure.c_str());
    return;
  }
  const std::string there = p.dir / "b/home/Sync";
  MakeTree(there, files, size);
  const std::string want = TreeHash(there), raw_want = rawHash(kRawSize);
  RsyncDaemon rsync(p.dir.path());
  std::vector<double> ours, theirs, raws, asks;
  std::vector<std::string> loads;
  for (auto _ : state) {
    // One small ask's time, from asking to its body's end, as a pull of a small file has it.
    const std::string small = rawHash(4096);
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (p.RawRate(4096, small) == 0) state.SkipWithError("the small ask failed");
      asks.push_back(since(start));
    }
    for (int round = 0; round < rounds; ++round) {
      alternated(round, {[&] {
                           const std::string id = p.Link(there);
                           if (id.empty()) return state.SkipWithError("no link");
                           const std::string copy = TestSeams(*p.a.sync).link(id).first.Dir;
                           const auto start = std::chrono::steady_clock::now();
                           p.a.sync->Loop().session(base::Context::Background(), id);
                           ours.push_back(since(start));
                           if (TreeHash(copy) != want) state.SkipWithError("zorv's copy differs");
                           if (!p.Unlink(id)) state.SkipWithError("the link stayed");
                           bench::fs::remove_all(copy);
                         },
                         [&] {
                           auto m = rsync.Copy(there);
                           theirs.push_back(m.seconds);
                           if (!m.ok || TreeHash(rsync.dest) != want)
                             state.SkipWithError("rsync's copy differs");
                         },
                         [&] {
                           const double r = p.RawRate(kRawSize, raw_want);
                           if (r == 0) state.SkipWithError("the raw body differs");
                           raws.push_back(r);
                         }});
      loads.push_back(bench::Load());
    }
  }
  const double bytes = double(files) * double(size);
  state.counters["zorv_s"] = bench::Median(ours);
  state.counters["rsync_s"] = bench::Median(theirs);
  state.counters["per_rsync"] = bench::Median(ours) / bench::Median(theirs);
  state.counters["zorv_MBps"] = bytes / 1e6 / bench::Median(ours);
  state.counters["raw_MBps"] = bench::Median(raws);
  state.counters["per_raw"] = bytes / 1e6 / bench::Median(ours) / bench::Median(raws);
  state.counters["ask_4KiB_ms"] = bench::Median(asks) * 1e3;
  state.SetLabel("load " + joined(loads, " "));
}
// The small files' count: ZORV_BENCH_FILES, else 10,000.
void BM_LinkFirstSync10000x4KiB(benchmark::State& state) {
  const char* n = std::getenv("ZORV_BENCH_FILES");
  LinkFirstSync(state, n ? std::max(1, std::atoi(n)) : 10000, 4096, 5);
}
void BM_LinkFirstSync16x64MiB(benchmark::State& state) { LinkFirstSync(state, 16, 64 << 20, 3); }
BENCHMARK(BM_LinkFirstSync10000x4KiB)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LinkFirstSync16x64MiB)->Iterations(1)->Unit(benchmark::kSecond);

// The WebRTC stacks measured side by side when more than one is built; the rows carry its name.
const char* const kStacks[] = {"libwebrtc"};
constexpr int kStackCount = int(std::size(kStacks));

// Files under root.
int countFiles(const std::string& root) {
  int n = 0;
  std::error_code ec;
  for (auto it = bench::fs::recursive_directory_iterator(root, ec);
       it != bench::fs::recursive_directory_iterator(); it.increment(ec)) {
    n += it->is_regular_file();
  }
  return n;
}

// First syncs over a real direct link on each stack in turn, with rsync of the same folder
// between them: B links a folder of `files` files of 4 KiB to A, whose first session pulls them
// all (each file flushed before it takes its name). Every run is a new pair of processes, since a
// stalled link leaves its pair useless. A run stalls when A's session ends, or passes `limit`,
// with files missing; the times are of the runs that completed, both copies checked by hash. B's
// resident size with the link up, before the sync, and its peak during it.
void StackFirstSync(benchmark::State& state, int files, std::chrono::minutes limit) {
  bench::TempDir dir("zorv-devsync-stacks");
  const std::string there = dir / "Sync";
  MakeTree(there, files, 4096);
  const std::string want = TreeHash(there);
  RsyncDaemon rsync(dir.path());
  struct Runs {
    std::vector<double> seconds, rss, peak;
    std::vector<std::string> stalled;  // files pulled by each stalled run
  } runs[kStackCount];
  std::vector<double> theirs;
  std::vector<std::string> loads;
  // ZORV_BENCH_ROUNDS runs of each, else 5.
  const char* rounds_env = std::getenv("ZORV_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 5;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // Each stack and rsync once a round, in an order that turns with the round.
      for (int k = 0; k <= kStackCount; ++k) {
        const int which = (round + k) % (kStackCount + 1);
        if (which == kStackCount) {
          auto m = rsync.Copy(there);
          theirs.push_back(m.seconds);
          if (!m.ok || TreeHash(rsync.dest) != want) state.SkipWithError("rsync's copy differs");
          loads.push_back("rsync " + bench::Load());
          // Each run's row as it ends, so that a run cut short still leaves its rows.
          std::fprintf(stderr, "run %d rsync: %.2f s%s, load %s\n", round + 1, m.seconds,
                       m.ok ? "" : " (failed)", bench::Load().c_str());
          continue;
        }
        Pair p;
        if (!p.failure.empty()) {
          runs[which].stalled.push_back("no pair: " + p.failure);
          continue;
        }
        const double rss = statusMiB(p.child, "VmRSS");
        const double a_rss = statusMiB(::getpid(), "VmRSS");
        const std::string id = p.Link(there);
        if (id.empty()) {
          runs[which].stalled.push_back("no link");
          continue;
        }
        const std::string copy = TestSeams(*p.a.sync).link(id).first.Dir;
        auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
        const auto start = std::chrono::steady_clock::now();
        p.a.sync->Loop().session(ctx, id);
        const double took = since(start);
        cancel();
        const bool ok = TreeHash(copy) == want;
        if (ok) {
          runs[which].seconds.push_back(took);
        } else {
          std::string why;
          const auto view = p.a.sync->View();
          for (const auto& l : *view.links)
            if (l.Status.State != "synced") why = ": " + l.Status.State + " " + l.Status.Detail;
          runs[which].stalled.push_back(std::to_string(countFiles(copy)) + " of " +
                                        std::to_string(files) + " after " +
                                        std::to_string(int(took)) + " s" + why);
          p.endB(true);  // a stalled B may not quit when told
        }
        runs[which].rss.push_back(rss);
        const double peak = p.child > 0 ? statusMiB(p.child, "VmHWM") : 0;
        if (p.child > 0) runs[which].peak.push_back(peak);
        loads.push_back(std::string(kStacks[which]) + " " + bench::Load());
        const std::string result =
            ok ? std::to_string(took) + " s" : "stalled: " + runs[which].stalled.back();
        std::fprintf(stderr,
                     "run %d %s: %s; B %.1f MiB with the link up, peak %.1f MiB; A %.1f MiB "
                     "with the link up; load %s\n",
                     round + 1, kStacks[which], result.c_str(), rss, peak, a_rss,
                     bench::Load().c_str());
      }
    }
  }
  std::string label;
  for (int i = 0; i < kStackCount; ++i) {
    const Runs& r = runs[i];
    const std::string name = kStacks[i];
    if (!r.seconds.empty()) {
      state.counters[name + "_s"] = bench::Median(r.seconds);
      state.counters[name + "_per_rsync"] = bench::Median(r.seconds) / bench::Median(theirs);
    }
    state.counters[name + "_stalled"] = double(r.stalled.size());
    if (!r.rss.empty()) state.counters[name + "_B_rss_MiB"] = bench::Median(r.rss);
    if (!r.peak.empty()) state.counters[name + "_B_peak_MiB"] = bench::Median(r.peak);
    for (const std::string& st : r.stalled) label += name + " stalled: " + st + "; ";
  }
  state.counters["rsync_s"] = bench::Median(theirs);
  state.SetLabel(label + "load " + joined(loads, ", "));
}
void BM_StackFirstSync10000x4KiB(benchmark::State& state) {
  StackFirstSync(state, 10000, std::chrono::minutes(10));
}
void BM_StackFirstSync50000x4KiB(benchmark::State& state) {
  StackFirstSync(state, 50000, std::chrono::minutes(30));
}
BENCHMARK(BM_StackFirstSync10000x4KiB)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StackFirstSync50000x4KiB)->Iterations(1)->Unit(benchmark::kSecond);

// How long A takes to give up a link to a computer that went silent (B stopped with SIGSTOP): from
// the stop until A's Direct has dropped the link, on each stack, three times directly and three
// times through coturn (both sides dial and answer through the relay only).
void BM_SilentComputer(benchmark::State& state) {
  std::map<std::string, std::vector<double>> noticed;
  std::vector<std::string> loads;
  const std::string small = rawHash(4096);
  for (auto _ : state) {
    for (const char* stack : kStacks) {
      Pair p;
      if (!p.failure.empty()) {
        state.SkipWithError(p.failure.c_str());
        return;
      }
      for (bool relayed : {false, true}) {
        if (relayed) {
          p.a.Relayed(std::make_shared<turnRelayer>(p.turn.Port(), p.turn.Secret()));
          if (p.Command({"relay", p.turn.Secret()})[0] != "ok") state.SkipWithError("no relay");
        }
        for (int run = 0; run < 3; ++run) {
          if (p.RawRate(4096, small) == 0) {
            state.SkipWithError("no link");
            return;
          }
          const std::string route = p.a.direct->Route(p.b_id);
          if ((route == "relay") != relayed) state.SkipWithError(("route " + route).c_str());
          p.Signal(SIGSTOP);
          const auto start = std::chrono::steady_clock::now();
          while (!p.a.direct->Route(p.b_id).empty() && since(start) < 300)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          const double took = since(start);
          noticed[std::string(stack) + (relayed ? "_relayed_s" : "_direct_s")].push_back(took);
          // B's state as the wait ends ("T" while stopped): a B that ran on shows here.
          std::string b_state;
          {
            std::ifstream in("/proc/" + std::to_string(p.child) + "/stat");
            std::string pid, comm;
            in >> pid >> comm >> b_state;
          }
          std::fprintf(stderr, "%s %s run %d: noticed after %.2f s (route %s, B %s), load %s\n",
                       stack, relayed ? "relayed" : "direct", run + 1, took, route.c_str(),
                       b_state.c_str(), bench::Load().c_str());
          p.Signal(SIGCONT);
          loads.push_back(std::string(stack) + (relayed ? " relayed " : " direct ") +
                          bench::Load());
        }
      }
    }
  }
  for (auto& [name, times] : noticed) {
    state.counters[name] = bench::Median(times);
    state.counters[name + "_max"] = *std::max_element(times.begin(), times.end());
  }
  state.SetLabel("load " + joined(loads, ", "));
}
BENCHMARK(BM_SilentComputer)->Iterations(1)->Unit(benchmark::kSecond);

// Killing the other computer at random in the middle of first syncs, 30 times: each round B is
// killed (SIGKILL) 0.3 to 5 s into a first sync of 2,000 files of 4 KiB, pulling from A or pulled
// from by A in turn; then another B starts and asks A over a new link. Per kill: how long A's own
// session (when it pulled) took to end, how long A took to drop the dead link, and how long the new
// B's first ask took, offer and answer included (the answer is due within 15 s, the link within
// 30 s); a kill after which A stays stuck fails the run.
void BM_KillSoak30(benchmark::State& state) {
  Pair p;
  if (!p.failure.empty()) {
    state.SkipWithError(p.failure.c_str());
    return;
  }
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(300, 5000);
  std::vector<double> session_end, dropped, first_ask;
  int failed = 0;
  std::vector<std::string> loads, notes;
  const std::string small = rawHash(4096);
  for (auto _ : state) {
    for (int kill = 0; kill < 30; ++kill) {
      const bool a_pulls = kill % 2 == 0;
      const auto wait = std::chrono::milliseconds(delay_ms(random));
      std::thread session;
      std::atomic<bool> ended{false};
      std::chrono::steady_clock::time_point killed;
      if (a_pulls) {
        const std::string there = p.dir / ("b-folder-" + std::to_string(kill));
        if (p.Command({"make", there, "2000"})[0] != "ok") state.SkipWithError("no folder");
        const std::string id = p.Link(there);
        if (id.empty()) {
          notes.push_back("no link before kill " + std::to_string(kill));
          ++failed;
        } else {
          session = std::thread([&, id] {
            auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::minutes(10));
            p.a.sync->Loop().session(ctx, id);
            cancel();
            ended = true;
          });
        }
      } else {
        // A links a folder of its own to B; B's first session pulls it.
        const std::string here = p.dir / ("a/home/Sync-" + std::to_string(kill));
        MakeTree(here, 2000, 4096);
        auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
        auto l = p.a.sync->Links().Add(ctx, p.b_id, "b", here, "mirror");
        cancel();
        if (!l) {
          notes.push_back("no link before kill " + std::to_string(kill));
          ++failed;
        } else {
          std::string line = "pull\t" + l->ID + "\n";
          // B runs it; the answer never comes, B is killed first.
          (void)::fwrite(line.data(), 1, line.size(), p.to);
          std::fflush(p.to);
        }
      }
      std::this_thread::sleep_for(wait);
      killed = std::chrono::steady_clock::now();
      const std::string old_b = p.b_id;
      if (base::Error err = p.Restart()) {
        notes.push_back("kill " + std::to_string(kill) + ": " + err.Message());
        ++failed;
        if (session.joinable()) session.join();
        continue;
      }
      // A gives the dead link up (or has it already).
      while (!p.a.direct->Route(old_b).empty() && since(killed) < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      dropped.push_back(since(killed));
      if (session.joinable()) {
        session.join();
        session_end.push_back(since(killed));
      }
      // The new B asks A: an offer A answers, a link, an ask.
      const auto start = std::chrono::steady_clock::now();
      const auto asked = p.Command({"ask", small});
      const double took = since(start);
      if (asked[0] != "ok") {
        notes.push_back("kill " + std::to_string(kill) +
                        ": B's ask failed: " + (asked.size() > 1 ? asked[1] : ""));
        ++failed;
      } else {
        first_ask.push_back(took);
      }
      if (p.RawRate(4096, small) == 0) {
        notes.push_back("kill " + std::to_string(kill) + ": A's ask failed");
        ++failed;
      }
      loads.push_back(bench::Load());
      std::fprintf(
          stderr,
          "kill %d (%s, after %d ms): dropped %.2f s, session ended %s, new ask %s, "
          "failed so far %d, load %s\n",
          kill + 1, a_pulls ? "A pulls" : "B pulls", int(wait.count()), dropped.back(),
          a_pulls && !session_end.empty() ? std::to_string(session_end.back()).c_str() : "-",
          asked[0] == "ok" ? std::to_string(took).c_str() : "failed", failed, loads.back().c_str());
    }
  }
  auto maxOf = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  state.counters["failed"] = failed;
  state.counters["session_end_s"] = bench::Median(session_end);
  state.counters["session_end_max_s"] = maxOf(session_end);
  state.counters["dropped_s"] = bench::Median(dropped);
  state.counters["dropped_max_s"] = maxOf(dropped);
  state.counters["new_ask_s"] = bench::Median(first_ask);
  state.counters["new_ask_max_s"] = maxOf(first_ask);
  state.SetLabel(joined(notes, "; ") + " load " + joined(loads, " "));
}
BENCHMARK(BM_KillSoak30)->Iterations(1)->Unit(benchmark::kSecond);

// An idle link of 200,000 files, alike on both sides beforehand: each round a session on A, then
// one on B, each measured on both sides (the side that runs it and the side that answers its asks):
// CPU seconds, and the heap's peak above its size before, beside what one index of the folder
// holds.
void BM_LinkIdle200000(benchmark::State& state) {
  Pair p;
  if (!p.failure.empty()) {
    state.SkipWithError(p.failure.c_str());
    return;
  }
  // The files' count: ZORV_BENCH_IDLE_FILES, else 200,000.
  const char* n = std::getenv("ZORV_BENCH_IDLE_FILES");
  const std::string there = p.dir / "b/home/Sync";
  MakeTree(there, n ? std::max(1, std::atoi(n)) : 200000, 16);
  double index_mib = 0;
  {
    const int64_t before = heap_now.load();
    auto held = detail::scan(there, {}, std::chrono::system_clock::now() + std::chrono::hours(1));
    index_mib = double(heap_now.load() - before) / (1 << 20);
  }
  const std::string id = p.Link(there);
  if (id.empty()) {
    state.SkipWithError("no link");
    return;
  }
  // A's copy is made beside the link, times kept: the first sessions find both sides alike and
  // only record them. (Pulling 200,000 files over the link would take hours here: see README.)
  const std::string copy = TestSeams(*p.a.sync).link(id).first.Dir;
  if (!bench::Run({"cp", "-a", there + "/.", copy}).ok) {
    state.SkipWithError("no copy");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  p.a.sync->Loop().session(base::Context::Background(), id);
  (void)p.Command({"session", id});  // B's first session records its base; checked below
  const double first_s = since(start);
  if (TreeHash(copy) != TreeHash(there)) {
    state.SkipWithError("the first sync differs");
    return;
  }
  std::vector<double> cpu_run, cpu_answer, heap_run, heap_answer;
  std::vector<std::string> loads;
  // A profiler can be attached to both processes from here on.
  std::fprintf(stderr, "first sessions done in %.1f s; idle sessions follow (A %d, B %d)\n",
               first_s, int(::getpid()), int(p.child));
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (bool on_a : {true, false}) {
        p.a.Mark();
        (void)p.Command({"mark"});  // a lost mark shows as a larger figure below
        if (on_a) {
          p.a.sync->Loop().session(base::Context::Background(), id);
        } else if (p.Command({"session", id})[0] != "ok") {
          state.SkipWithError("B's session failed");
        }
        const Stats here = p.a.Measure(), there_st = p.MeasureB();
        const Stats& runner = on_a ? here : there_st;
        const Stats& answerer = on_a ? there_st : here;
        cpu_run.push_back(runner.cpu);
        cpu_answer.push_back(answerer.cpu);
        heap_run.push_back(runner.heap_over_mib);
        heap_answer.push_back(answerer.heap_over_mib);
        std::fprintf(stderr,
                     "round %d, session on %s: CPU %.3f s running, %.3f s answering; heap peak "
                     "%.1f / %.1f MiB above the start; load %s\n",
                     round + 1, on_a ? "A" : "B", runner.cpu, answerer.cpu, runner.heap_over_mib,
                     answerer.heap_over_mib, bench::Load().c_str());
      }
      loads.push_back(bench::Load());
    }
  }
  state.counters["first_sync_s"] = first_s;
  state.counters["index_MiB"] = index_mib;
  state.counters["cpu_running_s"] = bench::Median(cpu_run);
  state.counters["cpu_answering_s"] = bench::Median(cpu_answer);
  state.counters["heap_over_running_MiB"] = bench::Median(heap_run);
  state.counters["heap_over_answering_MiB"] = bench::Median(heap_answer);
  state.SetLabel("load " + joined(loads, " "));
}
BENCHMARK(BM_LinkIdle200000)->Iterations(1)->Unit(benchmark::kSecond);

// The CPU time of the calling thread, in seconds.
double threadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Carries one Syncer's asks to another in the same process, on the asking thread, and counts the
// CPU the answering side spends making each answer and its body.
class countedWire : public Transport {
 public:
  countedWire(std::string from, Syncer*& peer) : from_(std::move(from)), peer_(peer) {}
  base::Result<Answer> Ask(const base::Context& ctx, const std::string&,
                           const Request& request) override {
    const double start = threadCpu();
    auto [r, body] = peer_->Peers().ServeJSON(ctx, from_, base::json::Marshal(request));
    answering += threadCpu() - start;
    if (body) body = std::make_unique<counted>(std::move(body), answering);
    return Answer{r, std::move(body)};
  }
  base::Error Tell(const base::Context& ctx, const std::string&, std::string_view type,
                   std::string_view body) override {
    peer_->Peers().Told(ctx, from_, from_, std::string(type), body);
    return {};
  }
  double answering = 0;  // seconds; only the asking thread adds to it

 private:
  class counted : public Body {
   public:
    counted(std::unique_ptr<Body> b, double& cpu) : b_(std::move(b)), cpu_(cpu) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      const double start = threadCpu();
      auto got = b_->Read(buf, n);
      cpu_ += threadCpu() - start;
      return got;
    }
    void Close() override { b_->Close(); }

   private:
    std::unique_ptr<Body> b_;
    double& cpu_;
  };
  std::string from_;
  Syncer*& peer_;
};

// An idle link of 200,000 files (ZORV_BENCH_IDLE_FILES) between two Syncers in this process, each
// asking the other directly (no link between them): each round a session on A, then one on B,
// median of 5 each. The running side's CPU is the session thread's own less what the answering
// side spent making the answer and handing its body over, which is the answering side's CPU;
// both folders alike beforehand (B's copy made with `cp -a`). This is folder sync's own cost of
// an idle session, without the transport's; the Link rows add the WebRTC stack's.
void BM_Idle200000(benchmark::State& state) {
  const char* n = std::getenv("ZORV_BENCH_IDLE_FILES");
  bench::TempDir dir("zorv-devsync-idle");
  const std::string a_dir = dir / "a/Sync", b_dir = dir / "b/Sync";
  MakeTree(a_dir, n ? std::max(1, std::atoi(n)) : 200000, 16);
  bench::fs::create_directories(dir / "b");
  if (!bench::Run({"cp", "-a", a_dir, b_dir}).ok) {
    state.SkipWithError("no copy");
    return;
  }
  Syncer* a = nullptr;
  Syncer* b = nullptr;
  auto wire_a = std::make_shared<countedWire>("aaaa", b);
  auto wire_b = std::make_shared<countedWire>("bbbb", a);
  auto make = [&](const std::string& id, std::shared_ptr<Transport> wire) {
    Config cfg;
    cfg.State = dir / (id + "-state");
    cfg.Transport = std::move(wire);
    cfg.ID = id;
    cfg.Name = id;
    cfg.Inbox = [&dir, id] { return dir / (id + "-inbox"); };
    cfg.Places = [] { return std::vector<Folder>{}; };
    cfg.Bin = [](const std::string&) { return base::Error(); };
    cfg.Fold = true;
    cfg.Log = base::Logger::ToFunction([](const base::Record&) {});
    // Ahead of the files' times, so that no file made here counts as busy.
    cfg.Now = [] { return base::Time::Now().Add(std::chrono::hours(1)); };
    return Syncer::New(std::move(cfg));
  };
  auto made_a = make("aaaa", wire_a), made_b = make("bbbb", wire_b);
  if (!made_a || !made_b) {
    state.SkipWithError("no syncer");
    return;
  }
  a = made_a->get();
  b = made_b->get();
  auto l = a->Links().AddTo(base::Context::Background(), "bbbb", "bbbb", a_dir, b_dir, "mirror");
  if (!l || b->Links().Allow(base::Context::Background(), l->ID)) {
    state.SkipWithError("no link");
    return;
  }
  const std::string id = l->ID;
  const auto first = std::chrono::steady_clock::now();
  a->Loop().session(base::Context::Background(), id);
  b->Loop().session(base::Context::Background(), id);
  const double first_s = since(first);
  if (TreeHash(a_dir) != TreeHash(b_dir)) {
    state.SkipWithError("the first sync differs");
    return;
  }
  std::vector<double> cpu_run, cpu_answer, heap_run;
  std::vector<std::string> loads;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (bool on_a : {true, false}) {
        countedWire& wire = on_a ? *wire_a : *wire_b;
        wire.answering = 0;
        const int64_t heap_before = heap_now.load();
        heap_peak = heap_before;
        const double start = threadCpu();
        (on_a ? a : b)->Loop().session(base::Context::Background(), id);
        const double total = threadCpu() - start;
        cpu_run.push_back(total - wire.answering);
        cpu_answer.push_back(wire.answering);
        heap_run.push_back(double(heap_peak.load() - heap_before) / (1 << 20));
        if ((on_a ? a : b)->View().links->front().Status.State != "synced")
          state.SkipWithError("a session didn't end synced");
      }
      loads.push_back(bench::Load());
    }
  }
  a->Close();
  b->Close();
  state.counters["first_sessions_s"] = first_s;
  state.counters["cpu_running_s"] = bench::Median(cpu_run);
  state.counters["cpu_answering_s"] = bench::Median(cpu_answer);
  state.counters["heap_peak_over_MiB"] = bench::Median(heap_run);
  state.SetLabel("load " + joined(loads, " "));
}
BENCHMARK(BM_Idle200000)->Iterations(1)->Unit(benchmark::kSecond);

// Sending one file of 1 GiB from A to B (B's loop takes the offer), until B has it under its
// final name, flushed, against a raw ask of 100 MB on the same link, in turn, median of 3; the
// file that arrives is checked by hash. Each side's page builds ("devices:changed") are counted
// and timed against the send's wall time.
void BM_LinkSend1GiB(benchmark::State& state) {
  Pair p;
  if (!p.failure.empty()) {
    state.SkipWithError(p.failure.c_str());
    return;
  }
  const std::string file = p.dir / "a/home/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1024; ++i) out << rawPattern();
  }
  if (!bench::Sync(file)) {
    state.SkipWithError("the file wasn't written");
    return;
  }
  const std::string want = bench::HashFile(file), raw_want = rawHash(kRawSize);
  (void)p.Command({"run"});  // its loop takes the offers; a failure shows as no file below
  std::vector<double> ours, raws, events_a, events_b, share_a, share_b;
  std::vector<std::string> loads;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      alternated(round,
                 {[&] {
                    p.a.Mark();
                    (void)p.Command({"mark"});  // a lost mark shows as more events
                    const auto start = std::chrono::steady_clock::now();
                    if (p.a.sync->Sends().Send(base::Context::Background(), p.b_id, "b", {file}))
                      return state.SkipWithError("the send failed");
                    const auto got = p.Command({"got"});
                    const double took = since(start);
                    ours.push_back(took);
                    if (got.size() != 2 || got[1].empty() || bench::HashFile(got[1]) != want)
                      state.SkipWithError("the file that arrived differs");
                    const Stats here = p.a.Measure(), there_st = p.MeasureB();
                    events_a.push_back(here.events);
                    events_b.push_back(there_st.events);
                    share_a.push_back(here.event_s / took);
                    share_b.push_back(there_st.event_s / took);
                    if (got.size() == 2) bench::fs::remove(got[1]);
                  },
                  [&] {
                    const double r = p.RawRate(kRawSize, raw_want);
                    if (r == 0) state.SkipWithError("the raw body differs");
                    raws.push_back(r);
                  }});
      loads.push_back(bench::Load());
    }
  }
  const double bytes = double(int64_t(1) << 30);
  state.counters["zorv_s"] = bench::Median(ours);
  state.counters["zorv_MBps"] = bytes / 1e6 / bench::Median(ours);
  state.counters["raw_MBps"] = bench::Median(raws);
  state.counters["per_raw"] = bytes / 1e6 / bench::Median(ours) / bench::Median(raws);
  state.counters["events_a"] = bench::Median(events_a);
  state.counters["events_b"] = bench::Median(events_b);
  state.counters["page_share_a"] = bench::Median(share_a);
  state.counters["page_share_b"] = bench::Median(share_b);
  state.SetLabel("load " + joined(loads, " "));
}
BENCHMARK(BM_LinkSend1GiB)->Iterations(1)->Unit(benchmark::kSecond);

// The kill -9 soak (devsync_soak.hpp): 2,000 files (ZORV_SOAK_FILES) and 50 kills
// (ZORV_SOAK_KILLS) between two processes, checked by SHA-256 at the end.
void BM_KillSoak(benchmark::State& state) {
  const char* files_env = std::getenv("ZORV_SOAK_FILES");
  const char* kills_env = std::getenv("ZORV_SOAK_KILLS");
  const int files = files_env ? std::max(300, std::atoi(files_env)) : 2000;
  const int kills = kills_env ? std::max(2, std::atoi(kills_env)) : 50;
  bench::TempDir dir("zorv-devsync-soak");
  const std::string self = bench::fs::read_symlink("/proc/self/exe").string();
  const std::string load_before = bench::Load();
  soak::Figures f;
  for (auto _ : state) f = soak::Run(self, dir.path(), files, kills);
  std::printf("soak seed %u: %s\n", f.seed,
              f.ok ? "every file as it should be" : f.failure.c_str());
  if (!f.ok) state.SkipWithError(f.failure.c_str());
  state.counters["files"] = files;
  state.counters["kills_first_sync"] = f.kills_first;
  state.counters["kills_changes"] = f.kills_changes;
  state.counters["first_sync_s"] = f.first_s;
  state.counters["changes_settled_s"] = f.settle_s;
  state.counters["total_s"] = f.total_s;
  state.SetLabel("load " + load_before + " " + bench::Load());
}
BENCHMARK(BM_KillSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::devsync

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--peer") return zorv::devsync::PeerMain(argv + 2);
  if (argc == 7 && std::string(argv[1]) == "--soak-side")
    return zorv::devsync::soak::SideMain(argv + 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
