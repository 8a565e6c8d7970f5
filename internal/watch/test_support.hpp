// Helpers for the watch server's tests: a source whose downloads the test shapes by hand, with
// files it grows itself, and a libcurl client.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "testutil/testutil.hpp"
#include "watch/watch.hpp"

namespace zorv::watch::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testutil::TempDir;

inline int64_t FileSize(const std::string& path) {
  struct stat st;
  // A file that isn't there counts as empty.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// One download as the test shapes it. Readable bytes are what its file holds, unless the test
// fixes them.
struct Shape {
  engine::Download d;
  // Setting this also makes Available report the download as no longer live.
  bool done = false;
  bool live = false;
  bool separate = false;
  std::string path;   // "" while nothing is written
  std::string sound;  // with separate
  // Negative: measure the file. From 0 up: report this count at whatever offset is asked, provided
  // path is set.
  int64_t fixed_n = -1;
  std::string error;  // Available fails with it
};

// One mutex guards everything, so a test can reshape a download while server threads read it. File
// sizes are taken at each ask, so bytes a test appends show up without a call to Change.
class FakeSource : public Source {
 public:
  void Put(Shape s) {
    std::lock_guard lock(mu_);
    // std::move is only a cast here, so the ID is still intact when it is used as the key. An
    // earlier shape with the same ID is replaced.
    shapes_[s.d.ID] = std::move(s);
  }
  void Change(const std::string& id, const std::function<void(Shape&)>& fn) {
    std::lock_guard lock(mu_);
    // fn runs with the lock held, so it must not call this source again. An unknown id gets a
    // default shape first.
    fn(shapes_[id]);
  }
  base::Result<engine::Available> Available(std::string_view id, int64_t offset) override {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so failed asks count too.
    asks_++;
    auto it = shapes_.find(std::string(id));
    if (it == shapes_.end()) return base::Fail(engine::ErrNoSuchDownload);
    const Shape& s = it->second;
    if (!s.error.empty()) return base::Fail(base::New(s.error));
    engine::Available a;
    a.Size = s.d.Size;
    a.Done = s.done;
    a.Live = s.live && !s.done;
    a.Path = s.path;
    a.Separate = s.separate;
    a.Sound = s.sound;
    if (!s.path.empty()) {
      // A file of 1000 bytes gives 600 at offset 400 and 0 at offset 1200, never a negative count.
      a.N = s.fixed_n >= 0 ? s.fixed_n : std::max<int64_t>(FileSize(s.path) - offset, 0);
    }
    return a;
  }
  // Shape's error has no effect here: a test can have the record found while Available fails.
  base::Result<engine::Download> Get(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = shapes_.find(std::string(id));
    if (it == shapes_.end()) return base::Fail(engine::ErrNoSuchDownload);
    return it->second.d;
  }
  void Want(std::string_view id, int64_t offset) override {
    std::lock_guard lock(mu_);
    // Only recorded, as in "a@4096", in order of arrival and with repeats kept, so tests can check
    // how often a reader asks.
    wants_.push_back(std::string(id) + "@" + std::to_string(offset));
  }
  std::vector<std::string> Wants() const {
    // Copied under the lock, so the caller can look through the list while requests still add to
    // it.
    std::lock_guard lock(mu_);
    return wants_;
  }
  int64_t Asks() const {
    std::lock_guard lock(mu_);
    return asks_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Shape> shapes_;
  std::vector<std::string> wants_;
  int64_t asks_ = 0;
};

inline engine::Download Record(const std::string& id, const std::string& name, int64_t size,
                               const std::string& kind = "http") {
  engine::Download d;
  d.ID = id;
  d.Filename = name;
  d.Size = size;
  d.Kind = kind;
  d.Status = "downloading";
  return d;
}

struct Answer {
  // Stays 0 when no response came.
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Empty when the transfer succeeded; an HTTP status such as 404 is not an error here.
  std::string error;
};

// One request through libcurl. headers are "Name: value" lines.
inline Answer Fetch(const std::string& url, std::vector<std::string> headers = {},
                    const std::string& method = "GET", long timeout_ms = 60000) {
  Answer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (method == "HEAD") {
    // Tells libcurl to expect no body; merely naming the method HEAD would leave it waiting for
    // one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  // Each append copies the string and returns the list's head. The list must outlive the transfer,
  // so it is freed only after that.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning anything but the full byte count would make libcurl abort the transfer.
  auto on_body = +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  };
  auto on_header = +[](char* p, size_t s, size_t n, void* u) {
    std::string line(p, s * n);
    // Lines without a colon, such as the status line and the closing blank one, are skipped.
    // "Content-Length: 5" is stored as "content-length" with "5"; a repeated name keeps its last
    // value.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
    }
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) a.error = curl_easy_strerror(rc);
  // Read even after a failure: an answer cut off in mid-body keeps its status and the bytes that
  // came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it is tried at least once even with a zero
  // timeout. A slow condition can overrun the timeout, as it is never interrupted.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace zorv::watch::testing
