// A Finder pointed at the loopback catalogues, on the test clock, for the lookup tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "catalogues/catalogues.hpp"
#include "retag/finder.hpp"
#include "web/query.hpp"

namespace zorv::retag {

class CataloguesTest : public ::testing::Test {
 protected:
  CataloguesTest() {
    finder.HTTP = std::make_shared<net::Client>(net::Options{.timeout = std::chrono::seconds(30)});
    finder.ITunes = fake.ITunesAddress();
    finder.Deezer = fake.DeezerBase() + "/";  // one trailing "/" is dropped
    finder.MusicBrainz = fake.MusicBrainzBase();
    finder.CoverArt = fake.CoverArtBase();
    finder.pacing.now = [this] { return clock.Now(); };
    finder.pacing.until = [this](const base::Context& wait_ctx, base::Time t) {
      return clock.WaitUntil(wait_ctx, t);
    };
  }

  // The test clock's times of the service's requests, in milliseconds.
  std::vector<int64_t> times(catalogues::Service s) const {
    std::vector<int64_t> out;
    for (const catalogues::Logged& l : fake.Log(s)) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(l.at).count());
    }
    return out;
  }

  // The value of one query key of each of the service's requests.
  std::vector<std::string> asked(catalogues::Service s, const std::string& key) const {
    std::vector<std::string> out;
    for (const catalogues::Logged& l : fake.Log(s)) out.push_back(web::QueryValue(l.query, key));
    return out;
  }

  static double constant(const Found&) { return 0.5; }

  catalogues::Clock clock;
  catalogues::Server fake{&clock};
  Finder finder;
  base::Context ctx;
};

}  // namespace zorv::retag
