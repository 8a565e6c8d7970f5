// The browser's view of a download and of the settings: smaller records than the engine's and the
// settings file's, with every key always present in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/download.hpp"

namespace zorv::protocol {

// The checksum state of a wire download.
struct WireCheck {
  std::string Algo;
  std::string From;
  std::string Result;  // empty while not checked

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("algo", &WireCheck::Algo), F("from", &WireCheck::From),
                           F("result", &WireCheck::Result));
  }
};

struct WireDownload {
  std::string ID;
  std::string URL;
  std::string Page;
  std::string Title;
  std::string Kind;  // "http", "ytdlp", or empty for a kind the browser doesn't know
  std::string Label;
  std::string Status;
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  bool Estimated = false;
  int64_t Done = 0;
  int64_t Speed = 0;
  std::optional<int64_t> ETA;  // seconds left; null when unknown
  std::string Error;
  double Created = 0;   // seconds since 1970, millisecond precision
  double Finished = 0;  // 0 while not finished
  int64_t Connections = 0;
  bool Resumable = false;
  std::optional<WireCheck> Check;  // null without an expected checksum

  static constexpr auto JsonFields() {
    using D = WireDownload;
    using base::json::F;
    return std::make_tuple(
        F("id", &D::ID), F("url", &D::URL), F("page", &D::Page), F("title", &D::Title),
        F("kind", &D::Kind), F("label", &D::Label), F("status", &D::Status), F("path", &D::Path),
        F("name", &D::Name), F("size", &D::Size), F("estimated", &D::Estimated),
        F("done", &D::Done), F("speed", &D::Speed), F("eta", &D::ETA), F("error", &D::Error),
        F("created", &D::Created), F("finished", &D::Finished), F("connections", &D::Connections),
        F("resumable", &D::Resumable), F("check", &D::Check));
  }
};

struct WireCaptions {
  std::string How;
  std::string Language;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("how", &WireCaptions::How), F("language", &WireCaptions::Language));
  }
};

struct WireSettings {
  std::string DownloadDir;
  int64_t Connections = 0;
  int64_t MaxActive = 0;
  bool Notify = false;
  bool Ask = false;
  std::optional<std::vector<std::string>> RecentDirs = std::vector<std::string>();  // never null
  std::string SkipKey;
  WireCaptions Captions;

  static constexpr auto JsonFields() {
    using S = WireSettings;
    using base::json::F;
    return std::make_tuple(F("download_dir", &S::DownloadDir), F("connections", &S::Connections),
                           F("max_active", &S::MaxActive), F("notify", &S::Notify),
                           F("ask", &S::Ask), F("recent_dirs", &S::RecentDirs),
                           F("skip_key", &S::SkipKey), F("captions", &S::Captions));
  }
};

// The wire kind of an engine kind ("stream" is "ytdlp"); empty for a kind not in the table.
std::string wireKind(std::string_view engine_kind);
// The engine kind of a wire kind; false for a wire kind not in the table.
std::pair<engine::Kind, bool> kindFromWire(std::string_view wire_kind);

WireDownload toWire(const engine::Download& d);
std::vector<WireDownload> toWireList(const std::vector<engine::Download>& list);
// Seconds since 1970 with millisecond precision; 0 for the zero time.
double epoch(const base::Time& t);
WireSettings settingsToWire(const config::Config& c);

}  // namespace zorv::protocol
