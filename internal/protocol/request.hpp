// One decoded browser request. Every key is optional; a missing key leaves its field empty.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "cookies/cookies.hpp"
#include "protocol/forward.hpp"
#include "spotify/spotify.hpp"

namespace zorv::protocol {

// A request's "rid": the JSON text exactly as it came, so that the reply gives back the same
// value (a lone surrogate, a number's spelling and an object's spacing included); empty when the
// request had none, which replies as null.
struct rawID {
  std::string text;
  // The value to put into a reply.
  std::string JSON() const { return text.empty() ? "null" : text; }
};

// One thing a page offers, asked about in "have".
struct HaveItem {
  std::string URL;
  std::string Label;
  std::string Filename;
  std::string Format;
  std::string Audio;
  double ClipFrom = 0;
  double ClipTo = 0;

  static constexpr auto JsonFields() {
    using H = HaveItem;
    using base::json::F;
    return std::make_tuple(F("url", &H::URL), F("label", &H::Label), F("filename", &H::Filename),
                           F("format", &H::Format), F("audio", &H::Audio),
                           F("clip_from", &H::ClipFrom), F("clip_to", &H::ClipTo));
  }
};

struct request {
  std::string Type;
  rawID RID;  // copied back unchanged; null when absent
  std::string ID;
  std::string Build;
  std::string Thumbnail;
  std::string URL;
  std::string Kind;
  std::string Page;
  std::string Title;
  std::string Label;
  std::string Filename;
  std::string Directory;
  std::string Format;
  std::string Sort;
  std::string Audio;
  std::string Subs;
  bool Sidecar = false;
  bool SubAuto = false;
  std::string SubURL;
  std::string SubText;
  std::string Lyrics;
  std::string Captions;
  double ClipFrom = 0;
  double ClipTo = 0;
  double Size = 0;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  std::optional<bool> Start;
  std::optional<bool> Ask;
  bool Caught = false;
  bool Check = false;
  bool Stream = false;
  bool DeleteFile = false;
  std::map<std::string, base::json::Value> Set;
  std::vector<HaveItem> Items;
  std::vector<Found> Links;
  std::string SourceKind;
  std::string Checksum;
  std::vector<std::string> ChecksumFiles;
  std::string TMDB;
  std::optional<bool> Open;
  bool Subscribe = false;
  std::optional<spotify::Session> Spotify;
  std::vector<std::string> Feeds;
  bool FeedsOnly = false;
  std::string Token;
  std::string Error;
  std::vector<Track> Tracks;

  static constexpr auto JsonFields() {
    using R = request;
    using base::json::F;
    return std::make_tuple(
        F("type", &R::Type), F("rid", &R::RID), F("id", &R::ID), F("build", &R::Build),
        F("thumbnail", &R::Thumbnail), F("url", &R::URL), F("kind", &R::Kind), F("page", &R::Page),
        F("title", &R::Title), F("label", &R::Label), F("filename", &R::Filename),
        F("directory", &R::Directory), F("format", &R::Format), F("sort", &R::Sort),
        F("audio", &R::Audio), F("subs", &R::Subs), F("sidecar", &R::Sidecar),
        F("sub_auto", &R::SubAuto), F("sub_url", &R::SubURL), F("sub_text", &R::SubText),
        F("lyrics", &R::Lyrics), F("captions", &R::Captions), F("clip_from", &R::ClipFrom),
        F("clip_to", &R::ClipTo), F("size", &R::Size), F("headers", &R::Headers),
        F("cookies", &R::Cookies), F("start", &R::Start), F("ask", &R::Ask),
        F("caught", &R::Caught), F("check", &R::Check), F("stream", &R::Stream),
        F("delete_file", &R::DeleteFile), F("set", &R::Set), F("items", &R::Items),
        F("links", &R::Links), F("source", &R::SourceKind), F("checksum", &R::Checksum),
        F("checksum_files", &R::ChecksumFiles), F("tmdb", &R::TMDB), F("open", &R::Open),
        F("subscribe", &R::Subscribe), F("spotify", &R::Spotify), F("feeds", &R::Feeds),
        F("feeds_only", &R::FeedsOnly), F("token", &R::Token), F("error", &R::Error),
        F("tracks", &R::Tracks));
  }
};

// The request's "rid" alone, read when the whole request can't be.
struct ridOnly {
  rawID RID;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("rid", &ridOnly::RID));
  }
};

}  // namespace zorv::protocol

namespace zorv::base::json {

template <>
struct Codec<protocol::rawID> {
  static void Write(Writer& w, const protocol::rawID& v) { w.Raw(v.JSON()); }
  static void Read(Source& s, protocol::rawID* out, Reader&) { out->text = std::string(s.Raw()); }
  static bool IsEmpty(const protocol::rawID& v) { return v.text.empty() || v.text == "null"; }
};

}  // namespace zorv::base::json
