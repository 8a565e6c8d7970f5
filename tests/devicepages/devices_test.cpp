// Folder sync through the window application: computers on one fake Zorv Cloud.
#include "devicepages/devices.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "app/device_downloads.hpp"
#include "app/downloads.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "cloud_test_support.hpp"
#include "engine/download.hpp"
#include "platform/hostname.hpp"
#include "testserver/testserver.hpp"
#include "turn/turn.hpp"

namespace zorv::devicepages {
namespace {

using app::nodeDownloads;
using app::Options;
using testing::CloudFixture;
using testing::FilesOnly;
using testing::TestApp;
using testing::WaitUntil;
namespace fs = std::filesystem;

// Applications on one fake Zorv Cloud, each with folder sync over real direct links on loopback.
class DevicesTest : public CloudFixture {
 protected:
  // The base set-up comes first, and the variable is in place before a test builds its first
  // application, so the direct links made later can see it.
  void SetUp() override {
    CloudFixture::SetUp();
    ::setenv("ZORV_DIRECT_ONLY", "lo", 1);
  }
  void TearDown() override { ::unsetenv("ZORV_DIRECT_ONLY"); }

  // An attached application whose account names this computer name; carried: a data folder put
  // in place before the service starts.
  std::unique_ptr<TestApp> NewComputer(const std::string& name, const std::string& carried = "") {
    // The first computer of a test starts the TURN server and the later ones share it. A null
    // result means coturn isn't installed, which callers turn into a skip; once the first call has
    // succeeded, turn_ is set and later calls can't return null.
    if (!turn_) {
      if (!testturn::Server::Installed()) return nullptr;
      turn_ = std::make_unique<testturn::Server>();
    }
    // HostName gets its own copy of name, because the application can ask for it after this
    // function has returned and the caller's string is gone.
    auto app = std::make_unique<TestApp>([this, name](Options& o) {
      o.Secrets = std::make_shared<FilesOnly>();
      o.STUN = {"stun:127.0.0.1:" + std::to_string(turn_->Port())};
      o.Cloud.HostName = [name]() -> base::Result<std::string> { return name; };
    });
    auto svc = app->Attach([&](::zorv::service::Options&) {
      if (!carried.empty())
        fs::copy(carried, app->home().path("data"), fs::copy_options::recursive);
    });
    EXPECT_TRUE(svc);
    EXPECT_TRUE(WaitUntil([&] { return !app->shell().Events("node:changed").empty(); }));
    return app;
  }

  // Signs the computer in and turns phone access and folder sync on.
  void Join(TestApp& app) {
    ASSERT_TRUE(SignIn(app, kEmail).SignedIn);
    ASSERT_EQ(app.Call("NodeService", "Set", "[true]").find("error"), std::string::npos);
    std::string id = ID(app);
    ASSERT_TRUE(cloud_.WaitFor([&] { return cloud_.Connections(id) == 1; }));
  }

  // Every computer fetches the account's device list again.
  static void Relist(std::initializer_list<TestApp*> apps) {
    // Tests call this once the computers have joined, because one that signed in earlier can hold
    // a list without the later ones. syncDevices gives back an error that is false on success.
    for (TestApp* app : apps) {
      auto a = (*app)->cloudPart().accountOrNil();
      ASSERT_FALSE(
          a->syncDevices(base::Context::Background(), (*app)->cloudPart().nodeOrNil().get()));
    }
  }

  static Devices State(TestApp& app) { return Called<Devices>(app, "DevicesService", "State"); }

  // The opening bracket alone has size 1, so the first text gets no comma before it. {"d", ""}
  // becomes ["d",""], and an empty list becomes [].
  static std::string Args(std::initializer_list<std::string> texts) {
    std::string out = "[";
    for (const auto& t : texts) out += (out.size() > 1 ? "," : "") + base::Sprintf("%q", t);
    return out + "]";
  }

  // The files under dir by relative path, with their SHA-256s.
  static std::map<std::string, std::string> Hashes(const std::string& dir) {
    // An empty map stands for a listing that failed as well as for an empty folder, so callers
    // that wait for equality must compare with a map known to hold files.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Part files come and go while the folder syncs: a listing that fails is tried again.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Anything under .zorv-sync is left out, or its content would count as a difference between
      // two folders that are alike. Cancelling the recursion keeps the next increment from going
      // into it.
      if (it->path().filename() == ".zorv-sync") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec)) continue;
      // A file that can't be read any more counts as empty, which gives a hash unlike that of the
      // wanted content, so a waiting caller tries again. Keys look like sub/p03.jpg.
      out[it->path().lexically_relative(dir).string()] =
          base::SHA256Hex(base::ReadFile(it->path().string()).value_or(""));
    }
    return ec ? std::map<std::string, std::string>{} : out;
  }

  static bool Noticed(TestApp& app, const std::string& title, ui::Notice* out = nullptr) {
    for (const auto& n : app.Notices()) {
      if (n.Title != title) continue;
      if (out) *out = n;
      return true;
    }
    return false;
  }

  // Goes on past a notice with the right title and another body, as several transfers share "From
  // Alpha" and the first one may be about another file.
  static bool NoticedWith(TestApp& app, const std::string& title, const std::string& body) {
    for (const auto& n : app.Notices()) {
      if (n.Title == title && n.Body == body) return true;
    }
    return false;
  }

  static constexpr const char* kEmail = "me@example.com";
  static constexpr auto kLong = std::chrono::seconds(90);
  std::unique_ptr<testturn::Server> turn_;
};

TEST_F(DevicesTest, BeforeTheNodeExistsOnlyStateAnswers) {
  TestApp app;  // never attached: no account and no node
  // The whole answer is compared as text, which also fixes that lists without entries are written
  // as [] rather than null before the service is attached.
  EXPECT_EQ(app.Call("DevicesService", "State"),
            R"({"on":false,"signedIn":false,"this":"","computers":[],"links":[],"outgoing":[],)"
            R"("incoming":[],"folders":[],"relay":{"used":0,"held":0,"limit":0}})");
  struct Case {
    const char* method;
    const char* args;
  } cases[] = {
      {"AddLink", R"(["d","/x","mirror",""])"},
      {"Folders", R"(["d",""])"},
      {"RemoveLink", R"(["l"])"},
      {"SetPaused", R"(["l",true])"},
      {"SetLinkDir", R"(["l","/x"])"},
      {"SyncNow", R"([""])"},
      {"Decide", R"(["l",true])"},
      {"Allow", R"(["l"])"},
      {"SendFiles", R"(["d",["/x"]])"},
      {"SendDownloads", R"(["d",["1"]])"},
      {"Cancel", R"(["t"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.Call("DevicesService", c.method, c.args), "error: zorv is still starting")
        << c.method;
  }
  EXPECT_EQ(app.Call("DevicesService", "ChooseFiles"), "[]");
  auto seen = app.dialogs().Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Title, "Choose files to send");
}

TEST_F(DevicesTest, ABurstOfChangesGivesOneEventWithTheLastState) {
  auto app = NewComputer("Alpha");
  if (!app) GTEST_SKIP() << "coturn isn't installed";
  auto svc = (*app)->service().value();
  auto pieces = (*app)->cloudPart().nodeOrNil()->syncPieces();
  ASSERT_TRUE(pieces);
  // Signed out: the node is off and changes are refused.
  Devices off = State(*app);
  EXPECT_FALSE(off.On);
  // Not on an account yet: the host name.
  EXPECT_EQ(off.This, platform::HostName().value_or(""));
  EXPECT_EQ(app->Call("DevicesService", "SyncNow", R"([""])"),
            "error: syncing needs Zorv Cloud: sign in, in Settings");

  // A wide burst window, so that a loaded machine can't split the burst.
  pieces->SetEmitAfterForTesting(std::chrono::seconds(3));
  app->shell().ClearEvents();
  // Each round stores another download folder and reports a change, ten within one window. The
  // folders are created first because one that doesn't exist wouldn't be listed, as the end of the
  // test shows.
  for (int i = 0; i < 10; i++) {
    std::string dir = app->home().path("folder" + std::to_string(i));
    fs::create_directories(dir);
    ASSERT_TRUE(svc->Settings().Update([&](config::Config& c) { c.DownloadDir = dir; }));
    pieces->changed();
  }
  ASSERT_TRUE(WaitUntil([&] { return !app->shell().Events("devices:changed").empty(); }));
  // Another burst window passes without a second event.
  EXPECT_FALSE(WaitUntil([&] { return app->shell().Events("devices:changed").size() > 1; },
                         std::chrono::seconds(5)));
  // folder9 shows that the event carries the settings as they were after the last change; a state
  // taken at the first change would name folder0.
  Devices got = Last<Devices>(*app, "devices:changed");
  ASSERT_TRUE(got.Folders && !got.Folders->empty());
  EXPECT_EQ(got.Folders->front().Path, app->home().path("folder9"));

  // No folder qualifies: null.
  ASSERT_TRUE(svc->Settings().Update(
      [&](config::Config& c) { c.DownloadDir = app->home().path("missing"); }));
  // With the download folder missing the list is null, unlike the [] of an application without a
  // service, so readers of this state have to accept both.
  EXPECT_NE(app->Call("DevicesService", "State").find(R"("folders":null)"), std::string::npos);
}

TEST_F(DevicesTest, TwoComputersSyncAFolderAndSendFiles) {
  auto a = NewComputer("Alpha");
  if (!a) GTEST_SKIP() << "coturn isn't installed";
  auto b = NewComputer("Beta");
  Join(*a);
  Join(*b);
  Relist({a.get(), b.get()});
  std::string a_id = ID(*a), b_id = ID(*b);
  auto a_svc = (*a)->service().value();
  auto b_svc = (*b)->service().value();
  std::string b_inbox = b_svc->Settings().Config().DownloadDir;

  Devices listed = State(*a);
  EXPECT_TRUE(listed.On);
  EXPECT_TRUE(listed.SignedIn);
  EXPECT_EQ(listed.This, "Alpha");
  ASSERT_EQ(listed.Computers->size(), 1u);
  EXPECT_EQ(listed.Computers->front().ID, b_id);
  EXPECT_EQ(listed.Computers->front().Name, "Beta");
  EXPECT_TRUE(listed.Computers->front().Online);

  // This computer and a phone aren't computers of the account to sync with.
  auto phone = relay::NewIdentity();
  ASSERT_TRUE(phone);
  cloud_.AddDevice(kEmail,
                   {.id = phone->ID(), .name = "Pixel", .kind = "phone", .box = phone->BoxKey()});
  Relist({a.get()});
  // Both ids do belong to the account, so the refusal comes from what they are, not from being
  // unknown.
  for (const std::string& id : {a_id, phone->ID()}) {
    EXPECT_EQ(a->Call("DevicesService", "Folders", Args({id, ""})),
              "error: that computer isn't on your account");
    EXPECT_EQ(a->Call("DevicesService", "SendFiles", base::Sprintf(R"([%q,["/x"]])", id)),
              "error: that computer isn't on your account");
  }

  // A folder of 30 files into B's inbox, nothing picked there.
  std::string photos = a->home().path("Photos");
  // p00 to p09 go into sub and the other twenty beside it. Sizes run from 1000 to 2073 bytes; p26
  // repeats the letter of p00 but has 1962 bytes, so no two files have the same content and a
  // mix-up would show in the hashes.
  for (int i = 0; i < 30; i++) {
    testutil::WriteFile(base::Sprintf("%s/%s/p%02d.jpg", photos, i < 10 ? "sub" : ".", i),
                        std::string(1000 + i * 37, char('a' + i % 26)));
  }
  // With the last argument empty, the folder lands under Beta's download folder by its own name,
  // Photos, and syncing starts without a yes from Beta.
  std::string added = a->Call("DevicesService", "AddLink", Args({b_id, photos, "mirror", ""}));
  ASSERT_EQ(added.find("error"), std::string::npos) << added;
  auto want = Hashes(photos);
  // Without this count a failed listing of the source would be an empty map, and would equal an
  // inbox that has no Photos yet.
  ASSERT_EQ(want.size(), 30u);
  EXPECT_TRUE(WaitUntil([&] { return Hashes(b_inbox + "/Photos") == want; }, kLong));
  ui::Notice linked;
  EXPECT_TRUE(WaitUntil(
      [&] { return Noticed(*b, "Alpha keeps Photos alike with this computer", &linked); }));
  EXPECT_EQ(linked.Body, "In " + b_inbox + "/Photos. Change where in Devices.");
  Devices after = State(*a);
  EXPECT_FALSE(after.Computers->front().Route.empty());
  ASSERT_EQ(after.Links->size(), 1u);

  // A folder picked on B waits for B's yes.
  auto places = Called<devsync::FolderList>(*a, "DevicesService", "Folders", Args({b_id, ""}));
  EXPECT_FALSE(places.Places.empty());
  std::string picked = b->home().path("Picked");
  fs::create_directories(picked);
  std::string docs = a->home().path("Docs");
  testutil::WriteFile(docs + "/a.txt", "first");
  added = a->Call("DevicesService", "AddLink", Args({b_id, docs, "send", picked}));
  ASSERT_EQ(added.find("error"), std::string::npos) << added;
  ui::Notice asked;
  ASSERT_TRUE(WaitUntil([&] { return Noticed(*b, "Alpha asks to sync a folder here", &asked); }));
  EXPECT_EQ(asked.Data, (std::map<std::string, std::string>{{"view", "devices"}}));
  Devices b_state = State(*b);
  std::string asked_id;
  // The list also holds the mirror link made before, so the Asked flag is what tells the waiting
  // link from it.
  for (const auto& l : *b_state.Links) {
    if (l.Link.Asked) asked_id = l.Link.ID;
  }
  ASSERT_FALSE(asked_id.empty());
  EXPECT_FALSE(fs::exists(picked + "/a.txt"));
  std::string allowed = b->Call("DevicesService", "Allow", Args({asked_id}));
  ASSERT_EQ(allowed.find("error"), std::string::npos) << allowed;
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(picked + "/a.txt"); }, kLong));

  // Single files: only finished downloads are sent; a name with "&" reaches the notice as it is,
  // for the notifier to escape.
  testserver::Server server;
  server.Serve("/song.mp3", testserver::Route::Generated(40000));
  auto song = addLinkAs(a->app(), base::Context(), server.URL("/song.mp3"), true);
  ASSERT_TRUE(song);
  ASSERT_TRUE(WaitUntil(
      [&] { return a_svc->Engine->Get(song->Download.ID).value().Status == engine::kStatusDone; }));
  // An unknown id is passed over rather than refused: alone it leaves nothing to send, while next
  // to the finished song below it doesn't hold the song back.
  EXPECT_EQ(a->Call("DevicesService", "SendDownloads", base::Sprintf(R"([%q,["nope"]])", b_id)),
            "error: nothing finished to send");
  std::string sent = a->Call("DevicesService", "SendDownloads",
                             base::Sprintf(R"([%q,["nope",%q]])", b_id, song->Download.ID));
  ASSERT_EQ(sent.find("error"), std::string::npos) << sent;
  EXPECT_TRUE(
      WaitUntil([&] { return NoticedWith(*b, "From Alpha", "song.mp3, in " + b_inbox); }, kLong));
  // Read without another wait, so the notice has to come after the complete file is in the inbox
  // under its final name.
  EXPECT_EQ(base::ReadFile(b_inbox + "/song.mp3").value_or("").size(), 40000u);

  std::string odd = a->home().path("Tom & Jerry.txt");
  testutil::WriteFile(odd, "odd");
  sent = a->Call("DevicesService", "SendFiles", base::Sprintf(R"([%q,[%q]])", b_id, odd));
  ASSERT_EQ(sent.find("error"), std::string::npos) << sent;
  EXPECT_TRUE(WaitUntil(
      [&] { return NoticedWith(*b, "From Alpha", "Tom & Jerry.txt, in " + b_inbox); }, kLong));
  EXPECT_EQ(base::ReadFile(b_inbox + "/Tom & Jerry.txt").value_or(""), "odd");

  // B's direct links stop answering while B stays connected to the relay: the ask runs out of
  // time; then B goes off.
  (*b)->cloudPart().nodeOrNil()->syncPieces()->direct->Close();
  EXPECT_EQ(a->Call("DevicesService", "Folders", Args({b_id, ""})),
            "error: Beta can't be reached directly right now");
  ASSERT_EQ(b->Call("NodeService", "Set", "[false]").find("error"), std::string::npos);
  // The fake cloud must have lost Beta's connection before Alpha lists again, or Alpha could still
  // count Beta as online and give the direct-link error instead.
  ASSERT_TRUE(cloud_.WaitFor([&] { return cloud_.Connections(b_id) == 0; }));
  Relist({a.get()});
  EXPECT_EQ(a->Call("DevicesService", "Folders", Args({b_id, ""})),
            "error: Beta is off, or Zorv isn't open on it");

  // Signed out: off, and changes refused.
  Called<Cloud>(*a, "CloudService", "Logout");
  EXPECT_FALSE(State(*a).On);
  EXPECT_EQ(a->Call("DevicesService", "AddLink", Args({b_id, docs, "send", ""})),
            "error: syncing needs Zorv Cloud: sign in, in Settings");
}

TEST_F(DevicesTest, AnUnreadableSyncFileLeavesPhoneAccessAndRefusesAsks) {
  ::zorv::service::testing::TempHome carried;
  testutil::WriteFile(carried.path("data/sync/sync.json"), "this isn't JSON");
  auto a = NewComputer("Alpha");
  if (!a) GTEST_SKIP() << "coturn isn't installed";
  // The path given is the data folder itself, so the broken file arrives as data/sync/sync.json in
  // Gamma's home. A null check isn't needed after Alpha was made.
  auto c = NewComputer("Gamma", carried.path("data"));
  Join(*a);
  Join(*c);  // phone access runs
  Relist({a.get(), c.get()});
  // The same text as before a node exists, although Gamma's node is running: with an unreadable
  // file folder sync counts as not started, and State says off.
  EXPECT_EQ(c->Call("DevicesService", "SyncNow", R"([""])"), "error: zorv is still starting");
  EXPECT_FALSE(State(*c).On);
  // Gamma is signed in and connected, so Alpha gets this reason and not the one for a computer
  // that is off or out of reach.
  EXPECT_EQ(a->Call("DevicesService", "Folders", Args({ID(*c), ""})),
            "error: syncing with other computers isn't available there");
}

}  // namespace
}  // namespace zorv::devicepages
