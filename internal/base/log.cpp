#include "base/log.hpp"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/blocking.hpp"
#include "base/log_output.hpp"
#include "base/oserror.hpp"
#include "base/utf8.hpp"

namespace zorv::base {

namespace {

// RFC 3339 in local time with milliseconds ("2026-12-14T14:30:01.500+01:00"; "Z" when the local
// zone is UTC), as log lines carry the time.
std::string LocalMillis(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  int64_t millis = (t.UnixNano() - t.Unix() * 1000000000LL) / 1000000;
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", int64_t{tm.tm_year} + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  long offset = tm.tm_gmtoff / 60;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + Sprintf("%c%02d:%02d", sign, offset / 60, offset % 60);
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return !ValidUTF8(s);
}

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuotes(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

class StreamSink : public LogSink {
 public:
  StreamSink(Level min, FILE* err, FILE* file) : min_(min), err_(err), file_(file) {}
  ~StreamSink() override {
    if (file_) std::fclose(file_);
  }
  void Write(const Record& record) override {
    if (record.level < min_) return;
    std::string line = FormatRecord(record);
    line += '\n';
    std::lock_guard lock(mu_);
    if (err_) std::fwrite(line.data(), 1, line.size(), err_);
    if (file_) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
    }
  }

 private:
  Level min_;
  FILE* err_;
  FILE* file_;
  std::mutex mu_;
};

class WriterSink : public LogSink {
 public:
  WriterSink(Level min, std::function<void(std::string_view)> write)
      : min_(min), write_(std::move(write)) {}
  void Write(const Record& record) override {
    if (record.level < min_) return;
    std::string line = FormatRecord(record);
    line += '\n';
    std::lock_guard lock(mu_);
    write_(line);
  }

 private:
  Level min_;
  std::function<void(std::string_view)> write_;
  std::mutex mu_;
};

// The default logger's sink: it hands records to whatever sink ConfigureDefault set last, so
// loggers copied from the default before the log file was opened still write to it. Swapping is
// safe from any thread; a record being written while the swap happens goes to the old sink, which
// lives until then.
class DefaultSink : public LogSink {
 public:
  explicit DefaultSink(std::shared_ptr<LogSink> target) : target_(std::move(target)) {}
  void Write(const Record& record) override {
    std::shared_ptr<LogSink> target;
    {
      std::lock_guard lock(mu_);
      target = target_;
    }
    target->Write(record);
  }
  void Set(std::shared_ptr<LogSink> target) {
    std::lock_guard lock(mu_);
    target_.swap(target);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<LogSink> target_;
};

DefaultSink& TheDefaultSink() {
  static DefaultSink* sink =
      new DefaultSink(std::make_shared<StreamSink>(Level::kInfo, stderr, nullptr));
  return *sink;
}

class FunctionSink : public LogSink {
 public:
  explicit FunctionSink(std::function<void(const Record&)> fn) : fn_(std::move(fn)) {}
  void Write(const Record& record) override { fn_(record); }

 private:
  std::function<void(const Record&)> fn_;
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatRecord(const Record& record) {
  std::string out = "time=" + LocalMillis(record.time) + " level=";
  out += LevelName(record.level);
  out += " msg=";
  AppendValue(out, record.message);
  for (const Attr& a : record.attrs) {
    out += ' ';
    // A key is quoted as a value is when it holds a blank, "=" or a quote, so that every line
    // still reads as key=value pairs.
    AppendValue(out, a.key);
    out += '=';
    AppendValue(out, a.value);
  }
  return out;
}

Logger& Logger::Default() {
  // The sink is never freed: loggers copied from the default may outlive any static order.
  static Logger* logger = new Logger(std::shared_ptr<LogSink>(&TheDefaultSink(), [](LogSink*) {}));
  return *logger;
}

base::Error Logger::ConfigureDefault(const std::string& file_path, Level min_level) {
  FILE* file = nullptr;
  base::Error err;
  if (!file_path.empty()) {
    file = std::fopen(file_path.c_str(), "ae");  // close-on-exec: children never inherit it
    if (!file) err = Wrap(PathError("open", file_path, errno), "opening the log file");
  }
  TheDefaultSink().Set(std::make_shared<StreamSink>(min_level, stderr, file));
  return err;
}

void SetDefaultOutput(std::function<void(std::string_view line)> write, Level min_level) {
  TheDefaultSink().Set(std::make_shared<WriterSink>(min_level, std::move(write)));
}

Logger Logger::ToFunction(std::function<void(const Record&)> fn) {
  return Logger(std::make_shared<FunctionSink>(std::move(fn)));
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.attrs_.insert(l.attrs_.end(), attrs.begin(), attrs.end());
  return l;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!sink_) return;
  Record r;
  r.time = Time::Now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs.reserve(attrs_.size() + attrs.size());
  r.attrs.insert(r.attrs.end(), attrs_.begin(), attrs_.end());
  r.attrs.insert(r.attrs.end(), attrs.begin(), attrs.end());
  // Lines are written under whatever lock the caller holds: the log's output never waits on one.
  ScopedAllowBlocking allow;
  sink_->Write(r);
}

std::string NoQuery(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace zorv::base
