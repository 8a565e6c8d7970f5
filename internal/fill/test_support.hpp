// Helpers of the fill tests: a private temporary folder and stand-in finders that record what
// they were asked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fill/fill.hpp"
#include "lyrics/lyrics.hpp"
#include "testutil/testutil.hpp"

namespace zorv::fill::testing {

using testutil::TempDir;

// The hash worked out the long way: every 8-byte word of the head and the tail, read one byte at
// a time with std::ifstream, added to the size.
inline std::string HashByHand(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  uint64_t size = static_cast<uint64_t>(in.tellg());
  uint64_t sum = size;
  for (uint64_t start : {uint64_t{0}, size - 65536}) {
    in.seekg(static_cast<std::streamoff>(start));
    for (int word = 0; word < 8192; word++) {
      unsigned char bytes[8];
      in.read(reinterpret_cast<char*>(bytes), 8);
      uint64_t value = 0;
      for (int b = 0; b < 8; b++) value |= uint64_t{bytes[b]} << (8 * b);
      sum += value;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(sum));
  return text;
}

// A subtitle source that answers through a function and keeps what it was asked.
class FakeFinder : public Finder {
 public:
  using Answer = std::function<base::Result<Subtitle>(
      const base::Context&, const std::string& video, const std::string& lang)>;
  explicit FakeFinder(Answer answer) : answer_(std::move(answer)) {}

  base::Result<Subtitle> Find(const base::Context& ctx, const std::string& video,
                              const std::string& lang) override {
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(video, lang);
    }
    return answer_(ctx, video, lang);
  }
  std::vector<std::pair<std::string, std::string>> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

// A lyrics source that answers through a function and keeps the songs it was asked for.
class FakeLyrics : public lyrics::Finder {
 public:
  using Answer = std::function<base::Result<lyrics::Lyrics>(const lyrics::Song&)>;
  explicit FakeLyrics(Answer answer) : answer_(std::move(answer)) {}
  base::Result<lyrics::Lyrics> Find(const base::Context&, const lyrics::Song& song) override {
    asked.push_back(song);
    return answer_(song);
  }
  std::vector<lyrics::Song> asked;

 private:
  Answer answer_;
};

// Every report of a run, in order.
struct Reports {
  std::vector<std::pair<size_t, Result>> all;
  std::function<void(size_t, const Result&)> Func() {
    return [this](size_t i, const Result& r) { all.emplace_back(i, r); };
  }
  // The final report of each file, by index; absent files have none.
  std::map<size_t, Result> Finals() const {
    std::map<size_t, Result> out;
    for (const auto& [i, r] : all) {
      if (r.Status != kWorking) out[i] = r;
    }
    return out;
  }
};

}  // namespace zorv::fill::testing
