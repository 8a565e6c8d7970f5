// Asking a browser for a page's fresh media address, and for a Spotify session.
#include "base/json.hpp"
#include "protocol/internal.hpp"
#include "protocol/protocol.hpp"
#include "store/store.hpp"

namespace zorv::protocol {

namespace {

// Also the reply to an answer whose token is known but which comes from another connection.
const base::Error kNothingAsked = base::New("nothing asked for that");
const base::Error kNoVideoPlayed = base::New("no video played");
const base::Error kNoStream = base::New("the browser found no stream to download");

// The most caption tracks taken from one answer.
constexpr size_t kMaxTracks = 30;

// When err is set, Resolve returns it and ignores src.
struct resolveAnswer {
  Source src;
  base::Error err;
};

}  // namespace

// The channel has room for one answer, so TrySend can leave it there before Resolve starts
// receiving.
struct Handler::pendingResolve {
  explicit pendingResolve(Client c) : conn(std::move(c)) {}
  Client conn;
  base::Chan<resolveAnswer> answer{1};
};

// Prefers recent_ while it still subscribes, else the first subscriber that has an entry in
// conns_. Null means neither was found.
Handler::Client Handler::browser() {
  std::lock_guard lock(mu_);
  if (recent_ && subscribers_.contains(recent_.get())) return recent_;
  for (const auto& [key, build] : subscribers_) {
    auto it = conns_.find(key);
    if (it != conns_.end()) return it->second;
  }
  return nullptr;
}

// Looks again every 250 ms. Null means ctx ended first, which is why Resolve then reports
// ctx.Err().
Handler::Client Handler::waitForBrowser(const base::Context& ctx) {
  for (;;) {
    if (Client c = browser()) return c;
    if (ctx.WaitFor(std::chrono::milliseconds(250))) return nullptr;
  }
}

base::Result<Source> Handler::Resolve(const base::Context& ctx, const ResolveRequest& request) {
  Client c = browser();
  bool adopt = false;
  // The page is opened only for a Show request with no subscriber. If OpenPage fails, c stays null
  // and the result is ErrNoBrowser.
  if (!c && request.Show && o_.Window && !o_.Window->OpenPage(request.Page)) {
    c = waitForBrowser(ctx);
    if (!c) return base::Fail(ctx.Err());
    adopt = true;
  }
  if (!c) return base::Fail(ErrNoBrowser);

  std::string token = store::RandomHex(8);
  // The question is registered before it is sent, so that even an immediate answer finds its
  // token.
  auto pending = std::make_shared<pendingResolve>(c);
  {
    std::lock_guard lock(mu_);
    resolving_[token] = pending;
  }
  // Removes the entry on every way out, including a failed send. Erasing a token that resolved or
  // browserGone already took out does nothing.
  struct Forget {
    Handler* h;
    const std::string& token;
    ~Forget() {
      std::lock_guard lock(h->mu_);
      h->resolving_.erase(token);
    }
  } forget{this, token};

  std::string message =
      "{\"type\":\"resolve\",\"token\":" + jsonText(token) + ",\"page\":" + jsonText(request.Page);
  if (request.Show) {
    message += ",\"show\":true,\"file\":" + std::string(request.File ? "true" : "false") +
               ",\"name\":" + jsonText(request.Name) +
               ",\"adopt\":" + std::string(adopt ? "true" : "false");
  }
  message += "}";
  if (c->conn->SendRaw(message)) return base::Fail(ErrNoBrowser);

  auto answer = pending->answer.Recv(ctx);
  if (!answer) {
    // A browser gone meanwhile has nothing left to cancel.
    (void)c->conn->SendRaw("{\"type\":\"resolve_cancel\",\"token\":" + jsonText(token) + "}");
    return base::Fail(ctx.Err());
  }
  if (answer->err) return base::Fail(answer->err);
  return std::move(answer->src);
}

base::Error Handler::resolved(const Client& c, const request& r) {
  std::shared_ptr<pendingResolve> pending;
  {
    std::lock_guard lock(mu_);
    auto it = resolving_.find(r.Token);
    // An answer counts only from the connection that was asked.
    if (it == resolving_.end() || it->second->conn != c) return kNothingAsked;
    // The shared copy keeps the channel alive after the lock is released, even if Resolve returns
    // meanwhile.
    pending = it->second;
    resolving_.erase(it);
  }
  resolveAnswer a;
  if (r.Type == "resolve_failed") {
    a.err = r.Error.empty() ? kNoVideoPlayed : base::New(r.Error);
  } else if (!isWebAddress(r.URL)) {
    a.err = kNoStream;
  } else {
    a.src.URL = r.URL;
    a.src.Headers = r.Headers;
    a.src.Cookies = r.Cookies;
    a.src.Caught = true;
    // Tracks without a web address don't count towards the limit: 35 usable tracks give 30
    // captions.
    for (const Track& t : r.Tracks) {
      if (a.src.Captions.size() == kMaxTracks) break;
      if (isWebAddress(t.URL)) a.src.Captions.push_back(t);
    }
  }
  pending->answer.TrySend(std::move(a));
  return {};
}

// Answers every question put to c with ErrNoBrowser, so that its Resolve needn't wait for its
// context to end.
void Handler::browserGone(const Client& c) {
  std::lock_guard lock(mu_);
  for (auto it = resolving_.begin(); it != resolving_.end();) {
    if (it->second->conn == c) {
      it->second->answer.TrySend({Source(), ErrNoBrowser});
      it = resolving_.erase(it);
    } else {
      ++it;
    }
  }
}

// Asks spotify_from_ first, else a subscriber. True means only that the message was sent; no
// queries give "[]".
bool Handler::WantSpotify(const std::vector<std::string>& queries) {
  Client c;
  {
    std::lock_guard lock(mu_);
    c = spotify_from_;
  }
  if (!c) c = browser();
  if (!c) return false;
  std::string list = "[";
  for (const auto& q : queries) {
    if (list.size() > 1) list += ',';
    list += jsonText(q);
  }
  list += "]";
  return !c->conn->SendRaw("{\"type\":\"spotify_wanted\",\"queries\":" + list + "}");
}

}  // namespace zorv::protocol
