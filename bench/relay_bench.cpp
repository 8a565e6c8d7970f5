// Sealing and opening a 1 KiB device message and encrypting a 200-byte push body, beside the rates
// of OpenSSL's own key agreement (`openssl speed`) on the same machine: one X25519 agreement is
// most of a seal or an open, one P-256 key pair and agreement most of a push body. Then whole
// messages from one node to another through the loopback fake cloud, with their data folders on
// tmpfs and on disk.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "base/tasks.hpp"
#include "fakecloud/fakecloud.hpp"
#include "relay/relay.hpp"
#include "relay/text.hpp"
#include "support.hpp"

namespace zorv::relay {
namespace {

struct Pair {
  Identity a, b;
  std::string a_public, b_public;
};

Pair makePair() {
  Identity a = NewIdentity().value(), b = NewIdentity().value();
  return {a, b, base::X25519Public(a.box()).value(), base::X25519Public(b.box()).value()};
}

void Seal(benchmark::State& state) {
  Pair p = makePair();
  std::string plain(1024, 'm');
  for (auto _ : state) {
    auto sealed = detail::seal(p.a.box(), p.b_public, p.a.ID(), p.b.ID(), plain);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Seal);

void Open(benchmark::State& state) {
  Pair p = makePair();
  std::string sealed =
      detail::seal(p.a.box(), p.b_public, p.a.ID(), p.b.ID(), std::string(1024, 'm')).value();
  for (auto _ : state) {
    auto plain = detail::open(p.b.box(), p.a_public, p.a.ID(), p.b.ID(), sealed);
    if (!plain) state.SkipWithError("didn't open");
    benchmark::DoNotOptimize(plain);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Open);

// The bare agreement under a seal or an open, through the same wrapper (the key is imported from
// its bytes each time, as seal and open do).
void X25519(benchmark::State& state) {
  Pair p = makePair();
  for (auto _ : state) {
    auto secret = base::X25519(p.a.box(), p.b_public);
    benchmark::DoNotOptimize(secret);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(X25519);

void EncryptPush(benchmark::State& state) {
  base::P256Key phone = base::P256NewKey().value();
  PushSubscription subscription{"", detail::encode(phone.public_key),
                                detail::encode(std::string(16, 'a'))};
  std::string payload(200, 'p');
  for (auto _ : state) {
    auto body = detail::encryptPush(subscription, payload);
    if (!body) state.SkipWithError("didn't encrypt");
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncryptPush);

// The op/s figure `openssl speed -seconds 1 <algorithm>` prints for its one row.
double opensslSpeed(const std::string& algorithm) {
  std::string command = "openssl speed -seconds 1 " + algorithm + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return 0;
  std::string out;
  char buf[4096];
  while (size_t n = ::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  std::istringstream lines(out);
  double rate = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ecdh (") == std::string::npos) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) rate = std::strtod(word.c_str(), nullptr);
  }
  return rate;
}

// One run of `openssl speed` each, its rate as the counter "ops".
void OpenSSLSpeed(benchmark::State& state, const std::string& algorithm) {
  double rate = 0;
  for (auto _ : state) rate = opensslSpeed(algorithm);
  if (rate == 0) state.SkipWithError("openssl speed gave no figure");
  state.counters["ops"] = rate;
}
BENCHMARK_CAPTURE(OpenSSLSpeed, ecdhx25519, std::string("ecdhx25519"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(OpenSSLSpeed, ecdhp256, std::string("ecdhp256"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A new folder inside parent, removed with its contents at the end.
struct Folder {
  explicit Folder(const std::string& parent) {
    std::string pattern = parent + "/zorv-relay-bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Median seconds of writing 4 KiB to a new file in dir and syncing it, over n files.
double fsyncSeconds(const std::string& dir, int n) {
  std::vector<double> times;
  std::string data(4096, 'f');
  for (int i = 0; i < n; i++) {
    std::string path = dir + "/fsync-" + std::to_string(i);
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    bool ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return 0;
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return bench::Median(times);
}

// Node A sends `senders` x `each` messages of a 1 KiB body to node B through the fake relay, the
// devices files of both (saved durably on every number given and taken) in a folder under parent.
// The clock runs from the first send until B took every message and the relay had every
// acknowledgement; each Send's time to "sent" is noted for the median.
void Messages(benchmark::State& state, const std::string& parent, int senders, int each) {
  using namespace std::chrono_literals;
  Folder dir(parent);
  if (dir.path.empty()) return state.SkipWithError(("no folder in " + parent).c_str());
  fakecloud::Cloud cloud;
  const std::string email = "bench@example.test";
  Identity a_id = NewIdentity().value(), b_id = NewIdentity().value();
  std::vector<Peer> peers;
  for (auto [id, name] : {std::pair{&a_id, "a"}, std::pair{&b_id, "b"}}) {
    cloud.AddDevice(email, {id->ID(), name, "node", id->BoxKey()});
    Peer p;
    p.ID = id->ID();
    p.Box = id->BoxKey();
    p.Name = name;
    p.Kind = "node";
    peers.push_back(p);
  }
  auto a = Node::NewNode(cloud.RelayURL(), a_id, dir.path + "/a/devices.json", base::Logger());
  auto b = Node::NewNode(cloud.RelayURL(), b_id, dir.path + "/b/devices.json", base::Logger());
  if (!a || !b) return state.SkipWithError("no node");
  std::atomic<int> taken{0};
  (*b)->On("note", [&](const Peer&, const Message&) { taken++; });
  for (Node* n : {a->get(), b->get()}) {
    if (n->SetPeers(peers)) return state.SkipWithError("couldn't save the peers");
  }
  base::Tasks links(2);
  for (Node* n : {a->get(), b->get()}) {
    if (!links.Go([&links, n] { n->Run(links.Context()); })) return state.SkipWithError("no task");
  }
  if (!cloud.WaitFor([&] { return (*a)->Client.Online() && (*b)->Client.Online(); }, 60s)) {
    return state.SkipWithError("the nodes didn't connect");
  }
  const std::string body(1024, 'm');
  const int total = senders * each;
  std::vector<double> latencies, rates;
  for (auto _ : state) {
    int base_taken = taken, base_acks = cloud.Acks();
    std::mutex mu;
    std::atomic<int> failed{0};
    auto start = std::chrono::steady_clock::now();
    base::Tasks group(senders);
    for (int t = 0; t < senders; t++) {
      // A sender that can't start leaves messages untaken, which the wait below reports.
      (void)group.Go([&] {
        std::vector<double> mine;
        for (int i = 0; i < each; i++) {
          auto sent = std::chrono::steady_clock::now();
          failed += (*a)->Send(base::Context(), b_id.ID(), "note", body) ? 1 : 0;
          mine.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    (void)group.Wait(base::Context());  // every sender ends after its messages
    bool done = cloud.WaitFor(
        [&] { return taken - base_taken == total && cloud.Acks() - base_acks == total; }, 300s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed || !done) {
      state.SkipWithError("messages were lost or refused");
      break;
    }
    rates.push_back(total / seconds);
  }
  links.Cancel();
  (void)links.Wait(base::Context());  // the links end once cancelled
  state.counters["msgs_per_s"] = bench::Median(rates);
  state.counters["send_median_ms"] = bench::Median(latencies) * 1000;
  state.counters["fsync_median_ms"] = fsyncSeconds(dir.path, 20) * 1000;
  state.SetLabel("load " + bench::Load());
}
// One sender: the time to "sent" without other senders' messages ahead of it; eight: the rate.
BENCHMARK_CAPTURE(Messages, tmpfs_1_sender, std::string("/dev/shm"), 1, 2000)
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Messages, tmpfs_8_senders, std::string("/dev/shm"), 8, 250)
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Messages, disk_1_sender, std::filesystem::temp_directory_path().string(), 1, 100)
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Messages, disk_8_senders, std::filesystem::temp_directory_path().string(), 8, 25)
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::relay
