// Link sets kept for the window and the browser, looks at single addresses, and downloading a
// pick of a set.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/trim.hpp"
#include "naming/address.hpp"
#include "naming/safe.hpp"
#include "net/browser.hpp"
#include "service/service.hpp"
#include "web/web.hpp"

namespace zorv::service {

namespace {

net::Options lookClient() {
  net::Options o;
  o.timeout = std::chrono::seconds(10);
  return o;
}

}  // namespace

std::string Service::homeFolder() const {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

links::Set Service::KeepLinks(links::Set set) { return links_.Put(std::move(set)); }

base::Result<links::Set> Service::LinksFromText(std::string_view text) {
  auto set = links::New("", "Pasted links", "pasted", links::InText(text));
  if (!set) return base::Fail(set.error());
  return KeepLinks(std::move(*set));
}

base::Result<links::Set> Service::Links(std::string_view id) {
  auto [set, ok] = links_.Get(id);
  if (!ok) return base::Fail(ErrLinksGone);
  return set;
}

base::Result<std::vector<bool>> Service::LinksHave(std::string_view id) {
  auto [set, ok] = links_.Get(id);
  if (!ok) return base::Fail(ErrLinksGone);
  std::vector<bool> have;
  have.reserve(set.Links.size());
  for (const auto& l : set.Links) {
    engine::HaveQuery q;
    q.URL = l.URL;
    have.push_back(Engine->Have(q).second);
  }
  return have;
}

std::pair<std::vector<links::Link>, base::Error> Service::LookAtLinks(
    const base::Context& ctx, std::string_view id, const std::vector<int64_t>& indexes) {
  auto [set, ok] = links_.Get(id);
  if (!ok) return {{}, ErrLinksGone};
  net::Client client(lookClient());
  // The links to look at go to at most kLooksAtOnce workers of this call, each taking the next
  // one until none is left or the context ends; all of them are joined before the answer.
  std::vector<int64_t> todo;
  for (int64_t i : indexes) {
    if (i < 0 || i >= static_cast<int64_t>(set.Links.size())) continue;
    const links::Link& link = set.Links[i];
    if (link.Looked || link.Group == "videoPages") continue;
    todo.push_back(i);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k = next++; k < todo.size() && !ctx.Done(); k = next++) {
      const int64_t i = todo[k];
      protocol::Look l = look(ctx, client, set.Links[i].URL, set.Headers, set.Cookies);
      links_.Learned(id, i, l.Reached ? l.Size : 0, l.Reached ? l.Name : "", l.Reached && l.Page);
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t wanted = std::min<size_t>(todo.size(), kLooksAtOnce);
    for (size_t w = 1; w < wanted; w++) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error& e) {
        log_.Warn("couldn't start a look", {{"err", base::New(e.what())}});
        break;
      }
    }
    if (!todo.empty()) work();  // the calling task looks too
  }
  auto [now, still] = links_.Get(id);
  if (!still) return {{}, ErrLinksGone};
  std::vector<links::Link> out;
  for (int64_t i : indexes) {
    if (i >= 0 && i < static_cast<int64_t>(now.Links.size())) out.push_back(now.Links[i]);
  }
  return {out, ctx.Err()};
}

protocol::Look Service::LookUp(const base::Context& ctx, std::string_view address,
                               const std::map<std::string, std::string>& headers,
                               const std::vector<cookies::Cookie>& cookies) {
  net::Client client(lookClient());
  return look(ctx, client, address, headers, cookies);
}

protocol::Look Service::look(const base::Context& ctx, const net::Client& client,
                             std::string_view address,
                             const std::map<std::string, std::string>& headers,
                             const std::vector<cookies::Cookie>& cookies) {
  if (!web::Parse(address)) return {};
  auto [parsed, web_address] = web::Address(address);
  if (!web_address) return {};  // only http and https are fetched
  for (const char* method : {"HEAD", "GET"}) {
    net::Request req;
    req.method = method;
    req.url = std::string(address);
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
      req.range_start = 0;
      req.range_end = 0;
    }
    auto head = client.Stream(
        ctx, req, [](const net::Response&) { return false; },
        [](std::string_view) { return false; });
    if (!head) {
      if (ctx.Done()) return {};
      continue;
    }
    if (head->status >= 400) continue;
    std::string type = head->headers.Get("Content-Type");
    std::string disposition = head->headers.Get("Content-Disposition");
    if (base::AsciiLower(type).starts_with("text/html") && disposition.empty()) {
      return protocol::Look{true, true, 0, ""};
    }
    std::string name = naming::FromContentDisposition(disposition);
    if (name.empty() && !head->url.empty() && head->url != address) {
      name = naming::FromAddress(head->url, false);
    }
    if (!name.empty()) name = naming::Safe(naming::WithExtension(name, type), "");
    int64_t size = 0;
    if (head->status == 206) {
      size = net::RangeTotal(*head);
    } else if (req.method == "HEAD") {
      std::string length = head->headers.Get("Content-Length");
      char* end = nullptr;
      long long n = length.empty() ? 0 : std::strtoll(length.c_str(), &end, 10);
      if (n > 0 && end && *end == '\0') size = n;
    }
    return protocol::Look{true, false, size, name};
  }
  return {};
}

base::Result<LinksAdded> Service::DownloadLinks(std::string_view id, links::Choice choice) {
  auto [set, ok] = links_.Get(id);
  if (!ok) return base::Fail(ErrLinksGone);
  if (!choice.Queue.empty()) {
    if (!Config().Queue(choice.Queue).second) return base::Fail(ErrQueueGone);
  } else {
    choice.Queue = std::string(config::kMainQueue);
  }
  const std::string dir = expandHome(base::TrimSpace(choice.Directory));
  choice.Directory = dir;
  auto plan = links::Plan(set, choice);
  if (!plan) return base::Fail(plan.error());
  auto added = Engine->AddMany(*plan);
  if (added.Err) return base::Fail(added.Err);
  auto updated = Update([&](config::Config& c) { c.AddRecentDir(dir); });
  if (!updated) log_.Warn("couldn't remember the folder", {{"err", updated.error()}});
  return LinksAdded{added.Added, added.Existed};
}

}  // namespace zorv::service
