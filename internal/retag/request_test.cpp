// The request layer against the loopback catalogues: spacing and back-off read on the test
// clock, answers by status, the size cap, headers and the trusted image servers.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "retag/catalogues_fixture.hpp"
#include "retag/lookup.hpp"

namespace zorv::retag {
namespace {

using catalogues::Fault;
using catalogues::Service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Times are milliseconds on the test clock, which moves forward by itself whenever a lookup waits.
TEST_F(CataloguesTest, AppleSearchesAreSpacedAndBackedOff) {
  for (int i = 0; i < 3; i++) ASSERT_TRUE(lookups.iTunes(ctx, "x", constant));
  EXPECT_THAT(times(Service::kApple), ElementsAre(0, 3000, 6000));

  // A refusal keeps Apple back for 30 seconds from its answer; a shorter back-off changes
  // nothing.
  fake.Script(Service::kApple, Fault{.status = 429});
  base::Result<std::vector<Found>> refused = lookups.iTunes(ctx, "x", constant);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "couldn't ask Apple Music: it answered 429 Too Many Requests: asked too often");
  // 5 s from 9000 would be 14000, earlier than the slot already set, so the next search still goes
  // at 39000.
  lookups.rest(detail::lookups::kApple, std::chrono::seconds(5));
  ASSERT_TRUE(lookups.iTunes(ctx, "x", constant));
  ASSERT_TRUE(lookups.iTunes(ctx, "x", constant));
  EXPECT_THAT(times(Service::kApple), ElementsAre(0, 3000, 6000, 9000, 39000, 42000));
}

TEST_F(CataloguesTest, CancelledWhileWaitingSendsNothingAndKeepsTheSlot) {
  ASSERT_TRUE(lookups.iTunes(ctx, "x", constant));
  // With the clock held still the second search can't reach its time, so it is sure to be waiting
  // when cancelled.
  clock.SetAutoAdvance(false);
  auto [waiting, cancel] = base::WithCancel(ctx);
  base::Result<std::vector<Found>> result;
  // The thread gets its own copy of the context; the result is written through a reference, so it
  // may be read only after the join.
  std::jthread task([&, w = waiting] { result = lookups.iTunes(w, "x", constant); });
  // Cancelling earlier could hit the search before it reserved its slot, and the times checked at
  // the end would differ. The 30 s only limit how long a broken run hangs.
  ASSERT_TRUE(clock.WaitForWaiters(1, std::chrono::seconds(30)));
  cancel();
  task.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kCanceled));
  EXPECT_EQ(fake.Log(Service::kApple).size(), 1u);

  clock.SetAutoAdvance(true);
  ASSERT_TRUE(lookups.iTunes(ctx, "x", constant));
  // The cancelled search had reserved 3000 and doesn't return it, so the next one goes at 6000.
  EXPECT_THAT(times(Service::kApple), ElementsAre(0, 6000));
}

TEST_F(CataloguesTest, DeezerRetriesOnlyItsOwnRefusal) {
  // Three different messages show that the error reports the last attempt, not the first.
  for (std::string message : {"one", "two", "three"}) {
    fake.Script(Service::kDeezer, Fault{.deezer_code = 4, .deezer_message = message});
  }
  base::Result<std::vector<Found>> r = lookups.deezer(ctx, "x", constant, nullptr, nullptr, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "couldn't ask Deezer: it said \"three\"");
  // Each retry comes 5 s after the refusal before it, and there is no fourth attempt.
  EXPECT_THAT(times(Service::kDeezer), ElementsAre(0, 5000, 10000));

  // Any other code fails at once; so does an HTTP refusal, which is not backed off either.
  fake.ClearLog();
  fake.Script(Service::kDeezer, Fault{.deezer_code = 800, .deezer_message = "no \"data\""});
  r = lookups.deezer(ctx, "x", constant, nullptr, nullptr, 5);
  ASSERT_FALSE(r);
  // Quotes inside the service's message come out escaped.
  EXPECT_EQ(r.error().Message(), R"(couldn't ask Deezer: it said "no \"data\"")");
  fake.Script(Service::kDeezer, Fault{.status = 429});
  r = lookups.deezer(ctx, "x", constant, nullptr, nullptr, 5);
  ASSERT_FALSE(r);
  EXPECT_NE(base::As<errTooMany>(r.error()), nullptr);
  EXPECT_EQ(fake.Log(Service::kDeezer).size(), 2u);
  ASSERT_TRUE(lookups.deezer(ctx, "x", constant, nullptr, nullptr, 5));
  // The third attempt at 10000 left the slot at 10125. The steps of 125 ms after that show that
  // neither failure pushed it further.
  EXPECT_THAT(times(Service::kDeezer), ElementsAre(10125, 10250, 10375));  // spaced, no back-off
}

TEST_F(CataloguesTest, MusicBrainzTriesOnceMoreAfterARefusal) {
  fake.Script(Service::kMusicBrainz, Fault{.status = 503});
  ASSERT_TRUE(lookups.mbSearch(ctx, {{"query", "x"}}, constant));
  // The retry waits 3 s, longer than the normal spacing.
  EXPECT_THAT(times(Service::kMusicBrainz), ElementsAre(0, 3000));
  // Two refusals in a row: the second is final.
  fake.Script(Service::kMusicBrainz, Fault{.times = 2, .status = 503});
  base::Result<std::vector<Found>> r = lookups.mbSearch(ctx, {{"query", "x"}}, constant);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("couldn't ask MusicBrainz: it answered 503"));
  // The retry at 3000 left the slot at 4100, a spacing of 1100 ms; the second attempt follows 3 s
  // later, at 7100.
  EXPECT_THAT(times(Service::kMusicBrainz), ElementsAre(0, 3000, 4100, 7100));
}

TEST_F(CataloguesTest, GetTellsStatusesAndCapsTheAnswer) {
  struct Case {
    int status;
    std::string text;
    bool too_many;
  };
  // 403 and 503 count as being asked too often, like the 429 used above; other statuses keep their
  // code.
  for (const Case& c : std::vector<Case>{
           {404, "it answered 404 Not Found", false},
           {500, "it answered 500 Internal Server Error", false},
           {503, "it answered 503 Service Unavailable: asked too often", true},
           {403, "it answered 403 Forbidden: asked too often", true},
       }) {
    fake.Script(Service::kApple, Fault{.status = c.status});
    base::Result<std::string> r = lookups.getText(ctx, fake.ITunesAddress());
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Message(), c.text);
    // Found through wrapping, as the lookups return them.
    base::Error wrapped = base::Errorf("couldn't ask Apple Music: %w", r.error());
    if (c.too_many) {
      ASSERT_NE(base::As<errTooMany>(wrapped), nullptr);
    } else {
      ASSERT_NE(base::As<errStatus>(wrapped), nullptr);
      EXPECT_EQ(base::As<errStatus>(wrapped)->code, c.status);
    }
  }

  // The oversized answer has to end in an error, not in a shortened text passed off as complete.
  fake.Script(Service::kApple, Fault{.huge = true});
  EXPECT_FALSE(lookups.getText(ctx, fake.ITunesAddress()));

  // Headers: JSON asked for, and "Zorv" when no user agent is set.
  ASSERT_TRUE(lookups.getText(ctx, fake.ITunesAddress()));
  lookups.UserAgent = "Tester/2";
  ASSERT_TRUE(lookups.getText(ctx, fake.ITunesAddress()));
  std::vector<catalogues::Logged> log = fake.Log(Service::kApple);
  ASSERT_GE(log.size(), 2u);
  // Counted from the end, since the log also holds the requests that were answered with faults
  // above.
  EXPECT_EQ(log[log.size() - 2].user_agent, "Zorv");
  EXPECT_EQ(log[log.size() - 2].accept, "application/json");
  EXPECT_EQ(log.back().user_agent, "Tester/2");
}

TEST(JsonValueEnd, FindsTheFirstValueOnly) {
  struct Case {
    std::string text;
    std::optional<size_t> end;
  };
  // The ends count from the start of the text: the second case includes its leading space and
  // stops at 20, before the x. Brackets and quotes inside strings must not count, and a lone
  // backslash at the end leaves the value unfinished.
  for (const Case& c : std::vector<Case>{
           {R"({"a":"}"} trailing)", 9},
           {R"( [1,[2],{"b":"\"]"}]x)", 20},
           {"\"a\\\"b\" 1", 6},
           {"12 34", 2},
           {R"({"a":[1,2)", std::nullopt},
           {R"({"a":"\)", std::nullopt},
           {"  ", std::nullopt},
       }) {
    EXPECT_EQ(detail::jsonValueEnd(c.text), c.end) << c.text;
  }
}

TEST(CoverFrom, TrustsOnlyTheImageServers) {
  struct Case {
    std::string address;
    bool ok;
  };
  // Scheme and host match in any case. Cover Art Archive needs its exact host, while the Apple and
  // Deezer domains need a subdomain. A user name, a port or a known domain in the middle of the
  // host is refused.
  for (const Case& c : std::vector<Case>{
           {"https://coverartarchive.org/release/x/1-1200.jpg", true},
           {"HTTPS://CoverArtArchive.ORG/release/x/front", true},
           {"https://is1-ssl.mzstatic.com/image/thumb/a.jpg", true},
           {"https://e-cdns-images.dzcdn.net/images/cover/x.jpg", true},
           {"https://CDN-IMAGES.DZCDN.NET/images/cover/x.jpg", true},
           {"http://coverartarchive.org/release/x", false},
           {"https://coverartarchive.org:443/release/x", false},
           {"https://coverartarchive.org:8443/release/x", false},
           {"https://user@coverartarchive.org/release/x", false},
           {"https://user:pw@is1-ssl.mzstatic.com/a.jpg", false},
           {"https://mzstatic.com/a.jpg", false},
           {"https://dzcdn.net/a.jpg", false},
           {"https://evilmzstatic.com/a.jpg", false},
           {"https://dzcdn.net.example.org/a.jpg", false},
           {"https://archive.org/download/x.jpg", false},
           {"", false},
           {"https://", false},
       }) {
    EXPECT_EQ(CoverFrom(c.address), c.ok) << c.address;
  }
}

}  // namespace
}  // namespace zorv::retag
