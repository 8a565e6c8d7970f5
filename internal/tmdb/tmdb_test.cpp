#include "tmdb/tmdb.hpp"

#include <gtest/gtest.h>

#include "testserver/testserver.hpp"

namespace zorv::tmdb {
namespace {

using testserver::Route;

TEST(Client, KeepsTheAddressesPathAndQuery) {
  testserver::Server server;
  server.Serve("/proxy/3/tv/5/season/2",
               Route::Body(R"({"season_number":2,"episodes":[{"episode_number":1},
                              {"season_number":3,"episode_number":2}]})",
                           "application/json"));
  Client client{server.URL("/proxy/?key=a%20b#frag")};
  auto season = client.Season({}, 5, 2);
  ASSERT_TRUE(season) << season.error().Message();
  ASSERT_EQ(season->Episodes.size(), 2u);
  EXPECT_EQ(season->Episodes[0].Season, 2);
  EXPECT_EQ(season->Episodes[1].Season, 3);
  EXPECT_EQ(server.Requests()[0].target, "/proxy/3/tv/5/season/2?key=a%20b");

  auto show = client.Show({}, 6);
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().Message(), "TMDB answered 404 Not Found");

  server.Serve("/proxy/3/tv/7", Route::Generated(kMaxAnswer + 1));
  show = client.Show({}, 7);
  EXPECT_FALSE(show);

  show = Client{"ftp://files.example/3"}.Show({}, 1);
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().Message(), "not a TMDB address: ftp://files.example/3");
}

TEST(Episode, AiredFromMidnightOfItsDay) {
  const base::Time now = base::Time::FromUnix(1717243200);  // 2024-06-01 12:00 UTC
  EXPECT_TRUE(Episode{.AirDate = "2024-06-01"}.Aired(now));
  EXPECT_TRUE(Episode{.AirDate = "1999-12-31"}.Aired(now));
  EXPECT_FALSE(Episode{.AirDate = "2024-06-02"}.Aired(now));
  EXPECT_FALSE(Episode{.AirDate = ""}.Aired(now));
  EXPECT_FALSE(Episode{.AirDate = "2024-02-30"}.Aired(now));
  EXPECT_FALSE(Episode{.AirDate = "June 1"}.Aired(now));
}

}  // namespace
}  // namespace zorv::tmdb
