// What the Tools page's tests share: the page events as the page hears them and the log lines.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "service/test_support.hpp"

namespace zorv::toolspages::testing {

using ::zorv::service::testing::WaitUntil;

// Page events as the page would hear them.
class Events {
 public:
  // Runs send events from their own tasks while the test reads, hence the lock.
  void operator()(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    got_.emplace_back(std::string(name), std::move(payload));
  }
  // Returns copies in order of arrival, so a caller can compare them without holding the lock.
  std::vector<std::string> Of(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : got_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  template <class T>
  std::vector<T> Decoded(std::string_view name) const {
    std::vector<T> out;
    for (const auto& p : Of(name)) {
      // A payload that can't be decoded fails the test but keeps its element, so positions still
      // match those of Of.
      EXPECT_FALSE(base::json::Unmarshal(p, &out.emplace_back())) << p;
    }
    return out;
  }
  bool WaitFor(std::string_view name, size_t n = 1) const {
    // Counts from the first event on, not from this call: with 2 already heard, waiting for the
    // next takes n = 3. False after 60 seconds.
    return WaitUntil([&] { return Of(name).size() >= n; }, std::chrono::seconds(60));
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& [n, p] : got_) text += n + " " + p + "\n";
    return text;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// Log lines kept as text, attributes and all.
class LogBook {
 public:
  // The logger points back at this book, which must outlive it.
  base::Logger logger() {
    return base::Logger::ToFunction([this](const base::Record& r) {
      std::string line = r.message;
      // A message "saved" with the attribute file set to a becomes "saved file=a".
      for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
      std::lock_guard lock(mu_);
      text_ += line + "\n";
    });
  }
  bool Has(std::string_view message) const {
    std::lock_guard lock(mu_);
    // Any part of the text matches, attributes included.
    return text_.find(std::string(message)) != std::string::npos;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace zorv::toolspages::testing
