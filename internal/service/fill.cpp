#include "service/fill.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

#include "lyrics/lyrics.hpp"
#include "service/agent.hpp"
#include "store/store.hpp"
#include "subs/subs.hpp"

namespace zorv::service {

namespace {

using namespace std::chrono_literals;

// How long one entry's captions may take, the browser's answer or the yt-dlp run included.
constexpr base::Duration kSiteCaptionsLimit = 120s;

}  // namespace

FillIn::FillIn(tools::Paths tools, std::string work, std::string lrclib, ListFunc lists,
               pagedl::Resolver& pages)
    : tools_(std::move(tools)),
      work_(std::move(work)),
      lrclib_(std::move(lrclib)),
      lists_(std::move(lists)),
      pages_(pages) {}

base::Error FillIn::Fill(const base::Context& ctx, const FillJob& job,
                         std::function<void(size_t index, const fill::Result& result)> report) {
  fill::Runner runner;
  runner.FFmpeg = tools_.FFmpeg;
  if (job.Lyrics != "off") {
    auto lrclib = std::make_shared<lyrics::LRCLIB>();
    lrclib->UserAgent = UserAgent();
    lrclib->Base = lrclib_;
    runner.Lyrics = std::move(lrclib);
  }
  runner.Subtitles = job.Subtitles;
  // Made by the runner's steps as they need it, and removed by the runner when it ends. Without a
  // work folder of the program's the runner makes a temporary one of its own.
  if (!work_.empty()) runner.Work = work_ + "/fill-" + store::RandomHex(4);
  runner.Report = std::move(report);
  return runner.Run(ctx, job);
}

std::shared_ptr<fill::Finder> FillIn::SiteSubtitles(const std::string& page) {
  auto site = std::make_shared<fill::Site>();
  site->Page = page;
  // The service outlives the fill runs that use the source: the shell ends them before Close.
  site->List = [this](const base::Context& ctx,
                      const std::string& address) -> base::Result<playlist::Playlist> {
    return lists_(ctx, playlist::Request{.URL = address});
  };
  site->Captions = [this](const base::Context& ctx, const playlist::Playlist& list,
                          const playlist::Entry& entry,
                          const std::string& lang) { return siteCaptions(ctx, list, entry, lang); };
  return site;
}

base::Result<fill::Subtitle> FillIn::siteCaptions(const base::Context& ctx,
                                                  const playlist::Playlist& list,
                                                  const playlist::Entry& entry,
                                                  const std::string& lang) {
  auto [limited, cancel] = base::WithTimeout(ctx, kSiteCaptionsLimit);
  struct Canceller {
    base::CancelFunc cancel;
    ~Canceller() { cancel(); }
  } canceller{cancel};

  if (list.Via.empty()) return ytdlpCaptions(limited, list, entry, lang);
  // The list came through the browser: so do its entries' pages and their caption tracks.
  base::Result<pagedl::Source> source = pages_.Resolve(limited, pagedl::Request{.Page = entry.URL});
  if (!source) return base::Fail(source.error());
  std::optional<subs::Picked> picked =
      subs::Pick(limited, source->Captions, lang, source->Headers, source->Cookies);
  if (!picked) return base::Fail(fill::NoneIn(source->Captions));
  return fill::Subtitle{.Text = std::move(picked->Text),
                        .URL = std::move(picked->URL),
                        .Lang = lang,
                        .Headers = source->Headers,
                        .Cookies = source->Cookies};
}

base::Result<fill::Subtitle> FillIn::ytdlpCaptions(const base::Context& ctx,
                                                   const playlist::Playlist& list,
                                                   const playlist::Entry& entry,
                                                   const std::string& lang) {
  // Field by field: GCC 12 at -O3 takes a nested designated initialiser here for a read of
  // fields it left unset (-Wmaybe-uninitialized).
  fill::CaptionTools tools;
  tools.YtDLP = tools_.YtDLP;
  tools.Programs.FFmpeg = tools_.FFmpeg;
  tools.Programs.Node = tools_.Node;
  tools.Work = work_;
  if (tools.Work.empty()) tools.Work = std::filesystem::temp_directory_path().string();
  return fill::YtDLPCaptions(ctx, tools, list, entry, lang);
}

}  // namespace zorv::service
