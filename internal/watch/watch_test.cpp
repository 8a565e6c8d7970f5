/*
 * Runs the watch server against a fake source and checks its HTTP answers. A WatchTest case puts a
 * Shape into src_, asks server_ for the matching URL and fetches it, then compares status, headers
 * and bytes. For downloads still in progress, the fake source's count of asks and its list of
 * wants tell the test that a request is waiting, and only then does it change the file, close the
 * server or go on. Two cases need no server: one checks the content type and escaping helpers, the
 * other drives Open and its Reader directly.
 */
#include "watch/watch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.hpp"
#include "testutil/testutil.hpp"
#include "watch/test_support.hpp"

namespace zorv::watch {
namespace {

using namespace testing;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

// The bytes depend only on n and seed, so a test can build the same content again, and a shorter
// pattern is the start of a longer one with the same seed. Varied bytes make a read from a wrong
// offset show up.
std::string Pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
    // one merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Start(src_, "ffmpeg", base::Logger(), {.Wait = 20ms});
    // A failure here skips the test body, but TearDown still runs, which is why it checks server_
    // for null.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) {
      // Close gives an error that counts as true, so false means success. CloseEndsWaitingRequests
      // has already closed the server by then, so a second Close must succeed too.
      EXPECT_FALSE(server_->Close());
    }
  }
  // The result of Get is used unchecked, so a Shape with this id must have been put into src_
  // first.
  std::string Url(const std::string& id) {
    auto d = src_->Get(id);
    return server_->URL(*d);
  }

  // Members are destroyed in reverse order: the server goes first, then the source, and the folder
  // with the files last.
  TempDir dir_;
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
  std::unique_ptr<Server> server_;
};

TEST(ContentType, Table) {
  // The table covers upper-case extensions and a dot that belongs to a folder: in a.b/noext the
  // last segment has no extension, so the general type is expected.
  struct {
    std::string name, type;
  } cases[] = {{"a.MP4", "video/mp4"},
               {"x/b.mkv", "video/x-matroska"},
               {"song.opus", "audio/ogg"},
               {"clip.ts", "video/mp2t"},
               {"a.b/noext", "application/octet-stream"},
               {"plain", "application/octet-stream"},
               {"t.aac", "audio/aac"},
               {"v.3gp", "video/3gpp"},
               {"w.WAV", "audio/wav"}};
  for (const auto& c : cases) EXPECT_EQ(detail::contentType(c.name), c.type) << c.name;
  // The slash becomes %2F, so a name stays one path segment, and ä gives two escapes because it is
  // two bytes in UTF-8.
  EXPECT_EQ(detail::escapeSegment("My Film (2024)/ä.mp4"), "My%20Film%20%282024%29%2F%C3%A4.mp4");
}

TEST_F(WatchTest, FinishedFileWithRangesAndFfprobe) {
  std::string path = dir_ / "film.mp4";
  RunTool("ffmpeg",
          {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
           "sine=frequency=440", "-t", "2", "-c:v", "mpeg4", "-c:a", "aac", "-y", path});
  std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 1000u);
  auto size = static_cast<int64_t>(bytes.size());
  Shape s{Record("aaaaaaaaaaaa", "film.mp4", size)};
  s.d.Status = "done";
  s.done = true;
  s.path = path;
  src_->Put(s);
  std::string url = Url("aaaaaaaaaaaa");
  EXPECT_TRUE(url.ends_with("/aaaaaaaaaaaa/film.mp4")) << url;

  // ffprobe is an independent client: it must read the container through the server to name both
  // streams.
  std::string probe = RunTool(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", url});
  EXPECT_NE(probe.find("video"), std::string::npos) << probe;
  EXPECT_NE(probe.find("audio"), std::string::npos) << probe;

  Answer whole = Fetch(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["cache-control"], "no-store");

  // Both ends are offsets of bytes that are sent. The suffix form -100 means the last 100 bytes,
  // hence size - 100 to size - 1, and an end past the file is cut to size - 1.
  struct {
    std::string range;
    long status;
    int64_t from, to;  // inclusive
  } cases[] = {{"bytes=100-1099", 206, 100, 1099},
               {"bytes=-100", 206, size - 100, size - 1},
               {"bytes=500-", 206, 500, size - 1},
               {"bytes=10-999999999", 206, 10, size - 1},
               // Ranges the server can't read are ignored: the whole file, not a refusal.
               {"bytes=5-2", 200, 0, size - 1},
               {"items=0-1", 200, 0, size - 1},
               {"bytes=abc", 200, 0, size - 1},
               {"bytes=0-99999999999999999999", 200, 0, size - 1}};
  for (const auto& c : cases) {
    Answer a = Fetch(url, {"Range: " + c.range});
    EXPECT_EQ(a.status, c.status) << c.range;
    // Inclusive ends need the + 1: 100 to 1099 is 1099 - 100 + 1 = 1000 bytes.
    EXPECT_EQ(a.body, bytes.substr(c.from, c.to - c.from + 1)) << c.range;
    // A 200 answer must carry no content-range, so the expected value is then empty.
    EXPECT_EQ(a.headers["content-range"],
              c.status == 206 ? base::Sprintf("bytes %d-%d/%d", c.from, c.to, size) : "")
        << c.range;
  }
  // Offsets run from 0 to size - 1, so a range starting at size is the first one with nothing to
  // send.
  Answer outside = Fetch(url, {"Range: bytes=" + std::to_string(size) + "-"});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.headers["content-range"], "bytes */" + std::to_string(size));

  Answer head = Fetch(url, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(size));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(WatchTest, RefusedRequests) {
  std::string path = dir_ / "a.bin";
  WriteFile(path, "0123456789");
  Shape ok{Record("bbbbbbbbbbbb", "a.bin", 10)};
  ok.done = true;
  ok.path = path;
  src_->Put(ok);
  // The text in error is expected back as the body of the 410 answer, with a newline added.
  Shape failed{Record("cccccccccccc", "b.bin", 10)};
  failed.error = "this download can't be watched: the server said no";
  src_->Put(failed);
  Shape unknown{Record("dddddddddddd", "c.bin", 0)};
  unknown.path = path;
  src_->Put(unknown);
  // The size is set to 10 here, yet an estimated size must be refused just like the size 0 above.
  Shape estimated{Record("eeeeeeeeeeee", "d.bin", 10)};
  estimated.d.Estimated = true;
  src_->Put(estimated);

  std::string good = Url("bbbbbbbbbbbb");
  std::string base = "http://" + server_->Addr() + "/";
  // The 32 characters right after the address are the path segment that every valid URL must
  // carry; the cases below reuse it to build other paths.
  std::string secret = good.substr(base.size(), 32);
  // Most refusals alter one part of a valid request: the Host, the first segment, the id or the
  // method. The last case sends the valid request unchanged and gets 200, so the refusals before
  // it come from what was altered.
  struct {
    std::string url;
    std::vector<std::string> headers;
    std::string method;
    long status;
    std::string body;
  } cases[] = {
      {good, {"Host: localhost:" + server_->Addr().substr(10)}, "GET", 403, "forbidden\n"},
      {base + std::string(32, '0') + "/bbbbbbbbbbbb/a.bin", {}, "GET", 404, "404 page not found\n"},
      {base + secret, {}, "GET", 404, "404 page not found\n"},
      {base + secret + "/ffffffffffff/x.mp4", {}, "GET", 404, "404 page not found\n"},
      {good, {}, "POST", 405, "method not allowed\n"},
      {Url("cccccccccccc"), {}, "GET", 410, "this download can't be watched: the server said no\n"},
      {Url("dddddddddddd"), {}, "GET", 503, "this download's size isn't known yet\n"},
      {Url("eeeeeeeeeeee"), {}, "GET", 503, "this download's size isn't known yet\n"},
      {base + secret + "/feed/" + std::string(32, 'a'), {}, "GET", 404, "404 page not found\n"},
      {good, {}, "GET", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    Answer a = Fetch(c.url, c.headers, c.method);
    EXPECT_EQ(a.status, c.status) << c.url << " " << c.method;
    EXPECT_EQ(a.body, c.body) << c.url;
    // HTTP requires a 405 answer to list the permitted methods in Allow.
    if (c.status == 405) {
      EXPECT_EQ(a.headers["allow"], "GET, HEAD");
    }
  }
}

// The writer grows the file in chunks while libcurl reads it; the reader sees every byte.
TEST_F(WatchTest, GrowingFileIsReadToItsEnd) {
  std::string path = dir_ / "growing.bin";
  std::string bytes = Pattern(3 << 20);
  WriteFile(path, "");
  Shape s{Record("111111111111", "growing.bin", static_cast<int64_t>(bytes.size()))};
  s.path = path;
  src_->Put(s);
  // The thread uses path and bytes by reference. It is declared after them, so its destructor
  // joins it before they are destroyed.
  std::jthread writer([&] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // 3 MiB in steps of 256 KiB makes 12 writes, with a pause after each, so the fetch overlaps
    // the writing.
    for (size_t off = 0; off < bytes.size(); off += 256 << 10) {
      out.write(bytes.data() + off, std::min<size_t>(256 << 10, bytes.size() - off));
      // Without the flush, bytes could stay in the stream's buffer, where a reader of the file
      // can't see them.
      out.flush();
      std::this_thread::sleep_for(10ms);
    }
  });
  Answer a = Fetch(Url("111111111111"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(base::SHA256Hex(a.body), base::SHA256Hex(bytes));
}

// A player that seeks past what is written asks the runner for that offset once, then waits.
TEST_F(WatchTest, SeekPastTheWrittenBytesWantsThemOnce) {
  std::string path = dir_ / "half.bin";
  std::string bytes = Pattern(1 << 20);
  // Only 1000 of 1048576 bytes exist, so the range at 600000 can't be answered yet.
  WriteFile(path, bytes.substr(0, 1000));
  Shape s{Record("222222222222", "half.bin", static_cast<int64_t>(bytes.size()))};
  s.path = path;
  src_->Put(s);
  Answer a;
  std::jthread player([&] { a = Fetch(Url("222222222222"), {"Range: bytes=600000-600099"}); });
  ASSERT_TRUE(WaitUntil([&] { return !src_->Wants().empty(); }));
  int64_t asks = src_->Asks();
  // More than three further asks show that the request keeps polling, so the single want checked
  // next is not just the result of looking too early.
  ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > asks + 3; }));  // still waiting
  EXPECT_EQ(src_->Wants(), std::vector<std::string>{"222222222222@600000"});
  WriteFile(path, bytes);
  // The player thread writes a, so it must be joined before a is read.
  player.join();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, bytes.substr(600000, 100));
  EXPECT_EQ(src_->Wants().size(), 1u);
}

// The runner renames its part file to the final name while a player reads: reading goes on from
// the same offset in the new file.
TEST_F(WatchTest, PartFileMovedWhileReading) {
  std::string part = dir_ / "x.mp4.part", final_path = dir_ / "x.mp4";
  std::string bytes = Pattern(200000);
  WriteFile(part, bytes.substr(0, 100000));
  Shape s{Record("333333333333", "x.mp4", static_cast<int64_t>(bytes.size()))};
  s.path = part;
  src_->Put(s);
  Answer a;
  std::jthread player([&] { a = Fetch(Url("333333333333")); });
  // By now the player has asked several times and can have got no more than the first 100000
  // bytes.
  ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > 3; }));
  // The order matters: the new file is complete before the source names it, and the old one goes
  // last, so the path the source gives leads to an existing file throughout.
  WriteFile(final_path, bytes);
  src_->Change("333333333333", [&](Shape& sh) { sh.path = final_path; });
  std::filesystem::remove(part);
  player.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(base::SHA256Hex(a.body), base::SHA256Hex(bytes));
}

TEST(Growing, SeekAndOpen) {
  TempDir dir;
  auto src = std::make_shared<FakeSource>();
  std::string path = dir / "f.bin";
  std::string bytes = Pattern(5000);
  WriteFile(path, bytes);
  Shape done{Record("444444444444", "f.mkv", 5000)};
  done.done = true;
  done.path = path;
  src->Put(done);
  // This record shares the finished file's path and size; what differs is the "stream" argument
  // and the live flag.
  Shape running{Record("555555555555", "g.mkv", 5000, "stream")};
  running.live = true;
  running.path = path;
  src->Put(running);

  auto opened = Open(base::Context(), src, *src->Get("444444444444"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size, 5000);
  EXPECT_EQ(opened->type, "video/x-matroska");
  Reader& r = *opened->reader;
  // The second argument picks the base as in lseek: 0 the start, 1 the current position, 2 the
  // end. Here 5000 - 10 = 4990.
  EXPECT_EQ(*r.Seek(-10, 2), 4990);
  char buf[64];
  // The buffer holds 64 bytes but only 10 are left, so the read is short; the next one returns 0
  // for the end.
  EXPECT_EQ(*r.Read(buf), 10u);
  EXPECT_EQ(std::string(buf, 10), bytes.substr(4990));
  EXPECT_EQ(*r.Read(buf), 0u);
  EXPECT_EQ(*r.Seek(100, 0), 100);
  EXPECT_EQ(*r.Seek(-50, 1), 50);
  // The position is 50, so this would lead to -1.
  EXPECT_EQ(r.Seek(-51, 1).error().Message(), "negative position");
  EXPECT_EQ(r.Seek(0, 3).error().Message(), "bad whence");
  // Seeking past the end is allowed; on a finished file the read there reports the end instead of
  // waiting.
  EXPECT_EQ(*r.Seek(9000, 0), 9000);
  EXPECT_EQ(*r.Read(buf), 0u);
  r.Close();

  auto live = Open(base::Context(), src, *src->Get("555555555555"));
  ASSERT_FALSE(live.has_value());
  EXPECT_TRUE(base::Is(live.error(), ErrWhenFinished));
  engine::Download unknown = *src->Get("555555555555");
  // The source still calls this id live, yet the missing size decides which error comes back.
  unknown.Size = 0;
  EXPECT_TRUE(base::Is(Open(base::Context(), src, unknown).error(), ErrSizeUnknown));
}

// Closing the server ends a request that waits for bytes.
TEST_F(WatchTest, CloseEndsWaitingRequests) {
  std::string path = dir_ / "stuck.bin";
  WriteFile(path, "");
  Shape s{Record("666666666666", "stuck.bin", 1000)};
  s.path = path;
  src_->Put(s);
  Answer a;
  std::jthread player([&] { a = Fetch(Url("666666666666")); });
  // The file is empty while 1000 bytes are expected, so repeated asks mean that the request is
  // waiting.
  ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > 2; }));
  EXPECT_FALSE(server_->Close());
  player.join();
  EXPECT_FALSE(a.error.empty());
}

// A player that hangs up ends its request: nobody keeps asking for its bytes.
TEST_F(WatchTest, HangUpEndsTheRequest) {
  std::string path = dir_ / "slow.bin";
  WriteFile(path, "");
  Shape s{Record("777777777777", "slow.bin", 1000)};
  s.path = path;
  src_->Put(s);
  // The file never grows, so this fetch can only end by giving up.
  Answer a = Fetch(Url("777777777777"), {}, "GET", 300);
  EXPECT_FALSE(a.error.empty());
  int64_t asks = 0;
  // Two readings of the counter 200 ms apart must agree. A request still waiting would go on
  // asking and change the count.
  ASSERT_TRUE(WaitUntil([&] {
    int64_t now = src_->Asks();
    std::this_thread::sleep_for(200ms);
    bool still = src_->Asks() != now;
    asks = now;
    return !still;
  }));
  // A count above zero proves the request had reached the source, so the silence is not that of a
  // request that never began.
  EXPECT_GT(asks, 0);
}

// A player that hangs up in the middle of a finished file ends that answer only: the server's
// next write into the closed connection must not raise SIGPIPE and end the process.
TEST_F(WatchTest, HangUpInTheMiddleOfAFinishedFile) {
  std::string path = dir_ / "big.mp4";
  // 32 MiB is far more than socket buffers normally hold, so the server still has bytes to write
  // when the client leaves.
  WriteFile(path, Pattern(32 << 20));
  Shape s{Record("888888888888", "big.mp4", 32 << 20)};
  s.d.Status = "done";
  s.done = true;
  s.path = path;
  src_->Put(s);
  std::string url = Url("888888888888");
  for (int i = 0; i < 3; i++) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    size_t got = 0;
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    auto on_body = +[](char*, size_t size, size_t count, void* u) -> size_t {
      *static_cast<size_t*>(u) += size * count;
      // Taking fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR.
      return 0;  // hang up at the first bytes
    };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    EXPECT_EQ(curl_easy_perform(c), CURLE_WRITE_ERROR);
    curl_easy_cleanup(c);
    EXPECT_GT(got, 0u);
  }
  std::this_thread::sleep_for(300ms);  // the server's writes meet the closed connections
  // The server runs inside the test process, so an answer here shows that the process survived the
  // broken connections.
  Answer a = Fetch(url, {"Range: bytes=0-99"});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, Pattern(32 << 20).substr(0, 100));
}

// On Linux this folder holds one entry for each thread of the process.
size_t LiveThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Another local user's flood of idle connections, silent or with half a request, takes no thread
// of the server and keeps no player out: past kMaxWaiting the connections idle the longest are
// closed, and a player's request is answered while hundreds of others stay open.
TEST_F(WatchTest, IdleConnectionsKeepNoPlayerOut) {
  std::string path = dir_ / "a.bin";
  WriteFile(path, "0123456789");
  Shape s{Record("999999999999", "a.bin", 10)};
  s.done = true;
  s.path = path;
  src_->Put(s);
  // Taken with the server already running, so its standing threads are part of the baseline.
  size_t before = LiveThreads();
  uint16_t port = static_cast<uint16_t>(std::stoi(server_->Addr().substr(10)));
  std::vector<int> idle;
  // Going 64 past the limit forces the server to close some of the oldest connections.
  for (size_t i = 0; i < kMaxWaiting + 64; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Odd connections send the start of a request line, even ones nothing. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of SIGPIPE.
    if (i % 2) {
      ASSERT_EQ(::send(fd, "GET /", 5, MSG_NOSIGNAL), 5);
    }
    idle.push_back(fd);
  }
  // The first ones were closed to make room for the last.
  pollfd first{idle.front(), POLLIN, 0};
  // poll also reports POLLIN when the peer has closed; the recv below returning 0 tells that from
  // data.
  ASSERT_EQ(::poll(&first, 1, 20000), 1);
  char byte;
  EXPECT_EQ(::recv(idle.front(), &byte, 1, MSG_DONTWAIT), 0);

  Answer a = Fetch(Url("999999999999"), {}, "GET", 20000);
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "0123456789");
  // The newest idle connections are still open, and no thread was spent on any of them.
  EXPECT_EQ(::recv(idle.back(), &byte, 1, MSG_DONTWAIT), -1);
  // EAGAIN means open with nothing to read, while a closed connection would have given 0.
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LE(LiveThreads(), before + 2);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace zorv::watch
