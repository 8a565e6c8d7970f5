// Remote control of this computer's downloads from a phone of the account: the records of a
// "request" and its "response", and Answer, which checks a request and runs one operation of a
// Downloads. Answer never fails: every failure becomes the response's error text for the phone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/net.hpp"

namespace zorv::remote {

// What a phone asks. choice is absent for the default quality; 0 is a real choice.
struct Request {
  std::string Op;
  std::string Link;
  std::optional<int64_t> Choice;
  std::string ID;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("op", &Request::Op),
                           json::F("link", &Request::Link, json::kOmitEmpty),
                           json::F("choice", &Request::Choice, json::kOmitEmpty),
                           json::F("id", &Request::ID, json::kOmitEmpty));
  }
};

// One download as the phone lists it.
struct Item {
  std::string ID;
  std::string Name;
  std::string Status;
  int64_t Done = 0;
  int64_t Size = 0;  // 0 when unknown
  int64_t Speed = 0;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &Item::ID), json::F("name", &Item::Name),
                           json::F("status", &Item::Status), json::F("done", &Item::Done),
                           json::F("size", &Item::Size), json::F("speed", &Item::Speed));
  }
};

// One quality choice of a looked-at link.
struct Option {
  std::string Label;
  std::string Detail;
  int64_t Size = 0;  // 0 when unknown

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("label", &Option::Label), json::F("detail", &Option::Detail),
                           json::F("size", &Option::Size));
  }
};

// What a link is: its title and quality choices, or a list to pick from.
struct Look {
  std::string Title;
  std::string Site;
  double Duration = 0;  // seconds
  std::vector<Option> Choices;
  bool List = false;
  int64_t Count = 0;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("title", &Look::Title, json::kOmitEmpty),
                           json::F("site", &Look::Site, json::kOmitEmpty),
                           json::F("duration", &Look::Duration, json::kOmitEmpty),
                           json::F("choices", &Look::Choices, json::kOmitEmpty),
                           json::F("list", &Look::List, json::kOmitEmpty),
                           json::F("count", &Look::Count, json::kOmitEmpty));
  }
};

struct Response {
  // Declared before any unqualified use of the names they share with their types.
  std::optional<remote::Item> Item;
  std::optional<remote::Look> Look;
  std::vector<remote::Item> Items;
  std::string Error;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("items", &Response::Items, json::kOmitEmpty),
                           json::F("item", &Response::Item, json::kOmitEmpty),
                           json::F("look", &Response::Look, json::kOmitEmpty),
                           json::F("error", &Response::Error, json::kOmitEmpty));
  }
};

// The downloads a phone controls.
class Downloads {
 public:
  virtual ~Downloads() = default;
  // Adds the link with the quality choice of an earlier look; a negative choice asks for the
  // default quality.
  virtual base::Result<remote::Item> Add(const std::string& link, int64_t choice) = 0;
  virtual base::Error Forget(const std::string& id) = 0;
  virtual std::vector<remote::Item> List() = 0;
  virtual base::Result<remote::Look> Look(const std::string& link) = 0;
  virtual base::Error Pause(const std::string& id) = 0;
  virtual base::Error Resume(const std::string& id) = 0;
};

// How the answering computer treats links. A link whose host leads to this computer itself (a
// loopback or unspecified address, by any name or spelling) is refused before anything is
// looked at or added, so that a device can't reach the computer's own local services through it.
// The download a device adds carries the same rule into every request it makes (net's
// refuse_own), for links that lead there later, by a redirect or a name that changes its answer.
struct Policy {
  // The one loopback address and port ("127.0.0.1:8080") a link may still lead to: a test's own
  // server. Empty in the program.
  std::string LoopbackAllowed;
  // The IP addresses a host leads to; none: the system's resolver (net::LookupHost).
  std::function<std::vector<std::string>(std::string_view host)> Lookup;
};

inline constexpr std::string_view kNotALink = "send a link starting with http:// or https://";
inline constexpr std::string_view kWhichQuality = "which quality?";
inline constexpr std::string_view kWhichDownload = "which download?";
inline constexpr std::string_view kLoopbackLink = net::kOwnAddressText;

// The response to the request, made with the downloads.
Response Answer(Downloads& downloads, const Request& request, const Policy& policy = {});

}  // namespace zorv::remote
