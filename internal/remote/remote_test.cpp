/*
 * Checks Answer against a fake Downloads that keeps its calls, so a case can demand both the
 * response and the operation that ran, or that none ran. The main table parses requests from JSON
 * and compares responses as JSON text, which also pins field names, their order and which empty
 * fields are left out. The later tests cover listing, absent against zero values, and links that
 * lead to this computer. Hosts are resolved by a policy's own function or are numbers and
 * localhost names, so the network isn't needed.
 */
#include "remote/remote.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "base/json.hpp"

namespace zorv::remote {
namespace {

// Downloads that answer from a fixed list and keep every call as "Op link-or-id choice".
class FakeDownloads final : public Downloads {
 public:
  std::vector<Item> items;
  std::vector<Option> offered;  // the qualities a look offers
  std::vector<std::string> calls;

  base::Result<Item> Add(const std::string& link, int64_t choice) override {
    // The call is kept before the choice is judged, so a refused Add still shows up in calls.
    calls.push_back(base::Sprintf("Add %s %d", link, choice));
    // The size is cast to a signed type so that -1, the default quality, compares as smaller and
    // passes. With one quality offered, 0 passes too and 5 is refused.
    if (choice >= static_cast<int64_t>(offered.size())) {
      return std::unexpected(base::New("that quality isn't offered any more: send the link again"));
    }
    return Item{.ID = "d1", .Name = "clip.mp4", .Status = "queued"};
  }
  base::Error Forget(const std::string& id) override {
    calls.push_back("Forget " + id);
    // The ids "running" here and "nope" in Pause are the ones that fail; any other id succeeds.
    return id == "running" ? base::New("only finished downloads can be cleared from another device")
                           : base::Error{};
  }
  std::vector<Item> List() override {
    calls.push_back("List");
    return items;
  }
  base::Result<remote::Look> Look(const std::string& link) override {
    calls.push_back("Look " + link);
    return remote::Look{.Title = "Clip", .Choices = offered};
  }
  base::Error Pause(const std::string& id) override {
    calls.push_back("Pause " + id);
    return id == "nope" ? base::New("no such download") : base::Error{};
  }
  base::Error Resume(const std::string& id) override {
    calls.push_back("Resume " + id);
    return {};
  }
};

// The resolver of these tests: a made-up public address for example.com, the system's for the
// rest (numbers and localhost, which it answers without the network).
std::vector<std::string> TestLookup(std::string_view host) {
  // Letter case is ignored because a link keeps its host as typed: the look case below sends
  // "Example.com" and expects it back unchanged.
  if (base::json::EqualFold(host, "example.com")) return {"93.184.215.14"};
  return net::LookupHost(host);
}

TEST(AnswerTest, EachRequestReachesItsOperationOrIsRefused) {
  // The add cases tell three choices apart: an absent one reaches Add as -1, a given 0 stays 0,
  // and a given -2 is refused by Answer itself. A given 5 passes Answer and is refused by the
  // fake, so that case expects an error and a call.
  struct Case {
    std::string request;  // as the phone sends it
    std::string want;     // the response as JSON
    std::string call;     // the one operation run; empty: none
    std::string allowed;  // the loopback address and port let through
  } cases[] = {
      {R"({"op":"list"})", "{}", "List"},
      {R"({"op":"add","link":"https://example.com/a"})",
       R"({"item":{"id":"d1","name":"clip.mp4","status":"queued","done":0,"size":0,"speed":0}})",
       "Add https://example.com/a -1"},
      {R"({"op":"add","link":"https://example.com/a","choice":0})",
       R"({"item":{"id":"d1","name":"clip.mp4","status":"queued","done":0,"size":0,"speed":0}})",
       "Add https://example.com/a 0"},
      {R"({"op":"add","link":"https://example.com/a","choice":-2})",
       R"({"error":"which quality?"})", ""},
      {R"({"op":"add","link":"https://example.com/a","choice":5})",
       R"({"error":"that quality isn't offered any more: send the link again"})",
       "Add https://example.com/a 5"},
      {R"({"op":"add","link":"ftp://example.com/a"})",
       R"({"error":"send a link starting with http:// or https://"})", ""},
      {R"({"op":"look"})", R"({"error":"send a link starting with http:// or https://"})", ""},
      {R"({"op":"look","link":"HTTPS://Example.com/a b"})",
       R"({"look":{"title":"Clip","choices":[{"label":"720p","detail":"mp4","size":5}]}})",
       "Look https://Example.com/a%20b"},
      {R"({"op":"add","link":"http://127.0.0.1:8080/x"})",
       R"({"error":"links to this computer's own services can't be sent from another device"})",
       ""},
      {R"({"op":"look","link":"http://LOCALHOST./x"})",
       R"({"error":"links to this computer's own services can't be sent from another device"})",
       ""},
      {R"({"op":"add","link":"http://127.0.0.1:8080/x"})",
       R"({"item":{"id":"d1","name":"clip.mp4","status":"queued","done":0,"size":0,"speed":0}})",
       "Add http://127.0.0.1:8080/x -1", "127.0.0.1:8080"},
      {R"({"op":"add","link":"http://127.0.0.1:8081/x"})",
       R"({"error":"links to this computer's own services can't be sent from another device"})", "",
       "127.0.0.1:8080"},
      {R"({"op":"add","link":"http://192.168.1.20/x"})",
       R"({"item":{"id":"d1","name":"clip.mp4","status":"queued","done":0,"size":0,"speed":0}})",
       "Add http://192.168.1.20/x -1"},
      {R"({"op":"pause"})", R"({"error":"which download?"})", ""},
      {R"({"op":"pause","id":"nope"})", R"({"error":"no such download"})", "Pause nope"},
      {R"({"op":"resume","id":"d1"})", "{}", "Resume d1"},
      {R"({"op":"forget","id":"running"})",
       R"({"error":"only finished downloads can be cleared from another device"})",
       "Forget running"},
      {R"({"op":"forget","id":"d1"})", "{}", "Forget d1"},
      {R"({"op":"stop"})", R"({"error":"unknown request \"stop\""})", ""},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps calls from carrying over.
    FakeDownloads d;
    d.offered = {{"720p", "mp4", 5}};
    Request r;
    // Unmarshal returns an error, so false means the request was read.
    ASSERT_FALSE(base::json::Unmarshal(c.request, &r)) << c.request;
    Response got = Answer(d, r, Policy{.LoopbackAllowed = c.allowed, .Lookup = TestLookup});
    EXPECT_EQ(base::json::Marshal(got), c.want) << c.request;
    // Only the first call is compared here; the size check after it rules out a second one.
    EXPECT_EQ(d.calls.empty() ? "" : d.calls[0], c.call) << c.request;
    EXPECT_LE(d.calls.size(), 1u) << c.request;
  }
}

TEST(AnswerTest, ListsItemsAndToldChoiceFromAbsence) {
  FakeDownloads d;
  d.items = {{"a", "one.mp4", "done", 10, 10, 0}, {"b", "two.mp4", "downloading", 5, 0, 3}};
  // No policy is needed, since a list is answered before any link is looked at.
  std::string got = base::json::Marshal(Answer(d, Request{.Op = "list"}));
  EXPECT_EQ(
      got, R"({"items":[{"id":"a","name":"one.mp4","status":"done","done":10,"size":10,"speed":0},)"
           R"({"id":"b","name":"two.mp4","status":"downloading","done":5,"size":0,"speed":3}]})");

  // A choice of 0 is written; an absent one isn't.
  EXPECT_EQ(base::json::Marshal(Request{.Op = "add", .Link = "https://x/", .Choice = 0}),
            R"({"op":"add","link":"https://x/","choice":0})");
  EXPECT_EQ(base::json::Marshal(Request{.Op = "add", .Link = "https://x/"}),
            R"({"op":"add","link":"https://x/"})");
  // An empty look is an empty object, not left out.
  Response empty_look;
  // The optional now holds a Look whose fields are all empty. Omitting goes by whether the
  // optional holds a value, so the look is written while each of its own fields is left out.
  empty_look.Look.emplace();
  EXPECT_EQ(base::json::Marshal(empty_look), R"({"look":{}})");
}

// Every spelling and name of this computer is refused before anything is looked at or added, by
// the addresses the system's resolver gives for it; a private network's address is not.
TEST(AnswerTest, LinksToThisComputerInEverySpelling) {
  for (const char* host :
       {"localhost", "LocalHost", "localhost.", "printer.localhost", "127.0.0.1", "127.8.9.10",
        "127.1", "127.0.1", "2130706433", "0x7f000001", "017700000001", "0.0.0.0", "[::1]", "[::]",
        "[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]"}) {
    for (const char* op : {"add", "look"}) {
      FakeDownloads d;
      Request r{.Op = op, .Link = base::Sprintf("http://%s:8080/x", host)};
      // The default policy lets no loopback address through and has no Lookup, so the system's
      // resolver reads the numbers.
      EXPECT_EQ(Answer(d, r).Error, kLoopbackLink) << op << " " << host;
      EXPECT_TRUE(d.calls.empty()) << op << " " << host;
    }
  }
  for (const char* host : {"192.168.1.2", "10.0.0.1", "172.16.5.4", "[fd00::1]", "128.0.0.1"}) {
    FakeDownloads d;
    Request r{.Op = "add", .Link = base::Sprintf("http://%s/x", host)};
    EXPECT_EQ(Answer(d, r).Error, "") << host;
    // An empty error alone wouldn't show that the link got as far as Add, so the call is counted
    // too.
    EXPECT_EQ(d.calls.size(), 1u) << host;
  }
  // A name that leads here through the resolver, on the port of the allowed server or another.
  Policy named{.LoopbackAllowed = "127.0.0.1:8080", .Lookup = [](std::string_view host) {
                 // The loopback address comes second on purpose: one such address among a host's
                 // several is enough to refuse the link.
                 return host == "nas.example" ? std::vector<std::string>{"10.0.0.2", "127.0.0.1"}
                                              : std::vector<std::string>{};
               }};
  FakeDownloads d;
  // With no port in the link, https means 443, which isn't the allowed 8080.
  EXPECT_EQ(Answer(d, {.Op = "add", .Link = "https://nas.example/x"}, named).Error, kLoopbackLink);
  EXPECT_EQ(Answer(d, {.Op = "add", .Link = "http://nas.example:8080/x"}, named).Error, "");
}

}  // namespace
}  // namespace zorv::remote
