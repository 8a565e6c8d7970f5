/*
 * Checks the exact message texts and that the error number can be read back from a direct, a
 * wrapped, a plain and an empty error.
 */
#include "base/oserror.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.hpp"

namespace zorv::base {
namespace {

TEST(OSError, TextsAndKind) {
  Error err = PathError("open", "/no/such", ENOENT);
  EXPECT_EQ(err.Message(), "open /no/such: no such file or directory");
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  Error link = LinkError("rename", "/a", "/b", EACCES);
  EXPECT_EQ(link.Message(), "rename /a /b: permission denied");
  // %w keeps link in the chain, so its number is still found beneath the added text.
  Error wrapped = Errorf("saving: %w", link);
  EXPECT_EQ(ErrnoOf(wrapped), EACCES);
  EXPECT_EQ(ErrnoOf(New("plain")), 0);
  EXPECT_EQ(ErrnoOf(Error()), 0);
  EXPECT_EQ(ErrnoText(EXDEV), "invalid cross-device link");
}

}  // namespace
}  // namespace zorv::base
