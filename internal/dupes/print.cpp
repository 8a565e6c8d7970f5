#include "dupes/print.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/process.hpp"
#include "platform/process.hpp"

namespace zorv::dupes {

namespace {

constexpr size_t kReadBuffer = 64 << 10;

// ffmpeg takes a name like "subfile:..." or "http:..." as a protocol rather than a file. Absolute
// paths can't be read that way; any other path is named through the file protocol.
std::string inputName(const std::string& path) {
  if (path.starts_with('/')) return path;
  return "file:" + path;
}

// The bits that differ between n words of a and of b. Comparing two prints counts bits over
// about 259 offsets of thousands of words: the processor's own count instruction is several times
// quicker than the portable sequence, so a copy of this function is built for it and chosen at
// start where the processor has it. Not in the race checker's build: the loader runs the
// choosing function before ThreadSanitizer has started, and its instrumented entry crashes there.
#if defined(__SANITIZE_THREAD__)
#define ZORV_POPCNT_CLONES
#else
#define ZORV_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#endif
ZORV_POPCNT_CLONES uint64_t differingBits(const uint32_t* a, const uint32_t* b, size_t n) {
  uint64_t differing = 0;
  for (size_t j = 0; j < n; j++) differing += static_cast<uint64_t>(std::popcount(a[j] ^ b[j]));
  return differing;
}

}  // namespace

namespace detail {

std::vector<int> bandEdges() {
  std::vector<int> edges(kBands + 1);
  const double ratio = kHighHz / kLowHz;
  for (int j = 0; j <= kBands; j++) {
    double hz = kLowHz * std::pow(ratio, j / static_cast<double>(kBands));
    edges[j] = static_cast<int>(hz * static_cast<double>(kFrameSize) / kSampleRate);
  }
  return edges;
}

std::vector<double> hannWindow() {
  std::vector<double> window(kFrameSize);
  for (size_t k = 0; k < kFrameSize; k++) {
    window[k] = 0.5 - 0.5 * std::cos(static_cast<double>(k) * 2 * std::numbers::pi /
                                     static_cast<double>(kFrameSize - 1));
  }
  return window;
}

void SampleDecoder::Feed(std::string_view data) {
  if (data.empty()) return;
  auto sample = [](uint8_t low, uint8_t high) {
    return static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8))) / 32768.0;
  };
  size_t i = 0;
  size_t at = samples_.size();
  samples_.resize(at + (data.size() + (has_low_ ? 1 : 0)) / 2);
  if (has_low_) {
    samples_[at++] = sample(low_, static_cast<uint8_t>(data[0]));
    has_low_ = false;
    i = 1;
  }
  for (; i + 1 < data.size(); i += 2) {
    samples_[at++] = sample(static_cast<uint8_t>(data[i]), static_cast<uint8_t>(data[i + 1]));
  }
  if (i < data.size()) {
    low_ = static_cast<uint8_t>(data[i]);
    has_low_ = true;
  }
}

}  // namespace detail

void fft(std::vector<std::complex<double>>& values) {
  const size_t n = values.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t m = n >> 1;
    while (j & m) {
      j &= ~m;
      m >>= 1;
    }
    j |= m;
    if (i < j) std::swap(values[i], values[j]);
  }
  for (size_t size = 2; size <= n; size <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(size);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    const size_t half = size / 2;
    for (size_t start = 0; start < n; start += size) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < half; k++) {
        std::complex<double> u = values[start + k];
        std::complex<double> t = w * values[start + k + half];
        values[start + k] = u + t;
        values[start + k + half] = u - t;
        w *= step;
      }
    }
  }
}

namespace detail {

Printer::Printer()
    : edges_(bandEdges()),
      window_(hannWindow()),
      frame_(kFrameSize / 2),
      previous_(kBands),
      current_(kBands) {
  for (size_t k = 0; k <= kFrameSize / 2; k++) {
    turns_.push_back(std::polar(
        1.0, -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kFrameSize)));
  }
}

// The energies of the bands of the frame that starts at sample `at`, and its word.
// The frame is real, so its transform comes from one of half the length: the even samples as real
// parts, the odd ones as imaginary parts, then each bin put together from the half transform's
// bins k and N/2 - k. That halves the work; a silent frame still gives exactly zero.
void Printer::transform(const std::vector<double>& samples, size_t at) {
  constexpr size_t half = kFrameSize / 2;
  for (size_t n = 0; n < half; n++) {
    frame_[n] = {samples[at + 2 * n] * window_[2 * n],
                 samples[at + 2 * n + 1] * window_[2 * n + 1]};
  }
  fft(frame_);
  for (size_t b = 0; b < kBands; b++) {
    double sum = 0;
    for (int k = edges_[b]; k < edges_[b + 1]; k++) {
      const size_t i = static_cast<size_t>(k);
      const std::complex<double> z = frame_[i % half];
      const std::complex<double> mirror = std::conj(frame_[(half - i % half) % half]);
      const std::complex<double> even = (z + mirror) * 0.5;
      const std::complex<double> odd = (z - mirror) * std::complex<double>(0, -0.5);
      sum += std::norm(even + turns_[i] * odd);
    }
    current_[b] = sum;
  }
  if (started_) {
    uint32_t word = 0;
    for (size_t b = 0; b < kBitsPerWord; b++) {
      double change = (current_[b] - current_[b + 1]) - (previous_[b] - previous_[b + 1]);
      if (change > 0) word |= uint32_t{1} << b;
    }
    print_.push_back(word);
  }
  started_ = true;
  std::swap(previous_, current_);
}

void Printer::Advance(const std::vector<double>& samples) {
  for (; next_ + kFrameSize <= samples.size(); next_ += kHop) transform(samples, next_);
}

Print Printer::Finish(const std::vector<double>& samples) {
  Advance(samples);
  return std::move(print_);
}

}  // namespace detail

Print printOf(const std::vector<double>& samples) { return detail::Printer().Finish(samples); }

base::Result<std::vector<double>> readSamples(const ByteStream& in) {
  detail::SampleDecoder decoder;
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    base::Result<size_t> n = in(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    decoder.Feed(std::string_view(buf.data(), *n));
  }
  return std::move(decoder.samples());
}

double Likeness(const Print& a, const Print& b) {
  const size_t shorter = std::min(a.size(), b.size());
  const size_t need = std::min(kMaxOverlapNeeded, 3 * shorter / 4);
  if (need == 0) return 0;
  const auto na = static_cast<long>(a.size());
  const auto nb = static_cast<long>(b.size());
  double best = 0;
  for (long d = -kMaxOffset; d <= kMaxOffset; d++) {
    const long first = std::max(0L, -d);
    const long last = std::min(na, nb - d);  // exclusive
    if (last - first < static_cast<long>(need)) continue;
    const uint64_t differing =
        differingBits(a.data() + first, b.data() + first + d, static_cast<size_t>(last - first));
    const double compared = static_cast<double>(last - first) * kBitsPerWord;
    best = std::max(best, 1 - static_cast<double>(differing) / compared);
  }
  return best;
}

base::Result<Print> Fingerprint(const base::Context& ctx, const std::string& ffmpeg,
                                const std::string& path) {
  base::Command command{
      .program = ffmpeg.empty() ? "ffmpeg" : ffmpeg,
      .args = {"-v", "error", "-nostdin", "-i", inputName(path), "-t",
               std::to_string(kPrintSeconds), "-map", "0:a:0", "-ac", "1", "-ar",
               std::to_string(kSampleRate), "-f", "s16le", "-"},
      .capture_stdout = true,
      .capture_stderr = false,
  };
  base::Result<std::unique_ptr<base::Process>> process = platform::StartGroup(command);
  if (!process) return base::Fail(process.error());
  // The print is worked out as the sound arrives, so the transforms overlap the decoding.
  detail::SampleDecoder decoder;
  // Room for the whole decoding at once: growing by copies costs more than the transforms.
  decoder.samples().reserve(static_cast<size_t>(kPrintSeconds) * kSampleRate + kReadBuffer);
  detail::Printer printer;
  base::Error read_err = (*process)->ReadRaw(ctx, [&](int stream, std::string_view data) {
    if (stream != 0) return;
    decoder.Feed(data);
    printer.Advance(decoder.samples());
  });
  const base::ExitStatus status = (*process)->Wait();
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (read_err) return base::Fail(read_err);
  if (!status.ok() && decoder.samples().empty()) return base::Fail(ErrNoSound);
  return printer.Finish(decoder.samples());
}

}  // namespace zorv::dupes
