// The relay allowance ledger against the loopback fake cloud: what relay.json holds after each
// step, what the cloud is told, the allowance refusal's memory and the ledger under many callers.
#include "devicepages/relaygrant.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "devsync/transport.hpp"
#include "fakecloud/fakecloud.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devicepages {
namespace {

constexpr const char* kGrantEmail = "me@example.test";
// A ceiling and not a delay: a wait ends as soon as its condition holds, so only a stuck report
// costs the whole minute.
constexpr auto kLong = std::chrono::seconds(60);

// One fake cloud, one ledger file and one hand-moved clock for each test. Calling Make again on
// the same path plays the program's next start. The callbacks given to the ledger capture the
// fixture, so a ledger must be gone before the fixture is; the tests hold theirs in a local.
class Ledger : public ::testing::Test {
 protected:
  Ledger() : client_(cloud::Client::New(fake_.RelayURL()).value()) {}

  std::unique_ptr<cloudRelay> Make() {
    relayOptions opt;
    // Read afresh at every call, so a test can sign in or out by flipping signed_in_ while the
    // ledger lives.
    opt.account = [this] {
      if (!signed_in_) return relayAccount{};
      return relayAccount{client_, token_};
    };
    opt.devicesChanged = [this] { changed_++; };
    opt.log = base::Logger::ToFunction([](const base::Record&) {});
    opt.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    return newCloudRelay(std::move(opt), path_);
  }
  // Moves the ledger's clock without sleeping; the lock is there because reports run on the
  // ledger's own tasks.
  void Later(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  std::string File() { return testutil::ReadFile(path_); }
  // Settle and a start leave their report running in the background, so what the file holds and
  // what the cloud was told are compared only after this wait. False means that a report was still
  // under way when the time ran out.
  bool Settled(cloudRelay& r) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kLong);
    const bool settled = r.Wait(ctx);
    cancel();
    return settled;
  }
  // Grants and plain reports are both posted to this path, so both are counted.
  size_t Asked() {
    size_t n = 0;
    for (const std::string& r : fake_.Requests()) n += r == "POST /v1/relay/turn";
    return n;
  }

  testutil::TempDir dir_;
  const std::string path_ = dir_ / "data/sync/relay.json";
  // Declared before client_ and token_, whose initializers call it: members are initialized in the
  // order of their declaration.
  fakecloud::Cloud fake_;
  std::shared_ptr<const cloud::Client> client_;
  const std::string token_ = fake_.Token(kGrantEmail);
  std::atomic<bool> signed_in_{true};
  std::atomic<int> changed_{0};
  std::mutex mu_;
  base::Time now_ = base::Time::Now();
};

TEST_F(Ledger, OpenGrantsOfAnEarlierRunAreSettledAtStart) {
  testutil::WriteFile(path_, R"({"open":{"a":1000},"pending":[{"id":"b","used":5}]})");
  signed_in_ = false;  // the first report finds no account: the settlements wait
  auto relay = Make();
  ASSERT_TRUE(Settled(*relay));
  // The open grant a joins the end of pending with its last count, behind b which was there
  // already; "open" is then empty and left out.
  EXPECT_EQ(File(), R"({"pending":[{"id":"b","used":5},{"id":"a","used":1000}]})");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Asked(), 0u);

  // The next grant carries them, b first.
  signed_in_ = true;
  auto grant = relay->Grant(base::Context());
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(fake_.Settlements(),
            std::vector<std::string>{R"([{"id":"b","used":5},{"id":"a","used":1000}])"});
  // The request that brought the grant also delivered both settlements, so pending is gone, and
  // the new grant is on disk at count 0 before it has carried anything.
  EXPECT_EQ(File(), R"({"open":{")" + grant->ID + R"(":0}})");
  EXPECT_FALSE(grant->Servers.empty());
  relay->Settle(grant->ID, 0);
  ASSERT_TRUE(Settled(*relay));
  EXPECT_EQ(File(), "{}");

  // Signed in at start, the report goes out at once and empties the file.
  relay.reset();
  // Written only once the old ledger is destroyed, so that two ledgers never share the file.
  testutil::WriteFile(path_, R"({"open":{"c":7}})");
  relay = Make();
  ASSERT_TRUE(Settled(*relay));
  EXPECT_EQ(fake_.Settlements().back(), R"([{"id":"c","used":7}])");
  EXPECT_EQ(File(), "{}");
}

TEST_F(Ledger, NothingHappensUntilTheFirstGrantOrSettlement) {
  struct Case {
    const char* name;
    std::string file;  // "" for none
  };
  // The missing file has to come first: the second case leaves its damaged file at the same path.
  for (const Case& c : {Case{"missing", ""}, Case{"not JSON", "{\"open\":"}}) {
    if (!c.file.empty()) testutil::WriteFile(path_, c.file);
    auto relay = Make();
    ASSERT_TRUE(Settled(*relay));
    EXPECT_EQ(Asked(), 0u) << c.name;
    if (c.file.empty()) {
      EXPECT_FALSE(base::Lstat(path_)) << c.name << ": no file is written";
    } else {
      EXPECT_EQ(File(), c.file) << c.name << ": a damaged ledger is left alone";
    }
  }
}

TEST_F(Ledger, ProgressWritesOnlyAChangedCountAndEverySettleIsReported) {
  auto relay = Make();
  auto grant = relay->Grant(base::Context());
  ASSERT_TRUE(grant) << grant.error().Message();
  // The grant itself wrote the file; with that removed, a file found later proves that Progress
  // wrote one.
  ASSERT_FALSE(base::RemoveIfExists(path_));
  relay->Progress(grant->ID, 0);
  relay->Progress("never granted", 5);
  EXPECT_FALSE(base::Lstat(path_)) << "the recorded count, or a grant not open, writes nothing";
  relay->Progress(grant->ID, 4096);
  EXPECT_EQ(File(), R"({"open":{")" + grant->ID + R"(":4096}})");

  // Unlike Progress, Settle takes an id that isn't open: its count is reported, and the open
  // grant's 4096 stays as it was.
  relay->Settle("never granted", 9);
  ASSERT_TRUE(Settled(*relay));
  EXPECT_EQ(fake_.Settlements().back(), R"([{"id":"never granted","used":9}])");
  EXPECT_EQ(File(), R"({"open":{")" + grant->ID + R"(":4096}})");
}

TEST_F(Ledger, ARefusalIsRememberedForAQuarterOfAnHour) {
  // A settlement waits while signed out, and the grant fails without asking.
  signed_in_ = false;
  auto relay = Make();
  relay->Settle("s", 3);
  ASSERT_TRUE(Settled(*relay));
  auto out = relay->Grant(base::Context());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "not signed in to Zorv Cloud");
  EXPECT_EQ(Asked(), 0u);
  EXPECT_EQ(File(), R"({"pending":[{"id":"s","used":3}]})");

  // The refused request carried it; it is not sent again.
  signed_in_ = true;
  fake_.FailPath("/v1/relay/turn",
                 {429, "application/json", R"({"error":"account","usage":{"used":5,"limit":9}})"},
                 1);
  // Taken just before the refusal, as earlier steps may have told the page already.
  const int changed = changed_;
  auto refused = relay->Grant(base::Context());
  ASSERT_FALSE(refused);
  const std::string want =
      "the relay's allowance is used up for this month: this account's relay allowance is used "
      "up for this month";
  EXPECT_EQ(refused.error().Message(), want);
  // The error answers to both the sync's own sentinel and the cloud's error type, so callers can
  // test for either one.
  EXPECT_TRUE(base::Is(refused.error(), devsync::ErrRelayUsedUp));
  EXPECT_NE(base::As<cloud::RelayLimit>(refused.error()), nullptr);
  EXPECT_EQ(relay->Usage().Used, 5);
  EXPECT_EQ(relay->Usage().Limit, 9);
  EXPECT_GT(changed_, changed) << "the Devices page is told";
  EXPECT_EQ(fake_.Bodies("/v1/relay/turn").back(), R"({"settle":[{"id":"s","used":3}]})");

  const size_t asked = Asked();
  Later(std::chrono::minutes(14));
  auto again = relay->Grant(base::Context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), want);
  EXPECT_EQ(Asked(), asked) << "within 15 minutes the cloud isn't asked";

  // 14 + 1 minutes is exactly kRefusalFor: the refusal has already lapsed at the limit itself, not
  // just after it.
  Later(std::chrono::minutes(1));
  auto granted = relay->Grant(base::Context());
  ASSERT_TRUE(granted) << granted.error().Message();
  EXPECT_EQ(Asked(), asked + 1);
  // With nothing left to settle the list is sent as null: s counted as delivered although its
  // request was refused.
  EXPECT_EQ(fake_.Bodies("/v1/relay/turn").back(), R"({"settle":null})");
  EXPECT_EQ(relay->Usage().Used, 0);
}

TEST_F(Ledger, AFailedReportKeepsItsSettlementsAndAWorkingOneSendsWhatCameMeanwhile) {
  auto relay = Make();
  fake_.FailPath("/v1/relay/turn", {503, "text/plain", "busy"}, 1);
  relay->Settle("a", 1);
  ASSERT_TRUE(Settled(*relay));
  EXPECT_EQ(File(), R"({"pending":[{"id":"a","used":1}]})");

  // While a slow report of a is under way, b is settled: it goes out right after, not days later
  // with the next grant.
  fake_.FailPath("/v1/relay/turn",
                 {200, "application/json",
                  R"({"grant":null,"iceServers":null,"usage":{"used":1,"held":0,"limit":9}})",
                  std::chrono::milliseconds(500)},
                 1);
  relay->Settle("c", 2);
  // The failed report is the first body and the slow one the second. Waiting for it makes sure
  // that the batch of a and c has left before b is settled; otherwise b could join that batch.
  ASSERT_TRUE(fake_.WaitFor([&] { return fake_.Bodies("/v1/relay/turn").size() == 2; }));
  relay->Settle("b", 5);
  ASSERT_TRUE(Settled(*relay));
  const auto bodies = fake_.Bodies("/v1/relay/turn");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1], R"({"settle":[{"id":"a","used":1},{"id":"c","used":2}],"want":false})");
  EXPECT_EQ(bodies[2], R"({"settle":[{"id":"b","used":5}],"want":false})");
  EXPECT_EQ(File(), "{}");
}

TEST_F(Ledger, ManyCallersLeaveAWholeFileWithTheLastState) {
  auto relay = Make();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; i++) {
    auto grant = relay->Grant(base::Context());
    ASSERT_TRUE(grant) << grant.error().Message();
    ids.push_back(grant->ID);
  }
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      relayLedger l;
      // A fresh ledger for each read; a half-written or empty file would fail to parse and be
      // counted.
      if (base::json::Unmarshal(File(), &l)) bad++;
      reads++;
    }
  });
  std::vector<std::thread> callers;
  for (const std::string& id : ids) {
    callers.emplace_back([&relay, id] {
      // The last count, 100 * 1000, is the one then settled, so each grant ends at 100000.
      for (int64_t n = 1; n <= 100; n++) relay->Progress(id, n * 1000);
      relay->Settle(id, 100000);
    });
  }
  for (std::thread& t : callers) t.join();
  ASSERT_TRUE(Settled(*relay));
  // The reader stops only after the reports have ended, so that it also covers the saves they
  // make.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(File(), "{}");
  size_t settled = 0;
  // How the eight settlements fall into batches depends on timing, so they are counted across all
  // of them: a lost one would give 7, one sent twice 9.
  for (const std::string& batch : fake_.Settlements()) {
    std::vector<cloud::RelaySettle> list;
    ASSERT_FALSE(base::json::Unmarshal(batch, &list)) << batch;
    for (const cloud::RelaySettle& s : list) settled += s.Used == 100000;
  }
  EXPECT_EQ(settled, ids.size()) << "every grant is reported once";
}

}  // namespace
}  // namespace zorv::devicepages
