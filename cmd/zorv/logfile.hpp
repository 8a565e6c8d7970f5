// The log file: zorv.log in the data folder, one per run, with the previous run's log kept beside
// it as zorv.log.1. keepLog opens it at start and points the program's two loggers at it and at
// standard error: the structured logger (base's default logger, INFO and up) and the plain line
// logger that start-up uses for its few warnings and its fatal line. Fatal signals report there
// too.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"

namespace zorv::cmd {

inline constexpr std::string_view kLogName = "zorv.log";
inline constexpr std::string_view kOldLogName = "zorv.log.1";

// The open log file. Loggers keep writing to it from any thread until Close; after Close, writes
// fail (and the loggers reach standard error only).
class logFile {
 public:
  logFile(base::ScopedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Writes all of data; the count written, or the failure.
  base::Result<size_t> Write(std::string_view data);
  // The descriptor for the crash report, which writes to it without locks; Close takes it back
  // from the crash report before closing it.
  int crashFd();
  // Stops crash reports reaching the file, then closes it. Later calls do nothing.
  base::Error Close();

 private:
  std::mutex mu_;
  base::ScopedFd fd_;
  std::string path_;
};

// A writer over two outputs: standard error first (its failure ignored, as a window program may
// have none), then the file, whose result it returns.
struct logWriter {
  std::shared_ptr<logFile> file;
  int stderr_fd = 2;

  base::Result<size_t> Write(std::string_view data) const;
};

// Makes the data folder (0755, with its parents), moves an earlier zorv.log to zorv.log.1, opens a
// new zorv.log (0600) and points both loggers and the crash report at it and at stderr_fd.
// Returns the open file, which the caller closes at shutdown; a folder or file failure is
// returned and changes nothing else.
base::Result<std::shared_ptr<logFile>> keepLog(const std::string& data_dir, int stderr_fd);

// The plain line logger: writes the message as one line. Until keepLog points it at the log
// file, it writes to standard error with a date and time before the message.
void plainLog(std::string_view message);
// Sends plain lines to write, bare (stamped = false) or after a date and time.
void plainOutput(std::function<void(std::string_view)> write, bool stamped);

}  // namespace zorv::cmd
