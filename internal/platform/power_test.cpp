/*
 * Checks which verbs SystemPower passes, the error text it builds from a failed run, and what it
 * reports for a program that does not exist.
 */
#include "platform/power.hpp"

#include <gtest/gtest.h>

#include "platform/test_support.hpp"

namespace zorv::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteScript;

// The power actions run against a stand-in systemctl; the real one is never run by tests.
TEST(SystemPower, RunsSystemctlAndWaits) {
  TempDir dir;
  std::string systemctl = dir / "systemctl";
  // Appending one line per run lets the file show both the verbs and their order.
  WriteScript(systemctl, "echo \"$@\" >> \"" + (dir / "calls") + "\"");
  SystemPower power(systemctl);
  EXPECT_FALSE(power.PowerOff());
  EXPECT_FALSE(power.Sleep());
  EXPECT_EQ(ReadFile(dir / "calls"), "poweroff\nsuspend\n");
}

TEST(SystemPower, ReportsARefusal) {
  TempDir dir;
  std::string systemctl = dir / "systemctl";
  // Two stderr lines and exit status 1: only the first line may reach the message.
  WriteScript(systemctl,
              "echo 'Call to PowerOff failed: Access denied' >&2\necho more >&2\nexit 1");
  base::Error err = SystemPower(systemctl).PowerOff();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "systemctl poweroff: exit status 1: Call to PowerOff failed: Access denied");

  // No script is written at this path, so the start itself fails.
  err = SystemPower(dir / "missing").Sleep();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(dir / "missing"), std::string::npos);
}

}  // namespace
}  // namespace zorv::platform
