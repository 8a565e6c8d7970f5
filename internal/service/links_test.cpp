/*
 * Runs a whole service in a temporary home against a local test server, and checks looks,
 * downloads from link sets, relinking and the talk with browsers. Most tests call the service's
 * methods directly; the last three connect as browsers over its socket and exchange JSON messages,
 * matching replies by "rid". What the server logged, or how its handlers were entered, shows which
 * requests really went out. Several tests depend on timing, so their delays and limits belong to
 * what is being checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "base/format.hpp"
#include "engine/queue_control.hpp"
#include "service/service.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::service {
namespace {

using testing::Browser;
using testing::LogBook;
using testing::TempHome;
using testing::WaitUntil;

// Starts a fresh service for each test. Members are destroyed in reverse order, so the fixture
// lets go of the service before the server, the log and the home folder it was given.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Paths = home_.Paths();
    o.Log = log_.logger();
    o.Tools.YtDLP = fakeYtDLP();
    auto s = Service::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    s_ = *s;
  }

  // A yt-dlp that understands no address.
  std::string fakeYtDLP() {
    std::string path = home_.path("bin/yt-dlp");
    testutil::WriteFile(path,
                        "#!/bin/sh\necho 'ERROR: Unsupported URL: nothing here' >&2\nexit 1\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A look with no page headers or cookies, as the empty arguments show; the default context has
  // no deadline of its own.
  protocol::Look Look(const std::string& path) {
    return s_->Links().LookUp({}, server_.URL(path), {}, {});
  }

  TempHome home_;
  LogBook log_;
  testserver::Server server_;
  std::shared_ptr<Service> s_;
};

TEST_F(LinksTest, LookAtOneAddress) {
  auto no_head = testserver::Route::Generated(1 << 20);
  // With HEAD turned away, the size can come only from the one-byte GET that follows.
  no_head.allow_head = false;
  server_.Serve("/no-head.bin", no_head);
  auto whole = testserver::Route::Generated(5000);
  // Neither HEAD nor ranges work here, so the GET brings the whole body with no range total, and
  // the expected size is 0 although 5000 bytes exist.
  whole.ranges = false;
  whole.allow_head = false;
  server_.Serve("/whole.bin", whole);
  server_.Serve("/page", testserver::Route::Body("<html></html>", "text/html; charset=utf-8"));
  // The same body and type as "/page", but the attachment header makes it a file; its size of 13
  // is the length of "<html></html>".
  auto report = testserver::Route::Body("<html></html>", "text/html; charset=utf-8");
  report.headers.push_back({"Content-Disposition", "attachment; filename=report.html"});
  server_.Serve("/report", report);
  // The redirect is what yields the name "tool-1.2.exe"; "/plain/tool-2.exe" is reached directly
  // and gets none.
  server_.Serve("/download", testserver::Route::Redirect("/files/tool-1.2.exe"));
  server_.Serve("/files/tool-1.2.exe", testserver::Route::Generated(3000));
  server_.Serve("/plain/tool-2.exe", testserver::Route::Generated(3000));
  auto pdf = testserver::Route::Body("%PDF-1.4", "application/pdf");
  // The name has no extension, so ".pdf" is taken from the content type.
  pdf.headers.push_back({"Content-Disposition", "attachment; filename=\"manual\""});
  server_.Serve("/manual", pdf);
  auto gone = testserver::Route::Body("no");
  gone.status = 404;
  server_.Serve("/gone", gone);

  struct c {
    std::string path;
    protocol::Look want;
  };
  for (const c& tc : {
           c{"/no-head.bin", {true, false, 1 << 20, ""}},
           c{"/whole.bin", {true, false, 0, ""}},
           c{"/page", {true, true, 0, ""}},
           c{"/report", {true, false, 13, "report.html"}},
           c{"/download", {true, false, 3000, "tool-1.2.exe"}},
           c{"/plain/tool-2.exe", {true, false, 3000, ""}},
           c{"/manual", {true, false, 8, "manual.pdf"}},
           c{"/gone", {false, false, 0, ""}},
       }) {
    SCOPED_TRACE(tc.path);
    protocol::Look got = Look(tc.path);
    EXPECT_EQ(got.Reached, tc.want.Reached);
    EXPECT_EQ(got.Page, tc.want.Page);
    EXPECT_EQ(got.Size, tc.want.Size);
    EXPECT_EQ(got.Name, tc.want.Name);
  }
  // Only web addresses are looked at.
  EXPECT_FALSE(s_->Links().LookUp({}, "file:///etc/passwd", {}, {}).Reached);

  // The page's user agent and referer go along; other page headers don't.
  server_.ClearLog();
  Look("/plain/tool-2.exe");
  s_->Links().LookUp(
      {}, server_.URL("/plain/tool-2.exe"),
      {{"User-Agent", "PageAgent/1"}, {"Referer", "http://127.0.0.1/p"}, {"X-Secret", "1"}}, {});
  auto asked = server_.Requests("/plain/tool-2.exe");
  // Exactly two entries, since HEAD succeeds for both looks and no GET follows; the indexes below
  // rely on that.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Header("User-Agent"), kBrowserAgent);
  EXPECT_EQ(asked[1].Header("User-Agent"), "PageAgent/1");
  EXPECT_EQ(asked[1].Header("Referer"), "http://127.0.0.1/p");
  EXPECT_FALSE(asked[1].Has("X-Secret"));
}

// The threads of this process now.
size_t ThreadsNow() {
  size_t n = 0;
  // Linux lists one entry per thread in this folder.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Four looks at a time, on threads that the call owns: many links never mean many threads.
TEST_F(LinksTest, LookAtLinksFillsNamesAndSizesFourAtOnce) {
  constexpr int kLinks = 60;
  // The handlers run on the server's threads at the same time, hence atomics for the running count
  // and both peaks.
  std::atomic<int> now{0}, peak{0};
  std::atomic<size_t> most_threads{0};
  std::string text;
  for (int i = 0; i < kLinks; i++) {
    std::string path = base::Sprintf("/f/file%02d.zip", i);
    server_.Serve(
        path, testserver::Route::Handler([&, i](const testserver::Request& r) {
          int n = ++now;
          int p = peak.load();
          // Raises the peak without a lock: a failed exchange reloads p, and the loop ends once
          // the stored peak is at least n.
          while (n > p && !peak.compare_exchange_weak(p, n)) {
          }
          size_t threads = ThreadsNow();
          size_t most = most_threads.load();
          while (threads > most && !most_threads.compare_exchange_weak(most, threads)) {
          }
          // Holding each request for 20 ms makes the lookers overlap; without it they might finish
          // one by one and the peak might never reach 2.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          --now;
          testserver::Reply reply;
          if (r.method == "HEAD") {
            // Refusing HEAD sends every look on to a GET, so each link costs two requests, made
            // one after the other by the same looker.
            reply.status = 405;
            return reply;
          }
          reply.status = 206;
          // A different total per link, 1000 for the first and 1059 for the last, so a result
          // stored at the wrong index would show.
          reply.headers.push_back({"Content-Range", base::Sprintf("bytes 0-0/%d", 1000 + i)});
          reply.content_type = "application/zip";
          reply.body = "x";
          return reply;
        }));
    text += server_.URL(path) + "\n";
  }
  auto set = s_->Links().LinksFromText(text);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->Title, "Pasted links");
  ASSERT_EQ(set->Links.size(), static_cast<size_t>(kLinks));
  std::vector<int64_t> all;
  for (int64_t i = 0; i < kLinks; i++) all.push_back(i);
  // Index 99 lies outside the set of 60 and has to be dropped without an error.
  all.push_back(99);
  // Taken before the looks start, so the bound further down counts only threads that come on top.
  const size_t threads_before = ThreadsNow();
  auto [got, err] = s_->Links().LookAtLinks({}, set->ID, all);
  EXPECT_FALSE(err);
  ASSERT_EQ(got.size(), static_cast<size_t>(kLinks));
  for (int i = 0; i < kLinks; i++) {
    EXPECT_EQ(got[i].Size, 1000 + i);
    EXPECT_TRUE(got[i].Looked);
  }
  // A looker has one request open at a time, so the number of handlers running at once can't
  // exceed the number of lookers.
  EXPECT_LE(peak.load(), Links::kLooksAtOnce);
  EXPECT_GE(peak.load(), 2);
  // Four lookers and the server's side of their connections, with room to spare; not one
  // thread per link.
  EXPECT_LT(most_threads.load(), threads_before + 20);

  // A link looked at already is answered as it is, twice when asked twice.
  server_.ClearLog();
  auto [again, err2] = s_->Links().LookAtLinks({}, set->ID, {3, 3});
  EXPECT_FALSE(err2);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(server_.Requests().empty());

  EXPECT_EQ(s_->Links().LookAtLinks({}, "000000000000", {0}).second.Message(),
            "those links are gone; open them again from their page");
  EXPECT_EQ(s_->Links().LinksFromText("nothing to see here").error().Message(),
            "no links to download there");
}

TEST_F(LinksTest, DownloadLinksIntoQueues) {
  auto paused = testserver::Route::Generated(100);
  server_.Serve("/a.zip", paused);
  server_.Serve("/b.zip", paused);
  auto set = s_->Links().LinksFromText(server_.URL("/a.zip") + " " + server_.URL("/b.zip"));
  ASSERT_TRUE(set.has_value());
  links::Choice choice;
  choice.Entries = {0};
  // The spaces around the folder check that it is trimmed before it is used and remembered.
  choice.Directory = "  " + home_.path("picked") + " ";
  auto added = s_->Links().DownloadLinks(set->ID, choice);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(added->Added, 1);
  auto list = s_->Engine->List();
  ASSERT_EQ(list.size(), 1u);
  // No queue was chosen, so the download lands in the main one.
  EXPECT_EQ(list[0].Queue, "main");
  EXPECT_EQ(list[0].Directory, home_.path("picked"));
  EXPECT_EQ(s_->Settings().Config().RecentDirs.front(), home_.path("picked"));
  auto have = s_->Links().LinksHave(set->ID);
  ASSERT_TRUE(have.has_value());
  // Only entry 0 was picked, and the answers follow the order of the set.
  EXPECT_EQ(*have, (std::vector<bool>{true, false}));

  choice.Entries = {1};
  choice.Queue = "qdeadbeef";
  EXPECT_EQ(s_->Links().DownloadLinks(set->ID, choice).error().Message(), "that queue is gone");
  // The refused pick has added nothing: the one download is still the first.
  EXPECT_EQ(s_->Engine->List().size(), 1u);
}

// A leading "~" stands for the home folder however the separator is written; without a home
// folder it stays, and the folder is refused rather than taken from the top of the disk.
TEST_F(LinksTest, DownloadLinksFolderFromHome) {
  // HOME belongs to the whole process, so it is put back at the end. The value is copied because
  // setenv may invalidate the pointer that getenv returned.
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  const std::string home = home_.path("me");
  std::string text;
  // One link per case, so that no case meets a download an earlier one has added.
  for (int i = 0; i < 3; i++) text += server_.URL(base::Sprintf("/f%d.zip", i)) + "\n";
  auto set = s_->Links().LinksFromText(text);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  s_->Engine->Queues().StopQueue(
      config::kMainQueue);  // nothing is downloaded, least of all into "~/x"

  struct c {
    std::string folder;
    bool home_set;
    std::string want;  // the download's folder, or the error
  };
  const c cases[] = {
      {"~\\got", true, home + "/got"},
      {" ~/got/ ", true, home + "/got"},
      {"~/x", false, "the folder has to be a full path"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const c& tc = cases[i];
    SCOPED_TRACE(tc.folder);
    if (tc.home_set) {
      ::setenv("HOME", home.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    links::Choice choice;
    choice.Entries = {static_cast<int64_t>(i)};
    choice.Directory = tc.folder;
    auto added = s_->Links().DownloadLinks(set->ID, choice);
    if (!tc.home_set) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().Message(), tc.want);
      continue;
    }
    ASSERT_TRUE(added.has_value()) << added.error().Message();
    // Relies on the newest download being listed first: in the second case the front has to be
    // "/f1.zip", not "/f0.zip".
    auto d = s_->Engine->List().front();
    EXPECT_EQ(d.URL, server_.URL(base::Sprintf("/f%d.zip", static_cast<int>(i))));
    EXPECT_EQ(d.Directory, tc.want);
  }
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(LinksTest, RelinkChecksTheNewLink) {
  constexpr int64_t kMiB = 1 << 20;
  server_.Serve("/same.bin", testserver::Route::Generated(kMiB, 1));
  server_.Serve("/bigger.bin", testserver::Route::Generated(2 * kMiB, 1));
  server_.Serve("/page", testserver::Route::Body("<html></html>", "text/html"));
  auto gone = testserver::Route::Body("no");
  gone.status = 404;
  server_.Serve("/gone.bin", gone);

  // A paused file download of known size, 1 MiB, which gives the relink something to compare a new
  // link with. Its own address isn't served.
  engine::AddRequest a;
  a.URL = server_.URL("/old.bin");
  a.Size = kMiB;
  a.Paused = true;
  a.Confirmed = true;
  auto file = s_->Engine->Add(a);
  ASSERT_TRUE(file.has_value());
  // A caught stream is judged by another rule: its new link has to lead to a video, not to a file
  // of the same size.
  engine::AddRequest st;
  st.URL = server_.URL("/watch?v=1");
  st.Kind = "stream";
  st.Caught = true;
  st.Paused = true;
  st.Confirmed = true;
  auto stream = s_->Engine->Add(st);
  ASSERT_TRUE(stream.has_value());
  std::string fid = file->Download.ID, sid = stream->Download.ID;

  struct c {
    std::string id;
    std::string link;
    std::string want;
  };
  // Each row is turned down for a different reason, from an unknown id to a link of the wrong
  // size: 2 MiB is offered for a download of 1 MiB.
  for (const c& tc : {
           c{"nope", server_.URL("/same.bin"), "no such download"},
           c{fid, "127.0.0.1/same.bin",
             "that doesn't look like a link (it should start with http:// or https://)"},
           c{fid, server_.URL("/gone.bin"), "that link didn't answer"},
           c{fid, server_.URL("/page"), "that link opens a web page, not the file"},
           c{fid, server_.URL("/bigger.bin"), "that link is for another file (2.0 MB, not 1.0 MB)"},
           c{sid, server_.URL("/show?v=2"),
             "there's no video at that link: copy the stream's own link, or get it from the page"},
       }) {
    SCOPED_TRACE(tc.link);
    EXPECT_EQ(s_->Relinking().Relink({}, tc.id, tc.link).Message(), tc.want);
  }
  // None of the refusals may have touched the download, so it still has its first address.
  EXPECT_EQ(s_->Engine->Get(fid)->URL, server_.URL("/old.bin"));
  // An error that tests false means success. The download was paused, yet it is expected to finish
  // from the new link without being resumed here.
  EXPECT_FALSE(s_->Relinking().Relink({}, fid, server_.URL("/same.bin")));
  EXPECT_TRUE(WaitUntil([&] {
    auto d = s_->Engine->Get(fid);
    return d && d->Status == engine::kStatusDone;
  }));
}

// One browser's flood of looks at a server that never answers holds up only that browser: another
// browser's look and its add that looks first are answered meanwhile, within their own time.
TEST_F(LinksTest, OneBrowsersFloodOfLooksHoldsUpOnlyItself) {
  auto silent = testserver::Route::Generated(10);
  // Far longer than the ten seconds a look may take, so none of these requests is ever answered in
  // time.
  silent.header_delay = std::chrono::minutes(10);
  server_.Serve("/silent.bin", silent);
  server_.Serve("/file.bin", testserver::Route::Generated(5000));
  // Two connections, as limits are expected to hold per browser and not for the service as a
  // whole.
  Browser flood(home_.Paths().Socket), other(home_.Paths().Socket);
  ASSERT_TRUE(flood.ok() && other.ok());
  for (int i = 0; i < 3000; i++) {
    flood.Send(
        base::Sprintf(R"({"type":"look","rid":%d,"url":%q})", i, server_.URL("/silent.bin")));
  }
  // The other browser asks only once the first has its full share of slow requests open at the
  // server; asking sooner could succeed without proving anything.
  ASSERT_TRUE(server_.WaitForRequests("/silent.bin", protocol::kSlowRequestsEach,
                                      std::chrono::seconds(30)));

  other.Send(base::Sprintf(R"({"type":"look","rid":1,"url":%q})", server_.URL("/file.bin")));
  auto look = other.Next("reply", 1);
  ASSERT_FALSE(look.IsNull());
  EXPECT_TRUE(look.Find("reached")->boolean);
  EXPECT_EQ(look.Find("size")->text, "5000");
  // With "check" set, the add has to look at the address first, so it too would stall if the flood
  // held up everyone.
  other.Send(base::Sprintf(R"({"type":"add","rid":2,"url":%q,"kind":"http","check":true})",
                           server_.URL("/file.bin")));
  auto add = other.Next("reply", 2);
  ASSERT_FALSE(add.IsNull());
  EXPECT_TRUE(add.Find("ok")->boolean);
  EXPECT_EQ(add.Find("download")->Find("name")->text, "file.bin");
}

// A download that needs the browser right after the start waits for one to connect.
TEST_F(LinksTest, EarlyResolveWaitsForTheFirstBrowser) {
  std::promise<base::Result<pagedl::Source>> result;
  // Resolve blocks until a browser answers, so it needs its own thread. Being declared after the
  // promise, the thread is joined before the promise is destroyed.
  std::jthread asker([&] {
    pagedl::Request r;
    r.Page = server_.URL("/video-page");
    result.set_value(s_->Songs().Resolve({}, r));
  });
  // Connects only after the asker was launched, so the question may well be waiting by then.
  Browser b(home_.Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(R"({"type":"subscribe","rid":1,"build":"x"})");
  auto question = b.Next("resolve");
  ASSERT_FALSE(question.IsNull());
  // The token ties the answer to its question and has to be sent back unchanged.
  std::string token = question.Find("token")->text;
  b.Send(base::Sprintf(R"({"type":"resolved","rid":2,"token":%q,"url":%q})", token,
                       server_.URL("/media.mp4")));
  auto got = result.get_future().get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->URL, server_.URL("/media.mp4"));
  EXPECT_TRUE(got->Caught);
}

// Quitting while a download waits on the browser puts it back in line rather than failing it.
TEST_F(LinksTest, QuittingWhileWaitingOnTheBrowserRequeues) {
  Browser b(home_.Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(R"({"type":"subscribe","rid":1,"build":"x"})");
  // Waiting for this reply makes sure the browser is subscribed before a download needs it.
  ASSERT_FALSE(b.Next("reply", 1).IsNull());
  engine::AddRequest a;
  a.URL = server_.URL("/file.bin");
  a.Page = server_.URL("/file-page");
  // Makes the download ask the browser for its address before it fetches anything, which is where
  // the test wants it to be stuck.
  a.Resolve = true;
  a.Confirmed = true;
  auto added = s_->Engine->Add(a);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  std::string id = added->Download.ID;
  ASSERT_FALSE(b.Next("resolve").IsNull());  // asked, and never answered
  // Closing gets five seconds at most, so a wait on the silent browser can't hang the test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  s_->Close(ctx);
  cancel();
  std::vector<engine::Download> list;
  // Reads the state file rather than the engine, because what counts is what the next start will
  // find. Unmarshal returns an error, so false means it was read.
  ASSERT_FALSE(base::json::Unmarshal(testutil::ReadFile(home_.Paths().State), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, engine::kStatusQueued);
  // An interrupted wait must leave no error behind on the queued download.
  EXPECT_TRUE(list[0].Error.empty()) << list[0].Error;
}

}  // namespace
}  // namespace zorv::service
