// The blocking check: a held Mutex forbids the calls that block, in every form a lock is held,
// and the log's own output stays allowed.
#include "base/blocking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace zorv::base {
namespace {

#ifndef NDEBUG

std::string TempPath(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / name).string();
}

TEST(BlockingDeathTest, ABlockingCallUnderALockEndsTheProgramNamingTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = TempPath("blocking-check");
  struct Case {
    const char* name;
    void (*call)(const std::string& path);
    const char* named;
  };
  const Case cases[] = {
      // Only the blocking check counts here, not what the calls return.
      {"read", [](const std::string& p) { (void)ReadFile(p); }, "ReadFile"},
      {"atomic write", [](const std::string& p) { (void)AtomicWrite(p, "x"); }, "AtomicWrite"},
      {"list", [](const std::string& p) { (void)ListDir(p); }, "ListDir"},
      {"process", [](const std::string&) { (void)Process::Start({.program = "true"}); },
       "Process::Start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Mutex mu;
          std::lock_guard lock(mu);
          c.call(path);
        },
        std::string("blocking call under a lock: ") + c.named);
    // The same call with the lock released is allowed.
    Mutex mu;
    { std::lock_guard lock(mu); }
    c.call(path);
  }
}

TEST(Blocking, TheScopeFollowsTheLocksHeldOnThisThread) {
  Mutex a, b;
  EXPECT_TRUE(BlockingAllowed());
  {
    std::unique_lock first(a);
    EXPECT_FALSE(BlockingAllowed());
    {
      std::lock_guard second(b);  // nested
      EXPECT_FALSE(BlockingAllowed());
    }
    EXPECT_FALSE(BlockingAllowed());  // a is still held
    first.unlock();
    EXPECT_TRUE(BlockingAllowed());
    ASSERT_TRUE(first.try_lock());
    EXPECT_FALSE(BlockingAllowed());
  }
  EXPECT_TRUE(BlockingAllowed());

  // A wait on a CondVar gives the lock up and takes it back, and the scope with it.
  CondVar cv;
  {
    std::unique_lock lock(a);
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(1), [] { return false; }));
    EXPECT_FALSE(BlockingAllowed());
  }
  EXPECT_TRUE(BlockingAllowed());

  // A lock taken on another thread leaves this one free.
  std::unique_lock held(a);
  bool other = false;
  std::thread([&] { other = BlockingAllowed(); }).join();
  EXPECT_TRUE(other);
}

TEST(Blocking, TheLogWritesUnderALock) {
  const std::string path = TempPath("blocking-log");
  // Only the blocking check counts here, not what the write returns.
  Logger log = Logger::ToFunction([&](const Record& r) { (void)WriteFile(path, r.message); });
  Mutex mu;
  {
    std::lock_guard lock(mu);
    log.Info("written under a lock");
    EXPECT_FALSE(BlockingAllowed());  // only the log's own output was let through
  }
  auto text = ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "written under a lock");
}

#else

TEST(Blocking, ReleaseBuildsCheckNothing) {
  Mutex mu;
  std::lock_guard lock(mu);
  EXPECT_TRUE(BlockingAllowed());
}

#endif

}  // namespace
}  // namespace zorv::base
