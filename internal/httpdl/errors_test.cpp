/*
 * Checks the package's rules without a server: progress ticks, error kinds, waits, media names,
 * the reading of range headers and the saved state. Most tests are tables fed straight to one
 * function, with answers built by hand instead of received. The saved state is compared as exact
 * JSON text, so a change in its field order or in what it leaves out fails here.
 */
#include "httpdl/errors.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "engine/runner.hpp"
#include "httpdl/state.hpp"
#include "httpdl/transfer.hpp"
#include "net/browser.hpp"

namespace zorv::httpdl::detail {
namespace {

using namespace std::chrono_literals;

// Runs started at different moments tell their progress at the same moments, one step apart.
TEST(NextTick, RunsStartedApartTickTogether) {
  const base::Duration every = 500ms;
  const auto origin = base::MonoClock::time_point(1000h);  // on the grid
  struct Case {
    std::string what;
    base::Duration started;
    base::Duration first;  // after origin
  } cases[] = {
      {"on a tick", 0ms, 500ms},          {"just after one", 1ns, 500ms},
      {"half a step late", 250ms, 500ms}, {"just before the next", 499999999ns, 500ms},
      {"steps later", 1750ms, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tick = nextTick(origin + c.started, every);
    // The first tick is the next multiple of the step strictly after the start. From 1750 ms that
    // is 2000 ms, and a start exactly on a tick waits the whole 500 ms.
    EXPECT_EQ(tick - origin, c.first);
    // Asked from a tick, it must move on by a whole step and not return the same moment.
    EXPECT_EQ(nextTick(tick, every) - tick, every);
  }
  // No step: at once.
  EXPECT_EQ(nextTick(origin + 3ms, base::Duration::zero()), origin + 3ms);
}

TEST(OtherFile, TextAndKind) {
  base::Error err = otherFile(2 * 1024 * 1024, 1024 * 1024);
  EXPECT_EQ(err.Message(), "the link gives another file (2.0 MB, not 1.0 MB)");
  const engine::WrongLink* kind = base::As<engine::WrongLink>(base::Wrap(err, "fetching"));
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->Text, err.Message());
  // Sizes that read the same are named exactly, the new one first.
  EXPECT_EQ(otherFile(1048577, 1048576).Message(),
            "the link gives another file (1048577 bytes, not 1048576)");
}

TEST(IsPermanent, Kinds) {
  for (int code : {401, 403, 404, 410}) {
    // Wrapped first, so the status must be found through added context.
    EXPECT_TRUE(isPermanent(base::Wrap(net::NewStatusError(code), "get"))) << code;
  }
  // Only the four codes above are final; 400 is retried like a server error.
  for (int code : {400, 429, 500, 503})
    EXPECT_FALSE(isPermanent(net::NewStatusError(code))) << code;
  EXPECT_TRUE(isPermanent(newDiskError(base::New("no space left on device"))));
  EXPECT_TRUE(isPermanent(otherFile(5, 6)));
  EXPECT_TRUE(isPermanent(base::Wrap(ErrStoppedResume, "range")));
  EXPECT_FALSE(isPermanent(ErrClosedEarly));
  EXPECT_FALSE(isPermanent(ErrStalled));
  // An error of no known kind passes every check, so failures are retried by default.
  EXPECT_FALSE(isPermanent(base::Errorf("can't reach server: %w", base::New("refused"))));
}

TEST(DiskError, TextWrapsTheCause) {
  base::Error cause = base::New("no space left on device");
  base::Error err = newDiskError(cause);
  EXPECT_EQ(err.Message(), "can't write the file: no space left on device");
  EXPECT_TRUE(base::Is(err, cause));
}

TEST(ExponentialBackoff, Waits) {
  EXPECT_EQ(exponentialBackoff(0), 1s);
  // want[0] belongs to n = 1. At n = 5 the doubling gives 32 s and is cut, while n = 6 takes the
  // early return, so both ways to the cap are covered.
  const base::Duration want[] = {2s, 4s, 8s, 16s, 20s, 20s};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(exponentialBackoff(n), want[n - 1]) << n;
  EXPECT_EQ(exponentialBackoff(40), 20s);
  // The cap holds up to 63; from 64 on the range check answers first with no wait.
  EXPECT_EQ(exponentialBackoff(64), 0s);
  EXPECT_EQ(exponentialBackoff(100), 0s);
}

TEST(IsMedia, Extensions) {
  for (const char* path : {"/a/b.mp4", "C.MKV", "x.Opus", "song.flac", "clip.ts", "a.3gp"}) {
    EXPECT_TRUE(isMedia(path)) << path;
  }
  // A match needs the dot and the very end of the path: mp4 has no dot, a.mp4.part ends in
  // something else, and a.tsx goes on after .ts.
  for (const char* path : {"/a/b.zip", "mp4", "a.mp4.part", "x.pdf", "", "a.tsx"}) {
    EXPECT_FALSE(isMedia(path)) << path;
  }
}

net::Response Answer(int status, net::Headers headers) {
  net::Response r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

TEST(ContentLength, Forms) {
  struct Case {
    net::Response answer;
    int64_t size;
    bool resumable;
  };
  // Only a 206 that names a total is resumable, and its size is that total, 5000, not the 100
  // bytes of the answer. 0 stands for an unknown size, also when the length isn't a number.
  const Case cases[] = {
      {Answer(206, {{"Content-Range", "bytes 0-99/5000"}, {"Content-Length", "100"}}), 5000, true},
      {Answer(206, {{"Content-Range", "bytes 0-99/*"}}), 0, false},
      {Answer(206, {}), 0, false},
      {Answer(200, {{"Content-Length", "1234"}}), 1234, false},
      {Answer(200, {}), 0, false},
      {Answer(200, {{"Content-Length", "abc"}}), 0, false},
  };
  for (const Case& c : cases) {
    sizeInfo info = contentLength(c.answer);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.resumable, c.resumable);
  }
}

// nullopt must stay apart from 0, because a range that starts at byte 0 is a valid answer.
TEST(RangeStart, Forms) {
  EXPECT_EQ(rangeStart(Answer(206, {{"Content-Range", "bytes 100-199/500"}})), 100);
  EXPECT_EQ(rangeStart(Answer(206, {{"Content-Range", " bytes  0-0/*"}})), 0);
  EXPECT_EQ(rangeStart(Answer(206, {{"Content-Range", "bytes */500"}})), std::nullopt);
  EXPECT_EQ(rangeStart(Answer(206, {{"Content-Range", "items 1-2/3"}})), std::nullopt);
  EXPECT_EQ(rangeStart(Answer(206, {})), std::nullopt);
}

TEST(ResumeState, JsonShape) {
  // A segment is its start, the next position to fetch and its inclusive last byte: 0, 10, 99 has
  // bytes 0 to 9 and lacks 90.
  resumeState state{.url = "http://127.0.0.1/final",
                    .link = "http://127.0.0.1/link",
                    .size = 5000,
                    .tailFrom = 0,
                    .segments = {{0, 10, 99}, {100, 100, 4999}}};
  EXPECT_EQ(base::json::Marshal(state),
            R"({"url":"http://127.0.0.1/final","link":"http://127.0.0.1/link","size":5000,)"
            R"("segments":[[0,10,99],[100,100,4999]]})");
  // The empty link is left out, as a tailFrom of 0 was above, and a missing segment list is
  // written as null.
  resumeState empty{.url = "u", .size = 5, .tailFrom = 3};
  EXPECT_EQ(base::json::Marshal(empty), R"({"url":"u","size":5,"tailFrom":3,"segments":null})");
}

TEST(SavedSegments, RefusesWhatCantDescribeTheFile) {
  resumeState state{.url = "u", .size = 1000, .segments = {{0, 10, 99}, {500, 600, 999}}};
  auto saved = savedSegments(state);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[1].pos, 600);
  EXPECT_FALSE((*saved)[1].busy);

  // The list past the size is off by a single byte: with 1000 bytes the last valid index is 999.
  const std::vector<std::vector<int64_t>> bad[] = {
      {{0, 10}},                    // not three numbers
      {{10, 5, 99}},                // position before the start
      {{0, 200, 99}},               // position past the end
      {{0, 0, 1000}},               // past the size
      {{0, 0, 99}, {50, 50, 150}},  // overlapping
      {{-1, 0, 10}},                // negative
  };
  for (const auto& segments : bad) {
    state.segments = segments;
    EXPECT_FALSE(savedSegments(state)) << base::json::Marshal(segments);
  }
}

}  // namespace
}  // namespace zorv::httpdl::detail
