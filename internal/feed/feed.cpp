/*
 * Fetches the signed envelope, proves it and remembers it. Refresh asks the server with the kept
 * ETag, hands a 200 body to Open, and puts it into state_ when it proves and isn't older than the
 * kept one; a 304 or a failure falls back to known(), which runs Open again on the kept envelope.
 * Open checks the signature before it parses the document, so no field is read from bytes that
 * didn't prove. mu_ guards state_ and version_, and save passes from mu_ to save_mu_ so that the
 * file is written while readers go on.
 */
#include "feed/feed.hpp"

#include <re2/re2.h>

#include <charconv>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "web/url.hpp"

namespace zorv::feed {

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(60);

// The envelope as the server sends it.
struct envelope {
  std::string Feed;
  std::string Signature;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("feed", &envelope::Feed),
                           base::json::F("signature", &envelope::Signature));
  }
};

const RE2& ytdlpPattern() {
  static const RE2 re(R"(^([a-z]+@)?\d{4}\.\d{2}\.\d{2}(\.\d+)?$)");
  return re;
}

const RE2& sha256Pattern() {
  static const RE2 re("^[0-9a-f]{64}$");
  return re;
}

// A whole number as Go's Atoi reads it: an optional sign, then decimal digits only.
std::optional<int64_t> wholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it ends here, as does the empty text.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so "4-beta" reads as 4 and is refused
  // because end isn't the end of the text; ec catches a number too large for int64_t.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

base::Error checkRelease(const Release& r) {
  if (!detail::parseVersion(r.Version)) {
    return base::Errorf("the feed's Zorv version %q isn't one", r.Version);
  }
  if (!detail::isHTTPS(r.Page)) {
    return base::Errorf("the feed's release page %q isn't an https address", r.Page);
  }
  // A release without installers passes. The map is sorted, so of several bad installers the first
  // kind in that order is named.
  for (const auto& [kind, file] : r.Files) {
    if (!detail::isHTTPS(file.URL) || !RE2::FullMatch(file.SHA256, sha256Pattern())) {
      return base::Errorf("the feed's %s installer isn't an https address and a SHA-256", kind);
    }
  }
  return {};
}

// An issued time as the messages write it: to the second, in UTC.
std::string toSecond(base::Time t) { return base::Time::FromUnix(t.Unix()).String(); }

}  // namespace

namespace detail {

std::optional<std::tuple<int64_t, int64_t, int64_t>> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  int64_t parts[3];
  for (int i = 0; i < 3; i++) {
    size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = wholeNumber(text.substr(0, dot));
    // wholeNumber accepts a sign, so the -1 of "0.-1.4" gets this far and is refused here.
    if (!n || *n < 0) return std::nullopt;
    parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return std::make_tuple(parts[0], parts[1], parts[2]);
}

bool isHTTPS(std::string_view text) {
  auto u = web::Parse(text);
  return u && base::AsciiEqualFold(u->Scheme, "https") && !u->Host.empty();
}

}  // namespace detail

std::optional<Release> Feed::Newer(std::string_view version) const {
  if (!Zorv) return std::nullopt;
  auto have = detail::parseVersion(version);
  auto offered = detail::parseVersion(Zorv->Version);
  if (!have || !offered) return std::nullopt;
  // Tuples compare from left to right as numbers, so 0.12.10 is newer than 0.12.9, which a
  // comparison of text would turn round. Equal versions give none.
  if (*offered > *have) return Zorv;
  return std::nullopt;
}

base::Result<Feed> Open(std::string_view body, std::string_view public_key) {
  envelope env;
  if (base::Error err = base::json::Unmarshal(body, &env)) {
    return base::Fail(base::Errorf("not a feed: %w", err));
  }
  auto doc = base::DecodeBase64(env.Feed);
  if (!doc) return base::Fail(base::Errorf("not a feed: %w", doc.error()));
  auto sig = base::DecodeBase64(env.Signature);
  if (!sig) return base::Fail(base::Errorf("not a feed: %w", sig.error()));

  // The signature covers the document's bytes after base64 decoding, not the base64 text or the
  // envelope around it. The length is tested first, so Ed25519Verify gets a key of the right size;
  // a wrong size gives the same message as a bad signature.
  if (public_key.size() != base::kEd25519PublicSize ||
      !base::Ed25519Verify(public_key, *doc, *sig)) {
    return base::Fail(base::New("the feed's signature doesn't match"));
  }

  Feed f;
  if (base::Error err = base::json::Unmarshal(*doc, &f)) {
    return base::Fail(base::Errorf("the feed can't be read: %w", err));
  }
  // The zero time means "no feed" to etag() and to callers, so a document without an issued time
  // can't be accepted.
  if (f.Issued.IsZero()) return base::Fail(base::New("the feed says nothing of when it was made"));
  if (!f.YtDLP.empty() && !RE2::FullMatch(f.YtDLP, ytdlpPattern())) {
    return base::Fail(base::Errorf("the feed's yt-dlp version %q isn't one", f.YtDLP));
  }
  if (f.Zorv) {
    if (base::Error err = checkRelease(*f.Zorv)) return base::Fail(err);
  }
  return f;
}

Checker::Checker(std::string url, std::string key, const std::string& state_path,
                 net::Options client_options)
    : url_(std::move(url)), key_(std::move(key)), file_(state_path), client_([&] {
        // Set before client_ is built from the options, this replaces whatever timeout the caller
        // gave.
        client_options.timeout = kClientTimeout;
        return std::move(client_options);
      }()) {
  // A failed load is logged and the checker goes on, so a damaged file doesn't stop it from
  // fetching.
  if (base::Error err = file_.Load(&state_)) {
    base::Logger::Default().Warn("couldn't read what Zorv knew of its feed", {{"err", err}});
  }
}

base::Result<std::shared_ptr<Checker>> NewChecker(std::string url, std::string_view key,
                                                  const std::string& state_path,
                                                  net::Options client_options) {
  auto raw = base::DecodeBase64(key);
  if (!raw || raw->size() != base::kEd25519PublicSize) {
    return base::Fail(base::New("the feed's key isn't an Ed25519 public key"));
  }
  return std::make_shared<Checker>(std::move(url), std::move(*raw), state_path,
                                   std::move(client_options));
}

// An envelope that was altered in the file, or signed with another key, counts as no feed at all.
Feed Checker::known() {
  if (state_.Envelope.empty()) return {};
  auto f = Open(state_.Envelope.text, key_);
  return f ? *f : Feed{};
}

Feed Checker::Known() {
  std::lock_guard lock(mu_);
  return known();
}

// The number and the copy are taken under one hold of mu_, so a higher number means a later state.
// If task A takes 1 and task B takes 2 but B writes first, saved_version_ is 2 and A returns
// without writing. Callers must not touch state_ afterwards, as the lock is gone.
void Checker::save(std::unique_lock<base::Mutex>& lock) {
  const uint64_t version = ++version_;
  state copy = state_;
  lock.unlock();
  std::lock_guard saving(save_mu_);
  if (version < saved_version_) return;  // a newer copy is on disk already
  // On failure saved_version_ stays as it was, and the change lives on in state_.
  if (base::Error err = file_.Save(copy)) {
    base::Logger::Default().Warn("couldn't keep what Zorv learned from its feed", {{"err", err}});
    return;
  }
  saved_version_ = version;
}

// The tag goes out only while the kept envelope still proves. Otherwise the server could answer
// 304 to a program that has no usable feed, and the body would not be sent again.
std::optional<std::string> Checker::etag() {
  std::lock_guard lock(mu_);
  if (state_.ETag.empty() || known().Issued.IsZero()) return std::nullopt;
  return state_.ETag;
}

base::Result<Checker::fetched> Checker::fetch(const base::Context& ctx) {
  net::Request request;
  request.url = url_;
  if (auto tag = etag()) request.headers.Set("If-None-Match", *tag);

  // One byte over the limit is read, so that a body of exactly the limit passes.
  constexpr size_t kReadCap = kMaxFeedSize + 1;
  int status = 0;
  std::string body;
  auto head = client_.Stream(
      ctx, request,
      [&](const net::Response& r) {
        status = r.status;
        return r.status == 200;
      },
      [&](std::string_view data) {
        // body can't grow past kReadCap, 65537 bytes: with 65000 read and a piece of 1000, 537 are
        // appended and the false below ends the reading.
        body.append(data.substr(0, kReadCap - body.size()));
        return body.size() < kReadCap;
      });
  if (!head) return base::Fail(head.error());
  if (status == 304) return fetched{};
  if (status != 200) {
    // HTTP/2 responses carry no reason phrase, so the standard text for the status fills in.
    std::string reason = head->reason.empty() ? std::string(net::StatusText(status)) : head->reason;
    return base::Fail(
        base::Errorf("%s: %s", base::NoQuery(url_), base::Sprintf("%d %s", status, reason)));
  }
  if (body.size() >= kReadCap) return base::Fail(base::New("the feed is too large"));
  return fetched{std::move(body), head->headers.Get("ETag")};
}

std::pair<Feed, base::Error> Checker::Refresh(const base::Context& ctx) {
  if (url_.empty()) return {Known(), {}};
  // Fetching and proving run without mu_, so another task may accept a feed meanwhile; that is why
  // known() is asked again under the lock below.
  auto got = fetch(ctx);
  if (!got) return {Known(), got.error()};
  if (!got->body) return {Known(), {}};
  auto fresh = Open(*got->body, key_);
  if (!fresh) return {Known(), base::Errorf("the feed was refused: %w", fresh.error())};

  std::unique_lock lock(mu_);
  Feed have = known();
  // Equal times pass, so a feed can be replaced by another with the same issued time. The
  // comparison uses the full time, while the message shows whole seconds.
  if (fresh->Issued.Before(have.Issued)) {
    return {have, base::Errorf("the feed is older (%s) than the one Zorv has (%s)",
                               toSecond(fresh->Issued), toSecond(have.Issued))};
  }
  // Envelope and tag change together under mu_, so the tag sent later belongs to the body kept; a
  // response without a tag clears the old one.
  state_.Envelope.text = std::move(*got->body);
  state_.ETag = std::move(got->etag);
  save(lock);
  return {*fresh, {}};
}

bool Checker::Tell(const std::optional<Release>& release) {
  if (!release) return false;
  std::unique_lock lock(mu_);
  // Test and change share one hold of mu_, so of two tasks asking about the same new release just
  // one gets true. Versions are compared as text here.
  if (state_.Told == release->Version) return false;
  state_.Told = release->Version;
  save(lock);
  return true;
}

}  // namespace zorv::feed
