/*
 * Runs the planner on small hand-written indexes and compares the actions it returns, in order,
 * with the expected ones. Each plan is made for one computer, from its own files, the other
 * computer's files and the bases, which tell a new file from a deleted one. The helpers build
 * entries and settings and turn a plan into short strings, so that a case reads as one table row.
 * Further tests look at what Show leaves out, at the names of files set aside, at names that
 * differ only in case, and at the mode functions. No real folder or clock is involved: the date in
 * the names comes from the settings.
 */
#include <gtest/gtest.h>

#include "devsync/devsync.hpp"

namespace zorv::devsync {
namespace {

// Noon UTC on 5 January 2026: the same local date in every time zone within eleven hours.
const base::Time kJan5 = base::Time::FromUnix(1767614400);

// Size and time are both plain integers, so swapping them still compiles. Without a sum, an entry
// can be matched by size and time alone, as in the "same new file" row.
Entry E(int64_t size, int64_t mod, std::string sum = "", bool busy = false) {
  return Entry{size, mod, std::move(sum), busy};
}

// "kind path" or "kind path<-from", in plan order.
std::vector<std::string> Show(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  // The action's Entry is left out, so a wrong size, time or sum in it goes unnoticed here;
  // EntriesOfActions checks that part.
  for (const Action& a : actions)
    out.push_back(a.Kind + " " + a.Path + (a.From.empty() ? "" : "<-" + a.From));
  return out;
}

// With first set, this computer's ID sorts before the other's, which settles a conflict of equal
// times in its favour. With fold set, names that differ only in case count as one file.
PlanSettings Settings(std::string_view mode = kMirror, bool first = false, bool fold = false) {
  // The fields are filled by position: first and fold are both bools, so changing their order in
  // PlanSettings would swap them here without an error.
  return PlanSettings{std::string(mode), "Office PC", first, fold, kJan5};
}

// Whole lists are compared, so an extra action or a wrong order fails a row just as a missing
// action does.
TEST(Plan, Table) {
  // v1 and v2 differ in time alone, so the rows that use them show that a new time at the same
  // size is already a change.
  const Entry v1 = E(100, 1000), v2 = E(100, 2000), v3 = E(120, 3000);
  struct Case {
    const char* name;
    // base is what this computer last agreed on, their is the other computer's own record. If a is
    // here and not there, two empty bases make it a new file and nothing is planned; a in either
    // base makes it a deletion there, and the local file is binned.
    Index local, remote, base, their;
    PlanSettings settings;
    // Empty when this computer has nothing to do, as for a file changed or deleted only here.
    std::vector<std::string> want;
  };
  // When both sides changed, the later time wins: against 2000 here, 2001 there sets our file
  // aside and pulls theirs, 1999 plans nothing, and 2000 leaves it to the ID order. A receiving
  // computer gives way even with the later time, 5000 against 2000. The aside comes before the
  // pull, which would otherwise replace the local edit. A binned file can be moved only once: n1
  // takes old, so n2 has to be copied from stay, which remains.
  const Case cases[] = {
      {"only here, in no base", {{"a", v1}}, {}, {}, {}, Settings(), {}},
      {"only there, in no base", {}, {{"a", v1}}, {}, {}, Settings(), {"pull a"}},
      {"deleted there", {{"a", v1}}, {}, {{"a", v1}}, {}, Settings(), {"bin a"}},
      {"deleted there, receiving",
       {{"a", v1}},
       {},
       {{"a", v1}},
       {},
       Settings(kReceive),
       {"forget a"}},
      {"deleted there per their base only",
       {{"a", v1}},
       {},
       {},
       {{"a", v1}},
       Settings(),
       {"bin a"}},
      {"edited here, deleted there", {{"a", v2}}, {}, {{"a", v1}}, {}, Settings(), {}},
      {"deleted here", {}, {{"a", v1}}, {{"a", v1}}, {}, Settings(), {}},
      {"deleted on both sides", {}, {}, {{"a", v1}}, {}, Settings(), {"forget a"}},
      {"changed there", {{"a", v1}}, {{"a", v2}}, {{"a", v1}}, {}, Settings(), {"pull a"}},
      {"changed here", {{"a", v2}}, {{"a", v1}}, {{"a", v1}}, {}, Settings(), {}},
      {"both changed, theirs later",
       {{"a.txt", v2}},
       {{"a.txt", E(120, 2001)}},
       {{"a.txt", v1}},
       {},
       Settings(),
       {"aside a (Office PC's, 2026-01-05).txt<-a.txt", "pull a.txt"}},
      {"both changed, theirs earlier",
       {{"a.txt", v2}},
       {{"a.txt", E(120, 1999)}},
       {{"a.txt", v1}},
       {},
       Settings(),
       {}},
      {"both changed, same time, our ID first",
       {{"a", v2}},
       {{"a", E(120, 2000)}},
       {{"a", v1}},
       {},
       Settings(kMirror, true),
       {}},
      {"both changed, same time, their ID first",
       {{"a", v2}},
       {{"a", E(120, 2000)}},
       {{"a", v1}},
       {},
       Settings(kMirror, false),
       {"aside a (Office PC's, 2026-01-05)<-a", "pull a"}},
      {"receiving, both changed, ours later",
       {{"a", E(120, 5000)}},
       {{"a", v2}},
       {{"a", v1}},
       {},
       Settings(kReceive),
       {"aside a (Office PC's, 2026-01-05)<-a", "pull a"}},
      {"receiving, edited only here",
       {{"a", v2}},
       {{"a", v1}},
       {{"a", v1}},
       {},
       Settings(kReceive),
       {}},
      {"receiving, deleted here", {}, {{"a", v1}}, {{"a", v1}}, {}, Settings(kReceive), {}},
      {"same new file", {{"a", v1}}, {{"a", v1}}, {}, {}, Settings(), {"agree a"}},
      {"same by sum",
       {{"a", E(100, 1, "s")}},
       {{"a", E(100, 2, "s")}},
       {},
       {},
       Settings(),
       {"agree a"}},
      // Past 128 KiB the sum covers only a file's ends: the same sum at another time is no match.
      {"same sum, big, at another time",
       {{"a", E(200000, 1, "s")}},
       {{"a", E(200000, 2, "s")}},
       {},
       {},
       Settings(),
       {"aside a (Office PC's, 2026-01-05)<-a", "pull a"}},
      {"edited there in the middle of a big file",
       {{"a", E(200000, 1, "s")}},
       {{"a", E(200000, 2, "s")}},
       {{"a", E(200000, 1, "s")}},
       {},
       Settings(),
       {"pull a"}},
      {"agreed already", {{"a", v1}}, {{"a", v1}}, {{"a", v1}}, {}, Settings(), {}},
      {"remote busy",
       {{"a", v1}},
       {{"a", E(100, 2000, "", true)}},
       {{"a", v1}},
       {},
       Settings(),
       {}},
      {"local busy", {{"a", E(100, 2000, "", true)}}, {}, {{"a", v1}}, {}, Settings(), {}},
      {"sending plans nothing", {{"a", v1}}, {{"b", v1}}, {{"c", v1}}, {}, Settings(kSend), {}},
      {"moved there",
       {{"a/x.mp4", E(100, 1, "s")}},
       {{"b/x.mp4", E(100, 1, "s")}},
       {{"a/x.mp4", E(100, 1, "s")}},
       {},
       Settings(),
       {"move b/x.mp4<-a/x.mp4"}},
      {"copied there",
       {{"a", E(100, 1, "s")}},
       {{"a", E(100, 1, "s")}, {"b", E(100, 9, "s")}},
       {{"a", E(100, 1, "s")}},
       {},
       Settings(),
       {"copy b<-a"}},
      {"two new copies of one binned file",
       {{"old", E(100, 1, "s")}, {"stay", E(100, 1, "s")}},
       {{"n1", E(100, 5, "s")}, {"n2", E(100, 5, "s")}, {"stay", E(100, 1, "s")}},
       {{"old", E(100, 1, "s")}, {"stay", E(100, 1, "s")}},
       {},
       Settings(),
       {"move n1<-old", "copy n2<-stay"}},
      // A pull over a file that is still here stays a pull: a move or copy can't replace it.
      {"changed there into content found here",
       {{"a", E(100, 1, "s1")}, {"b", E(100, 7, "s2")}},
       {{"a", E(100, 7, "s2")}, {"b", E(100, 7, "s2")}},
       {{"a", E(100, 1, "s1")}, {"b", E(100, 7, "s2")}},
       {},
       Settings(),
       {"pull a"}},
      {"a big file of the same sum at another time is no source",
       {{"a", E(200000, 1, "s")}},
       {{"a", E(200000, 1, "s")}, {"b", E(200000, 9, "s")}},
       {{"a", E(200000, 1, "s")}},
       {},
       Settings(),
       {"pull b"}},
      {"a big file moved there keeps its time",
       {{"a", E(200000, 1, "s")}},
       {{"b", E(200000, 1, "s")}},
       {{"a", E(200000, 1, "s")}},
       {},
       Settings(),
       {"move b<-a"}},
      {"a busy file is no source",
       {{"a", E(100, 1, "s", true)}},
       {{"b", E(100, 9, "s")}},
       {},
       {},
       Settings(),
       {"pull b"}},
      {"another size is no source",
       {{"a", E(90, 1, "s")}},
       {{"b", E(100, 9, "s")}},
       {},
       {},
       Settings(),
       {"pull b"}},
      {"case folded onto the local name",
       {{"Photo.JPG", v1}},
       {{"photo.jpg", v1}},
       {},
       {},
       Settings(kMirror, false, true),
       {"agree Photo.JPG"}},
      {"case not folded",
       {{"Photo.JPG", v1}},
       {{"photo.jpg", v1}},
       {},
       {},
       Settings(),
       {"pull photo.jpg"}},
      {"remote case twins, nothing here",
       {},
       {{"A.txt", v1}, {"a.txt", v2}},
       {},
       {},
       Settings(kMirror, false, true),
       {"pull A.txt"}},
      {"the written-alike twin wins",
       {{"a.txt", v1}},
       {{"A.txt", v1}, {"a.txt", v2}},
       {{"a.txt", v1}},
       {},
       Settings(kMirror, false, true),
       {"pull a.txt"}},
      // Two local names of one lower-case form: either could take the other's remote file.
      {"local case twins are left alone",
       {{"A.txt", v1}, {"a.txt", v3}},
       {{"a.txt", v2}},
       {{"A.txt", v1}, {"a.txt", v1}},
       {},
       Settings(kMirror, false, true),
       {}},
  };
  for (const Case& c : cases) {
    // The row's name is printed on a failure, and the rows after it still run.
    EXPECT_EQ(Show(Plan(c.local, c.remote, c.base, c.their, c.settings)), c.want) << c.name;
  }
}

TEST(Plan, EntriesOfActions) {
  const Index local{{"a", E(1, 1)}};
  const Index remote{{"a", E(1, 1)}, {"b", E(2, 2, "s")}};
  // With both bases empty, a is the same on both sides and is agreed on, while b exists only there
  // and is pulled.
  const auto plan = Plan(local, remote, {}, {}, Settings());
  // Stops the test here if the count is off, since the lines below index into the plan.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].Entry, E(1, 1));       // agree records this computer's entry
  EXPECT_EQ(plan[1].Entry, E(2, 2, "s"));  // pull carries the other computer's
  // The empty From and Sum and the false Busy leave no key in the JSON.
  EXPECT_EQ(base::json::Marshal(plan[0]),
            R"({"kind":"agree","path":"a","entry":{"size":1,"mod":1}})");
}

TEST(Plan, AsideNames) {
  // mine and theirs both differ from old, so each row is a conflict in which the local file must
  // be set aside.
  const Entry mine = E(1, 2000), theirs = E(2, 3000), old = E(1, 1000);
  struct Case {
    std::string path;
    std::string name;
    Index taken;  // other files here
    std::string want;
  };
  // The addition goes before the last dot, so archive.tar.gz keeps only .gz as its ending, and
  // .bashrc, whose stem is empty, gets a name that starts with a space. Characters unfit for a
  // file name are dropped from the computer's name; if nothing remains, "this computer" stands in.
  const Case cases[] = {
      {"docs/report.txt", "Office PC", {}, "docs/report (Office PC's, 2026-01-05).txt"},
      {"docs/report.txt",
       "Office PC",
       {{"docs/report (Office PC's, 2026-01-05).txt", old}},
       "docs/report (Office PC's, 2026-01-05, 2).txt"},
      {"archive.tar.gz", "Office PC", {}, "archive.tar (Office PC's, 2026-01-05).gz"},
      {"notes", "Office PC", {}, "notes (Office PC's, 2026-01-05)"},
      {".bashrc", "Office PC", {}, " (Office PC's, 2026-01-05).bashrc"},
      {"docs/report.txt", "<>:\"/\\|?*", {}, "docs/report (this computer's, 2026-01-05).txt"},
      {"a", "Lap\ttop: 2", {}, "a (Laptop 2's, 2026-01-05)"},
      // A name that would pass 255 bytes is shortened in its stem, never inside a character.
      {"d/" + std::string(250, 'x') + ".txt",
       "Office PC",
       {},
       "d/" + std::string(225, 'x') + " (Office PC's, 2026-01-05).txt"},
      {[] {
         // 125 characters of two bytes and .txt make 254 bytes, so the name is within the limit
         // until the addition is put in.
         std::string stem;
         for (int i = 0; i < 125; i++) stem += "é";
         return stem + ".txt";
       }(),
       "Office PC",
       {},
       [] {
         std::string stem;
         // The addition takes 26 bytes with its leading space and .txt takes 4, which leaves 225
         // of 255 for the stem. That is 225 x's in the row above, but 112 of these two-byte
         // characters, 224 bytes, as a 113th would be cut in half. The folder part d/ doesn't
         // count.
         for (int i = 0; i < 112; i++) stem += "é";
         return stem + " (Office PC's, 2026-01-05).txt";
       }()},
  };
  for (const Case& c : cases) {
    Index local = c.taken;
    local[c.path] = mine;
    // The taken files are left out of the base, so they count as new files here and add no action
    // to the two expected.
    const Index base{{c.path, old}};
    // Receiving makes the local file give way whatever the times are.
    PlanSettings settings = Settings(kReceive);
    settings.Name = c.name;
    const auto plan = Plan(local, {{c.path, theirs}}, base, {}, settings);
    // The aside and the pull that follows it.
    ASSERT_EQ(plan.size(), 2u) << c.path;
    EXPECT_EQ(plan[0].Path, c.want);
    EXPECT_EQ(plan[0].From, c.path);
  }
  // A name the other computer's files hold is taken too.
  const auto plan = Plan({{"n", mine}}, {{"n", theirs}, {"n (Office PC's, 2026-01-05)", old}},
                         {{"n", old}}, {}, Settings(kReceive));
  // The name is free on this computer, but the other computer's file of that name could still
  // arrive there, so the number 2 is added. Whatever is planned for that second file is not looked
  // at.
  EXPECT_EQ(Show(plan)[0], "aside n (Office PC's, 2026-01-05, 2)<-n");
}

TEST(Plan, Clashes) {
  // Two pairs that differ only in case, and b, which has no twin and must not be reported.
  const Index remote{{"A.txt", E(1, 1)},
                     {"a.txt", E(1, 1)},
                     {"b", E(1, 1)},
                     {"Photo.jpg", E(2, 2)},
                     {"photo.JPG", E(2, 2)}};
  // With nothing here, the first name in byte order is kept and its twin reported: capitals sort
  // before small letters, so A.txt stays and a.txt is listed. Plan picks the same twin to pull.
  EXPECT_EQ(Clashes(remote, {}, true), (std::vector<std::string>{"a.txt", "photo.JPG"}));
  // A name written the same way here wins over byte order, so now Photo.jpg is the one reported.
  // The local size and time differ from the remote ones, as only the name matters.
  EXPECT_EQ(Clashes(remote, {{"photo.JPG", E(9, 9)}}, true),
            (std::vector<std::string>{"Photo.jpg", "a.txt"}));
  EXPECT_TRUE(Clashes(remote, {}, false).empty());
  // Lower-case forms go beyond ASCII.
  EXPECT_EQ(Clashes({{"ÉTÉ.txt", E(1, 1)}, {"été.txt", E(1, 1)}}, {}, true),
            (std::vector<std::string>{"été.txt"}));
}

TEST(Plan, Modes) {
  // The two ends of a pair hold opposite modes, so applying Other twice gives the first mode back.
  EXPECT_EQ(Other("send"), "receive");
  EXPECT_EQ(Other("receive"), "send");
  EXPECT_EQ(Other("mirror"), "mirror");
  // An unknown mode is handed back unchanged, not refused, so Other can't serve as a check.
  EXPECT_EQ(Other("odd"), "odd");
  EXPECT_TRUE(Valid("mirror") && Valid("send") && Valid("receive"));
  // Modes are matched exactly, capitals included, and an empty one is not taken as a default.
  EXPECT_FALSE(Valid("") || Valid("Mirror"));
}

}  // namespace
}  // namespace zorv::devsync
