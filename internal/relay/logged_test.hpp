// The relay tests' log: every record kept, counted by message, waited for.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "testutil/testutil.hpp"

namespace zorv::relay {

struct Logged {
  std::mutex mu;
  std::vector<base::Record> records;
  base::Logger logger() {
    return base::Logger::ToFunction([this](const base::Record& r) {
      {
        std::lock_guard lock(mu);
        records.push_back(r);
      }
      logged.Tell();
    });
  }
  int count(std::string_view message) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& r : records) n += r.message == message;
    return n;
  }
  // Waits until the message was logged at least n times (asked again at every record).
  bool waitFor(std::string_view message, int n = 1) {
    return logged.Until([&] { return count(message) >= n; });
  }
  testutil::Changes logged;
};

}  // namespace zorv::relay
