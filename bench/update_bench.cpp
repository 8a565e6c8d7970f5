// The installer download: Download of a 1 GiB installer from the tests' loopback HTTPS server,
// against `curl -o` followed by `sha256sum` of the same file, alternated in the same run, each
// file synced before its clock stops. The server runs in a child process of its own, so that the
// peak memory of this process during Download is zorv's alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "support.hpp"
#include "testserver/testserver.hpp"
#include "update/update.hpp"

namespace zorv::update {
namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;
constexpr uint64_t kSeed = 9;

// A loopback HTTPS server in a child process serving the installer; it ends when this process
// closes its end of a pipe.
class ServerProcess {
 public:
  bool Start() {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      {
        testserver::Server server(testserver::Options{.tls = true});
        server.Serve("/releases/zorv-setup.exe", testserver::Route::Generated(kSize, kSeed));
        const std::string said =
            server.URL("/releases/zorv-setup.exe") + "\n" + server.CertificateFile() + "\n";
        if (::write(ready[1], said.data(), said.size()) != ssize_t(said.size())) ::_exit(1);
        ::close(ready[1]);
        char c;
        while (::read(hold[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    ::close(ready[0]);
    size_t nl = said.find('\n');
    if (nl == std::string::npos || said.back() != '\n') return false;
    url_ = said.substr(0, nl);
    cert_ = said.substr(nl + 1, said.size() - nl - 2);
    return true;
  }
  ~ServerProcess() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }
  const std::string& cert() const { return cert_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string url_, cert_;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// Makes the peak resident size start again from the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double CPUSelf() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return bench::Seconds(u.ru_utime) + bench::Seconds(u.ru_stime);
}

// Three rounds each, alternating which goes first.
void BM_Installer1GiB(benchmark::State& state) {
  ServerProcess server;
  if (!server.Start()) {
    state.SkipWithError("the loopback server didn't start");
    return;
  }
  bench::TempDir tmp("zorv-update-bench");
  const std::string dir = tmp / "update";
  const std::string theirs_file = tmp / "curl-setup.exe";
  const std::string sum = testserver::PatternSHA256Hex(kSeed, kSize);
  // Download's own client, trusting the loopback server's certificate.
  net::Options o;
  o.timeout = std::chrono::minutes(30);
  o.ca_file = server.cert();
  const net::Client client(o);

  std::vector<double> ours, ours_cpu, growth_mib, theirs, theirs_cpu, curl_peak;
  for (auto _ : state) {
    for (int round = 0; round < 6; round++) {
      if ((round % 2 == 0) == (round / 2 % 2 == 0)) {
        ResetPeak();
        const double rss = StatusKiB("VmRSS");
        const double cpu = CPUSelf();
        auto start = std::chrono::steady_clock::now();
        auto got = detail::download(base::Context::Background(), {server.url(), sum}, dir, client,
                                    kMaxInstaller);
        if (!got || !bench::Sync(*got)) {
          state.SkipWithError(
              ("Download failed: " + (got ? "sync" : got.error().Message())).c_str());
          return;
        }
        ours.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ours_cpu.push_back(CPUSelf() - cpu);
        growth_mib.push_back((StatusKiB("VmHWM") - rss) / 1024);
        bench::fs::remove(*got);
      } else {
        auto start = std::chrono::steady_clock::now();
        auto fetched = bench::Run(
            {"curl", "-sS", "--fail", "--cacert", server.cert(), "-o", theirs_file, server.url()},
            [&] { return bench::Sync(theirs_file); });
        const std::string out = tmp / "sha256sum.txt";
        auto summed = bench::Run(
            {"sha256sum", theirs_file}, [] { return true; }, out);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ifstream said(out);
        std::string got;
        said >> got;
        if (!fetched.ok || !summed.ok || got != sum) {
          state.SkipWithError("curl and sha256sum didn't give the installer");
          return;
        }
        theirs.push_back(seconds);
        theirs_cpu.push_back(fetched.cpu + summed.cpu);
        curl_peak.push_back(fetched.peak_mib);
        bench::fs::remove(theirs_file);
      }
    }
  }
  state.counters["zorv_s"] = bench::Median(ours);
  state.counters["zorv_cpu_s"] = bench::Median(ours_cpu);
  state.counters["curl_sha256sum_s"] = bench::Median(theirs);
  state.counters["curl_sha256sum_cpu_s"] = bench::Median(theirs_cpu);
  state.counters["ratio"] = bench::Median(ours) / bench::Median(theirs);
  state.counters["growth_max_MiB"] = *std::max_element(growth_mib.begin(), growth_mib.end());
  state.counters["curl_peak_MiB"] = bench::Median(curl_peak);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Installer1GiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::update
