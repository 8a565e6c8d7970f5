/*
 * Turns account operations into single HTTP requests and their JSON replies into results.
 * Client::New fixes the base address and the time limit; the request methods then go through call,
 * which adds the bearer token, caps the body and maps failing statuses to errors, and those that
 * need data hand the body to decoded. The client holds no token: the caller takes it from Verify
 * and passes it to later requests. Session::Save and LoadSession keep it in the secrets store
 * under one record.
 */
#include "cloud/cloud.hpp"

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/trim.hpp"
#include "net/websocket.hpp"
#include "web/query.hpp"

namespace zorv::cloud {

namespace {

constexpr base::Duration kLimit = std::chrono::seconds(20);
// Shared by Relay, which posts here, and call, which reads a 429 from this path as a RelayLimit;
// the two must compare equal.
constexpr std::string_view kRelayPath = "/v1/relay/turn";

const base::Error kNoRelay = base::New("no relay came back from Zorv Cloud");

struct verifyReply {
  std::string Token;
  cloud::Account Account;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("token", &verifyReply::Token),
                           json::F("account", &verifyReply::Account));
  }
};

struct codeReply {
  std::string Code;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("code", &codeReply::Code));
  }
};

struct devicesReply {
  std::vector<Device> Devices;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("devices", &devicesReply::Devices));
  }
};

// The grant and its servers arrive side by side and are joined in Relay. Grant is optional so that
// a null or absent one can be told from a grant with empty fields.
struct relayReply {
  std::optional<RelayGrant> Grant;
  std::vector<RelayServer> ICEServers;
  RelayUsage Usage;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("grant", &relayReply::Grant),
                           json::F("iceServers", &relayReply::ICEServers),
                           json::F("usage", &relayReply::Usage));
  }
};

// Builds the body of string members in the order given. Going through the writer escapes quotes
// and control characters in user input such as a device name.
std::string object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  base::json::Writer w(false);
  w.BeginObject();
  for (auto [key, value] : members) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  return w.Take();
}

// Takes the result of call directly, so a failed request passes through with its error unchanged
// and callers can still match ErrSignedOut. A body that doesn't parse fails with the parser's
// error.
template <class T>
base::Result<T> decoded(const base::Result<std::string>& body) {
  if (!body) return base::Fail(body.error());
  T v;
  if (base::Error err = base::json::Unmarshal(*body, &v)) return base::Fail(err);
  return v;
}

}  // namespace

// Any reason other than "everyone" gets the account text, so an unknown reason from the service
// still reads sensibly.
std::string RelayLimit::Error() const {
  return Reason == "everyone" ? "Zorv Cloud's relay is used up for this month"
                              : "this account's relay allowance is used up for this month";
}

base::Error Session::Save(secrets::Store& store) const {
  if (Token.empty()) return store.Delete(std::string(kSessionRecord));
  return store.Set(std::string(kSessionRecord), base::json::Marshal(*this));
}

// Two layers are checked: a failed result means the store couldn't be read, while an empty
// optional inside a good result means nobody is signed in.
base::Result<Session> LoadSession(secrets::Store& store) {
  auto stored = store.Get(std::string(kSessionRecord));
  if (!stored) return base::Fail(stored.error());
  Session session;
  if (!*stored) return session;
  if (base::Error err = base::json::Unmarshal(**stored, &session)) return base::Fail(err);
  return session;
}

base::Result<std::unique_ptr<Client>> Client::New(std::string_view relay_url,
                                                  net::Options options) {
  auto parts = net::SplitAddress(relay_url);
  if (!parts) return base::Fail(parts.error());
  std::string scheme;
  if (parts->scheme == "wss") {
    scheme = "https";
  } else if (parts->scheme == "ws" && net::IsLoopbackHost(parts->host)) {
    scheme = "http";
  } else {
    return base::Fail(base::Errorf("Zorv Cloud's address must be wss:// (got %q)", relay_url));
  }
  std::string base = scheme + "://" + parts->authority;
  // The request paths begin with a slash, so one left here would double it.
  if (base.ends_with('/')) base.pop_back();
  // Replaces whatever timeout the caller's options carried.
  options.timeout = kLimit;
  // The constructor is private, which std::make_unique couldn't reach.
  return std::unique_ptr<Client>(
      new Client(std::move(base), std::make_shared<net::Client>(std::move(options))));
}

// The order of the status checks matters: 401 means signed out on every path, then the relay's own
// 429 is handled, then success, and what remains becomes an error text. An empty token sends no
// Authorization header, and an absent body sends no Content-Type.
base::Result<std::string> Client::call(const base::Context& ctx, const std::string& method,
                                       const std::string& path, const std::string& token,
                                       const std::optional<std::string>& body) const {
  net::Request request;
  request.method = method;
  request.url = Base + path;
  if (body) {
    request.body = *body;
    request.headers.Set("Content-Type", "application/json");
  }
  if (!token.empty()) request.headers.Set("Authorization", "Bearer " + token);
  // Tells a failure before any response head, reported as not reaching the service, from one that
  // broke off during the body.
  bool got_head = false;
  std::string reply;
  // The reply is cut at kMaxReply without an error: the stream stops there.
  auto head = HTTP->Stream(
      ctx, request,
      [&](const net::Response&) {
        got_head = true;
        return true;
      },
      [&](std::string_view data) {
        // With 65000 bytes held, a chunk of 1000 adds only 536, which fills the reply to 65536;
        // returning false then ends the stream.
        reply.append(data.substr(0, kMaxReply - reply.size()));
        return reply.size() < kMaxReply;
      });
  if (!head) {
    if (!got_head) return base::Fail(base::Errorf("couldn't reach Zorv Cloud: %w", head.error()));
    return base::Fail(head.error());
  }
  int status = head->status;
  // A response may carry no reason phrase, as in HTTP/2, so the standard text for the status fills
  // in.
  std::string reason = head->reason.empty() ? std::string(net::StatusText(status)) : head->reason;
  std::string status_line = base::Sprintf("%d %s", status, reason);
  if (status == 401) return base::Fail(ErrSignedOut);
  if (status == 429 && path == kRelayPath) {
    RelayLimit limit;
    // Unmarshal returns an error, so the negation means it parsed. The limit becomes the error's
    // kind, which lets a caller get the usage back with base::As; without a reason only the status
    // line is reported.
    if (!base::json::Unmarshal(reply, &limit) && !limit.Reason.empty()) {
      return base::Fail(base::MakeKind(limit, limit.Error()));
    }
    return base::Fail(base::New(status_line));
  }
  if (status < 300) return reply;
  std::string text(base::TrimSpace(reply));
  // An HTML page, such as a gateway's error page, is no message for a user, so the status line
  // stands in for it and for a blank body.
  if (text.empty() ||
      base::AsciiLower(head->headers.Get("Content-Type")).starts_with("text/html")) {
    return base::Fail(base::New(status_line));
  }
  return base::Fail(base::New(text));
}

base::Result<std::string> Client::Login(const base::Context& ctx, const std::string& email) const {
  auto reply =
      decoded<codeReply>(call(ctx, "POST", "/v1/account/login", "", object({{"email", email}})));
  if (!reply) return base::Fail(reply.error());
  return reply->Code;
}

base::Result<Verified> Client::Verify(const base::Context& ctx, const std::string& email,
                                      const std::string& code, const std::string& name) const {
  auto reply =
      decoded<verifyReply>(call(ctx, "POST", "/v1/account/verify", "",
                                object({{"email", email}, {"code", code}, {"name", name}})));
  if (!reply) return base::Fail(reply.error());
  return Verified{reply->Token, reply->Account};
}

// The type is written cloud::Account because inside the class the plain name means this method.
base::Result<cloud::Account> Client::Account(const base::Context& ctx,
                                             const std::string& token) const {
  return decoded<cloud::Account>(call(ctx, "GET", "/v1/account", token, std::nullopt));
}

// Ends the session at the service only. The stored one stays until a Session with an empty token
// is saved.
base::Error Client::Logout(const base::Context& ctx, const std::string& token) const {
  auto reply = call(ctx, "POST", "/v1/account/logout", token, std::string("{}"));
  return reply ? base::Error() : reply.error();
}

base::Result<std::vector<Device>> Client::Devices(const base::Context& ctx,
                                                  const std::string& token) const {
  auto reply = decoded<devicesReply>(call(ctx, "GET", "/v1/account/devices", token, std::nullopt));
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->Devices);
}

base::Error Client::AddDevice(const base::Context& ctx, const std::string& token,
                              const Registration& registration) const {
  auto reply = call(ctx, "POST", "/v1/account/devices", token, base::json::Marshal(registration));
  return reply ? base::Error() : reply.error();
}

base::Error Client::RemoveDevice(const base::Context& ctx, const std::string& token,
                                 const std::string& id) const {
  // The id is escaped because a raw "&" or "#" in it would cut the parameter short.
  auto reply =
      call(ctx, "DELETE", "/v1/account/devices?id=" + web::QueryEscape(id), token, std::nullopt);
  return reply ? base::Error() : reply.error();
}

base::Result<Relayed> Client::Relay(const base::Context& ctx, const std::string& token,
                                    const std::vector<RelaySettle>& settle, bool want,
                                    RelayUsage* usage) const {
  base::json::Writer w(false);
  w.BeginObject();
  w.Key("settle");
  w.Raw(base::json::Marshal(settle));  // an empty list is written as null
  // The member is written only to decline a grant; a body without it asks for one.
  if (!want) {
    w.Key("want");
    w.Bool(false);
  }
  w.EndObject();
  auto reply = decoded<relayReply>(call(ctx, "POST", std::string(kRelayPath), token, w.Take()));
  if (!reply) return base::Fail(reply.error());
  // Copied out before the grant is checked, so the caller has the usage even when kNoRelay is
  // returned. A failed request or an unreadable reply leaves *usage untouched.
  if (usage) *usage = reply->Usage;
  Relayed out{{}, reply->Usage};
  if (!want) return out;
  // A grant is of no use without a server to connect to, so either one missing counts as no relay.
  if (!reply->Grant || reply->ICEServers.empty()) return base::Fail(kNoRelay);
  out.Grant = *reply->Grant;
  out.Grant.Servers = reply->ICEServers;
  return out;
}

}  // namespace zorv::cloud
