/*
 * Tests the reading, choosing and computing of checksums through the public functions and the
 * detail helpers. Most text cases are tables in which a row pairs an input with the sum it must
 * give, or with nullopt when it must be refused. Their digests are one digit repeated, because
 * reading looks at the count and kind of the digits and not at any file. The header and file cases
 * use real base64 and known digests instead, and the file cases write into a temporary folder of
 * their own. One of them runs sha256sum and md5sum, so both must be installed.
 */
#include "checksum/checksum.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/oserror.hpp"
#include "base/process.hpp"
#include "testutil/testutil.hpp"

namespace zorv::checksum {
namespace {

namespace fs = std::filesystem;

// The count picks the algorithm: 32 digits for md5, 40 for sha1, 64 for sha256, 96 for sha384 and
// 128 for sha512.
std::string Hex(size_t n, char c = 'a') { return std::string(n, c); }

// A fresh folder under the system's temporary folder, removed at the end of the test.
using testutil::TempDir;

TEST(Algo, NamesStrengthAndWeakness) {
  struct Case {
    Algo algo;
    std::string name;
    int strength;
    bool weak;
  };
  // Weak is false for the unknown and the empty name too, so a false answer alone doesn't mean a
  // strong algorithm; strength 0 tells them apart.
  for (const Case& c : std::vector<Case>{{"md5", "MD5", 1, true},
                                         {"sha1", "SHA-1", 2, true},
                                         {"sha256", "SHA-256", 3, false},
                                         {"sha384", "SHA-384", 4, false},
                                         {"sha512", "SHA-512", 5, false},
                                         {"crc32c", "CRC32C", 0, false},
                                         {"", "", 0, false}}) {
    EXPECT_EQ(c.algo.Name(), c.name) << c.algo.String();
    EXPECT_EQ(c.algo.strength(), c.strength) << c.algo.String();
    EXPECT_EQ(c.algo.Weak(), c.weak) << c.algo.String();
  }
  EXPECT_FALSE(Algo("crc32c").New().has_value());
}

TEST(Algo, ByName) {
  // Case, outer spaces and hyphens anywhere in the name don't count.
  for (std::string_view name : {"SHA-256", "sha256", "  Sha-256 ", "S-H-A-2-5-6"}) {
    auto algo = detail::byName(name);
    ASSERT_TRUE(algo) << name;
    EXPECT_EQ(algo->String(), "sha256");
  }
  // The constructor of Algo takes any text, but byName gives nothing for a name it doesn't know,
  // so its callers never get an algorithm of strength 0.
  EXPECT_FALSE(detail::byName("sha3"));
  EXPECT_FALSE(detail::byName("crc32c"));
  EXPECT_FALSE(detail::byName(""));
}

TEST(Sum, Better) {
  Sum zero;
  Sum md5{"md5", Hex(32)};
  Sum sha256{"sha256", Hex(64)};
  Sum other256{"sha256", Hex(64, 'b')};
  EXPECT_TRUE(md5.Better(zero));
  EXPECT_FALSE(zero.Better(md5));
  EXPECT_FALSE(zero.Better(zero));
  EXPECT_TRUE(sha256.Better(md5));
  EXPECT_FALSE(md5.Better(sha256));
  // Two sums of the same algorithm don't beat each other in either direction, even with different
  // digests. A search that replaces its best sum on Better alone therefore keeps the first of
  // equals.
  EXPECT_FALSE(sha256.Better(other256));
  EXPECT_FALSE(other256.Better(sha256));
}

TEST(Parse, Shapes) {
  std::string upper64 = Hex(64, 'A');
  struct Case {
    std::string text;
    std::optional<Sum> want;
  };
  // A stated name and the count of digits must agree, and bare digits must have a count that some
  // algorithm uses: 50 fits none. 63 digits and a "g" make 64 characters, but "g" is no hex digit.
  // The upper-case input must come out in lower case.
  std::vector<Case> cases = {
      {"SHA-256: " + upper64, Sum{"sha256", Hex(64)}},
      {"sha512sum = " + Hex(128, '1'), Sum{"sha512", Hex(128, '1')}},
      {"MD5 (setup.exe) = " + Hex(32, 'f'), Sum{"md5", Hex(32, 'f')}},
      {"  md5:" + Hex(32, '0') + "\n", Sum{"md5", Hex(32, '0')}},
      {"SHA1 " + Hex(64), std::nullopt},  // 64 digits fit SHA-256, not the named SHA-1
      {Hex(40, 'c') + "  file.iso", Sum{"sha1", Hex(40, 'c')}},
      {Hex(96, 'd') + " *file.iso", Sum{"sha384", Hex(96, 'd')}},
      {Hex(50), std::nullopt},
      {Hex(63) + "g", std::nullopt},
      {"", std::nullopt},
      {"   \n\t", std::nullopt},
      {"SHA-256 (a) = " + Hex(32), std::nullopt},  // BSD shape decides; digits don't fit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.text), c.want) << c.text;
  }
}

TEST(Find, PicksTheStrongestLineForTheName) {
  // Each digest repeats a different digit, so the result shows which line was chosen and not just
  // which algorithm.
  std::string md5 = Hex(32, '1'), sha = Hex(64, '2'), sha2 = Hex(64, '3');
  struct Case {
    std::string name, list;
    std::optional<Sum> want;
  };
  // Strength decides before position, and the first line wins between two of equal strength. Both
  // the asked name and the listed one are cut to their last path element, so "*./sub/app.zip" with
  // a CRLF ending fits the URL. A lone digest counts for any name, but a second digest, named or
  // not, makes it unclear whose it is. Signature armour, its "Hash:" line and "#" lines don't
  // count as digests, so the signed list still has exactly one.
  std::vector<Case> cases = {
      {"app.zip", md5 + "  app.zip\n" + sha + "  app.zip\n", Sum{"sha256", sha}},
      {"app.zip", sha + "  app.zip\n" + md5 + "  app.zip\n", Sum{"sha256", sha}},
      {"app.zip", sha + "  app.zip\n" + sha2 + "  app.zip\n", Sum{"sha256", sha}},
      {"https://example.test/dl/App.ZIP", sha + " *./sub/app.zip\r\n", Sum{"sha256", sha}},
      {"APP.zip", "SHA256 (app.zip) = " + sha + "\n", Sum{"sha256", sha}},
      {"anything.bin", sha + "\n", Sum{"sha256", sha}},
      {"anything.bin", sha + "\n" + sha2 + "\n", std::nullopt},
      {"anything.bin", sha + "\n" + sha2 + "  other.bin\n", std::nullopt},
      {"a.bin",
       "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n# sums\n" + sha +
           "\n-----BEGIN PGP SIGNATURE-----\nxyz\n-----END PGP SIGNATURE-----\n",
       Sum{"sha256", sha}},
      {"a.bin", "SHA1 (a.bin) = " + sha + "\n", std::nullopt},
      {"a.bin", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.list, c.name), c.want) << c.list;
  }
}

TEST(Find, AnOverlongLineEndsTheReading) {
  std::string sha = Hex(64, '2');
  // The middle line is 2,097,152 characters long. The SHA-512 line after it would win if it were
  // read, so getting the SHA-256 sum shows both that reading stopped and that what was found
  // earlier is kept.
  std::string list =
      sha + "  a.bin\n" + std::string(2 << 20, 'x') + "\n" + Hex(128, '5') + "  a.bin\n";
  EXPECT_EQ(Find(list, "a.bin"), (Sum{"sha256", sha}));
}

TEST(FromHeaders, StrongestDigestWins) {
  // 32 bytes of 0x00..0x1f and 64 bytes of 0x00..0x3f, in base64.
  std::string b64_256 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  std::string hex_256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string b64_512 =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";
  std::string b64_md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";  // md5 of nothing
  std::string hex_md5 = "d41d8cd98f00b204e9800998ecf8427e";

  struct Case {
    std::string what;
    Headers headers;
    std::optional<std::string> want_algo;
  };
  // Header names match in any case, as "digest" shows. An entry that can't be used, such as crc32c
  // or the "!!!!" that isn't base64, is passed over alone, and the md5 after it in the same header
  // still counts. "identity" means that the body isn't encoded, so it doesn't hide the digests as
  // gzip does.
  std::vector<Case> cases = {
      {"repr-digest and digest",
       {{"Repr-Digest", "sha-256=:" + b64_256 + ":"}, {"digest", "SHA-512=" + b64_512}},
       "sha512"},
      {"content-md5 alone", {{"Content-MD5", b64_md5}}, "md5"},
      {"gzip hides digests",
       {{"Content-Encoding", "gzip"}, {"Repr-Digest", "sha-256=:" + b64_256 + ":"}},
       std::nullopt},
      {"identity is fine",
       {{"Content-Encoding", "identity"}, {"Repr-Digest", "sha-256=:" + b64_256 + ":"}},
       "sha256"},
      {"goog hash", {{"X-Goog-Hash", "crc32c=n03x6A==, md5=" + b64_md5}}, "md5"},
      {"bad base64 skipped", {{"Digest", "sha-256=!!!!, md5=" + b64_md5}}, "md5"},
      {"md5 never beats sha256",
       {{"Digest", "sha-256=" + b64_256}, {"Content-MD5", b64_md5}},
       "sha256"},
      {"nothing", {{"Content-Type", "text/plain"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = FromHeaders(c.headers);
    if (!c.want_algo) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->Algo.String(), *c.want_algo) << c.what;
  }
  // The table compares algorithms only; these two lines check that the base64 bytes become the
  // right hex digits.
  EXPECT_EQ(FromHeaders({{"Repr-Digest", "sha-256=:" + b64_256 + ":"}})->Hex, hex_256);
  EXPECT_EQ(FromHeaders({{"Content-MD5", b64_md5}})->Hex, hex_md5);
}

TEST(FromBase64, PaddingIsStrict) {
  std::string b64_md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
  // An md5 digest is 16 bytes, which base64 writes as 22 characters and "==". The same text
  // without its padding is refused, although the bytes could still be worked out. Spaces and
  // repeated colons around it are dropped. An empty expected name accepts whatever algorithm the
  // byte count gives, while "sha1" refuses these 16 bytes because it needs 20.
  EXPECT_TRUE(detail::fromBase64(b64_md5, "md5"));
  EXPECT_TRUE(detail::fromBase64(" ::" + b64_md5 + ":: ", ""));
  EXPECT_FALSE(detail::fromBase64("1B2M2Y8AsgTpgAmY7PhCfg", "md5"));
  EXPECT_FALSE(detail::fromBase64(b64_md5, "sha1"));
}

TEST(File, EmptyFileAndKnownDigests) {
  TempDir dir;
  std::string empty = dir.File("empty", "");
  int calls = 0;
  auto count = [&](int64_t) { calls++; };
  EXPECT_EQ(*File({}, empty, "md5", count), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*File({}, empty, "sha1", count), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // An empty file has no bytes to report, so progress isn't called at all, yet the digest of zero
  // bytes is still given.
  EXPECT_EQ(calls, 0);

  std::string abc = dir.File("abc", "abc");
  EXPECT_EQ(*File({}, abc, "sha256"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*File({}, abc, "sha384"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");

  // The file exists here, so the failure can come only from the algorithm.
  auto unknown = File({}, abc, "crc32c");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownAlgo));
  EXPECT_EQ(unknown.error().Message(), "unknown kind of checksum");

  auto missing = File({}, dir.path() + "/nope", "md5");
  ASSERT_FALSE(missing);
  // The error keeps the system's error number, so a caller can tell a missing file from other
  // failures without reading the message.
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().Message(), "open " + dir.path() + "/nope: no such file or directory");
}

// Writes a 100 MB file of pseudo-random bytes and compares with the system's tools.
TEST(File, AgreesWithSystemToolsOnALargeFile) {
  TempDir dir;
  std::string path = dir.path() + "/big.bin";
  {
    std::ofstream out(path, std::ios::binary);
    // 131,072 numbers of 8 bytes make one block of 1 MiB, and 100 blocks make the file.
    std::vector<uint64_t> block(1 << 17);
    // The fixed start gives the same file on every run. It must not be 0, because shifting and
    // xoring 0 gives 0 for ever.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 100; i++) {
      for (uint64_t& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
    }
  }
  ASSERT_EQ(fs::file_size(path), 100u << 20);

  for (auto [algo, tool] : {std::pair{"sha256", "sha256sum"}, std::pair{"md5", "md5sum"}}) {
    std::vector<int64_t> seen;
    auto ours = File({}, path, algo, [&](int64_t n) { seen.push_back(n); });
    ASSERT_TRUE(ours) << ours.error().Message();
    auto out = base::RunCommand({}, base::Command{.program = tool, .args = {path}});
    ASSERT_TRUE(out && out->status.ok()) << tool;
    // The tools print the digest, a space and then the file name, so the text before the first
    // space is the digest.
    EXPECT_EQ(*ours, out->out.substr(0, out->out.find(' '))) << tool;
    ASSERT_EQ(seen.size(), 100u);  // one report per mebibyte
    // The reports are running totals and not the size of each read: 1 MiB at first, 100 MiB at the
    // end.
    EXPECT_EQ(seen.front(), 1 << 20);
    EXPECT_EQ(seen.back(), int64_t{100} << 20);
  }
}

TEST(File, CancellingStopsHashing) {
  TempDir dir;
  std::string path = dir.File("f", std::string(8 << 20, 'z'));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  int reports = 0;
  // The 8 MiB file would give eight reports if nobody cancelled. Cancelling inside the second one,
  // at 2 MiB, must stop the work before a third, so the count of 2 shows that the context is
  // looked at between blocks.
  auto got = File(ctx, path, "sha256", [&, cancel = cancel](int64_t) {
    if (++reports == 2) cancel();
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  EXPECT_EQ(reports, 2);
}

}  // namespace
}  // namespace zorv::checksum
