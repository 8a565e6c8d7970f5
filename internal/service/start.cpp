// Building the service in its order, and stopping it.
#include <filesystem>

#include "base/format.hpp"
#include "base/json.hpp"
#include "engine/list_file.hpp"
#include "extension/extension.hpp"
#include "httpdl/httpdl.hpp"
#include "lyrics/lyrics.hpp"
#include "platform/facilities.hpp"
#include "service/checksums.hpp"
#include "service/service.hpp"
#include "streamdl/streamdl.hpp"
#include "version/version.hpp"

namespace zorv::service {

namespace {

constexpr std::string_view kWebAddress = "https://zorv.app";

// The queue scheduler's view of the engine.
class engineQueues final : public queues::QueueSwitch {
 public:
  explicit engineQueues(engine::Engine* engine) : engine_(engine) {}
  void StartQueue(std::string_view id) override { engine_->StartQueue(id); }
  void StopQueue(std::string_view id) override { engine_->StopQueue(id); }

 private:
  engine::Engine* engine_;
};

// The page resolvers' view of the service. The service outlives the engine's runs: Close stops
// them before the service goes.
class resolver final : public pagedl::Resolver {
 public:
  explicit resolver(Service* s) : s_(s) {}
  base::Result<pagedl::Source> Resolve(const base::Context& ctx,
                                       const pagedl::Request& request) override {
    return s_->Resolve(ctx, request);
  }

 private:
  Service* s_;
};

// The link prober as the browser protocol asks it.
class proberBridge final : public protocol::Prober {
 public:
  explicit proberBridge(probe::Prober* p) : p_(p) {}
  std::string Probe(const base::Context& ctx, const protocol::ProbeRequest& r) override {
    probe::Request pr;
    pr.URL = r.URL;
    pr.Headers = r.Headers;
    pr.Cookies = r.Cookies;
    pr.Stream = r.Stream;
    return base::json::Marshal(p_->Probe(ctx, pr));
  }
  bool IsStream(const base::Context& ctx, std::string_view address) override {
    return p_->IsStream(ctx, address);
  }
  protocol::Sniffed Sniff(const base::Context& ctx, std::string_view address,
                          const std::map<std::string, std::string>& headers,
                          const std::vector<cookies::Cookie>& cookies) override {
    probe::Sniffed s = p_->Sniff(ctx, address, headers, cookies);
    return protocol::Sniffed{s.Kind, s.Text};
  }

 private:
  probe::Prober* p_;
};

}  // namespace

const std::string& UserAgent() {
  static const std::string agent = base::Sprintf("Zorv v%s (%s)", version::String(), kWebAddress);
  return agent;
}

engine::Settings engineSettings(const config::Config& c) {
  engine::Settings s;
  s.DownloadDir = c.DownloadDir;
  s.Connections = c.Connections;
  s.MaxActive = c.MaxActive;
  s.Ask = c.Ask;
  for (const auto& q : c.Queues) {
    engine::QueueSettings qs;
    qs.ID = q.ID;
    qs.AtOnce = q.AtOnce;
    qs.SpeedLimit = q.SpeedLimit;
    qs.Retries = q.Retries;
    qs.RetryWait = std::chrono::seconds(q.RetryWait);
    qs.Fallback = q.Fallback;
    s.Queues.push_back(std::move(qs));
  }
  s.Captions = engine::Captions{c.Captions.How, c.Captions.Language};
  return s;
}

Service::Service(Options o)
    : paths_(std::move(o.Paths)),
      tools_(std::move(o.Tools)),
      log_(o.Log ? *o.Log : base::Logger::Default()),
      at_login_(o.AtLogin),
      countdown_length_(o.CountdownLength),
      browser_wait_(o.BrowserWait),
      lrclib_(std::move(o.LRCLIB)),
      started_(base::MonoClock::now()),
      power_(o.Power ? o.Power : std::make_shared<platform::SystemPower>()),
      players_(o.Players ? *o.Players : watch::Launcher::System()),
      spotify_(std::move(o.SpotifyHosts)),
      apple_(std::move(o.AppleHosts)),
      songs_(ytmusic::New(tools_.YtDLP, tools_.FFmpeg, tools_.Node)) {
  if (o.SongSearch) songs_.Search = std::move(o.SongSearch);
}

base::Result<std::shared_ptr<Service>> Service::Start(Options options) {
  std::string api = options.GitHubAPI;
  std::string host = options.GitHubHost;
  std::shared_ptr<Service> s(new Service(std::move(options)));

  // Settings.
  config::Config defaults = config::Default(s->paths_.Downloads, platform::Language());
  auto [loaded, load_err] = config::Load(s->paths_.Config, defaults);
  s->config_ = std::move(loaded);
  if (load_err) s->log_.Warn(config::kReadFailedMessage, {{"err", load_err}});

  // The browser extension's folder: a failure is told and the start goes on.
  if (!s->paths_.Extension.empty()) {
    extension::Installed installed = extension::Install(s->paths_.Extension);
    if (installed.Err) {
      s->log_.Warn("couldn't update the browser extension's folder",
                   {{"dir", s->paths_.Extension}, {"err", installed.Err}});
    }
    if (installed.Changed) {
      s->log_.Info(
          "the browser extension's folder was updated; a browser that loaded it is told to "
          "reload it",
          {{"build", extension::Build()}});
    }
  }

  // The pipe listener: the one failure that stops the start.
  auto listener = ipc::Listen(s->paths_.Socket);
  if (!listener) return base::Fail(listener.error());
  s->listener_ = std::move(*listener);

  // Runners.
  auto stream = streamdl::New(s->tools_);
  auto lrclib = std::make_shared<lyrics::LRCLIB>();
  lrclib->UserAgent = UserAgent();
  lrclib->Base = s->lrclib_;
  stream->Lyrics = lrclib;
  std::shared_ptr<engine::Store> store = engine::NewListFile(s->paths_.State);
  auto pages = std::make_shared<resolver>(s.get());
  auto files = std::make_shared<pagedl::Runner>();
  files->Resolver = pages;
  files->Next = httpdl::New();
  files->Files = true;
  auto streams = std::make_shared<pagedl::Runner>();
  streams->Resolver = pages;
  streams->Next = stream;
  streams->Files = false;

  s->checksums_ = std::make_shared<checksumFinder>(api, host);

  // The engine: downloads may start from here on.
  engine::Options eo;
  eo.Store = store;
  eo.Runners[std::string(engine::kKindHTTP)] = files;
  eo.Runners[std::string(engine::kKindStream)] = streams;
  eo.WorkRoot = s->paths_.Work;
  eo.Settings = engineSettings(s->Config());
  eo.Log = s->log_;
  eo.SameDrive = platform::SameDrive;
  eo.Hide = platform::Hide;
  eo.Mark = platform::MarkDownloaded;
  Service* self = s.get();
  eo.OnQueueEvent = [self](const engine::QueueEvent& e) { self->queueEvent(e); };
  auto finder = s->checksums_;
  eo.FindChecksum = [finder](const base::Context& ctx, const engine::Download& d) {
    return finder->Find(ctx, d);
  };
  s->Engine = engine::Engine::New(std::move(eo));

  // The queue scheduler.
  s->queue_runner_ = std::make_unique<engineQueues>(s->Engine.get());
  s->scheduler_ = std::make_unique<queues::Scheduler>(s->queue_runner_.get(),
                                                      [self] { return self->Config().Queues; });
  auto [sched_ctx, stop] = base::WithCancel(base::Context::Background());
  s->stop_scheduler_ = stop;
  s->scheduler_task_ = std::jthread([self, ctx = sched_ctx] {
    if (self->at_login_) {
      self->scheduler_->RunAfter(ctx, std::chrono::seconds(60));
    } else {
      self->scheduler_->Run(ctx);
    }
  });

  // The link prober.
  s->Prober = std::make_shared<probe::Prober>(s->tools_);
  s->prober_bridge_ = std::make_unique<proberBridge>(s->Prober.get());

  // The playlist listers, asked in this order.
  auto spotify_lister = std::make_shared<playlist::Spotify>();
  spotify_lister->Client = s->spotify_;
  auto apple_lister = std::make_shared<playlist::AppleMusic>();
  apple_lister->Client = s->apple_;
  auto ytdlp_lister = std::make_shared<playlist::YtDLP>();
  ytdlp_lister->Prober = [prober = s->Prober](const base::Context& ctx, const probe::Request& r) {
    return prober->List(ctx, r);
  };
  s->Playlists = std::make_shared<const playlist::Listers>(
      std::vector<std::shared_ptr<const playlist::Lister>>{
          spotify_lister, apple_lister, std::make_shared<playlist::Episodes>(),
          std::make_shared<playlist::ShowSite>(), std::make_shared<playlist::Feed>(),
          ytdlp_lister});

  // Followed lists, kept beside the download list, and their checker.
  s->subs_ = subscriptions::Store::Open(
      (std::filesystem::path(s->paths_.State).parent_path() / "subscriptions.json").string(),
      &s->log_);
  s->startSubscriptions(sched_ctx, s->at_login_);

  // The watch server.
  auto watch = watch::Start(watch::EngineSource(s->Engine), s->tools_.FFmpeg, s->log_);
  if (watch) {
    s->watch_ = std::move(*watch);
  } else {
    s->log_.Warn("can't stream downloads to players; watching opens the file instead",
                 {{"err", watch.error()}});
  }
  s->watching_ = std::make_unique<watch::Watching>(s->Engine, s->watch_.get(), s->players_);

  // The protocol handler.
  protocol::Options po;
  po.Engine = s->Engine;
  po.Prober = s->prober_bridge_.get();
  po.Playlists = self;
  po.Links = self;
  po.Settings = self;
  po.Files = self;
  po.Window = self;
  po.HasYtDLP = !s->tools_.YtDLP.empty();
  po.ExtensionBuild = extension::Build();
  po.Behind = [self](const std::string& build) { self->extensionBehind(build); };
  po.Contact = [self] { self->browserContact(); };
  po.Subscribed = [self] { self->browserSubscribed(); };
  po.Log = s->log_;
  auto handler = protocol::Handler::New(std::move(po));
  {
    std::lock_guard lock(s->mu_);
    s->handler_ = handler;
  }
  s->serve_task_ = std::jthread([self, handler] {
    if (base::Error err = handler->ServeListener(*self->listener_)) {
      self->log_.Error("the browser helper's server stopped", {{"err", err}});
    }
  });
  return s;
}

void Service::Close(const base::Context& ctx) {
  std::shared_ptr<protocol::Handler> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    handler = handler_;
  }
  if (stop_scheduler_) stop_scheduler_();
  // The checks end with the scheduler's context; none may add downloads to a stopped engine.
  if (checker_task_.joinable()) checker_task_.join();
  if (checker_) checker_->Wait();
  CancelCountdown();
  if (listener_) listener_->Close();
  if (handler) handler->Close();
  if (watch_) watch_->Close();
  if (Engine) Engine->Shutdown(ctx);
  if (scheduler_task_.joinable()) scheduler_task_.join();
  if (serve_task_.joinable()) serve_task_.join();
}

Service::~Service() {
  Close(base::Context::Background());
  std::jthread timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
  }
}

std::shared_ptr<protocol::Handler> Service::handlerNow() {
  std::lock_guard lock(mu_);
  return handler_;
}

base::Result<pagedl::Source> Service::Resolve(const base::Context& ctx,
                                              const pagedl::Request& request) {
  if (auto song = resolveSong(ctx, request)) return std::move(*song);
  for (;;) {
    bool closing = false;
    bool first_wait = false;
    std::shared_ptr<protocol::Handler> handler;
    {
      std::lock_guard lock(mu_);
      closing = closing_;
      handler = handler_;
      // Not only before the first contact: a browser's first request can come before its
      // subscription is in place, and a resolve asked in between must still wait for it.
      first_wait = base::MonoClock::now() - started_ < browser_wait_;
    }
    if (closing) {
      // The program is quitting: the engine stops this run next, which puts it back in line.
      ctx.Wait();
      return base::Fail(pagedl::BrowserError(ctx.Err(), request));
    }
    base::Error err = pagedl::ErrNoBrowser;
    if (handler) {
      auto src = handler->Resolve(ctx, request);
      if (src) return src;
      err = src.error();
      std::lock_guard lock(mu_);
      closing = closing_;
    }
    if (closing) continue;  // the browsers went because the program quits
    // Just after the start no browser may have connected yet: wait a little for one.
    if (base::Is(err, pagedl::ErrNoBrowser) && first_wait && !ctx.Done()) {
      ctx.WaitFor(std::chrono::milliseconds(250));
      if (!ctx.Done()) continue;
      err = ctx.Err();
    }
    if (!ctx.Done() && handler) {
      log_.Info("the browser brought no fresh link",
                {{"page", base::NoQuery(request.Page)}, {"shown", request.Show}, {"err", err}});
    }
    return base::Fail(pagedl::BrowserError(err, request));
  }
}

}  // namespace zorv::service
