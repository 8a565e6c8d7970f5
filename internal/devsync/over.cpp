// The transport over the relay layer: requests asked over a direct link, messages told through
// the relay. Every failure of an ask or of its body is marked unreachable, except an ended
// context, which is reported as such.

#include "base/format.hpp"
#include "devsync/transport.hpp"

namespace zorv::devsync {

namespace {

base::Error markUnreachable(const base::Error& err) {
  // The direct links' own failures already read "couldn't reach it directly: …": the mark is
  // added without its text a second time.
  const std::string& prefix = ErrPeerUnreachable.Message();
  if (err.Message().starts_with(prefix))
    return base::WrapAs(err.Message(), base::Join({ErrPeerUnreachable, err}));
  return base::Errorf("%w: %w", ErrPeerUnreachable, err);
}

class over : public Transport {
 public:
  over(std::shared_ptr<Asker> a, std::shared_ptr<Teller> t) : a_(std::move(a)), t_(std::move(t)) {}

  base::Result<Answer> Ask(const base::Context& ctx, const std::string& device,
                           const Request& request) override {
    auto reply = a_->Ask(ctx, device, request);
    if (!reply) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      return base::Fail(markUnreachable(reply.error()));
    }
    Response r;
    if (base::Error err = base::json::Unmarshal(reply->json, &r)) {
      if (reply->body) reply->body->Close();
      return base::Fail(base::Errorf("%w: not an answer: %w", ErrPeerUnreachable, err));
    }
    if (!r.OK) {
      if (reply->body) reply->body->Close();
      return Answer{std::move(r), nullptr};
    }
    std::unique_ptr<Body> body = std::move(reply->body);
    if (!body) body = std::make_unique<emptyBody>();
    return Answer{std::move(r), std::make_unique<unreachableBody>(std::move(body))};
  }

  base::Error Tell(const base::Context& ctx, const std::string& device, std::string_view type,
                   std::string_view body) override {
    return t_->Send(ctx, device, type, body);
  }

 private:
  class emptyBody : public Body {
   public:
    base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    void Close() override {}
  };

  std::shared_ptr<Asker> a_;
  std::shared_ptr<Teller> t_;
};

}  // namespace

bool changedMeanwhile(const base::Error& err) {
  if (base::Is(err, ErrChangedMeanwhile)) return true;
  // Over a direct link only the text arrives: "couldn't reach it directly: it changed meanwhile".
  return err && err.Message().ends_with(": " + ErrChangedMeanwhile.Message());
}

base::Result<size_t> unreachableBody::Read(char* buf, size_t n) {
  auto read = r_->Read(buf, n);
  if (!read && !base::Is(read.error(), ErrPeerUnreachable))
    return base::Fail(markUnreachable(read.error()));
  return read;
}

std::shared_ptr<Transport> Over(std::shared_ptr<Asker> a, std::shared_ptr<Teller> t) {
  return std::make_shared<over>(std::move(a), std::move(t));
}

}  // namespace zorv::devsync
