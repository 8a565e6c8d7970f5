// What a server's answers must be before their bytes become the file: the status, the content
// coding, ranges that are exactly what was asked for, empty files, and servers whose ranged
// answers go wrong partway.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/format.hpp"
#include "engine/engine.hpp"
#include "engine/test_helpers.hpp"
#include "httpdl/segments.hpp"
#include "httpdl/test_fixture.hpp"

namespace zorv::httpdl::testing {
namespace {

using detail::kMiB;

// The stretch a "bytes=a-b" or "bytes=a-" header asks for within size bytes; none without one.
std::optional<std::pair<int64_t, int64_t>> Asked(const testserver::Request& r, int64_t size) {
  // The starting values stay for whatever sscanf doesn't fill in. Without a Range header the
  // string is empty and sscanf returns EOF, which is below 1 and so gives none.
  long long first = -1, last = -1;
  std::string range = r.Header("Range");
  int n = std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last);
  if (n < 1) return std::nullopt;
  // An open range, or one that ends past the file, is cut to the last byte: "bytes=100-" within
  // 1000 bytes gives 100 to 999. Both ends are inclusive.
  if (n == 1 || last >= size) last = size - 1;
  return std::make_pair(static_cast<int64_t>(first), static_cast<int64_t>(last));
}

// A 206 of the body's bytes first..last, named as such.
testserver::Reply Partial(const std::string& body, int64_t first, int64_t last) {
  // Both ends are inclusive, so the body holds last - first + 1 bytes: 0 to 999 is 1000 bytes. The
  // header is made from the same two numbers, so a caller that passes a shifted stretch gets an
  // answer that is consistent in itself but not what was asked for.
  testserver::Reply reply;
  reply.status = 206;
  reply.content_type = "application/octet-stream";
  reply.headers = {{"Content-Range", base::Sprintf("bytes %d-%d/%d", first, last,
                                                   static_cast<int64_t>(body.size()))}};
  reply.body = body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
  return reply;
}

// Sets no Content-Range, so it can also stand for a server that ignores the range it was asked
// for.
testserver::Reply Whole(const std::string& body) {
  testserver::Reply reply;
  reply.content_type = "application/octet-stream";
  reply.body = body;
  return reply;
}

// A loopback listener that answers every connection with the same bytes and closes it.
class RawServer {
 public:
  // The address is left with port 0, so the kernel picks a free port and getsockname reads it
  // back. The thread starts last, once the socket listens and port_ is set. It serves one
  // connection at a time, and MSG_NOSIGNAL keeps a client that hangs up early from killing the
  // test process with SIGPIPE.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // This is how the thread ends: the destructor shuts the listener down and accept fails.
        if (c < 0) return;
        char buf[4096];
        // The fake answers whatever came; the client's checks are the test's.
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The order matters. shutdown wakes the thread out of accept, join waits for it, and only then
  // is the descriptor closed; closing it earlier could let its number be reused while the thread
  // still calls accept on it. The thread also reads answer_, so it has to be gone before the
  // members are destroyed.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL(std::string_view path) const {
    return base::Sprintf("http://127.0.0.1:%d%s", port_, path);
  }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Three servers that give no usable answer, each with its own wording: an address that redirects
// to itself, a header line without a colon, and a port nobody listens on.
TEST_F(RunnerTest, AnAnswerThatIsNoFileSaysWhatTheServerDid) {
  server_.Serve("/loop.bin", testserver::Route::Redirect(server_.URL("/loop.bin")));
  RawServer colonless("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nno colon here\r\n\r\nabcd");
  int closed_port = 0;
  {
    // Borrows a port the kernel has just handed out. The server is gone at the end of this block,
    // so connections to the port should be refused.
    RawServer gone("");
    // URL("") is the prefix followed by the port, so cutting off the prefix leaves just the
    // number.
    closed_port = std::stoi(gone.URL("").substr(std::string_view("http://127.0.0.1:").size()));
  }
  struct Case {
    std::string url;
    std::string starts;
  };
  const Case cases[] = {
      {server_.URL("/loop.bin"), "server kept redirecting: "},
      {colonless.URL("/c.bin"), "server sent a malformed answer: "},
      {base::Sprintf("http://127.0.0.1:%d/x.bin", closed_port), "can't reach server: "},
  };
  auto runner = MakeRunner();
  for (const Case& c : cases) {
    engine::Job job = MakeJob("/unused.bin", 1);
    // MakeJob builds its job from a path, so the full address is put in afterwards; the job's own
    // path is not used.
    job.URL = c.url;
    ScriptedReporter reporter(downloads_);
    base::Error err = runner->Run(base::Context(), job, reporter);
    ASSERT_TRUE(err) << c.url;
    EXPECT_TRUE(err.Message().starts_with(c.starts)) << err.Message();
  }
}

// An answer that will be the same at every try fails the download at once: the queue's tries are
// not spent on it (they took 20 to 72 s). A server that can't be reached is tried again.
TEST_F(RunnerTest, AnswersThatStayTheSameAreNotTriedAgain) {
  server_.Serve("/loop.bin", testserver::Route::Redirect(server_.URL("/loop.bin")));
  const std::string body = testserver::PatternBytes(22, 0, kMiB);
  // The handler refers to body instead of copying it, so body has to live until the engine is shut
  // down at the end of the test.
  auto coded = testserver::Route::Handler([&](const testserver::Request&) {
    testserver::Reply reply = Whole(body);
    reply.headers = {{"Content-Encoding", "gzip"}};
    return reply;
  });
  coded.ranges = true;  // asked for a range, the server answers 206, encoded
  server_.Serve("/coded.bin", coded);
  RawServer colonless("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nno colon here\r\n\r\nabcd");
  int closed_port = 0;
  {
    RawServer gone("");
    closed_port = std::stoi(gone.URL("").substr(std::string_view("http://127.0.0.1:").size()));
  }
  struct Case {
    std::string url;
    std::string error;  // how the download's error starts
    // How many "Failed: " lines the download's activity must hold: 1 when the first failure is
    // final, 4 when the queue went on trying.
    size_t runs;
  };
  const Case cases[] = {
      {server_.URL("/loop.bin"), "server kept redirecting: ", 1},
      {server_.URL("/coded.bin"), "server sent the file in an encoding it was not asked for", 1},
      {colonless.URL("/c.bin"), "server sent a malformed answer: ", 1},
      {base::Sprintf("http://127.0.0.1:%d/x.bin", closed_port), "can't reach server: ", 4},
  };

  engine::Options o;
  o.Store = std::make_shared<engine::testing::MemoryStore>();
  o.Runners = {{"http", MakeRunner()}};
  o.WorkRoot = root_ + "/work";
  o.Settings.DownloadDir = downloads_;
  // The last argument is a zero duration, so the test doesn't have to sit through long waits.
  o.Settings.Queues = {engine::testing::Queue("main", 4, 3, 0s)};
  o.Log = base::Logger();
  auto engine = engine::Engine::New(o);
  // Subscribed before the first Add, so a download that fails at once can't report it before the
  // test listens.
  auto events = engine->Subscribe();
  // Points into cases, which outlives the map. The events name a download only by its ID, so this
  // leads back to what was expected of it.
  std::map<std::string, const Case*> ids;
  for (const Case& c : cases) {
    engine::AddRequest r;
    r.URL = c.url;
    r.Kind = "http";
    auto added = engine->Add(r);
    ASSERT_TRUE(added) << added.error().Message();
    ids[added->Download.ID] = &c;
  }
  // A set, so a download that reports its error in more than one event still counts once.
  std::set<std::string> failed;
  // Bounds the whole wait, not a single event: if a download never reaches the error status, Recv
  // comes back empty and the assertion tells how many are left.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  while (failed.size() < ids.size()) {
    std::optional<engine::Event> e = events.Events->Recv(ctx);
    ASSERT_TRUE(e) << "downloads still running: " << ids.size() - failed.size();
    if (e->Download.Status == engine::kStatusError) failed.insert(e->Download.ID);
  }
  cancel();
  for (const auto& [id, c] : ids) {
    SCOPED_TRACE(c->url);
    engine::Download d = *engine->Get(id);
    EXPECT_TRUE(d.Error.starts_with(c->error)) << d.Error;
    // An activity that can't be read becomes an empty list, which gives 0 runs and fails the check
    // below instead of stopping the test.
    std::vector<engine::Said> said = engine->Activity(id).value_or(std::vector<engine::Said>{});
    size_t runs = 0;
    // The bool adds 1 for a matching line and 0 for the others.
    for (const engine::Said& line : said) runs += line.Text.starts_with("Failed: ");
    EXPECT_EQ(runs, c->runs);
  }
  events.End();
  engine->Shutdown(base::Context());
}

// An encoded body must be refused wherever it turns up: in a plain answer, in the first range, or
// only in later ranges after a good start. Saving it would leave gzip's label on bytes that aren't
// the file's own.
TEST_F(RunnerTest, EncodedAnswersAreNeverTheFile) {
  const int64_t size = 4 * kMiB;
  const std::string body = testserver::PatternBytes(21, 0, size);
  struct Case {
    std::string what;
    bool ranges;       // the server cuts the encoded body into ranges
    bool first_plain;  // only answers to later ranges are encoded
    int64_t connections;
  };
  const Case cases[] = {
      {"a whole encoded file", false, false, 1},
      {"encoded ranges, one connection", true, false, 1},
      {"encoded ranges, four connections", true, false, 4},
      {"encoded later ranges", true, true, 4},
  };
  auto runner = MakeRunner();
  for (const Case& c : cases) {
    auto route = testserver::Route::Handler([&](const testserver::Request& r) {
      testserver::Reply reply = Whole(body);
      // With first_plain, only the request for exactly "bytes=0-" gets a plain answer. The
      // download therefore starts well and meets the encoding in a range that starts elsewhere or
      // names its end.
      if (!c.first_plain || r.Header("Range") != "bytes=0-") {
        reply.headers = {{"Content-Encoding", "gzip"}};
      }
      return reply;
    });
    route.ranges = c.ranges;
    route.throttle = 8 * kMiB;
    server_.Serve("/z.bin", route);
    ScriptedReporter reporter(downloads_);
    base::Error err = runner->Run(base::Context(), MakeJob("/z.bin", c.connections), reporter);
    EXPECT_TRUE(base::Is(err, ErrEncoded)) << c.what << ": " << err.Message();
    // The message has to name the coding the server used, in quotes, not just say that there was
    // one.
    EXPECT_NE(err.Message().find("\"gzip\""), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists(downloads_ + "/z.bin")) << c.what;
  }
}

// 204 and 203 are success codes too, so a check for the 200 class alone would take their body for
// the file. 304 covers an answer outside that class.
TEST_F(RunnerTest, OnlyTwoHundredAndTwoHundredSixAreTheFile) {
  auto runner = MakeRunner();
  for (int status : {204, 203, 304}) {
    auto route = testserver::Route::Body("not the file");
    route.status = status;
    // Keeps the route from answering the range itself with a 206, so the status set above is the
    // one the runner sees.
    route.ranges = false;
    server_.Serve("/s.bin", route);
    ScriptedReporter reporter(downloads_);
    base::Error err = runner->Run(base::Context(), MakeJob("/s.bin"), reporter);
    const net::StatusError* code = base::As<net::StatusError>(err);
    // Has to stop the test here, as code is dereferenced on the next line.
    ASSERT_NE(code, nullptr) << status << ": " << err.Message();
    EXPECT_EQ(code->Code, status);
    // No claim means that the run failed before it took a name in the download folder.
    EXPECT_TRUE(reporter.claims().empty()) << status;
    EXPECT_FALSE(std::filesystem::exists(downloads_ + "/s.bin")) << status;
  }
}

// An empty file has no byte 0, so a request for "bytes=0-" can't be met and may get a 416 that
// gives the size as 0. A server without ranges sends a 200 with no body. Both must leave a real
// file of 0 bytes and no work folder.
TEST_F(RunnerTest, AnEmptyFileIsDone) {
  auto unsatisfiable = testserver::Route::Generated(0, 3);  // answers "bytes=0-" with 416 */0
  auto plain = testserver::Route::Body("");
  plain.ranges = false;
  server_.Serve("/empty416.bin", unsatisfiable);
  server_.Serve("/empty200.bin", plain);
  auto runner = MakeRunner();
  for (std::string name : {"empty416.bin", "empty200.bin"}) {
    ScriptedReporter reporter(downloads_);
    base::Error err = runner->Run(base::Context(), MakeJob("/" + name), reporter);
    ASSERT_FALSE(err) << name << ": " << err.Message();
    const std::string path = downloads_ + "/" + name;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << name;
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << name;
    EXPECT_FALSE(std::filesystem::exists(work_)) << name;
  }
}

// Four servers that break their promise on ranges in different ways. The run must notice, fetch
// the file another way and still end with the right bytes, which the hash proves: a misplaced
// range would give a file of the right size with the wrong content.
TEST_F(RunnerTest, WrongRangedAnswersFallBackToOneConnection) {
  const int64_t size = 6 * kMiB;
  const std::string body = testserver::PatternBytes(22, 0, size);
  struct Case {
    std::string what;
    std::function<testserver::Reply(const testserver::Request&, int n)> answer;
  };
  const Case cases[] = {
      {"every range starts at 0",
       [&](const testserver::Request&, int) { return Partial(body, 0, size - 1); }},
      {"closed ranges get more bytes than they name",
       [&](const testserver::Request& r, int) {
         auto asked = Asked(r, size);
         if (!asked) return Whole(body);
         testserver::Reply reply = Partial(body, asked->first, asked->second);
         // An open range ends in '-' and a closed one in a digit. Asked found a range, so the
         // header isn't empty and back() has a character to read. The Content-Range stays correct
         // while the body is too long.
         if (r.Header("Range").back() != '-') reply.body = body;  // from byte 0, all of it
         return reply;
       }},
      {"ranges past the first 1000 bytes start 1000 bytes early",
       [&](const testserver::Request& r, int) {
         auto asked = Asked(r, size);
         if (!asked) return Whole(body);
         // Ranges that start within the first 1000 bytes are answered properly, as moving them
         // back would give a negative start. A request from 2097152 is answered from 2096152, and
         // the Content-Range says so.
         if (asked->first < 1000) return Partial(body, asked->first, asked->second);
         return Partial(body, asked->first - 1000, asked->second - 1000);
       }},
      {"ranges honoured for the first two requests only",
       [&](const testserver::Request& r, int n) {
         auto asked = Asked(r, size);
         // n counts from 0, so requests 0 and 1 are honoured and later ones get the whole file
         // whatever they ask for.
         return n < 2 && asked ? Partial(body, asked->first, asked->second) : Whole(body);
       }},
  };
  auto runner = MakeRunner();
  for (const Case& c : cases) {
    // A new counter for each case, shared with the handler's copy. It is atomic because several
    // connections can ask at once.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto route = testserver::Route::Handler(
        [&c, count](const testserver::Request& r) { return c.answer(r, (*count)++); });
    route.ranges = false;
    route.throttle = 8 * kMiB;
    server_.Serve("/w.bin", route);
    ScriptedReporter reporter(downloads_);
    base::Error err = runner->Run(base::Context(), MakeJob("/w.bin", 4), reporter);
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    EXPECT_EQ(FileSHA256(downloads_ + "/w.bin"), base::SHA256Hex(body)) << c.what;
    // More than two requests show that the run really split the file and met the wrong answers; a
    // run that took everything from its first answer would prove nothing.
    EXPECT_GT(server_.RequestCount("/w.bin"), 2u) << c.what;
    // Removed so that the next case hashes its own file and not this one. Clearing the log
    // likewise restarts the request count.
    std::filesystem::remove(downloads_ + "/w.bin");
    server_.ClearLog();
  }
}

// 3 MiB in stretches of 256 KiB takes twelve answers, so at least eleven messages about a cut are
// expected. Each must say "1 of 6": every answer brought bytes, so the count starts again. If the
// count went on, the six tries would be used up well before the end of the file.
TEST_F(RunnerTest, ATryThatBroughtBytesStartsTheCountAgain) {
  const int64_t size = 3 * kMiB;
  auto route = testserver::Route::Generated(size, 23);
  route.close_after = 256 * 1024;  // every answer: twelve tries for the file
  server_.Serve("/cut.bin", route);
  // No pause between tries, since eleven of them would add up.
  auto runner = MakeRunner([](Options& o) { o.Backoff = [](int) { return base::Duration(0); }; });
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), MakeJob("/cut.bin", 1), reporter);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(FileSHA256(downloads_ + "/cut.bin"), testserver::PatternSHA256Hex(23, size));
  auto said = reporter.said();
  ASSERT_GE(said.size(), 11u);
  for (const std::string& line : said) EXPECT_TRUE(line.ends_with(", 1 of 6")) << line;
}

TEST_F(RunnerTest, TheOldPartFileCountsAsFreeSpace) {
  const int64_t size = 4 * kMiB;
  std::filesystem::create_directories(work_);
  {
    int fd = ::open(PartPath().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // fallocate reserves real disk blocks. Setting just the length would give a sparse file that
    // takes up almost no space, and there would be nothing to count. The descriptor is closed
    // before the test can be skipped.
    int rc = ::fallocate(fd, 0, 0, size);
    ::close(fd);
    if (rc != 0) GTEST_SKIP() << "no fallocate here";
  }
  server_.Serve("/again.bin", testserver::Route::Generated(size, 24));
  // The volume claims 1 MiB free for a file of 4 MiB, so the run can pass only if the 4 MiB the
  // old part file holds are counted as well.
  auto runner = MakeRunner([](Options& o) {
    o.FreeSpace = [](const std::string&) -> base::Result<platform::VolumeSpace> {
      return platform::VolumeSpace{.Free = static_cast<uint64_t>(kMiB), .Total = 1ull << 40};
    };
  });
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), MakeJob("/again.bin", 1), reporter);
  ASSERT_FALSE(err) << err.Message();
  // The old part file held only zeros, so the hash also shows that none of them were kept as
  // downloaded data.
  EXPECT_EQ(FileSHA256(downloads_ + "/again.bin"), testserver::PatternSHA256Hex(24, size));
}

// The name is free when the run starts and is taken while bytes arrive. The other file must
// survive untouched, and the download must move to the next free name and say so.
TEST_F(RunnerTest, AFileThatTookTheNameMeanwhileIsKept) {
  const int64_t size = 3 * kMiB;
  auto route = testserver::Route::Generated(size, 25);
  route.throttle = 4 * kMiB;
  server_.Serve("/taken.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  const std::string mine = downloads_ + "/taken.bin";
  std::atomic<bool> saved{false};
  reporter.OnProgress([&](const engine::Progress& p) {
    // Done above 0 means the download is under way. exchange lets just one call write the file,
    // even if progress is reported from several threads.
    if (p.Done > 0 && !saved.exchange(true)) testutil::WriteFile(mine, "the user's own");
  });
  base::Error err = runner->Run(base::Context(), MakeJob("/taken.bin", 2), reporter);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(mine), "the user's own");
  EXPECT_EQ(FileSHA256(downloads_ + "/taken (1).bin"), testserver::PatternSHA256Hex(25, size));
  // The second claim comes after the first name turned out to be taken, so the order is checked as
  // well.
  EXPECT_EQ(reporter.claims(), (std::vector<std::string>{"taken.bin", "taken (1).bin"}));
  auto said = reporter.said();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "Another file took the name \"taken.bin\" meanwhile, so it was saved as "
                      "\"taken (1).bin\""),
            said.end());
}

// Covers a run that fails before any byte of the file and one that is cut off after 1 MiB of 4 and
// can't be resumed. Neither may leave a work folder behind.
TEST_F(RunnerTest, AFailedRunLeavesNothingItCantContinueFrom) {
  auto gone = testserver::Route::Body("gone");
  gone.status = 404;
  server_.Serve("/gone.mp4", gone);
  auto cut = testserver::Route::Generated(4 * kMiB, 26);
  cut.ranges = false;  // not resumable: the next run starts from byte 0 anyway
  cut.close_after = kMiB;
  server_.Serve("/cut.mp4", cut);
  auto runner = MakeRunner();
  for (std::string name : {"gone.mp4", "cut.mp4"}) {
    ScriptedReporter reporter(downloads_);
    base::Error err = runner->Run(base::Context(), MakeJob("/" + name, 4), reporter);
    ASSERT_TRUE(err) << name;
    // The link check after this one uses symlink_status, which looks at the link itself. A plain
    // exists follows the link and would report a dangling one as absent, hiding just what the test
    // looks for.
    EXPECT_FALSE(std::filesystem::exists(work_)) << name << ": " << err.Message();
    // Nor a watch link to a part file that is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(downloads_ + "/" + name)))
        << name;
  }
}

}  // namespace
}  // namespace zorv::httpdl::testing
