// A small program that hosts an engine with the stream runner (behind the page resolver) on a
// state folder, so that tests can kill it partway and start it again on the same folder.
//
//   zorv_stream_host --state DIR [--add URL --dir FOLDER [--format F] [--naming TEMPLATE]
//                    [--subs LANG --subtext FILE] [--clip FROM-TO]]
//
// It keeps list.json and the work folders in DIR, adds the download when asked, and prints one
// line per change of a download ("progress <status> <done> <size>"). When a download ends it
// prints its activity ("said <text>") and "finished <status> [<error>]", shuts the engine down
// and exits (0 for "done", 1 otherwise).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "pagedl/pagedl.hpp"
#include "platform/facilities.hpp"
#include "streamdl/streamdl.hpp"
#include "tools/tools.hpp"

namespace zorv {
namespace {

struct Flags {
  std::string state;
  std::string add;
  std::string dir;
  std::string format;
  std::string naming;
  std::string subs;
  std::string subtext;  // a file holding the captions' text
  std::string clip;     // "FROM-TO" in seconds
};

bool ParseFlags(int argc, char** argv, Flags* flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--state") {
      flags->state = value;
    } else if (name == "--add") {
      flags->add = value;
    } else if (name == "--dir") {
      flags->dir = value;
    } else if (name == "--format") {
      flags->format = value;
    } else if (name == "--naming") {
      flags->naming = value;
    } else if (name == "--subs") {
      flags->subs = value;
    } else if (name == "--subtext") {
      flags->subtext = value;
    } else if (name == "--clip") {
      flags->clip = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !flags->state.empty() && (flags->add.empty() || !flags->dir.empty());
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Serve(const Flags& flags) {
  auto pages = std::make_shared<pagedl::Runner>();
  pages->Next = streamdl::New(tools::Find(""));
  engine::Options options;
  options.Store = engine::NewListFile(flags.state + "/list.json");
  options.Runners = {{"stream", pages}};
  options.WorkRoot = flags.state + "/work";
  options.SameDrive = platform::SameDrive;
  options.Settings.DownloadDir = flags.state + "/downloads";
  options.Settings.Connections = 2;
  options.Settings.Queues = {{.ID = "main", .AtOnce = 1}};
  auto engine = engine::Engine::New(options);
  auto events = engine->Subscribe();

  if (!flags.add.empty()) {
    engine::AddRequest request;
    request.URL = flags.add;
    request.Kind = "stream";
    request.Choice.Format = flags.format;
    request.Choice.Subs = flags.subs;
    if (!flags.subtext.empty()) {
      std::ifstream in(flags.subtext, std::ios::binary);
      request.Choice.SubText.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (size_t dash = flags.clip.find('-'); dash != std::string::npos) {
      request.Choice.Clip = {std::atof(flags.clip.substr(0, dash).c_str()),
                             std::atof(flags.clip.substr(dash + 1).c_str())};
    }
    request.Naming.Template = flags.naming;
    request.Directory = flags.dir;
    request.Confirmed = true;
    if (auto added = engine->Add(request); !added) {
      Say("failed to add: " + added.error().Message());
      return 2;
    }
  }

  for (;;) {
    std::optional<engine::Event> event = events.Events->Recv();
    if (!event) return 2;
    const engine::Download& d = event->Download;
    if (event->Kind != "updated" && event->Kind != "added") continue;
    Say("progress " + d.Status + " " + std::to_string(d.Done) + " " + std::to_string(d.Size));
    if (d.Status != engine::kStatusDone && d.Status != engine::kStatusError) continue;
    if (auto said = engine->Activity(d.ID)) {
      for (const engine::Said& line : *said) Say("said " + line.Text);
    }
    Say("path " + d.Path);
    Say("finished " + d.Status + (d.Error.empty() ? "" : " " + d.Error));
    events.End();
    engine->Shutdown(base::Context());
    return d.Status == engine::kStatusDone ? 0 : 1;
  }
}

}  // namespace
}  // namespace zorv

int main(int argc, char** argv) {
  zorv::Flags flags;
  if (!zorv::ParseFlags(argc, argv, &flags)) {
    std::fputs(
        "usage: zorv_stream_host --state DIR [--add URL --dir FOLDER [--format F] "
        "[--naming TEMPLATE] [--subs LANG --subtext FILE] [--clip FROM-TO]]\n",
        stderr);
    return 2;
  }
  return zorv::Serve(flags);
}
