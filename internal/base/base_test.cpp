/*
 * Checks the base library through its public calls, from errors and formatting to contexts,
 * timers, queues, logs and child processes. Many tests use real threads, clocks and processes, so
 * their waits have generous limits that a slow machine shouldn't reach. Some change state that the
 * whole process shares, namely the TZ variable, the default logger and descriptor 100, and put it
 * back before they end. The process tests need sh and tr, and one of them reads /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/number.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace zorv::base {
namespace {

using namespace std::chrono_literals;

// A payload for MakeKind; As finds it again by its type and gives access to the status.
struct Refused {
  int status = 0;
};

TEST(Error, WrapIsAndAs) {
  const Error sentinel = New("no such download");
  Error kind = MakeKind(Refused{404}, "refused (HTTP 404)");
  // Both %w errors stay reachable through this error and through the Wrap after it: the sentinel
  // by Is, the payload by As.
  Error err = Errorf("run: %w; also %w", sentinel, kind);
  err = Wrap(err, "engine");
  EXPECT_EQ(err.Message(), "engine: run: no such download; also refused (HTTP 404)");
  EXPECT_TRUE(Is(err, sentinel));
  // Is goes by identity and not by text, so a new error with the same words doesn't match.
  EXPECT_FALSE(Is(err, New("no such download")));
  ASSERT_NE(As<Refused>(err), nullptr);
  EXPECT_EQ(As<Refused>(err)->status, 404);
  EXPECT_EQ(As<int>(err), nullptr);
  // Wrapping no error gives no error, so a result can be wrapped without a check first. Join in
  // the same way skips empty entries and puts a newline between the rest.
  EXPECT_FALSE(Wrap(Error(), "nothing"));
  EXPECT_EQ(Join({Error(), New("a"), New("b")}).Message(), "a\nb");
}

TEST(Format, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  // The rows follow Go's rules: a duration drops the units it doesn't need (3723 seconds is
  // 1h2m3s), %x writes two digits for each byte, and a verb without an argument leaves a marker in
  // the text instead of failing.
  std::vector<Case> cases = {
      {Sprintf("%s is %d", "x", 42), "x is 42"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%02d:%02d", 5, 7), "05:07"},
      {Sprintf("%.1f%%", 12.345), "12.3%"},
      {Sprintf("%v", std::chrono::seconds(20)), "20s"},
      {Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {Sprintf("%v", std::chrono::seconds(3723)), "1h2m3s"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%v", std::chrono::milliseconds(250)), "250ms"},
      {Sprintf("%v", Duration(0)), "0s"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {Sprintf("%-4s|%4s", "ab", "cd"), "ab  |  cd"},
      {Sprintf("%v", New("boom")), "boom"},
      {Sprintf("%d", int64_t{-12}), "-12"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%d"), "%!d(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Time, RFC3339RoundTrip) {
  // The zero Time is the start of year 1, not the Unix epoch, so it sorts before times that lie
  // before 1970, as the last check shows.
  EXPECT_EQ(Time().String(), "0001-01-01T00:00:00Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  // None of these fractions ends in a zero, so each text comes back exactly. The last one lies
  // before 1970, where the seconds are negative and the fraction still counts forward.
  for (std::string text : {"2026-12-14T13:30:01Z", "2026-12-14T13:30:01.000000001Z",
                           "1999-02-28T23:59:59.5Z", "1969-12-31T23:59:59.25Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->String(), text);
  }
  // The offset is folded into UTC: 13:30:01 at two and a half hours behind is 16:00:01Z.
  EXPECT_EQ(ParseRFC3339("2026-12-14T13:30:01-02:30")->String(), "2026-12-14T16:00:01Z");
  EXPECT_FALSE(ParseRFC3339("2026-12-14 nope"));
  EXPECT_LT(Time(), Time::FromUnix(-1000));
}

TEST(Context, CancelDeadlineAndChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, 10s);
  std::atomic<int> calls = 0;
  // The registration has to be kept in a variable, because letting it go withdraws the callback.
  auto reg = child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.WaitFor(1s));
  // The child ends with its parent long before its own 10 seconds, and its error is the parent's
  // cancellation, not a deadline.
  EXPECT_TRUE(Is(child.Err(), kCanceled));
  EXPECT_EQ(calls.load(), 1);
  child_cancel();

  auto [timed, timed_cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(timed.WaitFor(5s));
  EXPECT_TRUE(Is(timed.Err(), kDeadlineExceeded));
  timed_cancel();
  // The first reason stays: cancelling after the deadline doesn't turn the error into a
  // cancellation.
  EXPECT_TRUE(Is(timed.Err(), kDeadlineExceeded));

  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
}

// The timer thread sleeps until its earliest timer: one set for sooner wakes it, and one set for
// later than another still fires, after it, whichever order they were set in.
TEST(Timer, FiresEachTimerWhateverOrderTheyAreSetIn) {
  // The callbacks share ownership of the queue, so one that fires late still has something to
  // write to. Eight places are enough for the six timers set here, so no TrySend is refused for
  // lack of room.
  auto fired = std::make_shared<Chan<int>>(8);
  auto at = [fired](Duration d, int n) {
    return Timer::After(d, [fired, n] { fired->TrySend(n); });
  };
  // Waits at most 10 seconds and gives -1 on failure, a number that no timer here sends.
  auto next = [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    std::optional<int> n = fired->Recv(ctx);
    cancel();
    return n.value_or(-1);
  };
  // The far timer goes first so that the thread is already set for an hour ahead. The next one
  // arrives in time only if setting it wakes the thread.
  Timer far = at(1h, 0);
  Timer soon = at(30ms, 1);
  EXPECT_EQ(next(), 1);
  // The thread sleeps until the earlier one, then finds the later one.
  Timer earlier = at(20ms, 2);
  Timer later = at(60ms, 3);
  EXPECT_EQ(next(), 2);
  EXPECT_EQ(next(), 3);
  // It sleeps until the stopped one was due, then finds the later one.
  Timer stopped = at(300ms, 4);
  // Stop answers true because the callback hasn't run. The next number received is 5, which shows
  // that 4 was never sent.
  EXPECT_TRUE(stopped.Stop());
  Timer after_stopped = at(350ms, 5);
  EXPECT_EQ(next(), 5);
  EXPECT_TRUE(far.Stop());
}

TEST(Context, ReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration dies at the closing brace, before the cancel, and takes the callback with
    // it.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Chan, TrySendEvictAndRecv) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  // The queue is full with 1 and 2, so sending 4 drops the 1 and leaves 2 and 4 in order.
  EXPECT_TRUE(ch.SendEvictingOldest(4));
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 4);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The queue is empty and still open, so this call waits until the other thread cancels the
  // context.
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  t.join();

  std::thread producer([&] { ch.Send(Context::Background(), 7); });
  EXPECT_EQ(ch.Recv(), 7);
  producer.join();
  ch.Close();
  // A closed queue takes no more values, and receiving from it when empty returns at once instead
  // of waiting.
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

// Values already waiting are handed out in order whatever the context says; only an empty queue
// answers for the context's end or for being closed.
TEST(Chan, RecvTakesWhatWaitsBeforeAnEndedContextOrAClose) {
  Chan<int> ch(4);
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_EQ(ch.Recv(ended), 1);
  EXPECT_EQ(ch.Recv(ended), 2);
  EXPECT_EQ(ch.Recv(ended), std::nullopt);

  ASSERT_TRUE(ch.TrySend(3));
  ch.Close();
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(ended), std::nullopt);
}

// Log lines carry the local time with milliseconds and the zone's offset, "Z" for UTC.
TEST(Log, LocalTimeWithMilliseconds) {
  // The value is copied because setenv may invalidate the pointer from getenv. Whether TZ was set
  // at all is kept apart, so that an unset variable isn't restored as an empty one.
  std::string old_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had_tz = std::getenv("TZ") != nullptr;
  Record r;
  r.time = Time::FromUnix(1797255001, 500000000);  // 2026-12-14T13:30:01.5Z
  r.message = "m";
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count westward, so "XXX-1:30" lies east of UTC and prints +01:30, moving
  // 13:30 to 15:00. "YYY5" lies five hours west and prints -05:00.
  for (const Case& c : {Case{"UTC0", "time=2026-12-14T13:30:01.500Z level=INFO msg=m"},
                        Case{"XXX-1:30", "time=2026-12-14T15:00:01.500+01:30 level=INFO msg=m"},
                        Case{"YYY5", "time=2026-12-14T08:30:01.500-05:00 level=INFO msg=m"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // A failed EXPECT lets the loop go on, so the zone is still restored at the end.
    EXPECT_EQ(FormatRecord(r), c.want) << c.tz;
  }
  if (had_tz) {
    ::setenv("TZ", old_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Log, KeyValueLinesWithoutQueries) {
  std::vector<std::string> lines;
  Logger log = Logger::ToFunction([&](const Record& r) { lines.push_back(FormatRecord(r)); });
  // Fields given to With come before those of the call itself, and a value with a blank in it is
  // quoted. The time in front varies, so the check searches from the level on.
  log.With({{"id", "abc"}}).Warn("saving list", {{"err", New("disk full")}, {"n", 3}});
  // Keys follow the same quoting: a blank or an equals sign in one would otherwise make the line
  // ambiguous.
  log.Info("download removed", {{"id", "x"}, {"file deleted", false}, {"a=b", "\"c\""}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=WARN msg=\"saving list\" id=abc err=\"disk full\" n=3"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(
      lines[1].ends_with(R"( msg="download removed" id=x "file deleted"=false "a=b"="\"c\"")"))
      << lines[1];
  EXPECT_EQ(NoQuery("https://h/x.zip?token=secret#frag"), "https://h/x.zip");
}

TEST(UTF8, CutRepairCount) {
  std::string s = "a\xc3\xa9\xe6\x97\xa5";  // a é 日
  // The second character fills bytes 1 and 2 and the third bytes 3 to 5. A cut at 2 would split
  // the former and falls back to 1; a cut at 5 falls back to 3.
  EXPECT_EQ(CutUTF8(s, 2), "a");
  EXPECT_EQ(CutUTF8(s, 3), "a\xc3\xa9");
  EXPECT_EQ(CutUTF8(s, 5), "a\xc3\xa9");
  EXPECT_EQ(RuneCount(s), 3u);
  // Two bad bytes in a row become one replacement character. The literal is split because the hex
  // escape would otherwise take the "b" as another digit.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
}

TEST(Process, LinesExitAndCancel) {
  // The output mixes a plain newline, a CR LF and a last line without an ending; all three must
  // arrive as bare lines.
  Command cmd{.program = "sh",
              .args = {"-c", "printf 'one\\ntwo\\r\\nthree'; echo err >&2; exit 3"}};
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p);
  std::vector<std::string> out, err;
  EXPECT_FALSE((*p)->ReadLines(
      Context::Background(), [&](std::string_view l) { out.emplace_back(l); },
      [&](std::string_view l) { err.emplace_back(l); }));
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err"}));
  // The exit code comes from Wait. Reading the lines above reported no error even though the tool
  // failed.
  EXPECT_EQ((*p)->Wait().code, 3);

  // A tool run within a limit: a non-zero exit is an answer, the limit passing is an error.
  auto done =
      RunTool(Context::Background(),
              Command{.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 4"}}, 30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "out\n");
  EXPECT_EQ(done->err, "err\n");
  EXPECT_EQ(done->status.code, 4);
  auto start = MonoClock::now();
  // The background sleep inherits the output pipes, so ending the shell alone would leave them
  // open for 30 seconds. The check below allows only 5.
  auto r = RunTool(Context::Background(),
                   Command{.program = "sh", .args = {"-c", "sleep 30 & sleep 30; wait"}}, 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  EXPECT_LT(MonoClock::now() - start, 5s);

  // A program that can't be run is reported by Start itself, with its path in the message.
  auto missing = Process::Start(Command{.program = "/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/nonexistent/tool"), std::string::npos);
}

// A child fed through its standard input hands its output back raw, as it comes.
TEST(Process, StdinPipeAndRawOutput) {
  auto p = Process::Start(Command{.program = "tr", .args = {"a-z", "A-Z"}, .pipe_stdin = true});
  ASSERT_TRUE(p);
  // The descriptor is handed out once and then belongs to the caller, who has to close it; a
  // second call gets -1.
  int in = (*p)->TakeStdin();
  ASSERT_GE(in, 0);
  EXPECT_EQ((*p)->TakeStdin(), -1);
  // This is more than a Linux pipe holds by default, so the writing needs its own thread. Without
  // one, the test and tr could each wait for the other to read. Closing the descriptor afterwards
  // is what tells tr that its input has ended.
  std::string text(100000, 'x');
  std::thread writer([&] {
    EXPECT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(in);
  });
  std::string out;
  int ends = 0;
  EXPECT_FALSE((*p)->ReadRaw(Context::Background(), [&](int stream, std::string_view data) {
    // An empty piece marks the end of a stream, so two are expected, one each for standard output
    // and standard error.
    if (data.empty()) ends++;
    if (stream == 0) out.append(data);
  }));
  writer.join();
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(out, std::string(100000, 'X'));
  EXPECT_TRUE((*p)->Wait().ok());
}

}  // namespace
}  // namespace zorv::base

namespace zorv::base {
namespace {

TEST(Process, ChildrenGetNoInheritedDescriptors) {
  // A descriptor opened without close-on-exec, as some libraries do.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, and the fixed number lets the shell look for it by
  // name. In the shell's own command $$ is its process ID.
  ASSERT_GE(::dup2(fd, 100), 0);
  ::close(fd);
  auto out =
      RunCommand(Context::Background(),
                 Command{.program = "sh",
                         .args = {"-c", "[ -e /proc/$$/fd/100 ] && echo open || echo closed"}});
  ::close(100);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "closed\n");

  // The log file is opened close-on-exec.
  std::string name = "zorv-log-cloexec-" + std::to_string(::getpid()) + ".log";
  std::string path = (std::filesystem::path(::testing::TempDir()) / name).string();
  // Success is an empty error, hence ASSERT_FALSE.
  ASSERT_FALSE(Logger::ConfigureDefault(path, Level::kInfo));
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Descriptors that aren't files or are already gone give another target or an empty path, and
    // the error code keeps the latter from throwing.
    if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
    found = true;
    int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
  // The empty path takes the default logger off the file before the file is removed.
  ASSERT_FALSE(Logger::ConfigureDefault("", Level::kInfo));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zorv::base

namespace zorv::base {
namespace {

// Converting a double that doesn't fit an integer is undefined in C++, so Saturate has to settle
// those cases itself: too large or too small gives the nearest limit, NaN gives 0, and the rest is
// cut towards zero.
TEST(Number, OutsideNumbersSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    int64_t want;
  };
  // The third input can't be held exactly and rounds up to 2^63, one past the maximum, so it must
  // be capped. The fourth, 2^63 - 1024, is the largest double below that and converts exactly.
  for (const Case& c : std::vector<Case>{{1.9, 1},
                                         {-1.9, -1},
                                         {9223372036854775807.0, kMax},
                                         {9223372036854774784.0, 9223372036854774784},
                                         {1e300, kMax},
                                         {-1e300, kMin},
                                         {inf, kMax},
                                         {-inf, kMin},
                                         {std::nan(""), 0}}) {
    EXPECT_EQ(Saturate<int64_t>(c.in), c.want) << c.in;
  }
  EXPECT_EQ(Saturate<int>(3e9), std::numeric_limits<int>::max());
  EXPECT_EQ(Saturate<int>(-3e9), std::numeric_limits<int>::min());
  EXPECT_EQ(Saturate<uint64_t>(-5), 0u);
  EXPECT_EQ(Saturate<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(SaturatingAdd(40, 2), 42);
  EXPECT_EQ(SecondsDuration(1e300), Duration(kMax));
  EXPECT_EQ(SecondsDuration(1.5), std::chrono::milliseconds(1500));
  // The true distance is nearly twice the largest Duration, so a plain subtraction would overflow.
  EXPECT_EQ(DurationDistance(Duration(kMin), Duration(kMax)), Duration(kMax));
  EXPECT_EQ(DurationDistance(std::chrono::seconds(1), std::chrono::seconds(3)),
            std::chrono::seconds(2));
}

}  // namespace
}  // namespace zorv::base

namespace zorv::base {
namespace {

// A logger copied from the default before the log file is opened (as the engine does at start)
// writes to that file afterwards, and reconfiguring from several threads at once is safe.
TEST(LogTest, CopiesOfTheDefaultFollowItsLaterFile) {
  // The process ID in the name keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("zorv-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Logger copy = Logger::Default().With({{"part", "engine"}});
  ASSERT_FALSE(Logger::ConfigureDefault((dir / "a.log").string()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    // Four threads keep logging through the one copy while the loop below reconfigures the default
    // logger 20 times.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; j++) copy.Info("busy", {{"i", i}});
    });
  }
  for (int j = 0; j < 20; j++) ASSERT_FALSE(Logger::ConfigureDefault((dir / "b.log").string()));
  for (auto& t : threads) t.join();
  // Written after the threads have ended and the last change is done, so this line must be in
  // b.log. The busy lines aren't counted.
  copy.Info("after the file was opened");
  ASSERT_FALSE(Logger::ConfigureDefault(""));
  std::ifstream in(dir / "b.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("msg=\"after the file was opened\" part=engine"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv::base
