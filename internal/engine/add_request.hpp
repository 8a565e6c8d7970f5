// What every caller passes to add a download. Every field may be left empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cookies/cookies.hpp"
#include "engine/choice.hpp"
#include "engine/download.hpp"
#include "meta/meta.hpp"
#include "naming/naming.hpp"

namespace zorv::engine {

struct AddRequest {
  std::string URL;   // must be an http or https address
  std::string Page;  // the page it came from
  std::string Title;
  std::string Label;  // the quality label
  std::string Thumb;
  engine::Kind Kind;  // empty: guessed from the address
  engine::Choice Choice;
  bool Resolve = false;
  bool Caught = false;
  // Sent by another device of the account: its requests never reach this computer itself.
  bool FromDevice = false;
  meta::Label Meta;
  naming::Naming Naming;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  std::string Directory;  // empty: the settings' download folder
  std::string Filename;
  int64_t Size = 0;
  double Length = 0;
  std::string Checksum;  // a checksum shown on the page, in any form checksum::Parse reads
  std::vector<std::string> ChecksumFiles;
  bool Paused = false;
  std::string Queue;  // empty: "main"
  std::string Subscription;
  bool Confirmed = false;   // its place is chosen: no Save window even when the settings ask
  bool AskIfThere = false;  // wait in "there" when its name is taken by an existing file
};

}  // namespace zorv::engine
