// Building the service in its order, and stopping it.
#include <filesystem>

#include "base/format.hpp"
#include "base/json.hpp"
#include "engine/list_file.hpp"
#include "engine/queue_control.hpp"
#include "extension/extension.hpp"
#include "httpdl/httpdl.hpp"
#include "lyrics/lyrics.hpp"
#include "platform/facilities.hpp"
#include "service/checksums.hpp"
#include "service/service.hpp"
#include "streamdl/streamdl.hpp"

namespace zorv::service {

namespace {

// The queue scheduler's view of the engine.
class engineQueues final : public queues::QueueSwitch {
 public:
  // Only a plain pointer is kept, so the engine must outlive this adapter. Start builds it from
  // the Engine the service holds, and the scheduler gets the adapter rather than the engine
  // itself.
  explicit engineQueues(engine::Engine* engine) : engine_(engine) {}
  void StartQueue(std::string_view id) override { engine_->Queues().StartQueue(id); }
  void StopQueue(std::string_view id) override { engine_->Queues().StopQueue(id); }

 private:
  engine::Engine* engine_;
};

// The link prober as the browser protocol asks it.
class proberBridge final : public protocol::Prober {
 public:
  explicit proberBridge(probe::Prober* p) : p_(p) {}
  // The protocol and the prober have separate request types, so the fields are copied across one
  // by one; a field added to both reaches the prober only if it is copied here too. The answer
  // goes back as JSON text, not as a structure.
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

// The options come by value, so the moves empty only this copy. A null Log falls back to the
// default logger.
Service::Service(Options o)
    : paths_(std::move(o.Paths)),
      tools_(std::move(o.Tools)),
      log_(o.Log ? *o.Log : base::Logger::Default()),
      at_login_(o.AtLogin),
      loopback_allowed_(std::move(o.LoopbackAllowed)) {}

base::Result<std::shared_ptr<Service>> Service::Start(Options options) {
  // The options are copied here, not moved, because the rest of Start still reads hosts, Power,
  // SongSearch and Players from them.
  std::shared_ptr<Service> s(new Service(options));
  // The threads and the settings listener capture this plain pointer. A shared_ptr held by a
  // running thread would keep the count above zero, and the destructor that stops the thread would
  // then not run.
  Service* self = s.get();

  // Settings.
  config::Config defaults = config::Default(s->paths_.Downloads, platform::Language());
  auto [loaded, load_err] = config::Load(s->paths_.Config, defaults);
  if (load_err) s->log_.Warn(config::kReadFailedMessage, {{"err", load_err}});
  // Whatever Load returned is used even after an error, which is only logged, so a config file
  // that can't be read doesn't stop the start.
  s->settings_ = std::make_unique<service::Settings>(s->paths_.Config, std::move(loaded));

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
  // Returning here drops the half-built service, and its destructor runs Close. That is why Close
  // tests each part for null before touching it.
  if (!listener) return base::Fail(listener.error());
  s->listener_ = std::move(*listener);

  // The features the engine calls back into, made before it.
  s->browser_ = std::make_unique<service::Browser>(*s->settings_, s->log_, options.BrowserWait);
  // Followed lists, kept beside the download list.
  s->subscription_store_ = subscriptions::Store::Open(
      (std::filesystem::path(s->paths_.State).parent_path() / "subscriptions.json").string(),
      &s->log_);
  // Queues is built before the engine and gets it later through Attach. Without a Power in the
  // options the system's own is used.
  s->queues_ = std::make_unique<service::Queues>(
      *s->settings_, options.Power ? options.Power : std::make_shared<platform::SystemPower>(),
      options.CountdownLength, s->log_, s->subscription_store_.get());
  ytmusic::Finder songs = ytmusic::New(s->tools_.YtDLP, s->tools_.FFmpeg, s->tools_.Node);
  if (options.SongSearch) songs.Search = std::move(options.SongSearch);
  s->songs_ = std::make_unique<service::Songs>(*s->settings_, *s->browser_, options.SpotifyHosts,
                                               options.AppleHosts, std::move(songs));

  // Runners.
  auto stream = streamdl::New(s->tools_);
  // The lyrics source has to be in place on the stream runner before that runner becomes the Next
  // of the streams runner below.
  auto lrclib = std::make_shared<lyrics::LRCLIB>();
  lrclib->UserAgent = UserAgent();
  lrclib->Base = options.LRCLIB;
  stream->Lyrics = lrclib;
  std::shared_ptr<engine::Store> store = engine::NewListFile(s->paths_.State);
  // Not owned: the service outlives the engine's runs, which Close stops before the service goes.
  std::shared_ptr<pagedl::Resolver> pages(std::shared_ptr<void>(), s->songs_.get());
  // Two page runners share one resolver and differ in what follows it: this one passes on to the
  // plain HTTP downloader with Files true, the other to the stream downloader with Files false.
  // The engine picks between them by the download's kind.
  auto files = std::make_shared<pagedl::Runner>();
  files->Resolver = pages;
  files->Next = httpdl::New({.OwnAllowed = s->loopback_allowed_});
  files->Files = true;
  auto streams = std::make_shared<pagedl::Runner>();
  streams->Resolver = pages;
  streams->Next = stream;
  streams->Files = false;

  s->checksums_ = std::make_shared<checksumFinder>(options.GitHubAPI, options.GitHubHost);

  // The engine: downloads may start from here on.
  engine::Options eo;
  eo.Store = store;
  eo.Runners[std::string(engine::kKindHTTP)] = files;
  eo.Runners[std::string(engine::kKindStream)] = streams;
  eo.WorkRoot = s->paths_.Work;
  // This is a snapshot of the settings. Later changes reach the engine only through the settings
  // listener registered near the end of Start.
  eo.Settings = engineSettings(s->settings_->Config());
  eo.Log = s->log_;
  eo.SameDrive = platform::SameDrive;
  eo.Hide = platform::Hide;
  eo.Mark = platform::MarkDownloaded;
  service::Queues* queues = s->queues_.get();
  eo.OnQueueEvent = [queues](const engine::QueueEvent& e) { queues->QueueEvent(e); };
  // The lambda holds its own shared_ptr, so the finder lives as long as the engine's callback
  // does, whatever happens to the service's member.
  auto finder = s->checksums_;
  eo.FindChecksum = [finder](const base::Context& ctx, const engine::Download& d) {
    return finder->Find(ctx, d);
  };
  s->Engine = engine::Engine::New(std::move(eo));
  // Queues and songs were made before the engine because its callback and its runners refer to
  // them. Attach closes that circle, and has to run before the scheduler and the browser handler
  // start using them.
  s->queues_->Attach(s->Engine);
  s->songs_->Attach(s->Engine);

  // The queue scheduler.
  s->queue_runner_ = std::make_unique<engineQueues>(s->Engine.get());
  service::Settings* settings = s->settings_.get();
  // The scheduler gets a function instead of a list of queues, so each call reads the queues from
  // the current settings.
  s->scheduler_ = std::make_unique<queues::Scheduler>(
      s->queue_runner_.get(), [settings] { return settings->Config().Queues; });
  // One context serves both the scheduler and the followed lists' checker, so a single call of
  // stop_scheduler_ in Close ends the two together.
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
  spotify_lister->Client = options.SpotifyHosts;
  auto apple_lister = std::make_shared<playlist::AppleMusic>();
  apple_lister->Client = options.AppleHosts;
  // The lister takes a shared_ptr to the prober, so it stays valid even where the listers outlive
  // the service's own reference.
  auto ytdlp_lister = std::make_shared<playlist::YtDLP>(
      [prober = s->Prober](const base::Context& ctx, const probe::Request& r) {
        return prober->List(ctx, r);
      });
  auto listers = std::make_shared<const playlist::Listers>(
      std::vector<std::shared_ptr<const playlist::Lister>>{
          spotify_lister, apple_lister, std::make_shared<playlist::Episodes>(),
          std::make_shared<playlist::ShowSite>(), std::make_shared<playlist::Feed>(),
          ytdlp_lister});

  // The features the window and the browser call.
  s->window_ = std::make_unique<service::Window>(s->Engine);
  s->start_at_login_ = std::make_unique<service::StartAtLogin>(*s->settings_, s->log_);
  s->relinking_ = std::make_unique<service::Relinking>(s->Engine, s->Prober);
  s->links_ = std::make_unique<service::Links>(s->Engine, *s->settings_, s->tasks_, s->log_);
  s->subscriptions_ = std::make_unique<service::Subscriptions>(
      *s->settings_, *s->browser_, s->Engine, listers, *s->subscription_store_, s->log_);
  // Playlists takes references to the queues, the subscriptions and the browser, so all three have
  // to exist by now; FillIn in turn calls back into Playlists.
  s->playlists_ = std::make_unique<service::Playlists>(
      s->Engine, *s->settings_, *s->queues_, *s->subscriptions_, *s->browser_, listers, s->log_);
  service::Playlists* playlists = s->playlists_.get();
  s->fill_in_ = std::make_unique<service::FillIn>(
      s->tools_, s->paths_.Work, options.LRCLIB,
      [playlists](const base::Context& ctx, const playlist::Request& r) {
        return playlists->ListPlaylist(ctx, r);
      },
      *s->songs_);
  // The followed lists' checker.
  s->subscriptions_->Start(sched_ctx, s->at_login_);

  // The watch server.
  auto watch = watch::Start(watch::EngineSource(s->Engine), s->tools_.FFmpeg, s->log_);
  // A failed watch server isn't fatal: watch_ stays null, and Watching is given that null pointer
  // below.
  if (watch) {
    s->watch_ = std::move(*watch);
  } else {
    s->log_.Warn("can't stream downloads to players; watching opens the file instead",
                 {{"err", watch.error()}});
  }
  s->watching_ = std::make_unique<watch::Watching>(
      s->Engine, s->watch_.get(), options.Players ? *options.Players : watch::Launcher::System());

  // The protocol handler.
  protocol::Options po;
  po.Engine = s->Engine;
  po.Prober = s->prober_bridge_.get();
  po.Playlists = s->playlists_.get();
  po.Links = s->links_.get();
  po.Settings = s->settings_.get();
  // The same window object answers for both Files and Window.
  po.Files = s->window_.get();
  po.Window = s->window_.get();
  // This tells only whether a path to the tool is configured; nothing is run or looked up here.
  po.HasYtDLP = !s->tools_.YtDLP.empty();
  po.ExtensionBuild = extension::Build();
  service::Browser* browser = s->browser_.get();
  service::Subscriptions* subscriptions = s->subscriptions_.get();
  po.Behind = [browser](const std::string& build) { browser->Behind(build); };
  po.Contact = [browser] { browser->Contact(); };
  po.Subscribed = [subscriptions] { subscriptions->BrowserSubscribed(); };
  po.Log = s->log_;
  auto handler = protocol::Handler::New(std::move(po));
  s->handler_ = handler;
  // The handler's callbacks already point at the browser feature, so the browser can learn of the
  // handler only after it is made.
  s->browser_->SetHandler(handler);

  // A settings change reaches the engine, the scheduler and the browsers first, then the other
  // listeners.
  s->settings_->OnSettingsChanged([self](const config::Config& c) {
    // The engine takes the new settings before Check, so queues the check starts already run under
    // them.
    self->Engine->SetSettings(engineSettings(c));
    self->scheduler_->Check();
    self->handler_->ConfigChanged(c);
  });

  // Serving starts last, when every part the handler was given exists. The thread keeps its own
  // reference to the handler but reaches the listener through the service, which Close joins this
  // thread to protect.
  s->serve_task_ = std::jthread([self, handler] {
    if (base::Error err = handler->ServeListener(*self->listener_)) {
      self->log_.Error("the browser helper's server stopped", {{"err", err}});
    }
  });
  return s;
}

void Service::Close(const base::Context& ctx) {
  {
    // The lock covers only the flag and is let go before the long waits. A second call, such as
    // the destructor's after an explicit Close, returns at once.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (browser_) browser_->Close();
  // Cancelling has to come before the wait on the subscriptions and the join of the scheduler's
  // thread, as both last until this context ends.
  if (stop_scheduler_) stop_scheduler_();
  // The checks end with the scheduler's context; none may add downloads to a stopped engine.
  if (subscriptions_) subscriptions_->Wait();
  if (queues_) queues_->Close();
  if (listener_) listener_->Close();
  if (handler_) handler_->Close();
  if (watch_) (void)watch_->Close();  // stopping: a failed close leaves nothing to undo
  // The caller's context goes to the engine's shutdown alone; the joins and the wait for the tasks
  // below don't look at it.
  if (Engine) Engine->Shutdown(ctx);
  if (scheduler_task_.joinable()) scheduler_task_.join();
  // This join comes after the listener and the handler are closed, since the thread ends only when
  // ServeListener returns.
  if (serve_task_.joinable()) serve_task_.join();
  // Closing the group first keeps new tasks out, so the cancel reaches all there will be and the
  // wait can finish.
  tasks_.Close();
  tasks_.Cancel();
  (void)tasks_.Wait(base::Context::Background());  // without a deadline: it returns once all end
}

Service::~Service() { Close(base::Context::Background()); }

}  // namespace zorv::service
