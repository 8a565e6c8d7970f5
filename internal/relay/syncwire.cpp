/*
 * Joins a devsync Syncer to this package's Direct and Node by wrapping each side's objects in the
 * other's interfaces. An ask leaves as JSON through Direct, and the reply's bytes come back as a
 * devsync body; when this computer is the one asked, SyncServed turns the Syncer's response and
 * body into what Direct sends. Reads and closes go straight to the wrapped body, so its counts and
 * errors reach the reader unchanged. Messages that want no reply take the other way, through Node.
 */
#include "relay/syncwire.hpp"

#include "base/json.hpp"

namespace zorv::relay {

namespace {

// A served answer's bytes as the direct links send them.
class servedBody final : public Body {
 public:
  explicit servedBody(std::unique_ptr<devsync::Body> b) : b_(std::move(b)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    return b_->Read(buf.data(), buf.size());
  }
  void Close() override { b_->Close(); }

 private:
  std::unique_ptr<devsync::Body> b_;
};

// An answer's bytes as they arrive over a direct link.
class askedBody final : public devsync::Body {
 public:
  explicit askedBody(std::unique_ptr<relay::Body> b) : b_(std::move(b)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return b_->Read({buf, n}); }
  void Close() override { b_->Close(); }

 private:
  std::unique_ptr<relay::Body> b_;
};

class directAsker final : public devsync::Asker {
 public:
  explicit directAsker(std::shared_ptr<Direct> d) : d_(std::move(d)) {}
  base::Result<Reply> Ask(const base::Context& ctx, const std::string& device,
                          const devsync::Request& request) override {
    auto answer = d_->Ask(ctx, device, base::json::Marshal(request));
    if (!answer) return base::Fail(answer.error());
    // The body moves into the reply unread, so the caller draws it from the link piece by piece
    // and owns it from here on.
    return Reply{std::move(answer->Reply), std::make_unique<askedBody>(std::move(answer->Body))};
  }

 private:
  std::shared_ptr<Direct> d_;
};

class nodeTeller final : public devsync::Teller {
 public:
  explicit nodeTeller(Node& n) : n_(n) {}
  base::Error Send(const base::Context& ctx, const std::string& device, std::string_view type,
                   std::string_view body) override {
    // RawJSON marks the body as JSON already written.
    return n_.Send(ctx, device, std::string(type), RawJSON{std::string(body)});
  }

 private:
  Node& n_;
};

}  // namespace

std::shared_ptr<devsync::Asker> SyncAsker(std::shared_ptr<Direct> d) {
  return std::make_shared<directAsker>(std::move(d));
}

std::shared_ptr<devsync::Teller> SyncTeller(Node& n) { return std::make_shared<nodeTeller>(n); }

Served SyncServed(const devsync::Response& response, std::unique_ptr<devsync::Body> body) {
  Served out{base::json::Marshal(response), nullptr};
  // With no body the pointer stays null instead of wrapping a null one, whose first Read would
  // crash.
  if (body) out.Body = std::make_unique<servedBody>(std::move(body));
  return out;
}

}  // namespace zorv::relay
