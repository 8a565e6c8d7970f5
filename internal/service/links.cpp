/*
 * Keeps sets of links by id, asks servers what the links lead to, and hands a chosen part of a set
 * to the engine. Sets live in the store, and code that holds a copy has to fetch the set again to
 * see what looks have learned since. An id whose set the store no longer has ends in ErrLinksGone.
 * Bulk looks share their work between the calling task and the task group; a single look runs on
 * its caller, through the same LookAt.
 */
#include "service/links.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/ascii.hpp"
#include "base/blocking.hpp"
#include "base/trim.hpp"
#include "config/config.hpp"
#include "engine/handoffs.hpp"
#include "naming/address.hpp"
#include "naming/safe.hpp"
#include "service/agent.hpp"
#include "service/folders.hpp"
#include "service/queues.hpp"
#include "web/web.hpp"

namespace zorv::service {

net::Options LookClient() {
  net::Options o;
  o.timeout = std::chrono::seconds(10);
  return o;
}

Links::Links(std::shared_ptr<engine::Engine> engine, Settings& settings, base::Tasks& tasks,
             base::Logger log)
    : engine_(std::move(engine)), settings_(settings), tasks_(tasks), log_(std::move(log)) {}

links::Set Links::KeepLinks(links::Set set) { return links_.Put(std::move(set)); }

base::Result<links::Set> Links::LinksFromText(std::string_view text) {
  auto set = links::New("", "Pasted links", "pasted", links::InText(text));
  if (!set) return base::Fail(set.error());
  return KeepLinks(std::move(*set));
}

base::Result<links::Set> Links::Get(std::string_view id) {
  auto [set, ok] = links_.Get(id);
  if (!ok) return base::Fail(ErrLinksGone);
  return set;
}

base::Result<std::vector<bool>> Links::LinksHave(std::string_view id) {
  auto [set, ok] = links_.Get(id);
  if (!ok) return base::Fail(ErrLinksGone);
  std::vector<bool> have;
  have.reserve(set.Links.size());
  for (const auto& l : set.Links) {
    engine::HaveQuery q;
    q.URL = l.URL;
    // One answer per link, in the order of the set, since callers match them by position.
    have.push_back(engine_->Handoffs().Have(q).second);
  }
  return have;
}

std::pair<std::vector<links::Link>, base::Error> Links::LookAtLinks(
    const base::Context& ctx, std::string_view id, const std::vector<int64_t>& indexes) {
  auto [set, ok] = links_.Get(id);
  if (!ok) return {{}, ErrLinksGone};
  // The links to look at go to the calling task and up to kLooksAtOnce - 1 tasks of the group,
  // each taking the next one until none is left or the context ends. The call waits for the
  // tasks that started; one that starts after the call is over finds the run ended and does
  // nothing, so a busy group only leaves more of the work to the calling task.
  struct run {
    run(const base::Context& c, links::Set s, std::string i)
        : ctx(c), set(std::move(s)), id(std::move(i)), client(LookClient()) {}
    const base::Context ctx;
    const links::Set set;
    const std::string id;
    const net::Client client;
    std::vector<int64_t> todo;
    std::atomic<size_t> next{0};
    base::Mutex mu;
    base::CondVar idle;
    int working = 0;    // under mu
    bool over = false;  // under mu
  };
  // Shared rather than on the stack: a task may start after the call has returned, and it still
  // has to lock the mutex and read the over flag.
  auto r = std::make_shared<run>(ctx, std::move(set), std::string(id));
  for (int64_t i : indexes) {
    if (i < 0 || i >= static_cast<int64_t>(r->set.Links.size())) continue;
    const links::Link& link = r->set.Links[i];
    if (link.Looked || link.Group == "videoPages") continue;
    r->todo.push_back(i);
  }
  // A plain pointer is enough, because it is used only while the call is still running: a task
  // that starts later returns before it gets to the store.
  links::Store* store = &links_;
  auto work = [r, store] {
    // Each fetch-and-add claims one position, so no two lookers get the same one. The counter may
    // run past the end, which just ends the loop.
    for (size_t k = r->next++; k < r->todo.size() && !r->ctx.Done(); k = r->next++) {
      const int64_t i = r->todo[k];
      protocol::Look l =
          LookAt(r->ctx, r->client, r->set.Links[i].URL, r->set.Headers, r->set.Cookies);
      store->Learned(r->id, i, l.Reached ? l.Size : 0, l.Reached ? l.Name : "",
                     l.Reached && l.Page);
    }
  };
  const size_t wanted = std::min<size_t>(r->todo.size(), kLooksAtOnce);
  // Counting starts at 1 because the calling task is itself a looker: with 60 links, wanted is 4
  // and three tasks are started.
  for (size_t w = 1; w < wanted; w++) {
    const bool started = tasks_.Go([r, work] {
      {
        // The check and the count share one lock, so a task is either counted before the wait
        // below ends or finds the run over.
        std::lock_guard lock(r->mu);
        if (r->over) return;
        r->working++;
      }
      work();
      std::lock_guard lock(r->mu);
      r->working--;
      r->idle.notify_all();
    });
    if (!started) break;  // the service is stopping: the calling task looks alone
  }
  if (!r->todo.empty()) work();  // the calling task looks too
  {
    std::unique_lock lock(r->mu);
    r->idle.wait(lock, [&] { return r->working == 0; });
    // Set under the lock the wait returned with, which leaves no gap for a task to begin in.
    r->over = true;
  }
  // The results went to the store, not to the run's copy, so the set is read again; it may have
  // gone in the meantime.
  auto [now, still] = links_.Get(id);
  if (!still) return {{}, ErrLinksGone};
  std::vector<links::Link> out;
  for (int64_t i : indexes) {
    // Indexes outside the set are dropped and repeated ones stay, so the answer can differ in
    // length from the set.
    if (i >= 0 && i < static_cast<int64_t>(now.Links.size())) out.push_back(now.Links[i]);
  }
  return {out, ctx.Err()};
}

protocol::Look Links::LookUp(const base::Context& ctx, std::string_view address,
                             const std::map<std::string, std::string>& headers,
                             const std::vector<cookies::Cookie>& cookies) {
  net::Client client(LookClient());
  return LookAt(ctx, client, address, headers, cookies);
}

protocol::Look LookAt(const base::Context& ctx, const net::Client& client, std::string_view address,
                      const std::map<std::string, std::string>& headers,
                      const std::vector<cookies::Cookie>& cookies) {
  if (!web::Parse(address)) return {};
  auto [parsed, web_address] = web::Address(address);
  if (!web_address) return {};  // only http and https are fetched
  // GET is the second try, for servers that fail a HEAD or answer it with a status of 400 or more.
  for (const char* method : {"HEAD", "GET"}) {
    net::Request req;
    req.method = method;
    req.url = std::string(address);
    // Together with the identity encoding below, this keeps the reported length that of the file
    // itself and not of a compressed form.
    req.decompress = false;
    req.headers.Set("User-Agent", std::string(kBrowserAgent));
    req.headers.Set("Accept-Encoding", "identity");
    for (const auto& [name, value] : headers) {
      std::string l = base::AsciiLower(name);
      if (l == "user-agent" || l == "referer") {
        req.headers.Del(name);
        req.headers.Set(name, value);
      }
    }
    std::string cookie = cookies::Header(cookies, address);
    if (!cookie.empty()) req.headers.Set("Cookie", cookie);
    if (req.method == "GET") {
      // Bytes 0 to 0 ask for a single byte; a 206 answer then names the full size after the slash,
      // as in "bytes 0-0/1059".
      req.range_start = 0;
      req.range_end = 0;
    }
    auto head = client.Stream(
        ctx, req, [](const net::Response&) { return false; },
        [](std::string_view) { return false; });
    if (!head) {
      // Once the context has ended, a second request would be pointless.
      if (ctx.Done()) return {};
      continue;
    }
    if (head->status >= 400) continue;
    std::string type = head->headers.Get("Content-Type");
    std::string disposition = head->headers.Get("Content-Disposition");
    // HTML sent with a Content-Disposition is a file to download, not a page.
    if (base::AsciiLower(type).starts_with("text/html") && disposition.empty()) {
      return protocol::Look{true, true, 0, ""};
    }
    std::string name = naming::FromContentDisposition(disposition);
    // The address gives a name only after a redirect; otherwise the name stays empty, as the
    // caller has that address already.
    if (name.empty() && !head->url.empty() && head->url != address) {
      name = naming::FromAddress(head->url, false);
    }
    if (!name.empty()) name = naming::Safe(naming::WithExtension(name, type), "");
    int64_t size = 0;
    // A GET answered without 206 leaves the size at 0, meaning unknown.
    if (head->status == 206) {
      size = net::RangeTotal(*head);
    } else if (req.method == "HEAD") {
      std::string length = head->headers.Get("Content-Length");
      char* end = nullptr;
      long long n = length.empty() ? 0 : std::strtoll(length.c_str(), &end, 10);
      // The whole header has to be a number: "12x" stops the parse at the "x" and leaves the size
      // at 0.
      if (n > 0 && end && *end == '\0') size = n;
    }
    return protocol::Look{true, false, size, name};
  }
  return {};
}

base::Result<LinksAdded> Links::DownloadLinks(std::string_view id, links::Choice choice) {
  auto [set, ok] = links_.Get(id);
  if (!ok) return base::Fail(ErrLinksGone);
  if (!choice.Queue.empty()) {
    // Checked before anything is planned or added, so an unknown queue leaves the download list as
    // it was.
    if (!settings_.Config().Queue(choice.Queue).second) return base::Fail(ErrQueueGone);
  } else {
    choice.Queue = std::string(config::kMainQueue);
  }
  // Trimming comes first because ExpandHome wants "~" as the very first character: " ~/got/ "
  // becomes the home folder plus "/got".
  const std::string dir = ExpandHome(base::TrimSpace(choice.Directory));
  choice.Directory = dir;
  auto plan = links::Plan(set, choice);
  if (!plan) return base::Fail(plan.error());
  auto added = engine_->AddMany(*plan);
  if (added.Err) return base::Fail(added.Err);
  // The downloads are in the list by now, so failing to remember the folder is logged and the call
  // still succeeds.
  auto updated = settings_.Update([&](config::Config& c) { c.AddRecentDir(dir); });
  if (!updated) log_.Warn("couldn't remember the folder", {{"err", updated.error()}});
  return LinksAdded{added.Added, added.Existed};
}

}  // namespace zorv::service
