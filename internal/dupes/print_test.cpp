// The pure half of the fingerprints: the transform, the print's shape and bit rule, sample
// reading and the likeness of prints.
#include "dupes/print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace zorv::dupes {
namespace {

std::vector<double> RandomSamples(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> samples(n);
  for (double& s : samples) s = dist(gen);
  return samples;
}

Print SeededPrint(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Print print(n);
  for (uint32_t& word : print) word = gen();
  return print;
}

TEST(Fft, AgreesWithPlainDft) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (size_t n : {1, 2, 4, 16, 256, 2048}) {
    std::vector<std::complex<double>> values(n);
    for (auto& v : values) v = {dist(gen), dist(gen)};
    std::vector<std::complex<double>> got = values;
    fft(got);
    for (size_t k = 0; k < n; k++) {
      std::complex<double> want = 0;
      for (size_t t = 0; t < n; t++) {
        double angle =
            -2 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
        want += values[t] * std::complex<double>(std::cos(angle), std::sin(angle));
      }
      ASSERT_NEAR(got[k].real(), want.real(), 1e-9 * static_cast<double>(n))
          << "n=" << n << " k=" << k;
      ASSERT_NEAR(got[k].imag(), want.imag(), 1e-9 * static_cast<double>(n))
          << "n=" << n << " k=" << k;
    }
  }
}

TEST(PrintOf, BandEdgesAndWindow) {
  EXPECT_EQ(detail::bandEdges(),
            (std::vector<int>{55,  59,  62,  66,  70,  74,  78,  83,  88,  93,  99,  104,
                              111, 117, 124, 132, 139, 148, 156, 166, 175, 186, 197, 209,
                              221, 234, 248, 263, 278, 295, 312, 331, 350, 371}));
  // The symmetric window: zero at both ends, mirrored about its middle.
  std::vector<double> window = detail::hannWindow();
  ASSERT_EQ(window.size(), 2048u);
  EXPECT_NEAR(window[0], 0, 1e-15);
  EXPECT_NEAR(window[2047], 0, 1e-15);
  for (size_t k = 0; k < 2048; k++) ASSERT_NEAR(window[k], window[2047 - k], 1e-12) << k;
  EXPECT_NEAR(window[1023], 0.5 - 0.5 * std::cos(1023 * 2 * std::numbers::pi / 2047), 1e-15);
}

TEST(PrintOf, WordCount) {
  struct Case {
    size_t samples;
    size_t words;
  } cases[] = {
      {0, 0}, {2047, 0}, {2048, 0}, {2303, 0}, {2304, 1}, {110250, 422}, {1323000, 5159},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printOf(RandomSamples(c.samples, 1)).size(), c.words) << c.samples << " samples";
  }
}

// The print's transforms go through a half-length transform of the real frames: its words are
// those of the whole complex transform of each frame, worked out here the plain way.
TEST(PrintOf, HalfTransformGivesTheWholeTransformsWords) {
  const std::vector<double> samples = RandomSamples(2048 + 256 * 40, 5);
  const std::vector<int> edges = detail::bandEdges();
  const std::vector<double> window = detail::hannWindow();
  Print want;
  std::vector<double> previous(kBands), current(kBands);
  for (size_t s = 0; s + kFrameSize <= samples.size(); s += kHop) {
    std::vector<std::complex<double>> frame(kFrameSize);
    for (size_t k = 0; k < kFrameSize; k++) frame[k] = samples[s + k] * window[k];
    fft(frame);
    for (int b = 0; b < kBands; b++) {
      current[size_t(b)] = 0;
      for (int k = edges[size_t(b)]; k < edges[size_t(b) + 1]; k++) {
        current[size_t(b)] += std::norm(frame[size_t(k)]);
      }
    }
    if (s > 0) {
      uint32_t word = 0;
      for (size_t b = 0; b < kBitsPerWord; b++) {
        if ((current[b] - current[b + 1]) - (previous[b] - previous[b + 1]) > 0) word |= 1u << b;
      }
      want.push_back(word);
    }
    previous = current;
  }
  EXPECT_EQ(printOf(samples), want);
}

// Fingerprint prints as the sound arrives: samples handed over in uneven pieces, some shorter
// than a frame or a hop, give the very words of the whole at once.
TEST(PrintOf, PiecewiseEqualsWhole) {
  const std::vector<double> all = RandomSamples(40000, 3);
  detail::Printer printer;
  std::vector<double> so_far;
  for (size_t cut : {100, 2047, 2048, 2300, 2303, 9000, 9001, 30000, 40000}) {
    so_far.insert(so_far.end(), all.begin() + static_cast<long>(so_far.size()),
                  all.begin() + static_cast<long>(cut));
    printer.Advance(so_far);
  }
  EXPECT_EQ(printer.Finish(so_far), printOf(all));
}

// Silence leaves every bit clear (a difference of exactly 0 sets nothing); a tone that starts in
// band 5 makes the difference of bands 5 and 6 grow (bit 5) and that of bands 4 and 5 shrink
// (bit 4 clear).
TEST(PrintOf, BitsFollowTheBandDifferences) {
  const size_t onset = 10240;
  std::vector<double> samples(20000, 0.0);
  const double hz = 76.0 * 11025 / 2048;  // bin 76, inside band 5 (bins 74 to 77)
  for (size_t i = onset; i < samples.size(); i++) {
    samples[i] = 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 11025);
  }
  Print print = printOf(samples);
  const size_t first_heard = (onset - 2048) / 256;  // the first frame reaching the onset, as a word
  ASSERT_GT(print.size(), first_heard);
  for (size_t w = 0; w < first_heard; w++) EXPECT_EQ(print[w], 0u) << "word " << w;
  EXPECT_TRUE(print[first_heard] & (1u << 5)) << std::hex << print[first_heard];
  EXPECT_FALSE(print[first_heard] & (1u << 4)) << std::hex << print[first_heard];
}

// A stream handing out at most `chunk` bytes a call, then failing with `fail` if set.
ByteStream StreamOf(std::string data, size_t chunk, base::Error fail = {}) {
  auto pos = std::make_shared<size_t>(0);
  return
      [data = std::move(data), chunk, fail, pos](char* buf, size_t size) -> base::Result<size_t> {
        size_t n = std::min({chunk, size, data.size() - *pos});
        if (n == 0 && fail) return base::Fail(fail);
        std::copy_n(data.data() + *pos, n, buf);
        *pos += n;
        return n;
      };
}

TEST(ReadSamples, DecodesLittleEndianPairs) {
  const std::string bytes("\x00\x80\xff\x7f\x01\x00\xff\xff\x2a", 9);
  const std::vector<double> want{-1.0, 32767.0 / 32768, 1.0 / 32768, -1.0 / 32768};
  // Whole, and a byte at a time so that pairs straddle reads; the odd last byte is dropped.
  for (size_t chunk : {size_t{1 << 16}, size_t{1}, size_t{3}}) {
    auto samples = readSamples(StreamOf(bytes, chunk));
    ASSERT_TRUE(samples) << samples.error().Message();
    EXPECT_EQ(*samples, want) << "chunk " << chunk;
  }
  auto empty = readSamples(StreamOf("", 1));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ReadSamples, ReturnsReadFailure) {
  const base::Error broken = base::New("broken pipe");
  auto samples = readSamples(StreamOf(std::string(100, '\x01'), 7, broken));
  ASSERT_FALSE(samples);
  EXPECT_TRUE(base::Is(samples.error(), broken));
}

TEST(Likeness, Cases) {
  const Print p = SeededPrint(1000, 1);
  const Print other = SeededPrint(1000, 2);
  const Print shifted100(p.begin() + 100, p.end());
  const Print shifted130(p.begin() + 130, p.end());
  // 300-word prints pair 200 words at offset 100 (enough) but only 199 at offset 101 (too few).
  const Print base300 = SeededPrint(300, 3);
  Print at100 = SeededPrint(100, 4);
  at100.insert(at100.end(), base300.begin(), base300.begin() + 200);
  Print at101 = SeededPrint(101, 5);
  at101.insert(at101.end(), base300.begin(), base300.begin() + 199);

  struct Case {
    const char* name;
    Print a, b;
    double low, high;
  } cases[] = {
      {"itself", p, p, 1, 1},
      {"one word", Print{p[0]}, p, 0, 0},
      {"empty", Print{}, Print{}, 0, 0},
      {"two words with itself", Print{p[0], p[1]}, Print{p[0], p[1]}, 1, 1},
      {"shifted 100", p, shifted100, 1, 1},
      {"shifted 130", p, shifted130, 0, 0.6},
      {"unrelated", p, other, 0, 0.6},
      {"overlap of 200 of 300", base300, at100, 1, 1},
      {"overlap of 199 of 300", base300, at101, 0, 0.6},
  };
  for (const Case& c : cases) {
    double ab = Likeness(c.a, c.b);
    EXPECT_GE(ab, c.low) << c.name;
    EXPECT_LE(ab, c.high) << c.name;
    EXPECT_EQ(ab, Likeness(c.b, c.a)) << c.name << " is not symmetric";
  }
  // A word in four differing in every bit, lined up: three quarters alike.
  Print flipped = p;
  for (size_t i = 0; i < flipped.size(); i += 4) flipped[i] = ~flipped[i];
  EXPECT_DOUBLE_EQ(Likeness(p, flipped), 0.75);
}

}  // namespace
}  // namespace zorv::dupes
