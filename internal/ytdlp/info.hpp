// What an address holds, as yt-dlp describes it: yt-dlp runs with "-J" and its one JSON document
// is read into Info and Format records. A failed run becomes a short error for the user. Also:
// the formats a choose run picked (ReadChoice), flat playlists (List, which first turns a few
// YouTube addresses into their list pages), which entry of a list is the page the user is on
// (EntryFor), and searches.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "ytdlp/args.hpp"

namespace zorv::ytdlp {

// One format of a description. A missing member leaves the zero value.
struct Format {
  std::string FormatID;
  std::string URL;
  std::string Ext;
  std::string VCodec;  // "none" for a sound-only format
  std::string ACodec;
  std::string Language;
  double Width = 0;
  double Height = 0;
  double FPS = 0;
  double TBR = 0;  // total bit rate
  double ABR = 0;  // sound bit rate
  double Filesize = 0;
  double FilesizeApprox = 0;
  std::string DynamicRange;
  std::string Protocol;
  std::map<std::string, std::string> HTTPHeaders;

  // The larger of Filesize and FilesizeApprox in whole bytes; 0 when neither is known.
  int64_t Size() const;
  // A sound-only format.
  bool Sound() const { return VCodec == "none"; }

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(
        F("format_id", &Format::FormatID), F("url", &Format::URL), F("ext", &Format::Ext),
        F("vcodec", &Format::VCodec), F("acodec", &Format::ACodec),
        F("language", &Format::Language), F("width", &Format::Width), F("height", &Format::Height),
        F("fps", &Format::FPS), F("tbr", &Format::TBR), F("abr", &Format::ABR),
        F("filesize", &Format::Filesize), F("filesize_approx", &Format::FilesizeApprox),
        F("dynamic_range", &Format::DynamicRange), F("protocol", &Format::Protocol),
        F("http_headers", &Format::HTTPHeaders));
  }
};

// One caption file a page offers.
struct Caption {
  std::string Ext;
  std::string URL;
  std::string Name;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("ext", &Caption::Ext), F("url", &Caption::URL),
                           F("name", &Caption::Name));
  }
};

// A description. The format fields at the top are those of the chosen format of a single video;
// the member "language" fills Info's own Language (the one taken over from Format stays empty).
struct Info : Format {
  std::string Type;  // "playlist" for a list
  std::string ID;
  std::string Title;
  std::string Thumbnail;
  double Duration = 0;  // seconds
  std::string Site;     // "extractor_key"
  std::string WebpageURL;
  std::string Track;
  std::vector<std::string> Artists;
  std::string Album;
  std::string Channel;
  std::string ChannelID;
  std::string LiveStatus;
  std::string Language;
  std::vector<Format> Formats;
  std::vector<Info> Entries;
  std::map<std::string, std::vector<Caption>> Subtitles;
  std::map<std::string, std::vector<Caption>> AutomaticCaptions;

  // Type is "playlist" and there is more than one entry.
  bool IsList() const { return Type == "playlist" && Entries.size() > 1; }
  // The index of the entry that is the page at `page`, or -1.
  int EntryFor(std::string_view page) const;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple_cat(
        std::make_tuple(F("format_id", &Info::FormatID), F("url", &Info::URL), F("ext", &Info::Ext),
                        F("vcodec", &Info::VCodec), F("acodec", &Info::ACodec),
                        F("width", &Info::Width), F("height", &Info::Height), F("fps", &Info::FPS),
                        F("tbr", &Info::TBR), F("abr", &Info::ABR), F("filesize", &Info::Filesize),
                        F("filesize_approx", &Info::FilesizeApprox),
                        F("dynamic_range", &Info::DynamicRange), F("protocol", &Info::Protocol),
                        F("http_headers", &Info::HTTPHeaders)),
        std::make_tuple(F("_type", &Info::Type), F("id", &Info::ID), F("title", &Info::Title),
                        F("thumbnail", &Info::Thumbnail), F("duration", &Info::Duration),
                        F("extractor_key", &Info::Site), F("webpage_url", &Info::WebpageURL),
                        F("track", &Info::Track), F("artists", &Info::Artists),
                        F("album", &Info::Album), F("channel", &Info::Channel),
                        F("channel_id", &Info::ChannelID), F("live_status", &Info::LiveStatus),
                        F("language", &Info::Language), F("formats", &Info::Formats),
                        F("entries", &Info::Entries), F("subtitles", &Info::Subtitles),
                        F("automatic_captions", &Info::AutomaticCaptions)));
  }
};

// What a description or list run takes.
struct InfoOptions {
  std::string URL;
  bool Generic = false;  // only yt-dlp's generic extractor
  bool Playlist = false;
  int Max = 0;  // most entries of a list
  std::map<std::string, std::string> Headers;
  std::string CookieFile;
  ytdlp::Programs Programs;
};

// yt-dlp has no extractor for the address.
inline const base::Error ErrUnsupported = base::New("unsupported address");

// The description of one address, never a list: for a list page, its first entry that has a
// title or formats.
base::Result<Info> Describe(const base::Context& ctx, const std::string& ytdlp,
                            const InfoOptions& options);

// A flat playlist.
base::Result<Info> List(const base::Context& ctx, const std::string& ytdlp,
                        const InfoOptions& options);

// The results of a search (entries with a page address), at most `most`.
base::Result<std::vector<Info>> Search(const base::Context& ctx, const std::string& ytdlp,
                                       const std::string& ffmpeg, const std::string& node, int most,
                                       const std::string& query);

// The formats a choose run picked, in the order of its format id ("137+140").
base::Result<std::vector<Format>> ReadChoice(const std::string& path);

// The line that best says why a run failed: the last error line, else the last line.
std::string LastError(const std::vector<std::string>& lines);

// One of YouTube's domains or a host under one of them.
bool IsYouTube(std::string_view host);

namespace detail {
base::Result<Info> describe(const base::Context& ctx, const std::string& ytdlp,
                            const InfoOptions& options);
base::Result<Info> readInfo(std::string_view text);
base::Error describeError(std::string_view stderr_text, const base::Error& run_error);
std::string listAddress(const std::string& address);
bool sameAddress(std::string_view entry, std::string_view page);
bool mentions(std::string_view page, std::string_view id);
std::vector<std::string> searchArgs(const std::string& query, int most, const Programs& programs);
}  // namespace detail

// Reading yt-dlp's answer, for the packages that keep answers to read later.
using detail::readInfo;

}  // namespace zorv::ytdlp
