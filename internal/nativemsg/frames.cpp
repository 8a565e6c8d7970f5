/*
 * Cuts a byte stream into length-prefixed frames, writes such frames, and inspects or rewrites
 * their JSON for the relay. FrameReader waits on its input and on a wake pipe together, so another
 * task can end a blocked read; readFrame fetches first the header, then the body through readFull.
 * headOf validates a frame before reading its fields, while oneLine opens the object without a
 * check, so it must only be given a frame that headOf has accepted.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/utf8.hpp"
#include "nativemsg/head.hpp"
#include "nativemsg/nativemsg.hpp"

namespace zorv::nativemsg {

namespace {

// The 24 request types passed on to the desktop program.
constexpr std::string_view kAllowed[] = {
    "ping",     "list",           "subscribe", "add",       "have",       "probe",
    "sniff",    "playlist",       "links",     "kind",      "look",       "show",
    "resolved", "resolve_failed", "spotify",   "pause",     "resume",     "retry",
    "remove",   "open",           "reveal",    "pause_all", "resume_all", "clear_done",
};

}  // namespace

FrameReader::FrameReader(int fd) : fd_(fd) {
  // If no pipe can be made, both ends stay -1: readFull then polls the input alone, and Stop does
  // nothing.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

// The wake pipe and standard input are pipes the reader polls, not files: they stay on the
// system calls.
FrameReader::~FrameReader() {
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

// The byte is never read back, so the pipe stays readable and later reads end with ErrStopped too;
// a stopped reader can't be used again.
void FrameReader::Stop() {
  // A full pipe already holds a wake-up.
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
}

std::pair<size_t, base::Error> FrameReader::readFull(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {got, base::PathError("read", "standard input", errno)};
    }
    // Looked at before the input, so a stop wins even while the browser keeps sending.
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) return {got, ErrStopped};
    // Asks for no more than is still missing, so the bytes of the next frame stay in the
    // descriptor.
    ssize_t r = ::read(fd_, p + got, n - got);
    if (r < 0) {
      // With EAGAIN the loop goes back to poll, so a non-blocking descriptor works as well.
      if (errno == EINTR || errno == EAGAIN) continue;
      return {got, base::PathError("read", "standard input", errno)};
    }
    // The count tells a clean end from a cut: no header byte gives ErrEOF, two of the four give
    // ErrUnexpectedEOF.
    if (r == 0) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
    got += static_cast<size_t>(r);
  }
  return {got, {}};
}

base::Result<std::string> FrameReader::readFrame() {
  unsigned char header[4];
  if (auto [n, err] = readFull(reinterpret_cast<char*>(header), 4); err) {
    return base::Fail(err);
  }
  uint32_t length = 0;
  std::memcpy(&length, header, 4);  // the processor's own byte order, as the browser writes it
  if (length > kMaxFromBrowser) {
    // Read past the body in small pieces: the announced size is never allocated.
    char sink[64 << 10];
    // A length of 8388609, one over the limit, takes 128 full pieces of 65536 bytes and a last one
    // of 1 byte. After that the reader stands at the next header, which lets callers carry on
    // after ErrTooLarge.
    size_t left = length;
    while (left > 0) {
      auto [n, err] = readFull(sink, std::min(left, sizeof sink));
      left -= n;
      // The error isn't returned: the caller gets ErrTooLarge, and its next readFrame runs into
      // the end of input or the stop.
      if (err) break;
    }
    return base::Fail(ErrTooLarge);
  }
  std::string body(length, '\0');
  if (length == 0) return body;
  auto [n, err] = readFull(body.data(), length);
  if (err) {
    // A whole header with nothing after it is the plain end of input.
    if (base::Is(err, ErrEOF) || base::Is(err, ErrUnexpectedEOF)) {
      return base::Fail(n == 0 ? ErrEOF : ErrUnexpectedEOF);
    }
    return base::Fail(err);
  }
  return body;
}

base::Error writeFrame(int fd, std::string_view body) {
  if (body.size() > kMaxToBrowser) return ErrTooLarge;
  std::string frame(4 + body.size(), '\0');
  // The cast can't lose anything, since the size was just limited to 1 MiB.
  uint32_t length = static_cast<uint32_t>(body.size());
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return base::WriteAll(fd, frame, "standard output");
}

namespace detail {

Head headOf(std::string_view frame) {
  Head h;
  // A set error means invalid JSON; the untouched Head then has ok false and both texts empty.
  if (base::json::Validate(frame)) return h;
  base::json::Source s(frame);
  if (s.Peek() != base::json::Value::Type::kObject) return h;
  h.ok = true;
  // True until a "type" of another kind is met, so an absent or null one passes as empty text,
  // which allowed() then turns down.
  h.type_is_text = true;
  s.BeginObject();
  std::string key;
  while (s.NextKey(&key)) {
    if (base::json::EqualFold(key, "type")) {
      if (s.Peek() == base::json::Value::Type::kString) {
        // With repeated keys the last text wins, but a single "type" that is neither text nor null
        // fails the frame for good.
        h.type.clear();
        s.String(&h.type);
      } else if (s.Peek() == base::json::Value::Type::kNull) {
        s.Null();
      } else {
        h.type_is_text = false;
        s.Skip();
      }
    } else if (base::json::EqualFold(key, "rid")) {
      h.rid = std::string(s.Raw());
    } else {
      s.Skip();
    }
  }
  return h;
}

}  // namespace detail

std::string oneLine(std::string_view frame) {
  base::json::Source s(frame);
  std::string out = "{";
  s.BeginObject();
  std::string key;
  while (s.NextKey(&key)) {
    // Anything beyond the opening brace means that a member has been written already.
    if (out.size() > 1) out += ',';
    base::json::AppendQuoted(out, key);
    out += ':';
    std::string_view raw = s.Raw();
    // A "rid" that isn't valid UTF-8 takes the ordinary path below and is encoded anew like the
    // other members.
    if (base::json::EqualFold(key, "rid") && base::ValidUTF8(raw)) {
      for (char c : raw) out += c == '\n' || c == '\r' ? ' ' : c;
      continue;
    }
    auto value = base::json::Parse(raw);
    out += value ? base::json::Marshal(*value) : "null";
  }
  out += '}';
  return out;
}

std::string kindOf(std::string_view frame) {
  detail::Head h = detail::headOf(frame);
  return h.ok && h.type_is_text ? h.type : "";
}

bool allowed(std::string_view type) {
  // Exact and case-sensitive, unlike the match on the key: "TYPE" is accepted as a key, but "Ping"
  // is not a known value.
  for (std::string_view a : kAllowed) {
    if (a == type) return true;
  }
  return false;
}

std::vector<std::string> withoutBrowserHacks(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    std::string_view name(entry);
    // An entry without "=" is compared as a whole. The loader's names must match fully, so
    // LD_PRELOADED=1 stays, while CHROME_ is a prefix.
    if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (name == "LD_PRELOAD" || name == "LD_LIBRARY_PATH" || name.starts_with("CHROME_")) continue;
    out.push_back(entry);
  }
  return out;
}

base::Error quiet(const base::Error& err) {
  // ErrUnexpectedEOF is still reported: input cut in mid-frame isn't a clean end.
  if (base::Is(err, ErrEOF)) return {};
  return err;
}

}  // namespace zorv::nativemsg
