/*
 * Fetches shows and seasons as JSON from a configurable address and turns them into records.
 * Show() and Season() build the path, and get() joins it to the address, sends the request and
 * hands back the body only for status 200. Transport, status and parse failures all come back as
 * errors. Client's methods are const and keep no state between calls.
 */
#include "tmdb/tmdb.hpp"

#include <re2/re2.h>

#include <chrono>

#include "base/format.hpp"
#include "web/web.hpp"

namespace zorv::tmdb {

namespace {

using namespace std::chrono_literals;
constexpr base::Duration kRequestLimit = 15s;

}  // namespace

bool Episode::Aired(base::Time now) const {
  // Compiled on the first call and kept until the process ends.
  static const RE2* date = new RE2(R"(^(\d{4})-(\d{2})-(\d{2})$)");
  int year = 0, month = 0, day = 0;
  if (!RE2::FullMatch(AirDate, *date, &year, &month, &day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // Catches days the month doesn't have, such as 2023-02-30, which pass the range test above.
  if (!ymd.ok()) return false;
  base::Time aired = base::Time::FromSys(std::chrono::sys_days(ymd));
  return !aired.After(now);
}

// The address's own path stays in front: "/api/" with "/3/tv/5" gives "/api/3/tv/5". Its query is
// left untouched, and body is written only on success.
base::Error Client::get(const base::Context& ctx, const std::string& path,
                        std::string* body) const {
  auto [url, ok] = web::Address(Address);
  if (!ok) return base::New("not a TMDB address: " + Address);
  std::string base_path = url->EscapedPath();
  while (base_path.ends_with('/')) base_path.pop_back();
  auto full = web::Parse(base_path + path);
  if (!full) return full.error();
  // Path and RawPath are taken together so that escapes in the address's path survive.
  url->Path = full->Path;
  url->RawPath = full->RawPath;
  url->Fragment.clear();
  url->RawFragment.clear();

  net::Request request;
  request.url = url->String();
  request.headers.Set("Accept", "application/json");
  request.max_body = kMaxAnswer;
  request.timeout = kRequestLimit;
  std::shared_ptr<const net::Client> client =
      HTTP ? HTTP : std::make_shared<const net::Client>(net::Options{.timeout = kRequestLimit});
  bool ok_status = false;
  std::string text;
  base::Result<net::Response> answer = client->Stream(
      ctx, request,
      [&](const net::Response& h) {
        // Any other status makes the callback return false; the status is then reported below
        // instead of a body.
        ok_status = h.status == 200;
        return ok_status;
      },
      [&](std::string_view data) {
        text.append(data);
        return true;
      });
  if (!answer) return answer.error();
  if (!ok_status) {
    std::string reason =
        answer->reason.empty() ? std::string(net::StatusText(answer->status)) : answer->reason;
    return base::Errorf("TMDB answered %d %s", answer->status, reason);
  }
  *body = std::move(text);
  return {};
}

base::Result<Show> Client::Show(const base::Context& ctx, int64_t id) const {
  std::string body;
  if (base::Error err = get(ctx, base::Sprintf("/3/tv/%d", id), &body)) return base::Fail(err);
  // Qualified because inside this method plain Show names the method, not the record.
  tmdb::Show show;
  if (base::Error err = base::json::Unmarshal(body, &show)) return base::Fail(err);
  return show;
}

base::Result<Season> Client::Season(const base::Context& ctx, int64_t id, int64_t number) const {
  std::string body;
  if (base::Error err = get(ctx, base::Sprintf("/3/tv/%d/season/%d", id, number), &body)) {
    return base::Fail(err);
  }
  tmdb::Season season;
  if (base::Error err = base::json::Unmarshal(body, &season)) return base::Fail(err);
  // Episodes that carry no season number get the requested one; a number already present stays.
  for (Episode& e : season.Episodes) {
    if (e.Season == 0) e.Season = number;
  }
  return season;
}

}  // namespace zorv::tmdb
