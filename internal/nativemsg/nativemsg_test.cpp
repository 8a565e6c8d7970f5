/*
 * Feeds byte strings through real pipes to the frame reader and checks the bodies and errors that
 * come out, then tests the writer, the field reader, the environment filter and the allow-list
 * directly. Header and Frame build the input, and Fed writes it from a second thread while the
 * test reads until an error other than ErrTooLarge.
 */
#include "nativemsg/nativemsg.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "nativemsg/head.hpp"

namespace zorv::nativemsg {
namespace {

// Takes any length, whatever follows it, so a test can announce 5 bytes and send 2. The bytes are
// in the processor's own order, as readFrame expects.
std::string Header(uint32_t n) {
  std::string h(4, '\0');
  std::memcpy(h.data(), &n, 4);
  return h;
}
std::string Frame(std::string_view body) { return Header(body.size()) + std::string(body); }

// A reader over bytes written into a pipe by a task of its own.
struct Fed {
  explicit Fed(std::string bytes) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // A thread is needed because a pipe holds far less than the 8 MiB inputs: writing them before
    // reading would block forever. The lambda owns its copy of the bytes, and closing its end is
    // what gives the reader the end of input.
    writer = std::jthread([fd = fds[1], bytes = std::move(bytes)] {
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    reader = std::make_unique<FrameReader>(fds[0]);
  }
  ~Fed() {
    // The writer is joined while the read end is still open, so a test must read to the end or
    // feed no more than the pipe can hold.
    reader.reset();
    writer.join();
    ::close(fds[0]);
  }
  int fds[2];
  std::jthread writer;
  std::unique_ptr<FrameReader> reader;
};

TEST(Frames, Reading) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want;  // bodies, then the error that ended reading
  } cases[] = {
      {"two frames", Frame("{\"a\":1}") + Frame("[]"), {"{\"a\":1}", "[]", "EOF"}},
      {"empty body", Frame("") + Frame("x"), {"", "x", "EOF"}},
      {"nothing at all", "", {"EOF"}},
      {"cut inside the header", "\x05\x00", {"unexpected EOF"}},
      {"whole header, no body", Header(5), {"EOF"}},
      {"body cut short", Header(5) + "ab", {"unexpected EOF"}},
      {"over the limit, then a frame",
       Header(kMaxFromBrowser + 1) + std::string(kMaxFromBrowser + 1, 'z') + Frame("next"),
       {"message too large", "next", "EOF"}},
      {"exactly the limit", Frame(std::string(kMaxFromBrowser, 'q')), {"8388608 bytes", "EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed(c.input);
    std::vector<std::string> got;
    for (;;) {
      auto f = fed.reader->readFrame();
      if (f) {
        // Large bodies are noted by size only, which keeps a failure's output readable.
        got.push_back(f->size() > 1000 ? std::to_string(f->size()) + " bytes" : *f);
        continue;
      }
      got.push_back(f.error().Message());
      // An oversized frame has been read past, so the next one can still be read; other errors end
      // the input.
      if (!base::Is(f.error(), ErrTooLarge)) break;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Frames, FuzzNeverCrashes) {
  // The fixed seed makes each run use the same inputs, so a crash can be repeated.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; round++) {
    std::string input;
    int frames = rng() % 6;
    for (int i = 0; i < frames; i++) {
      // About one header in four announces a random 32-bit length, mostly far beyond the 399 bytes
      // that can follow, so later headers get swallowed as body.
      uint32_t len = rng() % 4 == 0 ? static_cast<uint32_t>(rng()) : rng() % 300;
      input += Header(len);
      size_t body = std::min<size_t>(len, rng() % 400);
      for (size_t b = 0; b < body; b++) input.push_back(static_cast<char>(rng()));
    }
    // About a third of the inputs are cut at a random point, perhaps in mid-header or down to
    // nothing.
    if (rng() % 3 == 0) input.resize(rng() % (input.size() + 1));
    Fed fed(input);
    for (int i = 0; i < 20; i++) {
      auto f = fed.reader->readFrame();
      if (f) {
        // Fuzzing: only that reading never crashes counts.
        (void)kindOf(*f);
        continue;
      }
      if (!base::Is(f.error(), ErrTooLarge)) break;
    }
  }
}

TEST(Frames, WritingRefusesOverOneMebibyte) {
  int fds[2];
  // Non-blocking, so that reading an empty pipe would fail the test and not hang it.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_TRUE(base::Is(writeFrame(fds[1], std::string(kMaxToBrowser + 1, 'a')), ErrTooLarge));
  ASSERT_FALSE(writeFrame(fds[1], "{}"));
  char buf[16];
  // Four header bytes and two of body; more would mean that the refused frame had left something
  // in the pipe.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), Header(2) + "{}");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Frames, TypeAndRid) {
  struct Case {
    std::string frame, type, rid;
  } cases[] = {
      {R"({"type":"ping","rid":1})", "ping", "1"},
      {R"({"TYPE":"ping","rid": "a\u00e9" })", "ping", R"("a\u00e9")"},
      {R"({"type":5,"rid":{"x":[1, 2]}})", "", R"({"x":[1, 2]})"},
      {R"(["ping"])", "", ""},
      {"not json", "", ""},
      {R"({"rid":null})", "", "null"},
  };
  // A numeric "type" still yields its "rid", which a refusal needs. The "rid" is compared as raw
  // text, with escapes and inner spaces kept and the space around it dropped.
  for (const auto& c : cases) {
    detail::Head h = detail::headOf(c.frame);
    EXPECT_EQ(kindOf(c.frame), c.type) << c.frame;
    EXPECT_EQ(h.rid, c.rid) << c.frame;
  }
}

TEST(Environment, WithoutBrowserHacks) {
  EXPECT_EQ(withoutBrowserHacks({"PATH=/bin", "LD_PRELOAD=/x.so", "CHROME_WRAPPER=1", "HOME=/h",
                                 "LD_LIBRARY_PATH=/l", "chrome_small=1", "CHROME_DESKTOP",
                                 "LD_PRELOADED=1"}),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "chrome_small=1", "LD_PRELOADED=1"}));
}

TEST(Allowed, ConfigAndConfirmAreNot) {
  EXPECT_TRUE(allowed("ping"));
  EXPECT_TRUE(allowed("resolve_failed"));
  EXPECT_FALSE(allowed("config"));
  EXPECT_FALSE(allowed("confirm"));
  // Run handles "attach" itself, as the first frame; it is not passed on.
  EXPECT_FALSE(allowed("attach"));
  EXPECT_FALSE(allowed("Ping"));
}

}  // namespace
}  // namespace zorv::nativemsg
