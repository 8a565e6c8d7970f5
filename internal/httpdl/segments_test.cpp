/*
 * Checks the segment plan, the handing out of stretches, the readable run and the MP4 box walk on
 * plain values, with no network or disk. Tests of take and haveFrom mostly start from newSegments
 * and then set busy and pos by hand, standing in for connections that have fetched bytes. Whole
 * lists are compared through Range, while the box tests build their input with Box. Several take
 * tests depend on call order, since each call leaves a segment busy for the next.
 */
#include "httpdl/segments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zorv::httpdl::detail {
namespace {

// A copy of a segment's four fields that can be compared, since segment itself has no equality
// operator.
struct Range {
  int64_t start, pos, end;
  bool busy;
  friend bool operator==(const Range&, const Range&) = default;
};

std::vector<Range> Ranges(const segments& segs) {
  std::vector<Range> out;
  for (const segment& s : segs.list) out.push_back({s.start, s.pos, s.end, s.busy});
  return out;
}

// Lets a failed comparison print the ranges in readable form, as in [0 4 9 busy].
std::ostream& operator<<(std::ostream& os, const Range& r) {
  return os << "[" << r.start << " " << r.pos << " " << r.end << (r.busy ? " busy]" : "]");
}

TEST(NewSegments, MediaOfTenMiBIsEightSmallThenEightLarge) {
  segments segs = newSegments(10 * kMiB, true);
  // 2 MiB in pieces of 256 KiB makes 8, and the other 8 MiB in pieces of 1 MiB makes 8 more.
  ASSERT_EQ(segs.list.size(), 16u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(segs.list[i].start, i * 256 * kKiB);
    EXPECT_EQ(segs.list[i].end, (i + 1) * 256 * kKiB - 1);
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(segs.list[8 + i].start, 2 * kMiB + i * kMiB);
    EXPECT_EQ(segs.list[8 + i].end, 2 * kMiB + (i + 1) * kMiB - 1);
  }
  EXPECT_EQ(segs.remaining(), 10 * kMiB);
  EXPECT_EQ(segs.tailFrom, 0);
  EXPECT_EQ(segs.wantFrom, -1);
}

TEST(NewSegments, EdgeSizes) {
  segments over = newSegments(2 * kMiB + 1, true);
  ASSERT_EQ(over.list.size(), 9u);
  EXPECT_EQ(over.list[7].end, 2 * kMiB - 1);
  EXPECT_EQ(over.list[8].start, 2 * kMiB);
  // The ninth segment holds a single byte, so its inclusive end equals its start.
  EXPECT_EQ(over.list[8].end, 2 * kMiB);

  // Exactly 2 MiB is not over the limit, so even with small_first the file stays whole.
  EXPECT_EQ(Ranges(newSegments(2 * kMiB, true)), (std::vector<Range>{{0, 0, 2 * kMiB - 1, false}}));
  EXPECT_EQ(Ranges(newSegments(10 * kMiB, false)),
            (std::vector<Range>{{0, 0, 10 * kMiB - 1, false}}));
  // An unknown size wins over small_first: there is no end to cut towards.
  EXPECT_EQ(Ranges(newSegments(0, true)), (std::vector<Range>{{0, 0, int64_t{1} << 62, false}}));
}

TEST(Take, FourConnectionsOnAHundredMiB) {
  segments segs = newSegments(100 * kMiB, false);
  segs.list[0].busy = true;  // the first connection reads the first answer

  auto second = segs.take(true);
  ASSERT_TRUE(second);
  auto third = segs.take(true);
  ASSERT_TRUE(third);
  auto fourth = segs.take(true);
  ASSERT_TRUE(fourth);
  // The second halves the only segment; the third and the fourth halve the busy segment with
  // the most left, the earlier one on a tie.
  EXPECT_EQ(Ranges(segs), (std::vector<Range>{{0, 0, 25 * kMiB - 1, true},
                                              {50 * kMiB, 50 * kMiB, 75 * kMiB - 1, true},
                                              {25 * kMiB, 25 * kMiB, 50 * kMiB - 1, true},
                                              {75 * kMiB, 75 * kMiB, 100 * kMiB - 1, true}}));
  // Indexes follow the order of the splits, not the place in the file: index 2 starts at 25 MiB,
  // below index 1 at 50 MiB.
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(*third, 2u);
  EXPECT_EQ(*fourth, 3u);
}

TEST(Take, SplitsFromTheWritePosition) {
  segments segs = newSegments(10 * kMiB, false);
  segs.list[0].busy = true;
  segs.list[0].pos = 4 * kMiB;
  // 6 MiB are left from position 4 MiB, so the cut falls 3 MiB further on, at 7 MiB. Halving the
  // whole range would have cut at 5 MiB.
  ASSERT_TRUE(segs.take(true));
  EXPECT_EQ(Ranges(segs), (std::vector<Range>{{0, 4 * kMiB, 7 * kMiB - 1, true},
                                              {7 * kMiB, 7 * kMiB, 10 * kMiB - 1, true}}));
}

TEST(Take, NeverSplitsTwoMiBOrLess) {
  segments segs = newSegments(10 * kMiB, false);
  segs.list[0].busy = true;
  segs.list[0].pos = 8 * kMiB;  // exactly 2 MiB left
  // The default worth is 2 MiB, and a segment must have more than that left.
  EXPECT_FALSE(segs.take(true));
  segs.list[0].pos = 8 * kMiB - 1;  // one byte more
  EXPECT_TRUE(segs.take(true));
}

TEST(Take, StealsOnlyWhatIsWorthANewRequest) {
  struct Case {
    std::string name;
    int64_t worth;
    int64_t left;
    bool split;
  };
  const std::vector<Case> cases = {
      {"as much as it is worth stays whole", 4 * kMiB, 4 * kMiB, false},
      {"one byte more is halved", 4 * kMiB, 4 * kMiB + 1, true},
      {"a worth below the floor counts as the floor", 0, kStealFloor, false},
      {"just above the floor", 1, kStealFloor + 1, true},
      {"a large worth keeps a large rest whole", 32 * kMiB, 20 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    segments segs = newSegments(100 * kMiB, false);
    segs.list[0].busy = true;
    // Placing the write position this far from the end leaves exactly c.left bytes to fetch.
    segs.list[0].pos = 100 * kMiB - c.left;
    auto taken = segs.take(true, c.worth);
    EXPECT_EQ(taken.has_value(), c.split);
    if (taken) {
      // take leaves the old segment's pos alone, so the expected cut can still be worked out after
      // the call.
      const int64_t mid = segs.list[0].pos + c.left / 2;
      EXPECT_EQ(segs.list[0].end, mid - 1);
      EXPECT_EQ(segs.list[*taken].start, mid);
      EXPECT_EQ(segs.list[*taken].end, 100 * kMiB - 1);
    }
  }
}

TEST(StealWorth, FromSpeedAndAnswerTime) {
  struct Case {
    std::string name;
    int64_t speed;
    double answer;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"nothing measured", 0, 0, kStealUnmeasured},
      {"no speed yet", 0, 0.04, kStealUnmeasured},
      {"no answer time yet", 25 * kMiB, 0, kStealUnmeasured},
      {"an answer time that is not a number", 25 * kMiB, std::nan(""), kStealUnmeasured},
      {"loopback: the floor", 25 * kMiB, 0.001, kStealFloor},
      {"40 ms at 25 MiB/s: four times speed by answer", 25 * kMiB, 0.04, 4 * kMiB},
      {"80 ms at 100 MiB/s", 100 * kMiB, 0.08, 32 * kMiB},
      {"absurd figures stay finite", int64_t{1} << 60, 1e9, int64_t{1000000000000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The product is computed in floating point and cut to an integer, and 0.04 has no exact
    // binary form, so a few bytes of difference are allowed.
    EXPECT_NEAR(static_cast<double>(stealWorth(c.speed, c.answer)), static_cast<double>(c.want),
                16.0);
  }
}

TEST(Take, WithoutStealingOnlyIdleSegments) {
  segments segs = newSegments(100 * kMiB, false);
  segs.list[0].busy = true;
  // The busy segment has 100 MiB left and would be halved if stealing were allowed; the list must
  // not grow either.
  EXPECT_FALSE(segs.take(false));
  EXPECT_EQ(segs.list.size(), 1u);
}

TEST(Take, IdleOrderAndPreferences) {
  // Each take below leaves its segment busy, so the expected indexes depend on the calls before
  // them.
  segments segs = newSegments(10 * kMiB, true);  // 16 segments
  // Lowest position first.
  EXPECT_EQ(segs.take(false), 0u);
  EXPECT_EQ(segs.take(false), 1u);
  // The MP4 index behind the data comes next.
  segs.tailFrom = 9 * kMiB + 5;
  // Segments 8 to 15 hold 1 MiB each from 2 MiB up, so 9 MiB + 5 lies in 8 + 7 = 15.
  EXPECT_EQ(segs.take(false), 15u);
  // A player's wish wins over the index.
  segs.wantFrom = 3 * kMiB + 10;
  // 3 MiB + 10 lies in segment 8 + 1 = 9. With that one busy, the next call with the same wish
  // moves on to 10.
  EXPECT_EQ(segs.take(false), 9u);
  EXPECT_EQ(segs.take(false), 10u);
  // Finished segments are never handed out again.
  segs.list[2].pos = segs.list[2].end + 1;
  // With both preferences cleared the lowest idle segment is next: 0 and 1 are busy and 2 is
  // finished, which leaves 3.
  segs.wantFrom = -1;
  segs.tailFrom = 0;
  EXPECT_EQ(segs.take(false), 3u);
}

TEST(HaveFrom, FreshRun) {
  segments segs = newSegments(10 * kMiB, true);
  EXPECT_EQ(haveFrom(segs, 10 * kMiB, 0), 0);
  segs.list[0].pos = 256 * kKiB;  // finished
  segs.list[1].pos = 256 * kKiB + 100;
  segs.list[2].pos = 512 * kKiB + 7;  // not reachable past segment 1's gap
  EXPECT_EQ(haveFrom(segs, 10 * kMiB, 0), 256 * kKiB + 100);
  // Segment 0 is crossed whole and the run stops at segment 1's write position; starting 10 bytes
  // in shortens it by 10.
  EXPECT_EQ(haveFrom(segs, 10 * kMiB, 10), 256 * kKiB + 90);
  EXPECT_EQ(haveFrom(segs, 10 * kMiB, 256 * kKiB + 100), 0);
  // Starting inside segment 2 skips the gap before it, so its 7 written bytes count.
  EXPECT_EQ(haveFrom(segs, 10 * kMiB, 512 * kKiB), 7);
  EXPECT_EQ(haveFrom(segs, 10 * kMiB, 10 * kMiB), 0);
  // An offset past the end gives 0, not a negative count.
  EXPECT_EQ(haveFrom(segs, 10 * kMiB, 20 * kMiB), 0);
}

TEST(HaveFrom, WholeFileIsCappedAtTheSize) {
  segments segs = newSegments(3 * kMiB, false);
  segs.list[0].pos = 3 * kMiB;
  // The finished segment's pos equals the size, so the run ends there with no further segment to
  // look for.
  EXPECT_EQ(haveFrom(segs, 3 * kMiB, 0), 3 * kMiB);
  EXPECT_EQ(haveFrom(segs, 3 * kMiB, kMiB), 2 * kMiB);
}

TEST(HaveFrom, AfterAResumeTheSavedGapsArePresent) {
  // Saved state: [1 MiB, 1.5 MiB) and [3 MiB, 4 MiB) still missing of a 5 MiB file.
  segments segs;
  // The first segment is written up to its middle, so the bytes to fetch are 1.5 to 2 MiB and 3 to
  // 4 MiB. The rest of the 5 MiB is in no segment.
  segs.list = {{.start = kMiB, .pos = kMiB + kMiB / 2, .end = 2 * kMiB - 1},
               {.start = 3 * kMiB, .pos = 3 * kMiB, .end = 4 * kMiB - 1}};
  EXPECT_EQ(haveFrom(segs, 5 * kMiB, 0), kMiB + kMiB / 2);
  EXPECT_EQ(haveFrom(segs, 5 * kMiB, 100), kMiB + kMiB / 2 - 100);
  EXPECT_EQ(haveFrom(segs, 5 * kMiB, kMiB + kMiB / 2), 0);
  // No segment holds 2 MiB, so the run jumps to the next start at 3 MiB, where nothing is written
  // yet: 1 MiB.
  EXPECT_EQ(haveFrom(segs, 5 * kMiB, 2 * kMiB), kMiB);
  // Above the last segment the run goes on to the end of the file.
  EXPECT_EQ(haveFrom(segs, 5 * kMiB, 4 * kMiB), kMiB);
  EXPECT_EQ(haveFrom(segs, 5 * kMiB, 5 * kMiB), 0);
  // The first missing stretch arrives: reading runs on to the second one.
  segs.list[0].pos = 2 * kMiB;
  EXPECT_EQ(haveFrom(segs, 5 * kMiB, 0), 3 * kMiB);
  // Nothing missing at all.
  segments none;
  // With an empty list everything below the size counts as present, here from 1 MiB to 5 MiB.
  EXPECT_EQ(haveFrom(none, 5 * kMiB, kMiB), 4 * kMiB);
}

TEST(HaveFrom, UnknownSize) {
  segments segs = newSegments(0, false);
  segs.list[0].pos = 1000;
  // Size 0 turns the cap off, so the open segment's write position alone sets the result.
  EXPECT_EQ(haveFrom(segs, 0, 0), 1000);
  // The open segment holds offset 2000 too, but its write position is still at 1000.
  EXPECT_EQ(haveFrom(segs, 0, 2000), 0);
}

// The size field is written as given and not checked against fill, so a box can claim far more
// bytes than the head carries.
std::string Box(uint32_t size, std::string_view type, size_t fill = 0) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  out += type;
  out.append(fill, 'x');
  return out;
}

TEST(Mp4IndexOffset, Boxes) {
  // ftyp then a large mdat: the index follows the data.
  std::string head = Box(24, "ftyp", 16) + Box(5000000, "mdat", 100);
  // The offset comes from the mdat's claimed size, though just 100 bytes of its body are in the
  // head.
  EXPECT_EQ(mp4IndexOffset(head), 24 + 5000000);
  // free and skip boxes are walked over.
  head = Box(24, "ftyp", 16) + Box(16, "free", 8) + Box(8, "skip") + Box(900, "mdat", 10);
  EXPECT_EQ(mp4IndexOffset(head), 24 + 16 + 8 + 900);
  // moov before mdat: nothing to prefer.
  EXPECT_EQ(mp4IndexOffset(Box(24, "ftyp", 16) + Box(100, "moov", 92) + Box(900, "mdat")), 0);
  // An unknown box stops the walk.
  EXPECT_EQ(mp4IndexOffset(Box(24, "ftyp", 16) + Box(16, "junk", 8) + Box(900, "mdat")), 0);
  // An mdat of 8 bytes or less, a box below 8 bytes, and running out of bytes give none.
  EXPECT_EQ(mp4IndexOffset(Box(24, "ftyp", 16) + Box(8, "mdat")), 0);
  EXPECT_EQ(mp4IndexOffset(Box(4, "ftyp")), 0);
  // The walk ends exactly at the head's last byte, with no room for another box header.
  EXPECT_EQ(mp4IndexOffset(Box(24, "ftyp", 16)), 0);
  EXPECT_EQ(mp4IndexOffset(""), 0);
  // Bytes 4 to 7 read as the type "an m", which is no known box.
  EXPECT_EQ(mp4IndexOffset("not an mp4 file at all"), 0);
}

TEST(Mp4IndexOffset, LargeSizeBox) {
  std::string mdat = Box(1, "mdat");
  // Above 32 bits, so a wrong width or byte order in the long size would show. The 16 is the long
  // header, which a box's size includes.
  const uint64_t large = (uint64_t{5} << 32) + 16;
  for (int shift = 56; shift >= 0; shift -= 8) mdat.push_back(static_cast<char>(large >> shift));
  EXPECT_EQ(mp4IndexOffset(Box(24, "ftyp", 16) + mdat), static_cast<int64_t>(24 + large));
}

}  // namespace
}  // namespace zorv::httpdl::detail
