// An in-memory transport for tests: the other computer is a folder on this one, answering "read"
// from its files, with a log of the requests and faults on demand.
#pragma once

#include <sys/stat.h>

#include <mutex>

#include "base/file.hpp"
#include "base/format.hpp"
#include "devsync/transport.hpp"

namespace zorv::devsync::testing {

using StringBody = devsync::stringBody;

struct Fault {
  enum Kind { kNone, kRefuse, kGone, kOtherSize, kCut, kUnreachable };
  Kind kind = kNone;
  int64_t cut_at = 0;  // kCut: the body ends at this byte of the file
  std::string text;    // kRefuse: the answer's error
};

class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(std::string peer_dir) : peer_dir_(std::move(peer_dir)) {}

  base::Result<Answer> Ask(const base::Context& ctx, const std::string&,
                           const Request& request) override {
    std::function<void(const Request&)> hook;
    Fault fault;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(request);
      hook = on_ask_;
      if (auto it = faults_.find(request.Path); it != faults_.end()) fault = it->second;
    }
    if (hook) hook(request);
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (fault.kind == Fault::kUnreachable)
      return base::Fail(base::Errorf("%w: %w", ErrPeerUnreachable, base::New("no route")));
    if (fault.kind == Fault::kRefuse) return Answer{Response{.Error = fault.text}, nullptr};
    if (fault.kind == Fault::kGone) return Answer{Response{.Gone = true}, nullptr};
    const std::string path = peer_dir_ + "/" + request.Path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Answer{Response{.Error = "it isn't there"}, nullptr};
    auto data = base::ReadFile(path);
    if (!data) return base::Fail(data.error());
    std::string body = *data;
    if (fault.kind == Fault::kCut) body.resize(std::min<size_t>(body.size(), fault.cut_at));
    body = body.substr(std::min<size_t>(body.size(), request.From));
    Response r{.OK = true, .Size = st.st_size, .Mod = st.st_mtim.tv_sec};
    if (fault.kind == Fault::kOtherSize) r.Size++;
    return Answer{r, std::make_unique<StringBody>(std::move(body))};
  }

  base::Error Tell(const base::Context&, const std::string&, std::string_view,
                   std::string_view) override {
    return {};
  }

  void SetFault(const std::string& path, Fault fault) {
    std::lock_guard lock(mu_);
    faults_[path] = std::move(fault);
  }
  void OnAsk(std::function<void(const Request&)> hook) {
    std::lock_guard lock(mu_);
    on_ask_ = std::move(hook);
  }
  std::vector<Request> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::string peer_dir_;
  std::mutex mu_;
  std::map<std::string, Fault> faults_;
  std::vector<Request> asked_;
  std::function<void(const Request&)> on_ask_;
};

}  // namespace zorv::devsync::testing
