#include "health/health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/chan.hpp"
#include "testutil/testutil.hpp"

namespace zorv::health {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kGiB = 1ULL << 30;
constexpr uint64_t kGB = 1000ULL * 1000 * 1000;

TEST(Disk, TheMarkIsFivePercentOrFiveGiB) {
  EXPECT_EQ(detail::mark(2000 * kGB), 100 * kGB);
  EXPECT_EQ(detail::mark(60 * kGB), 5 * kGiB);
  EXPECT_EQ(detail::mark(0), 5 * kGiB);
  EXPECT_EQ(detail::mark(100 * kGiB), 5 * kGiB);
  EXPECT_EQ(detail::mark(101 * kGiB), 5 * kGiB + kGiB / 20);
  EXPECT_EQ(detail::mark(2000 * kGB + 19), 100 * kGB);  // cut to whole bytes

  EXPECT_FALSE((Disk{.Free = 100 * kGB, .Total = 2000 * kGB}.Low()));  // exactly at the mark
  EXPECT_TRUE((Disk{.Free = 100 * kGB - 1, .Total = 2000 * kGB}.Low()));
  EXPECT_FALSE((Disk{.Free = 5 * kGiB, .Total = 60 * kGB}.Low()));
  EXPECT_TRUE((Disk{.Free = 5 * kGiB - 1, .Total = 60 * kGB}.Low()));
}

// A ticker the test drives: each tick lets Run check once more. It says when Run waits for a tick,
// that is when the check before has finished.
class ManualTicker : public Ticker {
 public:
  ManualTicker(base::Chan<int>* ticks, base::Chan<int>* waiting)
      : ticks_(ticks), waiting_(waiting) {}
  bool Wait(const base::Context& ctx) override {
    waiting_->TrySend(1);
    return ticks_->Recv(ctx).has_value();
  }

 private:
  base::Chan<int>* ticks_;
  base::Chan<int>* waiting_;
};

// Runs a monitor on a task of its own with scripted measurements.
class Harness {
 public:
  struct Reading {
    std::string dir;
    base::Result<platform::VolumeSpace> space;
  };

  Harness() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    options.Dir = [this] {
      std::lock_guard lock(mu_);
      return dir_;
    };
    options.Space = [this](const std::string& dir) -> base::Result<platform::VolumeSpace> {
      base::Result<platform::VolumeSpace> space = base::Fail(base::New("no reading"));
      {
        std::lock_guard lock(mu_);
        measured_.push_back(dir);
        if (auto it = spaces_.find(dir); it != spaces_.end()) space = it->second;
      }
      return space;
    };
    options.OnLow = [this](Disk disk) {
      std::lock_guard lock(mu_);
      low_.push_back(disk);
    };
    options.NewTicker = [this](base::Duration every) {
      every_ = every;
      return std::make_unique<ManualTicker>(&ticks_, &waiting_);
    };
  }
  ~Harness() { Stop(); }

  // Makes the monitor of options and runs it.
  void Start() {
    monitor_ = std::make_unique<Monitor>(options);
    task_ = std::thread([this] { monitor_->Run(ctx_); });
    EXPECT_TRUE(waiting_.RecvFor(10s).has_value()) << "no first check";
  }
  void Stop() {
    cancel_();
    if (task_.joinable()) task_.join();
  }
  void Set(const std::string& dir, base::Result<platform::VolumeSpace> space) {
    std::lock_guard lock(mu_);
    spaces_.insert_or_assign(dir, space);
  }
  void Watch(const std::string& dir) {
    std::lock_guard lock(mu_);
    dir_ = dir;
  }
  // One more check, waited for.
  void Tick() {
    ASSERT_TRUE(ticks_.TrySend(1));
    ASSERT_TRUE(waiting_.RecvFor(10s).has_value()) << "no check after a tick";
  }
  std::vector<Disk> Low() {
    std::lock_guard lock(mu_);
    return low_;
  }
  std::vector<std::string> Measured() {
    std::lock_guard lock(mu_);
    return measured_;
  }

  Options options;
  base::Duration every_{};

 private:
  std::mutex mu_;
  std::string dir_ = "/downloads";
  std::map<std::string, base::Result<platform::VolumeSpace>> spaces_;
  std::vector<std::string> measured_;
  std::vector<Disk> low_;
  base::Chan<int> ticks_{16};
  base::Chan<int> waiting_{16};
  std::unique_ptr<Monitor> monitor_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
};

platform::VolumeSpace Space(uint64_t free, uint64_t total) {
  return {.Free = free, .Total = total};
}

TEST(Monitor, CallsOnLowOncePerLowSpell) {
  Harness h;
  h.Set("/downloads", Space(10 * kGiB, 60 * kGB));
  h.Start();
  EXPECT_EQ(h.every_, 10min);
  EXPECT_TRUE(h.Low().empty());

  h.Set("/downloads", Space(4 * kGiB, 60 * kGB));
  h.Tick();
  EXPECT_EQ(h.Low(), (std::vector<Disk>{{4 * kGiB, 60 * kGB}}));
  h.Set("/downloads", Space(3 * kGiB, 60 * kGB));
  h.Tick();
  h.Tick();
  EXPECT_EQ(h.Low().size(), 1u);

  // A failed measurement changes nothing: the spell goes on.
  h.Set("/downloads", base::Fail(base::New("access denied")));
  h.Tick();
  h.Set("/downloads", Space(2 * kGiB, 60 * kGB));
  h.Tick();
  EXPECT_EQ(h.Low().size(), 1u);

  // Exactly at the mark ends the spell; the next drop is reported again.
  h.Set("/downloads", Space(5 * kGiB, 60 * kGB));
  h.Tick();
  h.Set("/downloads", Space(1 * kGiB, 60 * kGB));
  h.Tick();
  EXPECT_EQ(h.Low(), (std::vector<Disk>{{4 * kGiB, 60 * kGB}, {1 * kGiB, 60 * kGB}}));
  h.Stop();
}

TEST(Monitor, AFailedFirstMeasurementStartsNoSpell) {
  Harness h;
  h.Set("/downloads", base::Fail(base::New("no such drive")));
  h.Start();
  h.Set("/downloads", Space(1 * kGiB, 60 * kGB));
  h.Tick();
  EXPECT_EQ(h.Low().size(), 1u);
}

TEST(Monitor, MeasuresTheFolderAskedAtEachCheck) {
  Harness h;
  h.options.Every = 30s;
  h.Set("/mnt/old", Space(1 * kGiB, 60 * kGB));
  h.Set("/mnt/new", Space(50 * kGB, 2000 * kGB));  // under the new drive's 100 GB mark
  h.Watch("/mnt/old");
  h.Start();
  EXPECT_EQ(h.every_, 30s);
  EXPECT_EQ(h.Low().size(), 1u);

  // The spell that began on the old drive goes on while the new drive is low too.
  h.Watch("/mnt/new");
  h.Tick();
  EXPECT_EQ(h.Low().size(), 1u);
  h.Set("/mnt/new", Space(100 * kGB, 2000 * kGB));
  h.Tick();
  h.Set("/mnt/new", Space(99 * kGB, 2000 * kGB));
  h.Tick();
  EXPECT_EQ(h.Low(), (std::vector<Disk>{{1 * kGiB, 60 * kGB}, {99 * kGB, 2000 * kGB}}));
  EXPECT_EQ(h.Measured(),
            (std::vector<std::string>{"/mnt/old", "/mnt/new", "/mnt/new", "/mnt/new"}));
}

TEST(Monitor, RunsOnTheClockUntilCancelledWithTheSystemsMeasure) {
  std::string dir = std::filesystem::temp_directory_path();
  auto measured = platform::FreeSpace(dir);
  ASSERT_TRUE(measured);
  Disk expected{.Free = measured->Free, .Total = measured->Total};

  testutil::Changes checks;
  std::atomic<int> lows = 0;
  Monitor monitor({.Dir =
                       [&] {
                         checks.Tell();
                         return dir + "/not/made/yet";
                       },
                   .OnLow = [&](Disk) { lows++; },
                   .Every = 20ms});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread task([&, ctx = ctx] { monitor.Run(ctx); });
  EXPECT_TRUE(checks.WaitCount(4));
  EXPECT_GE(checks.Count(), 4);
  auto start = std::chrono::steady_clock::now();
  cancel();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Free space moves a little meanwhile, but not across the mark on a quiet test disk.
  EXPECT_EQ(lows.load(), expected.Low() ? 1 : 0);
}

}  // namespace
}  // namespace zorv::health
