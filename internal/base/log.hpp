// The levelled key=value logger: `log.Info("saving list", {{"err", err}, {"path", path}})` writes
//   time=2026-12-14T13:30:01.5Z level=INFO msg="saving list" err="disk full" path=/x/list.json
// to every sink of the logger (standard error and, once opened, the log file). Records below the
// sink's level (info by default) are not written. Addresses go through NoQuery before logging.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "base/time.hpp"

namespace zorv::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level level);

struct Attr {
  template <class V>
  Attr(std::string_view k, const V& v) : key(k), value(Sprintf("%v", v)) {}
  std::string key;
  std::string value;
};

struct Record {
  Time time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// One line of text for a record, as the sinks write it (no line break).
std::string FormatRecord(const Record& record);

// Where records go. Sinks are shared by loggers made from one another.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const Record& record) = 0;
};

class Logger {
 public:
  // A logger that writes nowhere.
  Logger() = default;
  explicit Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  // The program's logger: standard error at level info until ConfigureDefault changes it.
  static Logger& Default();
  // Sends the default logger to standard error and, when file_path is not empty, appended to that
  // file; returns an error if the file can't be opened (standard error still works).
  static ::zorv::base::Error ConfigureDefault(const std::string& file_path,
                                              Level min_level = Level::kInfo);
  // A logger that hands every record, of every level, to fn (for tests).
  static Logger ToFunction(std::function<void(const Record&)> fn);

  // A logger that adds attrs to every record.
  Logger With(std::initializer_list<Attr> attrs) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  std::shared_ptr<LogSink> sink_;
  std::vector<Attr> attrs_;
};

// The address without its query and fragment: signed links carry tokens that must not be logged.
std::string NoQuery(std::string_view url);

}  // namespace zorv::base
