// The thumbnail store: one picture per listed download, fetched from the web into the art folder,
// kept while the download is listed and served to the page as "/art/<id>.<ext>" on the window's
// own origin. Which picture a download gets is decided from its record alone (thumbOf).
//
// Fetches run on a few workers of the store fed by a queue, never a thread per picture: the
// follower asks for every listed download when it starts. An id is busy from the moment it is
// queued until its fetch has ended.
//
// The store knows which pictures it holds: it lists the art folder once when it is made, and its
// own fetches and removals keep that record, since nothing else writes the folder. Finding a
// download's picture, asked on every event of every download, is then a look-up in memory
// rather than a probe of the folder per picture kind.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "engine/download.hpp"
#include "net/net.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

// The web address of the picture for a download, or "" when it has none.
std::string thumbOf(const engine::Download& d);
// The YouTube video id an address names, or "".
std::string youtubeVideo(std::string_view address);

// The largest picture kept.
inline constexpr int64_t kMaxPicture = 4 << 20;

class art {
 public:
  struct Options {
    std::string Dir;  // the art folder; empty: no pictures at all
    net::Options Client;
    base::Duration Limit = std::chrono::seconds(20);  // a whole fetch, body included
    int Workers = 3;
  };
  explicit art(Options options);
  // Ends the workers; a fetch under way is cancelled.
  ~art();
  art(const art&) = delete;
  art& operator=(const art&) = delete;

  // The full path of the download's picture, or "".
  std::string file(std::string_view id) const;
  // The served address of the download's picture ("/art/" and its name), or "".
  std::string path(std::string_view id) const;
  // Queues a fetch of the download's picture unless it is there, busy or failed in this run.
  // arrived runs on a worker with the id after a successful fetch.
  void want(const engine::Download& d, std::function<void(const std::string&)> arrived);
  // One fetch of one picture into the art folder.
  base::Error fetch(const base::Context& ctx, const std::string& id, const std::string& address);
  // Removes the download's picture and lets a failed fetch be tried again.
  void forget(const std::string& id);
  // Answers "/art/" requests from the art folder; everything else goes to next.
  ui::Response serve(const ui::Request& req, const ui::Handler& next) const;

  // Whether a fetch for the id is queued or running.
  bool busy(const std::string& id);

 private:
  struct job {
    std::string id;
    std::string address;
    std::function<void(const std::string&)> arrived;
  };
  void work();
  // Records the pictures the art folder holds now.
  void listHeld();
  // The name of the id's picture in the art folder, or "" (the lock held).
  std::string heldName(std::string_view id) const;
  // Records that the folder holds, or no longer holds, the id's picture of a kind.
  void hold(const std::string& id, size_t kind, bool held);

  const Options options_;
  net::Client client_;
  base::Context ctx_;
  std::function<void()> cancel_;

  mutable base::Mutex mu_;  // guards the fields below
  base::CondVar cv_;
  // The pictures in the art folder: per id, one bit per picture kind (kPictures' order).
  std::unordered_map<std::string, unsigned> held_;
  std::set<std::string> busy_;
  std::set<std::string> missed_;
  std::deque<job> queue_;
  bool closed_ = false;
  // The fetching tasks; ended and joined first when the store ends.
  std::unique_ptr<base::Tasks> workers_ = std::make_unique<base::Tasks>();
};

// The 404 answer of every "/art/" address that can't name a picture.
ui::Response artNotFound();

}  // namespace zorv::app
