// An in-memory transport for tests: the other computer is a folder on this one, answering "read"
// from its files as they are read, with a log of the requests and faults on demand.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/blocking.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "devsync/transport.hpp"

namespace zorv::devsync::testing {

using StringBody = devsync::stringBody;

struct Fault {
  enum Kind { kNone, kRefuse, kGone, kOtherSize, kCut, kUnreachable, kEndError };
  Kind kind = kNone;
  int64_t cut_at = 0;  // kCut: the body ends at this byte of the file
  std::string text;    // kRefuse: the answer's error; kEndError: the end record's
};

// The bytes of an open file from one offset to another, read as they are asked for.
class fileBody : public Body {
 public:
  fileBody(base::ScopedFd fd, std::string path, int64_t from, int64_t end,
           std::string end_error = "")
      : fd_(std::move(fd)),
        path_(std::move(path)),
        at_(from),
        end_(end),
        end_error_(std::move(end_error)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (at_ >= end_ && !end_error_.empty())
      return base::Fail(base::Errorf("%w: %s", ErrPeerUnreachable, end_error_));
    if (at_ >= end_) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - at_));
    const ssize_t got = ::pread(fd_.get(), buf, want, at_);
    if (got < 0) return base::Fail(base::PathError("read", path_, errno));
    at_ += got;
    return static_cast<size_t>(got);
  }
  void Close() override {}

 private:
  base::ScopedFd fd_;
  std::string path_;
  int64_t at_;
  int64_t end_;
  std::string end_error_;  // every byte sent, then the other side's failure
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
    auto opened = base::OpenFile(path, O_RDONLY);
    if (!opened) return Answer{Response{.Error = "it isn't there"}, nullptr};
    auto st = base::StatFd(opened->get(), path);
    if (!st) return base::Fail(st.error());
    int64_t end = st->st_size;
    if (fault.kind == Fault::kCut) end = std::min(end, fault.cut_at);
    Response r{.OK = true, .Size = st->st_size, .Mod = st->st_mtim.tv_sec};
    if (fault.kind == Fault::kOtherSize) r.Size++;
    return Answer{r, std::make_unique<fileBody>(std::move(*opened), path, request.From, end,
                                                fault.kind == Fault::kEndError ? fault.text : "")};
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
  base::Mutex mu_;
  std::map<std::string, Fault> faults_;
  std::vector<Request> asked_;
  std::function<void(const Request&)> on_ask_;
};

}  // namespace zorv::devsync::testing
