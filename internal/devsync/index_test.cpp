/*
 * Checks the streamed index and listing against the general JSON codec: the written text must
 * equal what Marshal gives, and reading it back in pieces of several sizes must give equal data.
 * Sample supplies awkward names and values, and BigListing adds thousands of plain entries to
 * them. Chunked plays the body of a peer's answer with short reads, which ReadListing takes up to
 * a limit and then decodes. Tables of odd and broken texts settle what is accepted and which error
 * comes back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "devsync/devsync.hpp"
#include "devsync/transport.hpp"

namespace zorv::devsync {
namespace {

// The names hold characters that also mean something in JSON, so a reader that loses track of
// strings would split a member wrongly. The name with a quote is written with escapes, which
// quickMember refuses, so both it and the full decoder are exercised. Empty sums, a zero size and
// a negative time cover the optional and signed fields.
Index Sample() {
  Index index;
  index["a/b.txt"] = Entry{12, 1700000000, std::string(64, 'a'), false};
  index["quote\"and\\back/x"] = Entry{0, -5, "", true};
  index["brace}comma,colon/<tag>&"] = Entry{1 << 30, 1, "", false};
  index["naïve/日本.txt"] = Entry{7, 2, "ff", true};
  return index;
}

std::string Write(const Index& index) {
  std::string text;
  base::Error err = WriteIndex(index, [&](std::string_view piece) {
    text += piece;
    return base::Error{};
  });
  // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
  // that returns one.
  EXPECT_FALSE(err) << err.Message();
  return text;
}

TEST(IndexStream, WritesWhatTheCodecWritesAndReadsItBack) {
  // Enough entries that the writer hands its text over in several pieces.
  Index index = Sample();
  for (int i = 0; i < 5000; i++) index["many/file " + std::to_string(i)] = Entry{i, i, "", false};
  const std::string text = Write(index);
  EXPECT_EQ(text, base::json::Marshal(index));

  // Pieces of every size cut members, strings and escapes at every place.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
    IndexReader reader;
    // substr shortens the last piece to what is left, and the size text.size() feeds the whole
    // text in one call.
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_FALSE(reader.Feed(std::string_view(text).substr(at, piece)));
    }
    auto got = reader.Finish();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, index) << "pieces of " << piece;
  }
}

TEST(IndexStream, ReadsAFile) {
  auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/index.json";
  // The blanks around the object must be skipped both before the opening brace and after the
  // closing one.
  ASSERT_FALSE(base::WriteFile(path, " \n" + Write(Sample()) + "\n"));
  auto fd = base::OpenFile(path, O_RDONLY);
  ASSERT_TRUE(fd);
  auto got = ReadIndex(fd->get(), path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Sample());
  EXPECT_FALSE(base::RemoveAll(*dir));
}

TEST(IndexStream, EmptyAndBrokenTexts) {
  EXPECT_EQ(Write(Index{}), "null");
  // In " { } " the closing brace meets a blank member with no comma before it, which ends the
  // object without decoding anything.
  for (std::string_view empty : {"null", "{}", " { } ", "null\n"}) {
    IndexReader reader;
    ASSERT_FALSE(reader.Feed(empty)) << empty;
    auto got = reader.Finish();
    ASSERT_TRUE(got) << empty;
    EXPECT_TRUE(got->empty());
  }
  // Some fail in Feed and others only in Finish. "nul" is a correct beginning of "null", so just
  // the end shows it is cut short, while "nulls" fails at its last letter. In {"a":{},} the comma
  // makes the blank member after it count as one to decode, and it holds no entry.
  const std::string_view broken[] = {
      "",
      "{",
      "nul",
      "nulls",
      "[]",
      "{,}",
      R"({"a":{},})",
      R"({"a":{}}x)",
      R"({"a":{}}})",
      R"({"a":{"size":1})",
      R"({"a"})",
      R"({"a":{} "b":{}})",
      R"({"a":{"size":"big"}})",
      R"({"a":{]})",
  };
  for (std::string_view text : broken) {
    IndexReader reader;
    base::Error fed = reader.Feed(text);
    auto got = reader.Finish();
    EXPECT_FALSE(got) << text;
    // An error met while feeding is kept by the reader, and Finish must return that same one
    // rather than complain about the early end.
    if (fed) {
      EXPECT_EQ(got.error().Message(), fed.Message());
    }
  }
}

// A body handing out text in reads of a fixed size, counting what it handed out.
class Chunked : public Body {
 public:
  Chunked(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Gives 0 once the text is used up, which marks the end of the body; a step of 0 would look
    // like an end at once.
    const size_t k = std::min({n, step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override {}
  size_t given() const { return pos_; }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

// A listing taken from body and decoded, as a session reads an answer.
base::Result<Listing> ReadListing(Body& body, size_t limit) {
  auto text = takeListing(body, limit);
  if (!text) return base::Fail(text.error());
  return decodeListing(*text);
}

std::string TextOf(const Listing& l) { return encodeListing(l.files, l.base, l.refused); }

// With 30000 files this makes 30 folders of 1000 names, every seventh entry busy, and 15000
// entries in base, each index on top of the four from Sample.
std::shared_ptr<Listing> BigListing(int files) {
  auto l = std::make_shared<Listing>();
  l->files = Sample();
  for (int i = 0; i < files; i++)
    l->files["folder " + std::to_string(i / 1000) + "/file " + std::to_string(i)] =
        Entry{i, 1700000000 + i, std::string(64, 'c'), i % 7 == 0};
  l->base = Sample();
  for (int i = 0; i < files / 2; i++) l->base["old/" + std::to_string(i)] = Entry{i, i, "", false};
  // The quote and the brace would end the string or the object early if the reader didn't follow
  // escapes.
  l->refused = {"Case.txt", "quote\"}"};
  return l;
}

TEST(ListingStream, BigListingRoundTripsAsTheCodecWritesIt) {
  const auto listing = BigListing(30000);
  const std::string text = TextOf(*listing);
  EXPECT_EQ(text, base::json::Marshal(*listing)) << "what a peer reads is unchanged";

  // Read back in reads of every size, which cut members, strings and escapes anywhere. The text
  // taken holds about its own size however small the reads (a link's are a quarter of a piece).
  for (size_t step : {size_t{1} << 16, size_t{4093}}) {
    Chunked chunked(text, step);
    auto taken = takeListing(chunked, size_t{256} << 20);
    ASSERT_TRUE(taken) << taken.error().Message();
    // Sums capacity and not size, so that space reserved but left unused counts. The slack allowed
    // is a sixteenth of the text, 64 KiB for each MiB.
    size_t held = 0;
    for (const std::string& piece : taken->pieces) held += piece.capacity();
    EXPECT_LE(held, text.size() + text.size() / 16) << "reads of " << step << " bytes";
    auto got = decodeListing(*taken);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->files, listing->files);
    EXPECT_EQ(got->base, listing->base);
    EXPECT_EQ(got->refused, listing->refused);
  }
}

TEST(ListingStream, ReadsWhatAPeerMaySendAndRefusesTheRest) {
  const std::string entry = R"({"size":1,"mod":2})";
  struct Case {
    std::string text;
    std::string err;  // "" when it reads
    size_t files = 0, base = 0, refused = 0;
  };
  // The accepted texts cover members in either order, null in place of an object or list, an
  // unknown member to be skipped and a brace inside a name.
  const Case cases[] = {
      {R"({"files":null,"base":null})", ""},
      {R"( { "base" : {} , "files" : {"a":)" + entry + R"(,"b}":)" + entry + R"(} } )", "", 2},
      {R"({"other":[1,{"x":"}"}],"files":{"a":)" + entry + R"(},"refused":["a"],"base":null})", "",
       1, 0, 1},
      {R"({"files":{},"base":{"x":)" + entry + R"(},"refused":null})", "", 0, 1},
      // Out of order, and a path twice: the last one counts.
      {R"({"files":{"b":)" + entry + R"(,"a":)" + entry + R"(,"b":)" + entry + R"(}})", "", 2},
      {R"({"files":)", "unexpected end of JSON input"},
      {R"([])", "the listing isn't one JSON object"},
      {R"({"files":null,})", "the listing isn't one JSON object"},
      {R"({"files":null} x)", "the listing isn't one JSON object"},
      {R"({"files":{"a":1}})", "any"},
  };
  for (const Case& c : cases) {
    // Reads of three bytes cut nearly every name and keyword in two.
    Chunked body(c.text, 3);
    auto got = ReadListing(body, 1 << 20);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->files.size(), c.files) << c.text;
      EXPECT_EQ(got->base.size(), c.base) << c.text;
      EXPECT_EQ(got->refused.size(), c.refused) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // "any" asks only for a failure, without fixing the wording of the message.
      if (c.err != "any") {
        EXPECT_EQ(got.error().Message(), c.err) << c.text;
      }
    }
  }
}

TEST(ListingStream, ALongerListingIsRefusedWithoutReadingItWhole) {
  const auto listing = BigListing(20000);
  const std::string text = TextOf(*listing);
  // Makes sure the text is over twice the limit, so that the bound on given() below really shows
  // that reading stopped early.
  ASSERT_GT(text.size(), size_t{2} << 20);
  Chunked body(text, 1 << 16);
  auto got = ReadListing(body, size_t{1} << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the listing is longer than 1 MiB");
  // One read may cross the limit before it is noticed: 1048576 + 65536 = 1114112 bytes at most.
  EXPECT_LE(body.given(), (size_t{1} << 20) + (1 << 16)) << "reading stops at the limit";
}

}  // namespace
}  // namespace zorv::devsync
