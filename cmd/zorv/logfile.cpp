#include "logfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/log_output.hpp"
#include "base/time.hpp"
#include "crash.hpp"

namespace zorv::cmd {

namespace {

void writeStderr(int fd, std::string_view data) {
  // Standard error that can't be written has nobody to tell.
  (void)base::WriteAll(fd, data, "standard error");
}

struct plainLogger {
  std::mutex mu;
  std::function<void(std::string_view)> write = [](std::string_view line) {
    writeStderr(STDERR_FILENO, line);
  };
  bool stamped = true;
};

plainLogger& thePlainLogger() {
  static plainLogger* logger = new plainLogger;  // never freed: any task may log at exit
  return *logger;
}

}  // namespace

base::Result<size_t> logFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return base::Fail(base::Errorf("write %s: file already closed", path_));
  if (base::Error err = base::WriteAll(fd_.get(), data, path_)) return base::Fail(err);
  return data.size();
}

int logFile::crashFd() {
  std::lock_guard lock(mu_);
  return fd_.get();
}

base::Error logFile::Close() {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return {};
  (void)reportCrashesTo(-1);  // only stops the reports; an install failure was told at the start
  if (int e = fd_.Close()) return base::Errorf("close %s: %s", path_, std::strerror(e));
  return {};
}

base::Result<size_t> logWriter::Write(std::string_view data) const {
  writeStderr(stderr_fd, data);
  return file->Write(data);
}

base::Result<std::shared_ptr<logFile>> keepLog(const std::string& data_dir, int stderr_fd) {
  if (base::Error err = base::MakeDirs(data_dir, 0755)) return base::Fail(err);
  std::string path = data_dir + "/" + std::string(kLogName);
  // No earlier log to keep is no failure.
  (void)base::Rename(path, data_dir + "/" + std::string(kOldLogName));
  auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return base::Fail(fd.error());
  auto file = std::make_shared<logFile>(std::move(*fd), path);

  logWriter structured{file, stderr_fd};
  // A log line that can't be written has nobody to tell.
  base::SetDefaultOutput([structured](std::string_view line) { (void)structured.Write(line); },
                         base::Level::kInfo);
  logWriter plain{file, stderr_fd};
  // A log line that can't be written has nobody to tell.
  plainOutput([plain](std::string_view line) { (void)plain.Write(line); }, false);

  if (base::Error err = reportCrashesTo(file->crashFd())) {
    base::Logger::Default().Warn("a crash won't reach the log", {{"err", err}});
  }
  return file;
}

void plainOutput(std::function<void(std::string_view)> write, bool stamped) {
  plainLogger& l = thePlainLogger();
  std::lock_guard lock(l.mu);
  l.write = std::move(write);
  l.stamped = stamped;
}

void plainLog(std::string_view message) {
  plainLogger& l = thePlainLogger();
  std::lock_guard lock(l.mu);
  std::string line;
  if (l.stamped) line = base::Time::Now().FormatLocal("%Y/%m/%d %H:%M:%S ");
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  l.write(line);
}

}  // namespace zorv::cmd
