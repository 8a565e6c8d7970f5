#include "naming/address.hpp"

#include <gtest/gtest.h>

namespace zorv::naming {
namespace {

TEST(FromContentDisposition, Table) {
  struct Case {
    std::string header, want;
  };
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
