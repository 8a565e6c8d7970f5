#include "toolspages/toolspages.hpp"

#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "bind/bind.hpp"
#include "checkup/checkup.hpp"

namespace zorv::toolspages {

// ---- jobs ----

jobs::jobs(size_t limit) : tasks_(limit) {}

// Going away: a run that fails to end has nobody left to tell.
jobs::~jobs() { (void)close(base::Context::Background()); }

base::Error jobs::start(const std::string& name, bool replace, Body body) {
  // The run's context comes from the group's, so that closing the group ends every run.
  auto [run_ctx, stop] = base::WithCancel(tasks_.Context());
  auto mine = std::make_shared<run>(run{stop});
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(name);
    if (it != runs_.end()) {
      if (!replace) {
        stop();
        return ErrBusy;
      }
      it->second->stop();
    }
    runs_[name] = mine;
  }
  bool started = tasks_.Go([this, name, mine, ctx = run_ctx, body = std::move(body)] {
    body(ctx);
    {
      std::lock_guard lock(mu_);
      auto it = runs_.find(name);
      if (it != runs_.end() && it->second == mine) runs_.erase(it);
    }
    mine->stop();
  });
  if (!started) {
    cancel(name);
    return base::kCanceled;
  }
  return {};
}

void jobs::cancel(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(name);
  if (it == runs_.end()) return;
  it->second->stop();
  runs_.erase(it);
}

bool jobs::running(const std::string& name) {
  std::lock_guard lock(mu_);
  return runs_.contains(name);
}

bool jobs::close(const base::Context& ctx) {
  tasks_.Close();
  tasks_.Cancel();
  return tasks_.Wait(ctx);
}

// ---- the service ----

ToolsService::ToolsService(ToolsSeam seam) : seam_(std::move(seam)) {
  // What repairs killed midway left in the temporary folder goes at start, off the caller's task.
  (void)jobs_.start("sweep", false, [](const base::Context&) { (void)checkup::SweepTemporary(); });
}

// Going away: a run that fails to end has nobody left to tell.
ToolsService::~ToolsService() { (void)close(base::Context::Background()); }

bool ToolsService::close(const base::Context& ctx) { return jobs_.close(ctx); }

std::map<std::string, ui::Method> ToolsService::methods() {
  bind::Table t(seam_.service);
  reads_.addMethods(t);
  fills_.addMethods(t);
  renames_.addMethods(t);
  checks_.addMethods(t);
  tags_.addMethods(t);
  converts_.addMethods(t);
  looks_.addMethods(t);
  dupes_.addMethods(t);
  return t.Take();
}

std::shared_ptr<media::Prober> ToolsService::prober(const ::zorv::service::Service& svc) {
  const std::string& ffprobe = svc.Tools().FFprobe;
  std::lock_guard lock(mu_);
  if (!probe_ || probe_->FFprobe != ffprobe) probe_ = std::make_shared<media::Prober>(ffprobe);
  return probe_;
}

std::pair<tvmaze::Show, base::Error> ToolsService::show(const base::Context& ctx,
                                                        std::string_view name) {
  std::string key = base::ToLower(base::TrimSpace(name));
  {
    std::lock_guard lock(mu_);
    auto it = shows_.find(key);
    if (it != shows_.end()) return {it->second.show, it->second.err};
  }
  auto [limited, release] = base::WithTimeout(ctx, seam_.ShowLimit);
  tvmaze::Client client;
  client.Base = seam_.TVmaze;
  auto found = client.Find(limited, name);
  release();
  showLookup answer;
  if (found) {
    answer.show = std::move(*found);
  } else {
    answer.err = found.error();
  }
  // Only answers are kept: a show found, or TVmaze saying it knows none. A failure (a lookup that
  // ran out of time, a network error, TVmaze out of service) is asked again next time, so that a
  // short outage doesn't leave the tools without titles until the program restarts.
  if (!answer.err || base::Is(answer.err, tvmaze::ErrNoSuchShow)) {
    std::lock_guard lock(mu_);
    shows_[key] = answer;
  }
  return {answer.show, answer.err};
}

}  // namespace zorv::toolspages
