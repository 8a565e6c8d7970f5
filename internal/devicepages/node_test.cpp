/*
 * Checks how the relay address is chosen and how an old file is moved into the secret store. The
 * first test changes the process environment, the second works in a temporary home with a store
 * that keeps its values in files.
 */
#include "devicepages/node.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "devicepages/test_support.hpp"
#include "service/test_support.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devicepages {
namespace {

using testing::FilesOnly;

TEST(RelayAddressTest, TheVariableWinsUnlessEmpty) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, std::string(kRelay)},
      {"", std::string(kRelay)},
      {"ws://127.0.0.1:9/", "ws://127.0.0.1:9/"},
  };
  // Unset and empty are separate rows because getenv gives null for one and an empty string for
  // the other.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ZORV_RELAY_URL", c.value, 1);
    } else {
      ::unsetenv("ZORV_RELAY_URL");
    }
    EXPECT_EQ(detail::relayURL(), c.want) << (c.value ? c.value : "unset");
  }
  EXPECT_TRUE(std::string(kRelay).starts_with("wss://"));
}

TEST(MoveIntoStoreTest, AStoreThatRefusesLeavesTheFile) {
  ::zorv::service::testing::TempHome home;
  std::string old = home.path("identity.json");
  testutil::WriteFile(old, R"({"sign":"x","box":"y"})");
  // The store's folder can't be made where a file stands.
  testutil::WriteFile(home.path("taken"), "");
  secrets::Store refusing(home.path("taken/cloud"), std::make_shared<FilesOnly>(), base::Logger());
  detail::moveIntoStore(refusing, "relay identity", old);
  EXPECT_TRUE(std::filesystem::exists(old));

  secrets::Store store(home.path("cloud"), std::make_shared<FilesOnly>(), base::Logger());
  detail::moveIntoStore(store, "relay identity", old);
  EXPECT_FALSE(std::filesystem::exists(old));
  // value() reports a failed read, while value_or turns a missing entry into an empty string,
  // which can't match the expected text.
  EXPECT_EQ(store.Get("relay identity").value().value_or(""), R"({"sign":"x","box":"y"})");
  // Nothing there: nothing changes.
  detail::moveIntoStore(store, "relay identity", old);
  EXPECT_EQ(store.Get("relay identity").value().value_or(""), R"({"sign":"x","box":"y"})");
}

}  // namespace
}  // namespace zorv::devicepages
