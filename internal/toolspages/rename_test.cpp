/*
 * Checks planning, carrying out and undoing renames by calling the tools' bound methods by name,
 * with JSON arguments, on real files in a temporary home. Most tests follow one path: Put or Song
 * makes files, Plan asks for the changes, Rename carries them out, and the test then reads the
 * folder, the undo record and the captured log. A local server answers in place of TVmaze. Two
 * tests don't use the fixture's page: one builds the tools over a service that isn't there yet,
 * the other runs them in forked child processes and kills those while they rename.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/file.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "toolspages/page_test.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {
namespace {

namespace fs = std::filesystem;
using testserver::Route;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;
using ::zorv::service::testing::LogBook;
using ::zorv::service::testing::TempHome;

// The names in a folder, each with its content ("/" for a folder).
std::map<std::string, std::string> Tree(const std::string& dir) {
  // An ordered map, so two trees compare equal whatever order the folder was read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Since Put writes a file's name as its content, the value tells which file now sits under a
    // name: {"mine.mkv", "b.mkv"} is b.mkv after a move. Subfolders aren't entered.
    out[e.path().filename().string()] = e.is_directory() ? "/" : ReadFile(e.path().string());
  }
  return out;
}

// The rename tool over a started back end, called through its bound table.
class RenameTest : public testing::ToolsFixture {
 protected:
  void SetUp() override {
    ::zorv::service::Options o;
    // The service and the tools log to the same book, so a test can look for a message from
    // either.
    o.Log = log_.logger();
    ToolsSeam seam;
    seam.emit = [](std::string_view, std::string) {};
    seam.log = log_.logger();
    // Show lookups go to the local server, which answers with what the test itself serves.
    seam.TVmaze = tvmaze_.URL("");
    StartPage(std::move(o), std::move(seam));
    lib_ = home_.path("Library");
    fs::create_directories(lib_);
  }

  // Takes the arguments as a JSON array, so the default means a call without arguments. A failed
  // call comes back as text starting with "error: ".
  std::string Call(const std::string& method, std::string_view args = "[]") {
    return ToolsFixture::Call(method, args);
  }
  RenamePlan Plan(const RenameRequest& request) {
    // Marshalling a list of one request gives the argument array itself, [{...}].
    std::string got = Call("PlanRename", base::json::Marshal(std::vector<RenameRequest>{request}));
    RenamePlan plan;
    // An "error: " answer isn't JSON, so it fails here and is printed; the test goes on with an
    // empty plan.
    EXPECT_FALSE(base::json::Unmarshal(got, &plan)) << got;
    return plan;
  }
  RenameDone Rename(const std::vector<rename::Change>& changes) {
    // The changes are one argument that is itself a list, hence the second pair of brackets:
    // [[{...}]].
    std::string got = Call("Rename", "[" + base::json::Marshal(changes) + "]");
    RenameDone done;
    EXPECT_FALSE(base::json::Unmarshal(got, &done)) << got;
    return done;
  }
  // A file in the library with its own name as content; its path.
  std::string Put(const std::string& name) {
    // The name may hold a subfolder, as in "lost season 1/x.s01e02.mkv".
    std::string path = lib_ + "/" + name;
    WriteFile(path, name);
    return path;
  }
  // A one-second song with tags made by ffmpeg; its path.
  std::string Song(const std::string& name, const std::string& title, const std::string& artist) {
    std::string path = lib_ + "/" + name;
    // Makes a sine tone instead of reading a sample file, so the machine needs an ffmpeg built
    // with libmp3lame.
    RunTool("ffmpeg",
            {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-metadata",
             "title=" + title, "-metadata", "artist=" + artist, "-c:a", "libmp3lame", path});
    return path;
  }
  std::string UndoFile() const { return home_.path("data/tools-rename-undo.json"); }

  LogBook log_;
  testserver::Server tvmaze_;
  std::string lib_;
};

// The cases fix how a kind is chosen when none is given: three songs against two videos make
// "songs", one episode name among two videos is enough for "episodes", one among three is not, and
// no paths at all give "videos". An asked kind of "movies" comes back as "videos".
TEST_F(RenameTest, PlanPicksTheKindAndLeavesOtherPathsOut) {
  for (const char* n : {"s1.mp3", "s2.mp3", "s3.mp3", "v1.mkv", "v2.mkv", "Show.S01E01.mkv",
                        "Show.S01E02.mkv", "other.mkv", "notes.txt"}) {
    Put(n);
  }
  auto at = [&](std::vector<std::string> names) {
    // Names under rel/ stay relative, to show that the plan drops paths that aren't absolute.
    for (auto& n : names) n = n.starts_with("rel/") ? n : lib_ + "/" + n;
    return names;
  };
  struct Case {
    std::vector<std::string> paths;
    std::string kind;
    std::string want;
  } cases[] = {
      {at({"s1.mp3", "s2.mp3", "s3.mp3", "v1.mkv", "v2.mkv"}), "", "songs"},
      {at({"Show.S01E01.mkv", "v1.mkv"}), "", "episodes"},
      {at({"Show.S01E01.mkv", "v1.mkv", "v2.mkv"}), "", "videos"},
      {at({"v1.mkv", "notes.txt", "rel/x.mkv"}), "movies", "videos"},
      {{}, "", "videos"},
  };
  for (const auto& c : cases) {
    RenamePlan plan = Plan({.Dir = lib_, .Paths = c.paths, .Kind = c.kind, .Template = "{n}"});
    EXPECT_EQ(plan.Kind, c.want) << c.paths.size();
    // What holds for each case: no relative path and no text file reaches the changes.
    for (const auto& change : plan.Changes) {
      EXPECT_TRUE(change.From.starts_with(lib_) && !change.From.ends_with(".txt")) << change.From;
    }
  }
  // Of three paths one remains: notes.txt is no video and rel/x.mkv isn't absolute.
  RenamePlan plan = Plan({.Paths = at({"v1.mkv", "notes.txt", "rel/x.mkv"})});
  ASSERT_EQ(plan.Changes.size(), 1u);
  // Without a template of its own the plan takes the settings' one for its kind.
  EXPECT_EQ(plan.Template, svc_->Settings().Config().Naming.Videos.text());
  // The template's brace is left open, so the call must fail; the first 7 characters are the
  // length of "error: ".
  EXPECT_EQ(Call("PlanRename", R"([{"paths":[],"template":"{n"}])").substr(0, 7), "error: ");
}

TEST_F(RenameTest, EpisodesTakeTheShowAndTitlesFromTheCatalogue) {
  // The air dates are the one place where 2004 appears, so the "Lost (2004)" expected below shows
  // that the year comes from them.
  tvmaze_.Serve("/singlesearch/shows", Route::Body(R"json({"name":"Lost","_embedded":{"episodes":[
                  {"season":1,"number":1,"name":"Pilot (1)","airdate":"2004-09-22"},
                  {"season":1,"number":2,"name":"Pilot (2)","airdate":"2004-09-29"}]}})json",
                                                   "application/json"));
  fs::create_directories(lib_ + "/lost season 1");
  std::vector<std::string> paths;
  // The first name holds no show, so it has to come from the folder, while the second starts with
  // a misleading "x".
  for (const char* n : {"lost season 1/- S01E01.mkv", "lost season 1/x.s01e02.mkv"}) {
    paths.push_back(Put(n));
  }
  RenamePlan plan = Plan({.Dir = lib_ + "/lost season 1",
                          .Paths = paths,
                          .Template = "{show} S{season}E{episode} - {title}"});
  EXPECT_EQ(plan.Kind, "episodes");
  EXPECT_EQ(plan.Found, "Lost (2004)");
  ASSERT_EQ(plan.Changes.size(), 2u);
  // The season and episode numbers 1 and 1 are padded to two digits, and the name is spelled as in
  // the catalogue, not as the folder's "lost".
  EXPECT_EQ(fs::path(plan.Changes[0].To).filename(), "Lost S01E01 - Pilot (1).mkv");
  // The show named by most files (one each: the first to reach the count) names them all.
  EXPECT_EQ(fs::path(plan.Changes[1].To).filename(), "Lost S01E02 - Pilot (2).mkv");
  EXPECT_EQ(plan.Show, "Lost");
}

TEST_F(RenameTest, SongsAreNamedByTheirTagsAndUndoneOnce) {
  std::string song = Song("track1.mp3", "Tune", "Band");
  // Not among the planned paths; it has the song's name before the extension, and so travels along
  // as an extra of the song's change.
  std::string lyrics = Put("track1.lrc");
  RenamePlan plan = Plan({.Paths = {song}, .Template = "{artist} - {title}"});
  ASSERT_EQ(plan.Kind, "songs");
  ASSERT_EQ(plan.Changes.size(), 1u);
  EXPECT_EQ(plan.Changes[0].To, lib_ + "/Band - Tune.mp3");
  EXPECT_EQ(Call("CanUndoRename"), "false");

  RenameDone done = Rename(plan.Changes);
  // Counts changes, not files: the lyrics moved too but add nothing.
  EXPECT_EQ(done.Renamed, 1);
  EXPECT_EQ(done.Error, "");
  // The record lists moves as they were made, old path first, with the extra after its song.
  EXPECT_EQ(ReadFile(UndoFile()),
            base::json::Marshal(std::vector<rename::Rename>{{song, lib_ + "/Band - Tune.mp3"},
                                                            {lyrics, lib_ + "/Band - Tune.lrc"}}));
  struct stat st {};
  ASSERT_EQ(::stat(UndoFile().c_str(), &st), 0);
  // The record holds the user's paths, so nobody but the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(log_.Has("renamed files"));
  EXPECT_EQ(Call("CanUndoRename"), "true");

  // Both files go back, yet the answer is 1, in step with the count Rename gave.
  EXPECT_EQ(Call("UndoRename"), "1");
  EXPECT_TRUE(fs::exists(song));
  EXPECT_EQ(ReadFile(lyrics), "track1.lrc");
  EXPECT_EQ(Call("CanUndoRename"), "false");
  // A complete undo uses the record up, so a second one has nothing to work from.
  EXPECT_EQ(Call("UndoRename"), "error: there's no rename to undo");
  EXPECT_TRUE(log_.Has("undid a rename"));
}

TEST_F(RenameTest, OnlyRenamesInPlaceOfVideosAndSongsAreCarriedOut) {
  std::string video = Put("film.mkv");
  std::string dotfile = Put(".bashrc");
  Put("film.txt");
  fs::create_directories(lib_ + "/elsewhere");
  // Builds a change marked as a rename, so that a row below is refused for its paths or its extras
  // and not for its mark.
  auto change = [](std::string from, std::string to, std::vector<rename::Rename> extras = {}) {
    return rename::Change{from, to, std::string(rename::kRename), "", std::move(extras)};
  };
  // Each row breaks one rule, in this order: another folder, another extension, a colon in the
  // name, a relative target, a relative source, a file that is no video or song, an extra of a
  // kind that may not come along, an extra sent to another folder, and a change not marked as a
  // rename.
  std::vector<rename::Change> refused = {
      change(video, lib_ + "/elsewhere/film.mkv"),
      change(video, lib_ + "/film.mp4"),
      change(video, lib_ + "/Film: the sequel.mkv"),
      change(video, "film2.mkv"),
      change("film.mkv", "film2.mkv"),
      change(dotfile, lib_ + "/.profile"),
      change(video, lib_ + "/Film.mkv", {{lib_ + "/film.txt", lib_ + "/Film.txt"}}),
      change(video, lib_ + "/Film.mkv", {{lib_ + "/film.srt", lib_ + "/elsewhere/film.srt"}}),
      {video, lib_ + "/Film.mkv", "same", "", {}},
  };
  auto before = Tree(lib_);
  // One change per call, so that a row wrongly accepted can't hide behind the others.
  for (const auto& c : refused) {
    RenameDone done = Rename({c});
    EXPECT_EQ(done.Renamed, 0) << c.To;
    // Refused changes are passed over without an error, so the count is how a caller notices them.
    EXPECT_EQ(done.Error, "") << c.To;
  }
  EXPECT_EQ(Tree(lib_), before);
  // Nothing moved, so no undo record may be written either.
  EXPECT_FALSE(fs::exists(UndoFile()));
  // A change of extension case only stays.
  EXPECT_EQ(Rename({change(video, lib_ + "/Film.MKV")}).Renamed, 1);
}

// With {n} the plan numbers the files 01.mkv, 02.mkv and 03.mkv, so a file made under the name
// 02.mkv stands in the way of b.
TEST_F(RenameTest, HalfwayRenamesAndChangedFilesAreUndoneAsFarAsTheyCan) {
  std::vector<std::string> paths;
  for (const char* n : {"a.mkv", "b.mkv", "c.mkv"}) paths.push_back(Put(n));
  RenamePlan plan = Plan({.Paths = paths, .Kind = "videos", .Template = "{n}"});
  ASSERT_EQ(plan.Changes.size(), 3u);
  Put("02.mkv");  // made between plan and rename
  // a.mkv becomes 01.mkv, b.mkv meets the new file, and the rename stops there: c.mkv is not
  // tried, hence a count of 1.
  RenameDone done = Rename(plan.Changes);
  EXPECT_EQ(done.Renamed, 1);
  EXPECT_EQ(done.Error, "couldn't rename b.mkv: file already exists");
  EXPECT_TRUE(log_.Has("couldn't rename every file"));
  // The file in the way keeps its content; a rename must not overwrite.
  EXPECT_EQ(ReadFile(lib_ + "/02.mkv"), "02.mkv");
  // A rename that moves nothing leaves the older record in place.
  done = Rename({plan.Changes[1]});
  EXPECT_EQ(done.Renamed, 0);
  EXPECT_EQ(done.Error, "couldn't rename b.mkv: file already exists");
  // Takes back a.mkv from the first rename, which works because the failed second call didn't
  // replace its record.
  EXPECT_EQ(Call("UndoRename"), "1");
  EXPECT_EQ(Tree(lib_),
            (std::map<std::string, std::string>{
                {"a.mkv", "a.mkv"}, {"b.mkv", "b.mkv"}, {"c.mkv", "c.mkv"}, {"02.mkv", "02.mkv"}}));

  // Files renamed again by the user keep their names; the others go back.
  fs::remove(lib_ + "/02.mkv");
  ASSERT_EQ(Rename(plan.Changes).Renamed, 3);
  // The record still says 02.mkv, so the undo finds no file to bring back for b.
  fs::rename(lib_ + "/02.mkv", lib_ + "/mine.mkv");
  EXPECT_EQ(Call("UndoRename"),
            "error: some files were moved or renamed since, and keep their names");
  EXPECT_TRUE(log_.Has("couldn't undo every rename"));
  EXPECT_EQ(Tree(lib_), (std::map<std::string, std::string>{
                            {"a.mkv", "a.mkv"}, {"mine.mkv", "b.mkv"}, {"c.mkv", "c.mkv"}}));
  // A move whose file is gone can't succeed later, so it is dropped from the record. The next test
  // has the other case, where the file is still there and its move is kept.
  EXPECT_EQ(Call("CanUndoRename"), "false");
}

// An undo that can't bring every file back keeps the moves still to undo, so that it can be tried
// again once what stood in the way is gone.
TEST_F(RenameTest, APartialUndoKeepsTheRestForAnotherTry) {
  std::vector<std::string> paths;
  for (const char* n : {"a.mkv", "b.mkv", "c.mkv"}) paths.push_back(Put(n));
  RenamePlan plan = Plan({.Paths = paths, .Kind = "videos", .Template = "{n}"});
  ASSERT_EQ(Rename(plan.Changes).Renamed, 3);
  // A new file took b's old name.
  WriteFile(lib_ + "/b.mkv", "new b");
  EXPECT_EQ(Call("UndoRename"),
            "error: some files were moved or renamed since, and keep their names");
  // a and c went back and left the record; b's move stays because 02.mkv still exists while its
  // old name is taken.
  EXPECT_EQ(ReadFile(UndoFile()),
            base::json::Marshal(std::vector<rename::Rename>{{paths[1], lib_ + "/02.mkv"}}));
  EXPECT_EQ(Call("CanUndoRename"), "true");

  // Frees the old name, after which the second undo has just the one move left.
  fs::rename(lib_ + "/b.mkv", lib_ + "/new b.mkv");
  EXPECT_EQ(Call("UndoRename"), "1");
  EXPECT_EQ(
      Tree(lib_),
      (std::map<std::string, std::string>{
          {"a.mkv", "a.mkv"}, {"b.mkv", "b.mkv"}, {"c.mkv", "c.mkv"}, {"new b.mkv", "new b"}}));
  EXPECT_EQ(Call("CanUndoRename"), "false");
}

// The three calls report a missing service in three ways: Rename inside its result, CanUndoRename
// as a plain false, and UndoRename as an error.
TEST_F(RenameTest, NothingMovesBeforeTheServiceRuns) {
  std::string video = Put("film.mkv");
  ToolsSeam seam;
  seam.service = []() -> base::Result<std::shared_ptr<::zorv::service::Service>> {
    return base::Fail(base::New("zorv is still starting"));
  };
  seam.emit = [](std::string_view, std::string) {};
  // Built by hand because the fixture's page already runs over a started service.
  ToolsService starting(std::move(seam));
  auto table = starting.methods();
  auto call = [&](const std::string& method, std::string_view args) {
    auto got = table.at(method)(base::Context::Background(), args);
    // Gives errors the same "error: " form as the fixture's calls.
    return got ? *got : "error: " + got.error().Message();
  };
  rename::Change c{video, lib_ + "/Film.mkv", std::string(rename::kRename), "", {}};
  EXPECT_EQ(call("Rename", "[" + base::json::Marshal(std::vector{c}) + "]"),
            R"({"renamed":0,"error":"zorv is still starting"})");
  EXPECT_TRUE(fs::exists(video));
  EXPECT_EQ(call("CanUndoRename", "[]"), "false");
  EXPECT_EQ(call("UndoRename", "[]"), "error: zorv is still starting");
}

// A rename of many files killed at a random point in a child process: the undo record it leaves
// parses, and undoing it brings every moved file back.
TEST(RenameKill, AnUndoRecordSurvivesAKillAtAnyPoint) {
  const char* runs_env = std::getenv("ZORV_RENAME_KILL_RUNS");
  // A few runs in the suite; ZORV_RENAME_KILL_RUNS asks for more by hand.
  const int runs = runs_env != nullptr ? std::atoi(runs_env) : 4;
  // Enough files for a rename to last a while, so that a random moment is likely to fall in the
  // middle of it.
  constexpr int kFileCount = 10000;
  TempHome home;
  const std::string lib = home.path("Library");
  std::vector<rename::File> files;
  for (int i = 0; i < kFileCount; i++) {
    // Counting from 100000 keeps the numbers at six digits, so the names sort in the order of the
    // files.
    files.push_back({lib + "/f" + std::to_string(100000 + i) + ".mkv", "video", {.Title = "x"}});
  }
  auto made = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(lib)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_FALSE(base::MakeDirs(lib, 0755));
  for (const auto& f : files) WriteFile(f.Path, "");
  const auto want = made();
  // Planned once, before any fork: the children get the plan with their copy of the parent's
  // memory.
  auto plan = rename::Plan(files, naming::Template("{n} {title}"), "videos", "", nullptr, lib);
  ASSERT_TRUE(plan);

  // In a child process (so that this one starts no threads of its own): a service in the home,
  // and body with the tools over it; the child's exit status is body's.
  auto in_child = [&](const std::function<bool(ToolsService&)>& body, int ready) {
    ::zorv::service::Options o;
    // Each child works in the same home, which is how a later one finds the undo record of the one
    // that was killed.
    o.Paths = home.Paths();
    const base::Logger quiet = base::Logger::ToFunction([](const base::Record&) {});
    o.Log = quiet;
    auto s = ::zorv::service::Service::Start(std::move(o));
    // Leaves by _exit throughout, so that the child doesn't run the destructors or exit handlers
    // copied from the parent. 2 means the service didn't start, 3 that the parent couldn't be
    // told, 1 that body failed.
    if (!s) ::_exit(2);
    ToolsSeam seam;
    seam.service = [&]() -> base::Result<std::shared_ptr<::zorv::service::Service>> { return *s; };
    seam.emit = [](std::string_view, std::string) {};
    seam.log = quiet;
    bool ok = false;
    {
      // Lives in a block of its own so that the tools are gone before the service is closed.
      ToolsService tools(std::move(seam));
      char go = 1;
      // Tells the parent that setup is over, so that the delay measures the body and not the start
      // of the service.
      if (::write(ready, &go, 1) != 1) ::_exit(3);
      ok = body(tools);
    }
    (*s)->Close(base::Context::Background());
    ::_exit(ok ? 0 : 1);
  };
  // Runs body in a child, killed after delay past the moment body starts when a delay is given;
  // whether it ended well, and how long it ran from that moment.
  auto run = [&](const std::function<bool(ToolsService&)>& body, std::chrono::microseconds delay,
                 std::chrono::microseconds* took = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      in_child(body, fds[1]);
    }
    ::close(fds[1]);
    char go = 0;
    // Waits for the child's byte. The parent closed its own writing end first, so a child that
    // dies early ends the read with 0 instead of leaving it hanging.
    const bool started = ::read(fds[0], &go, 1) == 1;
    ::close(fds[0]);
    const auto from = std::chrono::steady_clock::now();
    // A delay of zero means no kill: the child runs to its end.
    if (started && delay.count() > 0) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (took != nullptr) {
      *took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - from);
    }
    // A killed child didn't exit by itself, so it counts as not having ended well.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  auto rename_all = [&](ToolsService& tools) {
    RenameDone done = tools.renames().Rename(*plan);
    return done.Error.empty() && done.Renamed == kFileCount;
  };
  // Undoing what a cut rename kept may find moves that never happened: those are told, not failed.
  auto undo = [&](ToolsService& tools) {
    auto undone = tools.renames().UndoRename();
    return undone || base::Is(undone.error(), rename::ErrChangedSince);
  };

  std::chrono::microseconds took{};
  // An uninterrupted rename gives the time within which the random kills must fall.
  ASSERT_TRUE(run(rename_all, {}, &took));
  // Makes sure the rename did change the names; otherwise the comparisons after an undo would
  // prove nothing.
  ASSERT_NE(made(), want);
  ASSERT_TRUE(run(undo, {}));
  ASSERT_EQ(made(), want);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::printf("seed %u\n", seed);
  for (int i = 0; i < runs; i++) {
    // With a measured 5000 microseconds this gives 1 to 5000. The 1 keeps the delay from being
    // zero, which would mean no kill, and the lower bound of 2 keeps the remainder from dividing
    // by zero.
    const auto delay = std::chrono::microseconds(1 + random() % std::max<int64_t>(took.count(), 2));
    // The result is left unread: a killed child reports false, and one that finished before the
    // signal reports true.
    run(rename_all, delay);
    auto text = base::ReadFileIfExists(home.path("data/tools-rename-undo.json"));
    ASSERT_TRUE(text);
    // No record means the kill came before one was written; then no file may have moved, which the
    // comparison below checks.
    if (*text) {
      std::vector<rename::Rename> moves;
      ASSERT_FALSE(base::json::Unmarshal(**text, &moves)) << "run " << i << ", seed " << seed;
      ASSERT_TRUE(run(undo, {})) << "run " << i << ", seed " << seed;
    }
    ASSERT_EQ(made(), want) << "run " << i << ", seed " << seed;
  }
}

}  // namespace
}  // namespace zorv::toolspages
