// Sound fingerprints: a band-energy-difference print of the first two minutes of a file's sound,
// and how alike two prints are. The duplicate finder uses them to recognise one recording however
// it was saved (an MP3 and a FLAC of one song, two encodes of one video). Nothing here is kept on
// disk; everything but the ffmpeg run is pure and safe from any thread.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::dupes {

// One 32-bit word per analysis frame after the first, in time order. Bit b (value 2^b) says
// whether the energy difference between bands b and b+1 grew since the previous frame. An empty
// print is valid: too little sound to say anything.
using Print = std::vector<uint32_t>;

inline constexpr int kPrintSeconds = 120;         // only the first two minutes are decoded
inline constexpr int kSampleRate = 11025;         // mono, signed 16-bit little-endian
inline constexpr size_t kFrameSize = 2048;        // samples per frame, also the transform size
inline constexpr size_t kHop = 256;               // a new frame every 256 samples
inline constexpr int kBands = 33;                 // logarithmically spaced, 300 Hz to 2000 Hz
inline constexpr int kBitsPerWord = 32;           // one per pair of neighbouring bands
inline constexpr int kMaxOffset = 129;            // words tried either way when lining prints up
inline constexpr size_t kMaxOverlapNeeded = 200;  // words an offset must pair, at most
inline constexpr double kLowHz = 300;
inline constexpr double kHighHz = 2000;

// ffmpeg failed without giving any sound: no audio stream, or a file it can't read.
inline const base::Error ErrNoSound = base::New("its sound can't be read");

// The print of the first 120 seconds of the file's first audio stream, decoded by ffmpeg (an
// empty path means "ffmpeg" on the search path). Ending ctx kills the decoding run and returns
// ctx's error; a failure to start ffmpeg is returned as it is.
base::Result<Print> Fingerprint(const base::Context& ctx, const std::string& ffmpeg,
                                const std::string& path);

// How alike two prints are, from 0 to 1 (1 for identical prints), at the best of the offsets
// from -129 to +129 words that pair enough words. Symmetric; 0 when either print has fewer than
// two words.
double Likeness(const Print& a, const Print& b);

// A source of bytes: reads up to size bytes into buf and returns how many, 0 at the end.
using ByteStream = std::function<base::Result<size_t>(char* buf, size_t size)>;

// The signed 16-bit little-endian samples of a stream as values from -1 to just under 1. A single
// byte left at the end is dropped; a read failure is returned instead of the samples.
base::Result<std::vector<double>> readSamples(const ByteStream& in);

// The print of samples at 11025 Hz: (n - 2048) / 256 words for n samples, none below 2048.
Print printOf(const std::vector<double>& samples);

// The discrete Fourier transform of values, in place: iterative radix-2, negative exponent, no
// scaling. The length must be a power of two.
void fft(std::vector<std::complex<double>>& values);

namespace detail {

// The 34 band edges as transform bin numbers: band b holds bins edges[b] to edges[b+1] - 1.
std::vector<int> bandEdges();

// The symmetric Hann window of kFrameSize values (divided by kFrameSize - 1).
std::vector<double> hannWindow();

// Turns raw output into samples as it arrives, carrying an odd byte over to the next piece.
class SampleDecoder {
 public:
  void Feed(std::string_view data);
  // The samples so far; a byte still waiting for its pair is not among them.
  std::vector<double>& samples() { return samples_; }

 private:
  std::vector<double> samples_;
  bool has_low_ = false;
  uint8_t low_ = 0;
};

// Works a print out frame by frame as samples come: Advance takes the samples so far (the same
// growing list each time) and adds the words of the frames now complete; Finish does the same and
// hands the print over. The words equal printOf's of the final samples.
class Printer {
 public:
  Printer();
  void Advance(const std::vector<double>& samples);
  Print Finish(const std::vector<double>& samples);

 private:
  void transform(const std::vector<double>& samples, size_t at);

  std::vector<int> edges_;
  std::vector<double> window_;
  std::vector<std::complex<double>> frame_;  // the half-length transform
  std::vector<std::complex<double>> turns_;  // e^(-2πik/N) for each bin k up to N/2
  std::vector<double> previous_, current_;
  Print print_;
  size_t next_ = 0;       // where the next frame starts
  bool started_ = false;  // whether previous_ holds a frame's energies
};

}  // namespace detail
}  // namespace zorv::dupes
