// A Finder and catalogue lookups pointed at the loopback catalogues, on the test clock, for the
// lookup tests.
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
    point(finder);
    point(lookups);
  }

  // Points a finder or the lookups at the loopback catalogues, on the test clock.
  template <class T>
  void point(T& to) {
    to.HTTP = std::make_shared<net::Client>(net::Options{.timeout = std::chrono::seconds(30)});
    to.ITunes = fake.ITunesAddress();
    to.Deezer = fake.DeezerBase() + "/";  // one trailing "/" is dropped
    to.MusicBrainz = fake.MusicBrainzBase();
    to.CoverArt = fake.CoverArtBase();
    to.pacing.now = [this] { return clock.Now(); };
    to.pacing.until = [this](const base::Context& wait_ctx, base::Time t) {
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
  // The finder, and lookups of their own for the tests of single lookups.
  Finder finder;
  detail::lookups lookups;
  base::Context ctx;
};

}  // namespace zorv::retag
