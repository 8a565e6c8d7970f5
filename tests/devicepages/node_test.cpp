// The node and phone access through the window application, on the fake Zorv Cloud.
#include "devicepages/node.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/device_downloads.hpp"
#include "base/file.hpp"
#include "cloud_test_support.hpp"
#include "engine/download_actions.hpp"
#include "relay/identity.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devicepages {
namespace {

using app::nodeDownloads;
using testing::CloudFixture;
using testing::FilesOnly;
using testing::TestApp;
using testing::WaitUntil;

class NodeTest : public CloudFixture {
 protected:
  // An application whose devices' downloads may reach this test server, and no other service of
  // this computer.
  std::unique_ptr<TestApp> NewAppFor(const testserver::Server& server) {
    // The port is read while the application is built, so the server has to exist before this is
    // called. The allowance is for one address with its port, not for loopback as a whole.
    return NewApp(false, "", nullptr, [&](::zorv::service::Options& o) {
      o.LoopbackAllowed = "127.0.0.1:" + std::to_string(server.Port());
    });
  }
};

TEST_F(NodeTest, AnOldIdentityFileIsMovedIntoTheStoreBeforeTheLoad) {
  // An identity record as the older versions kept it in a plain file.
  ::zorv::service::testing::TempHome made;
  // A scratch store writes the record, so its content is what LoadIdentity accepts; FilesOnly
  // makes it a file that can be read back and put at the old path.
  secrets::Store maker(made.path("store"), std::make_shared<FilesOnly>(), base::Logger());
  auto identity = relay::LoadIdentity(maker);
  ASSERT_TRUE(identity);
  auto record = base::ReadFile(made.path("store/relay identity"));
  ASSERT_TRUE(record);
  testutil::WriteFile(made.path("data/relay/identity.json"), *record);

  auto app = NewApp(false, made.path("data"));
  // The equal ID shows that the old record was used: an application that found no identity would
  // have made a new one with another ID.
  EXPECT_EQ(ID(*app), identity->ID());
  EXPECT_FALSE(std::filesystem::exists(app->home().path("data/relay/identity.json")));
  EXPECT_TRUE(std::filesystem::exists(app->home().path("data/cloud/relay identity")));
}

TEST_F(NodeTest, SetChangesTheSettingAndRemoveAsksTheAccount) {
  auto app = NewApp();
  ASSERT_TRUE(SignIn(*app, "me@example.com").SignedIn);
  auto svc = (*app)->service().value();
  std::string id = ID(*app);

  // Repeated values check that setting what is already set changes nothing. The row ends with on,
  // so the connection awaited after it can come up, and there must be just one in spite of the
  // switching.
  for (bool on : {true, true, false, false, true}) {
    Node n = Called<Node>(*app, "NodeService", "Set", on ? "[true]" : "[false]");
    EXPECT_EQ(n.On, on);
    EXPECT_EQ(svc->Settings().Config().Phone, on);
    EXPECT_EQ((*app)->cloudPart().nodeOrNil()->on(), on);
  }
  EXPECT_TRUE(cloud_.WaitFor([&] { return cloud_.Connections(id) == 1; }));

  auto phone = relay::NewIdentity();
  ASSERT_TRUE(phone);
  cloud_.AddDevice("me@example.com",
                   {.id = phone->ID(), .name = "Pixel", .kind = "phone", .box = phone->BoxKey()});
  auto a = (*app)->cloudPart().accountOrNil();
  auto n = (*app)->cloudPart().nodeOrNil();
  // The phone was put straight into the fake cloud, so this fetch is what makes the computer learn
  // of it.
  ASSERT_FALSE(a->syncDevices(base::Context::Background(), n.get()));
  Node listed = Called<Node>(*app, "NodeService", "Status");
  ASSERT_EQ(listed.Devices.size(), 2u);
  EXPECT_EQ(n->relay().Peers().size(), 1u);  // the other devices

  // Refused: the service's text, nothing changed here or there.
  cloud_.FailPath("/v1/account/devices", {.status = 404, .body = "no such device"}, 1);
  // The failure is set for one request, so this Remove meets it and the same call further down
  // goes through.
  std::string refused = app->Call("NodeService", "Remove", base::Sprintf("[%q]", phone->ID()));
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_EQ(cloud_.Devices("me@example.com").size(), 2u);
  // The peer is still there, so a removal has to succeed on the account before it is applied here.
  EXPECT_EQ(n->relay().Peers().size(), 1u);

  Node removed = Called<Node>(*app, "NodeService", "Remove", base::Sprintf("[%q]", phone->ID()));
  ASSERT_EQ(removed.Devices.size(), 1u);
  EXPECT_EQ(removed.Devices[0].ID, id);
  EXPECT_TRUE(removed.Devices[0].This);
  EXPECT_EQ(cloud_.Devices("me@example.com").size(), 1u);
  EXPECT_TRUE(n->relay().Peers().empty());
}

TEST_F(NodeTest, APhonesDownloadsAreNotedAndToldWithTheirSender) {
  testserver::Server server;
  server.Serve("/song.mp3", testserver::Route::Generated(40000));
  server.Serve("/clip.mp4", testserver::Route::Generated(30000));
  auto app = NewAppFor(server);
  auto svc = (*app)->service().value();
  ASSERT_TRUE(svc->Settings().Update([](config::Config& c) { c.Notify = true; }));
  auto n = (*app)->cloudPart().nodeOrNil();
  ASSERT_TRUE(n);
  // Events can arrive while the test thread is reading, so both sides take the lock and events()
  // hands out a copy.
  std::mutex mu;
  std::vector<relay::Event> told;
  n->relay().OnEvent([&](const relay::Event& e) {
    std::lock_guard lock(mu);
    told.push_back(e);
  });
  auto events = [&] {
    std::lock_guard lock(mu);
    return told;
  };

  // A request from a phone: answered (the phone isn't reachable, which is only logged), and the
  // download it added is the phone's.
  relay::Peer phone{.ID = "phone-1", .Name = "Pixel", .Kind = "phone"};
  std::string body = base::Sprintf(R"({"rid":"r1","op":"add","link":%q})", server.URL("/song.mp3"));
  n->request(phone, relay::Message{.N = 1, .Type = "request", .Body = body});
  // request() has added the download by the time it returns, so the list is read without a wait;
  // the finish comes later and is waited for.
  auto list = svc->Engine->List();
  ASSERT_EQ(list.size(), 1u);
  std::string song = list[0].ID;
  EXPECT_EQ(n->sentBy(song), "phone-1");
  ASSERT_TRUE(WaitUntil([&] { return events().size() == 1; }));
  EXPECT_EQ(events()[0].Kind, relay::EventKind::kDownloadFinished);
  EXPECT_EQ(events()[0].From, "phone-1");
  EXPECT_EQ(events()[0].Name, "song.mp3");
  auto notices = app->Notices();
  // One notice although the download has also finished: the desktop is told when a device adds a
  // link. The download's ID in the notice ID keeps notices of different downloads apart.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].ID, "zorv-from-device-" + song);
  EXPECT_EQ(notices[0].Title, "Downloading from your device");
  EXPECT_EQ(notices[0].Body, "song.mp3");

  // A body that isn't a request is dropped; an add whose answer is an error notes nobody.
  n->request(phone, relay::Message{.N = 2, .Type = "request", .Body = "[1]"});
  n->request(phone, relay::Message{.N = 3,
                                   .Type = "request",
                                   .Body = R"({"rid":"r2","op":"add","link":"ftp://x/y"})"});
  EXPECT_EQ(svc->Engine->List().size(), 1u);

  // Only a finished download can be cleared, and its file stays.
  nodeDownloads downloads((*app).app());
  // The path is taken before Forget, since the engine's entry is gone afterwards and the file
  // could no longer be looked up.
  std::string file = svc->Engine->Get(song).value().Path;
  EXPECT_EQ(downloads.Forget("nope").Message(), "no such download");
  ASSERT_FALSE(downloads.Forget(song));
  ASSERT_TRUE(WaitUntil([&] { return !svc->Engine->Get(song); }));
  EXPECT_TRUE(std::filesystem::exists(file));
  // The node forgets the sender when its own follower sees the removal, after the engine's.
  EXPECT_TRUE(WaitUntil([&] { return n->sentBy(song).empty(); }));

  // A link still downloading, added again: the same download, no second notification.
  testserver::Route slow = testserver::Route::Generated(100000);
  // The server stops after 1000 of 100000 bytes, which keeps this download unfinished for the
  // second add, the refused Forget and the Pause below.
  slow.stall_after = 1000;
  server.Serve("/slow.bin", slow);
  auto first = downloads.Add(server.URL("/slow.bin"), -1);
  ASSERT_TRUE(first);
  auto again = downloads.Add(server.URL("/slow.bin"), -1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(app->Notices().size(), 2u);
  EXPECT_EQ(downloads.Forget(first->ID).Message(),
            "only finished downloads can be cleared from another device");

  // Without the notification setting a download is added quietly.
  ASSERT_TRUE(svc->Settings().Update([](config::Config& c) { c.Notify = false; }));
  auto clip = downloads.Add(server.URL("/clip.mp4"), -1);
  ASSERT_TRUE(clip);
  EXPECT_EQ(app->Notices().size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return events().size() == 2; }));
  // The link was added through nodeDownloads and not by a phone's request, so the event has no
  // sender. It is sent although Notify is off: that setting holds back the desktop notice, not the
  // event.
  EXPECT_EQ(events()[1].From, "");
  EXPECT_EQ(events()[1].Name, "clip.mp4");

  std::vector<remote::Item> items = downloads.List();
  // song.mp3 has been cleared, which leaves two, with the newest first.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ID, clip->ID);
  EXPECT_EQ(items[0].Status, "done");
  EXPECT_EQ(items[0].Size, 30000);
  EXPECT_EQ(items[1].ID, first->ID);
  EXPECT_FALSE(downloads.Pause(first->ID));

  // A music service's list is told as a list, nothing fetched.
  auto look = downloads.Look("https://open.spotify.com/playlist/37i9dQZF1DXcBWIGoYBM5M");
  ASSERT_TRUE(look);
  // Comparing the exact text shows that the answer carries no other fields.
  EXPECT_EQ(base::json::Marshal(*look), R"({"list":true})");
}

TEST_F(NodeTest, AFailureIsToldEachTimeItHappens) {
  testserver::Server server;  // "/gone" is not served: 404
  auto app = NewAppFor(server);
  auto svc = (*app)->service().value();
  auto n = (*app)->cloudPart().nodeOrNil();
  std::mutex mu;
  int failed = 0;
  n->relay().OnEvent([&](const relay::Event& e) {
    std::lock_guard lock(mu);
    failed += e.Kind == relay::EventKind::kDownloadFailed;
  });
  auto failures = [&] {
    std::lock_guard lock(mu);
    return failed;
  };
  nodeDownloads downloads((*app).app());
  auto item = downloads.Add(server.URL("/gone"), -1);
  ASSERT_TRUE(item);
  ASSERT_TRUE(WaitUntil([&] { return failures() == 1; }));
  // Resumed after the first failure was told; it runs into the same 404, and the second failure
  // has to be told even though the download is the same.
  ASSERT_FALSE(svc->Engine->Actions().Resume(item->ID));
  ASSERT_TRUE(WaitUntil([&] { return failures() == 2; }));
  ASSERT_TRUE(
      WaitUntil([&] { return svc->Engine->Get(item->ID).value().Status == engine::kStatusError; }));
  // Counted again once the download has settled in its error state, to catch a failure told twice.
  EXPECT_EQ(failures(), 2);
}

TEST_F(NodeTest, TheStreamSourceOpensFinishedDownloadsOnTheEngine) {
  testserver::Server server;
  server.Serve("/clip.mp4", testserver::Route::Generated(300000, 7));
  testserver::Route endless = testserver::Route::Generated(100000);
  // No length anywhere: the size is unknown.
  endless.framing = testserver::Route::Framing::kChunked;
  // A HEAD answer or a range reply could give away the full size, so both are off too; the stall
  // after 1000 bytes keeps the download running with its size unknown.
  endless.ranges = false;
  endless.allow_head = false;
  endless.stall_after = 1000;
  server.Serve("/endless.bin", endless);
  auto app = NewAppFor(server);
  auto svc = (*app)->service().value();
  nodeDownloads downloads((*app).app());
  auto clip = downloads.Add(server.URL("/clip.mp4"), -1);
  auto running = downloads.Add(server.URL("/endless.bin"), -1);
  ASSERT_TRUE(clip && running);
  ASSERT_TRUE(
      WaitUntil([&] { return svc->Engine->Get(clip->ID).value().Status == engine::kStatusDone; }));
  ASSERT_TRUE(WaitUntil(
      [&] { return svc->Engine->Get(running->ID).value().Status == engine::kStatusDownloading; }));

  nodeSource source((*app).app().cloudPart());
  struct Case {
    std::string id, error;
  } failing[] = {
      {"nope", "no such download"},
      {running->ID, "this download's size isn't known yet"},
  };
  for (const Case& c : failing) {
    auto opened = source.Open(base::Context(), c.id);
    ASSERT_FALSE(opened.has_value()) << c.id;
    EXPECT_EQ(opened.error().Message(), c.error);
  }

  // The finished file, read in two pieces from the middle on and from the start.
  auto opened = source.Open(base::Context(), clip->ID);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->Size, 300000);
  EXPECT_EQ(opened->Type, "video/mp4");
  auto file = base::ReadFile(svc->Engine->Get(clip->ID).value().Path);
  ASSERT_TRUE(file);
  // Seeks from the start of the file, then reads until the end or an error; just the n bytes of
  // each read are kept, as the last one can fill less of the buffer. With full reads, 150000 bytes
  // come as 65536, 65536 and 18928.
  auto readFrom = [&](int64_t from) {
    EXPECT_EQ(opened->File->Seek(from, 0).value_or(-1), from);
    std::string got, buf(65536, '\0');
    for (;;) {
      auto n = opened->File->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf, 0, *n);
    }
    return got;
  };
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the file's bytes. Going back to 0
  // after reaching the end shows that the same handle can be rewound.
  EXPECT_TRUE(readFrom(150000) == file->substr(150000));
  EXPECT_TRUE(readFrom(0) == *file);
  opened->File->Close();
  server.ReleaseStalls();
}

}  // namespace
}  // namespace zorv::devicepages
