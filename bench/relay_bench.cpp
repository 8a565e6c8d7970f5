// Sealing and opening a 1 KiB device message and encrypting a 200-byte push body, beside the rates
// of OpenSSL's own key agreement (`openssl speed`) on the same machine: one X25519 agreement is
// most of a seal or an open, one P-256 key pair and agreement most of a push body.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>

#include "relay/relay.hpp"
#include "relay/text.hpp"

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

}  // namespace
}  // namespace zorv::relay
