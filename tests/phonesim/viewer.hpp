// A phone's side of a stream from a computer: a WebRTC peer on the loopback interface that opens
// its data channels, offers, takes the computer's answer and reads byte ranges of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "phonesim/phonesim.hpp"
#include "rtc/rtc.hpp"

namespace zorv::phonesim {

// What one request brought: the chunks' heads and sizes, their bytes in order, and the end record.
struct Range {
  std::vector<int64_t> heads;
  std::vector<size_t> sizes;
  std::string bytes;
  int64_t end = -1;
  std::string error;
};

// The body of a "watch" for the download and the offer.
std::string WatchBody(const std::string& id, const std::string& offer);

class Viewer {
 public:
  // A peer on loopback with `channels` data channels, and its offer once gathering is complete.
  static base::Result<std::unique_ptr<Viewer>> New(rtc::Stack& stack, size_t channels = 1);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  const std::string& Offer() const { return offer_; }
  // Sets the computer's answer and waits until every channel is open and has told its stream
  // record (the text, kept in Info).
  base::Error Accept(const std::string& answer);
  const std::string& Info(size_t ch) const { return channels_[ch].info; }
  // Sets the computer's answer and waits until every channel is open, for no stream record (the
  // computer may close some of them).
  base::Error Open(const std::string& answer);
  // Once open: waits for the channel's stream record (true, kept in Info) or its close (false).
  base::Result<bool> Served(size_t ch);

  // Sends a text message on the channel.
  base::Error Send(size_t ch, std::string_view text);
  // Asks the channel for n bytes from `from` and collects the answer up to its end record.
  base::Result<Range> Read(size_t ch, int64_t from, int64_t n);
  // Collects chunks up to the next end record (30 seconds at most between two messages).
  base::Result<Range> Collect(size_t ch);

 private:
  struct channel {
    std::shared_ptr<rtc::Channel> ch;
    std::shared_ptr<base::Chan<std::pair<bool, std::string>>> inbox;
    std::shared_ptr<base::Chan<bool>> opened;
    std::shared_ptr<base::Chan<bool>> closed;
    std::string info;
  };
  Viewer() = default;

  std::shared_ptr<rtc::Peer> pc_;
  std::vector<channel> channels_;
  std::string offer_;
};

}  // namespace zorv::phonesim
