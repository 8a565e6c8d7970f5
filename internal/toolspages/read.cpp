// Reading a library folder for the Tools page: the listing, every file probed, progress on the way.
#include "toolspages/read.hpp"

#include <algorithm>

#include "base/path.hpp"
#include "bind/bind.hpp"
#include "look/look.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {

namespace {

// Progress goes out once per this many probed files, besides the first and the last.
constexpr int64_t kReadProgressEvery = 8;

void addOnce(std::vector<std::string>& list, std::string language) {
  if (std::find(list.begin(), list.end(), language) == list.end()) {
    list.push_back(std::move(language));
  }
}

}  // namespace

void ToolFile::has() {
  std::vector<std::string> found;
  if (Info) {
    for (const auto& s : Info->Subtitles) addOnce(found, look::BaseLanguage(s.Lang));
    HasLyrics = Info->Lyrics;
  }
  for (const auto& suffix : File.Subtitles) addOnce(found, look::BaseLanguage(suffix));
  Languages = std::move(found);
  HasLyrics = HasLyrics || File.Lyrics;
}

void readTool::addMethods(bind::Table& t) {
  using bind::Svc;
  t.Served("Read", [this](const base::Context&, const Svc& svc, LookRequest request) {
    return Read(svc, std::move(request));
  });
}

base::Error readTool::Read(const std::shared_ptr<::zorv::service::Service>& svc,
                           LookRequest request) {
  return tools_.runs().start("read", true,
                             [this, svc, request = std::move(request)](const base::Context& ctx) {
                               read(ctx, svc, request);
                             });
}

void readTool::read(const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
                    const LookRequest& request) {
  FolderRead done;
  done.Dir = base::CleanPath(request.Dir);

  // Only absolute paths are listed: a relative one would be read against the program's working
  // folder, and a name such as "concat:…" would reach ffprobe as a protocol.
  base::Result<library::Listing> listing;
  if (!request.Files.empty()) {
    std::vector<std::string> picked;
    for (const auto& f : request.Files) {
      if (f.starts_with('/')) picked.push_back(f);
    }
    listing = library::Pick(picked);
  } else if (!done.Dir.starts_with('/')) {
    listing = base::Fail(ErrRelativeFolder);
  } else {
    listing = library::Scan(done.Dir, request.Deep);
  }
  if (!listing) {
    done.Error = listing.error().Message();
    done.Gone = done.Error == "the folder isn't there anymore";
    tools_.emit<"folder:done">(done);
    return;
  }

  std::vector<ToolFile> files;
  std::vector<std::string> paths;
  files.reserve(listing->Files.size());
  for (auto& f : listing->Files) {
    paths.push_back(f.Path);
    files.push_back(ToolFile{.File = std::move(f)});
  }
  done.More = listing->More;
  const int64_t total = static_cast<int64_t>(files.size());
  tools_.emit<"folder:progress">(LookProgress{done.Dir, 0, total});

  int64_t finished = 0;
  base::Error err = tools_.prober(*svc)->All(
      ctx, paths, [&](size_t i, const media::Info& info, const base::Error& probe_err) {
        if (probe_err) {
          files[i].Error = probe_err.Message();
        } else {
          files[i].Info = info;
        }
        finished++;
        if (finished % kReadProgressEvery == 0 || finished == total) {
          tools_.emit<"folder:progress">(LookProgress{done.Dir, finished, total});
        }
      });
  // A read that was replaced (or a program that quits) ends without a final event.
  if (err || ctx.Err()) return;

  for (auto& f : files) f.has();
  done.Files = std::move(files);
  tools_.emit<"folder:done">(done);
}

}  // namespace zorv::toolspages
