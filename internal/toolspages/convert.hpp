// The Tools page's conversion: the page records of its calls and events, and the tool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "convert/convert.hpp"
#include "toolspages/tool.hpp"

namespace zorv::toolspages {

// What to convert, and how.
struct ConvertRequest {
  std::vector<std::string> Paths;
  convert::Options Options;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("paths", &ConvertRequest::Paths),
                           F("options", &ConvertRequest::Options));
  }
};

// The payload of "convert:file": how one file of a conversion fares.
struct Converting {
  std::string path;
  std::string status;  // "working", "done", "failed" or "skipped"
  double done = 0;     // the done fraction, 0 to 1
  std::string out;     // the result's path; empty when skipped
  int64_t size = 0;    // the result's size in bytes, once done
  std::string error;   // why it failed, or why it was skipped
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &Converting::path), F("status", &Converting::status),
                           F("done", &Converting::done), F("out", &Converting::out),
                           F("size", &Converting::size), F("error", &Converting::error));
  }
};

// The encoders at hand, the plans of a request, and the conversion as the job "convert" of the
// tools' registry.
class convertTool : public tool {
 public:
  using tool::tool;

  // Adds the tool's page calls to the Tools page's table.
  void addMethods(bind::Table& t);

  // The encoders the service's ffmpeg has, found within 60 s.
  convert::Encoders Encoders(const ::zorv::service::Service& svc);
  // The plans of the request's files, within 60 s.
  std::vector<convert::Plan> PlanConvert(const ::zorv::service::Service& svc,
                                         const ConvertRequest& request);
  // Converts the request's files as the job "convert", refused while one runs; each file is told
  // in "convert:file" and the end in "convert:done".
  base::Error Convert(const std::shared_ptr<::zorv::service::Service>& svc, ConvertRequest request);
  void StopConvert();

 private:
  // The plans of the media files among paths (absolute, still there) with the encoders found,
  // one probe after the other.
  std::vector<convert::Plan> plans(const base::Context& ctx, const ::zorv::service::Service& svc,
                                   const std::vector<std::string>& paths,
                                   const convert::Options& options,
                                   const convert::Encoders& encoders);
  void convertRun(const base::Context& ctx, const ::zorv::service::Service& svc,
                  const ConvertRequest& request);
};

}  // namespace zorv::toolspages
