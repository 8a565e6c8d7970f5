/*
 * Pins down which names come out of a Content-Disposition value and out of a download address,
 * with one table for each. A row holds the outside text and the exact name wanted, where an empty
 * string means that no name is suggested. The two tables share nothing, and each loop hands its
 * rows straight to the function under test. Both functions pass what they find through Safe, so
 * the expected names show the cleaned form and not the raw text.
 */
#include "naming/address.hpp"

#include <gtest/gtest.h>

namespace zorv::naming {
namespace {

TEST(FromContentDisposition, Table) {
  struct Case {
    std::string header, want;
  };
  // A run of forbidden characters becomes a single space before the ends are trimmed: in
  // "C:\dev\a.txt" the pair ":\" gives one space, hence "C dev a.txt", while "../../etc/passwd"
  // first becomes ".. .. etc passwd" and then loses its leading dots and spaces.
  const Case cases[] = {
      {"", ""},
      {"inline", ""},
      {"attachment; filename=\"a b.pdf\"", "a b.pdf"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"Attachment; FileName = \"x.bin\" ;", "x.bin"},
      {"attachment; filename=\"\"", ""},
      // RFC 2231: an extended value replaces the plain one; continuations are joined in order.
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "naïve file.txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=utf-8''real.txt", "real.txt"},
      {"attachment; filename*1=\"name.txt\"; filename*0=\"long \"", "long name.txt"},
      {"attachment; filename*0*=UTF-8''%E2%82%AC; filename*1=\" rates.pdf\"", "€ rates.pdf"},
      {"attachment; filename*=iso-8859-1''x%E9.txt; filename=plain.txt", "plain.txt"},
      // Headers that are no media type fall back to the filename= pattern.
      {"attachment filename=x.zip", "x.zip"},
      {"attachment; filename=a.zip; filename=b.zip", "a.zip"},
      {"weird; filename = \"quoted name.zip\" ; size=3 ; ;", "quoted name.zip"},
      // Outside text never names a path.
      {"attachment; filename=\"../../etc/passwd\"", "etc passwd"},
      {"attachment; filename=\"C:\\dev\\a.txt\"", "C dev a.txt"},
      {"attachment; filename*=UTF-8''..%2F..%2Fx.sh", "x.sh"},
      {"attachment; filename=\"..\"", ""},
      {"attachment; filename=\"CON.txt\"", "CON_.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromContentDisposition(c.header), c.want) << c.header;
  }
}

}  // namespace
}  // namespace zorv::naming

namespace zorv::naming {
namespace {

TEST(FromAddress, Table) {
  struct Case {
    std::string address;
    bool generic;
    std::string want;
  };
  // A name over 6 characters needs at least 3 ASCII letters and no more digits than letters:
  // "ab12345" has 2 letters, "abc1234" has 3 against 4 digits, "abcx123" passes with 4 against 3.
  // "3f9a-2b_cc" fails because the hexadecimal test drops "-" and "_" first, and the 26 characters
  // of "averyveryverylongfilename1" exceed 24 with no separator.
  const Case cases[] = {
      {"https://x.test/files/video.mp4", false, ""},
      {"https://x.test/files/video.mp4", true, "video.mp4"},
      {"https://x.test/Index-2.html", false, ""},
      {"https://x.test/indexer.html", false, "indexer.html"},
      {"https://x.test/a/My%20Song.mp3?x=1#f", false, "My Song.mp3"},
      {"https://x.test/3f9a2b.mp4", false, ""},
      {"https://x.test/3f9a-2b_cc.mp4", false, ""},
      {"https://x.test/report", false, ""},
      {"https://x.test/report.backup", false, ""},
      {"https://x.test/report.pdf/", false, "report.pdf"},
      {"https://x.test/12345.pdf", false, ""},
      {"https://x.test/a1.pdf", false, "a1.pdf"},
      {"https://x.test/ab12345.pdf", false, ""},
      {"https://x.test/abc1234.pdf", false, ""},
      {"https://x.test/abcx123.pdf", false, "abcx123.pdf"},
      {"https://x.test/abcd123.pdf", false, ""},  // all hexadecimal
      {"https://x.test/averyveryverylongfilename1.zip", false, ""},
      {"https://x.test/a-very-very-very-long-file-name.zip", false,
       "a-very-very-very-long-file-name.zip"},
      {"https://x.test/日本語の歌.mp3", false, ""},
      {"https://x.test/Song 日本.mp3", false, "Song 日本.mp3"},
      {"https://x.test/.mp4", false, ""},
      {"https://x.test/", false, ""},
      {"https://x.test", false, ""},
      {"mailto:a@b.mp3", false, ""},
      {"http://x.test/%zz.mp3", false, ""},
      // Decoded separators never make the name a path.
      {"https://x.test/a%2F..%2Fevil.mp4", false, "evil.mp4"},
      {"https://x.test/..%5C..%5Cevil.mp4", false, "evil.mp4"},
      {"https://x.test/a%5Cb%3A.mp4", false, "a b .mp4"},
      {"https://x.test/con.mp4", false, "con_.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromAddress(c.address, c.generic), c.want) << c.address;
  }
}

}  // namespace
}  // namespace zorv::naming
