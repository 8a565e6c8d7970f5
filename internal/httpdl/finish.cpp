// The finish of a run: the final name, the watch link players follow meanwhile, and putting the
// complete file in place, or leaving nothing of a run that cannot be continued.
#include <cerrno>
#include <filesystem>

#include "base/file.hpp"
#include "engine/put_in_place.hpp"
#include "httpdl/transfer.hpp"
#include "naming/naming.hpp"
#include "subs/subs.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::httpdl::detail {

std::string transfer::name(const net::Response& answer) const {
  std::string name = job_.Filename;
  if (name.empty())
    name = naming::FromContentDisposition(answer.headers.Get("Content-Disposition"));
  if (name.empty()) name = naming::FromAddress(url_, false);
  if (name.empty()) name = job_.Title;
  if (name.empty()) name = naming::FromAddress(url_, true);
  name = naming::Safe(name, "download");
  name = naming::WithExtension(name, answer.headers.Get("Content-Type"));
  return naming::Safe(name, "download");
}

void transfer::discard() {
  // A link that stays points at nothing and is replaced by the next run.
  if (!path_.empty()) (void)watchlink::RemoveInto(path_, job_.WorkDir);
  dropState();
  if (base::Error err = base::RemoveIfExists(part_path_)) {
    runner_->log.Warn("couldn't delete a download's part file",
                      {{"path", part_path_}, {"err", err}});
  }
  (void)base::RemoveDir(job_.WorkDir);  // fails, as meant, while anything else is in it
}

base::Error transfer::finish(const base::Context& ctx) {
  if (base::Error err = engine::PutInPlace(report_, &path_, part_path_, linked_)) return err;
  const bool subtitled = !job_.Choice.SubURL.empty() || !job_.Choice.SubText.empty();
  // The part file was synced before it took its name (a copy to another drive is synced too);
  // a subtitle embedded below rewrites the file, which then needs the engine's whole sync.
  if (!subtitled) report_.Synced();
  if (subtitled) {
    subs::Request request{.URL = job_.Choice.SubURL,
                          .Text = job_.Choice.SubText,
                          .Path = path_,
                          .Lang = job_.Choice.Subs,
                          .Sidecar = job_.Choice.Sidecar,
                          .Headers = job_.Headers,
                          .Cookies = job_.Cookies,
                          .WorkDir = job_.WorkDir};
    if (base::Error err = subs::Attach(ctx, std::move(request))) {
      runner_->log.Warn("couldn't keep the subtitle file",
                        {{"download", base::NoQuery(job_.URL)}, {"err", err}});
    }
  }
  // The part file became the file, so the folder is mostly empty by now and one removal does;
  // side files left in it (a caption's) need the walk through it.
  if (base::RemoveDir(job_.WorkDir)) {
    if (base::Error err = base::RemoveAll(job_.WorkDir)) {
      runner_->log.Warn("couldn't delete a finished download's work folder",
                        {{"dir", job_.WorkDir}, {"err", err}});
    }
  }
  progress(0);
  return {};
}

void transfer::linkUp() {
  if (!isMedia(path_)) return;
  report_.WaitClaimSaved();
  linked_ = watchlink::Make(path_, part_path_);
}

}  // namespace zorv::httpdl::detail
