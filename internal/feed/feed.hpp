// The signed update feed: one small JSON document that names the latest release of Zorv, its
// installers and the yt-dlp version to run. The server sends it in an envelope with an Ed25519
// signature of the document's bytes; a Checker fetches it over HTTPS, proves it with the key built
// into the program, refuses a feed older than the one it has, and keeps the last proven envelope
// with its ETag in feed.json, so the program knows the latest release while the server is away.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "net/net.hpp"
#include "store/store.hpp"

namespace zorv::feed {

// One installer of a release.
struct File {
  std::string URL;     // https address of the installer
  std::string SHA256;  // 64 small hex digits
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("url", &File::URL),
                           base::json::F("sha256", &File::SHA256));
  }
};

// A release of the desktop program.
struct Release {
  std::string Version;                // "1.2.3" or "v1.2.3"
  std::string Page;                   // https address of the release's page
  std::map<std::string, File> Files;  // by installer kind ("windows-amd64")
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("version", &Release::Version),
                           base::json::F("page", &Release::Page),
                           base::json::F("files", &Release::Files, base::json::kOmitEmpty));
  }
};

// The feed document. The zero Feed (no issued time) stands for no feed known.
struct Feed {
  base::Time Issued;
  std::optional<Release> Zorv;
  std::string YtDLP;  // yt-dlp's own version form ("2025.01.15", "nightly@2025.01.15.123456")

  // The feed's release when it is strictly newer than version; none when there is no release or
  // version is not a version (a "dev" build never sees a newer one).
  std::optional<Release> Newer(std::string_view version) const;

  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("issued", &Feed::Issued),
                           base::json::F("zorv", &Feed::Zorv, base::json::kOmitEmpty),
                           base::json::F("ytdlp", &Feed::YtDLP, base::json::kOmitEmpty));
  }
};

// Proves one envelope with a raw 32-byte public key and checks every field the program relies on.
base::Result<Feed> Open(std::string_view envelope, std::string_view public_key);

// Feed bodies over this many bytes are refused.
inline constexpr size_t kMaxFeedSize = 65536;

// A JSON value kept as the text it was read from (written re-indented with its holder).
struct rawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
};

// feed.json: the last envelope that proved, the ETag that came with it, and the release the user
// was last told about.
struct state {
  rawJSON Envelope;
  std::string ETag;
  std::string Told;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("envelope", &state::Envelope, base::json::kOmitEmpty),
                           base::json::F("etag", &state::ETag, base::json::kOmitEmpty),
                           base::json::F("told", &state::Told, base::json::kOmitEmpty));
  }
};

// Fetches, proves and keeps the feed. Safe for use from several tasks.
class Checker {
 public:
  // Use NewChecker.
  Checker(std::string url, std::string key, const std::string& state_path,
          net::Options client_options);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The last accepted feed, proven again from the kept envelope; the zero Feed when there is none
  // or it no longer proves.
  Feed Known();

  // Fetches and accepts a new feed when there is one. Always returns the best feed known, with
  // the failure of the fetch or of the new feed beside it. An empty address never fetches.
  [[nodiscard]] std::pair<Feed, base::Error> Refresh(const base::Context& ctx);

  // True the first time it is asked about a release's version (remembered in feed.json), false
  // afterwards and for none.
  bool Tell(const std::optional<Release>& release);

 private:
  struct fetched {
    std::optional<std::string> body;  // none for 304
    std::string etag;
  };
  base::Result<fetched> fetch(const base::Context& ctx);
  std::optional<std::string> etag();
  Feed known();  // mu_ held
  // Entered with lock held (which it releases): writes a copy of the state taken under it.
  void save(std::unique_lock<base::Mutex>& lock);

  const std::string url_;
  const std::string key_;
  store::File<state> file_;
  net::Client client_;
  base::Mutex mu_;
  state state_;
  uint64_t version_ = 0;  // changes made, under mu_

  // Saves run one at a time, and a copy older than one already written is dropped, so that an
  // older state never replaces a newer one in the file.
  std::mutex save_mu_;
  uint64_t saved_version_ = 0;  // the newest copy written, under save_mu_
};

// The Checker of the feed at url (empty: never fetch), proven with key (44 characters of standard
// base64), kept in the file at state_path. client_options serve tests (a certificate to trust);
// requests always end after 60 seconds.
base::Result<std::shared_ptr<Checker>> NewChecker(std::string url, std::string_view key,
                                                  const std::string& state_path,
                                                  net::Options client_options = {});

namespace detail {
// Three whole numbers joined by dots, with one optional leading "v".
std::optional<std::tuple<int64_t, int64_t, int64_t>> parseVersion(std::string_view text);
// An address with the scheme https (any case) and a host.
bool isHTTPS(std::string_view text);
}  // namespace detail

}  // namespace zorv::feed

template <>
struct zorv::base::json::Codec<zorv::feed::rawJSON> {
  static void Write(Writer& w, const zorv::feed::rawJSON& v) {
    auto tree = Parse(v.text);
    if (tree) {
      Codec<Value>::Write(w, *tree);
    } else {
      w.Raw(v.text);
    }
  }
  static void Read(Source& s, zorv::feed::rawJSON* v, Reader&) { v->text = s.Raw(); }
  static bool IsEmpty(const zorv::feed::rawJSON& v) { return v.empty(); }
};
