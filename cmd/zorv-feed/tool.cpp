#include "tool.hpp"

#include <fcntl.h>

#include <cstring>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"

namespace zorv::feedtool {

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  zorv-feed keygen PRIVATE-KEY-FILE\n"
    "  zorv-feed sign PRIVATE-KEY-FILE FEED-FILE\n"
    "  zorv-feed verify PUBLIC-KEY ENVELOPE-FILE\n";

std::string describe(const feed::Feed& f) {
  std::string text = "issued " + f.Issued.String() + "\n";
  if (f.Zorv) {
    text += "zorv " + f.Zorv->Version + " " + f.Zorv->Page + "\n";
    for (const auto& [kind, file] : f.Zorv->Files) {
      text += "  " + kind + " " + file.URL + " " + file.SHA256 + "\n";
    }
  }
  if (!f.YtDLP.empty()) text += "ytdlp " + f.YtDLP + "\n";
  return text;
}

}  // namespace

base::Result<std::string> Keygen(const std::string& path) {
  auto seed = base::Ed25519NewSeed();
  if (!seed) return base::Fail(seed.error());
  auto pem = base::Ed25519SeedToPKCS8(*seed);
  if (!pem) return base::Fail(pem.error());
  auto pub = base::Ed25519Public(*seed);
  if (!pub) return base::Fail(pub.error());

  auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return base::Fail(fd.error());
  if (base::Error err = base::WriteAll(fd->get(), *pem, path)) return base::Fail(err);
  if (base::Error err = base::SyncFile(fd->get(), path)) return base::Fail(err);
  if (int e = fd->Close(); e != 0) {
    return base::Fail(base::Errorf("close %s: %s", path, std::strerror(e)));
  }
  return base::EncodeBase64(*pub);
}

base::Result<std::string> Sign(const std::string& key_path, std::string_view document) {
  auto pem = base::ReadFile(key_path);
  if (!pem) return base::Fail(pem.error());
  auto seed = base::Ed25519SeedFromPKCS8(*pem);
  if (!seed) return base::Fail(base::Errorf("%s: %w", key_path, seed.error()));
  auto sig = base::Ed25519Sign(*seed, document);
  if (!sig) return base::Fail(sig.error());
  auto pub = base::Ed25519Public(*seed);
  if (!pub) return base::Fail(pub.error());
  std::string envelope = R"({"feed":")" + base::EncodeBase64(document) + R"(","signature":")" +
                         base::EncodeBase64(*sig) + "\"}\n";
  // What Zorv would refuse is never published.
  if (auto opened = feed::Open(envelope, *pub); !opened) return base::Fail(opened.error());
  if (envelope.size() > feed::kMaxFeedSize) return base::Fail(base::New("the feed is too large"));
  return envelope;
}

base::Result<feed::Feed> Verify(std::string_view public_key, std::string_view envelope) {
  auto key = base::DecodeBase64(public_key);
  if (!key || key->size() != base::kEd25519PublicSize) {
    return base::Fail(base::New("the feed's key isn't an Ed25519 public key"));
  }
  return feed::Open(envelope, *key);
}

int Main(const std::vector<std::string>& args, std::string* out, std::string* err) {
  auto fail = [&](const base::Error& e) {
    *err += "zorv-feed: " + e.Message() + "\n";
    return 1;
  };
  const std::string command = args.empty() ? "" : args[0];
  if (command == "keygen" && args.size() == 2) {
    auto pub = Keygen(args[1]);
    if (!pub) return fail(pub.error());
    *out += *pub + "\n";
    return 0;
  }
  if (command == "sign" && args.size() == 3) {
    auto doc = base::ReadFile(args[2]);
    if (!doc) return fail(doc.error());
    auto envelope = Sign(args[1], *doc);
    if (!envelope) return fail(envelope.error());
    *out += *envelope;
    return 0;
  }
  if (command == "verify" && args.size() == 3) {
    auto envelope = base::ReadFile(args[2]);
    if (!envelope) return fail(envelope.error());
    auto f = Verify(args[1], *envelope);
    if (!f) return fail(f.error());
    *out += describe(*f);
    return 0;
  }
  *err += kUsage;
  return 2;
}

}  // namespace zorv::feedtool
