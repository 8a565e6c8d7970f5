// The Tools page's subtitles and lyrics run: its page records, the tool that runs it as the job
// "fill", and the user's OpenSubtitles settings behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "fill/fill.hpp"
#include "secrets/secrets.hpp"
#include "toolspages/tool.hpp"

namespace zorv::service {
struct FillJob;
}  // namespace zorv::service

namespace zorv::toolspages {

inline const base::Error ErrNoSite =
    base::New("give the address of a page that lists the episodes or videos");
inline const base::Error ErrNoPassword =
    base::New("give the account's password too, or no account");

// The argument of Start: the files to give subtitles and lyrics, and how.
struct FillRequest {
  std::vector<std::string> Paths;
  std::string Lyrics;     // "", "lrc" or "off", passed on as it is
  std::string Subtitles;  // "opensubtitles", "site", or anything else for none
  std::string Site;       // for "site": a page listing the episodes or videos
  bool Sidecar = false;
  std::vector<std::string> Languages;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("paths", &FillRequest::Paths), F("lyrics", &FillRequest::Lyrics),
                           F("subtitles", &FillRequest::Subtitles), F("site", &FillRequest::Site),
                           F("sidecar", &FillRequest::Sidecar),
                           F("languages", &FillRequest::Languages));
  }
};

// The payload of "fill:file": the file's place in the run, and how it fares.
struct FillProgress {
  int64_t Index = 0;
  fill::Result Result;
  static constexpr auto JsonFields() {
    return std::tuple_cat(std::make_tuple(base::json::F("index", &FillProgress::Index)),
                          base::json::Embed(&FillProgress::Result));
  }
};

// The payload of "fill:done"; the error is empty after a finished or stopped run.
struct FillDone {
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("error", &FillDone::Error));
  }
};

// The user's OpenSubtitles settings as the page sees them: whether a key is stored, and the
// account's user name. The key and the password themselves never go back to the page.
struct OpenSubtitlesAccount {
  bool Key = false;
  std::string User;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("key", &OpenSubtitlesAccount::Key),
                           F("user", &OpenSubtitlesAccount::User));
  }
};

// The subtitles and lyrics run, as the job "fill" of the tools' registry, and the OpenSubtitles
// settings it finds subtitles with.
class fillTool : public tool {
 public:
  using tool::tool;

  // Adds the tool's page calls to the Tools page's table.
  void addMethods(bind::Table& t);

  // Starts the job "fill"; its files are told in "fill:file" and its end in "fill:done".
  base::Error Start(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
                    const FillRequest& request);
  void Stop();
  OpenSubtitlesAccount OpenSubtitles(const ::zorv::service::Service& svc);
  base::Result<OpenSubtitlesAccount> SetOpenSubtitles(const base::Context& ctx,
                                                      const ::zorv::service::Service& svc,
                                                      std::string key, std::string user,
                                                      std::string password);

 private:
  struct credentials {
    std::string key;
    std::string user;
    std::string password;
  };
  void fillRun(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
               const ::zorv::service::FillJob& job);
  std::unique_ptr<secrets::Store> store(const ::zorv::service::Service& svc);
  base::Result<credentials> readCredentials(const ::zorv::service::Service& svc);
  base::Result<std::shared_ptr<fill::OpenSubtitles>> openSubtitles(
      const ::zorv::service::Service& svc);
  std::shared_ptr<fill::OpenSubtitles> client(const credentials& c) const;
};

namespace detail {
// The wanted subtitle languages: trimmed, empty ones dropped, each once; fallback alone when none
// is left.
std::vector<std::string> fillLanguages(const std::vector<std::string>& wanted,
                                       const std::string& fallback);
}  // namespace detail

}  // namespace zorv::toolspages
