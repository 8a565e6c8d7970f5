#include "devsync/loop_steps.hpp"

namespace zorv::devsync {

LoopSteps Syncer::Loop() { return LoopSteps(*this); }

void LoopSteps::pass(const base::Context& ctx) { s_.pass(ctx); }

void LoopSteps::session(const base::Context& ctx, const std::string& id) { s_.session(ctx, id); }

void LoopSteps::wait(const std::string& id, const base::Error& err, const devsync::Link& link) {
  s_.wait(id, err, link);
}

base::Result<Syncer::listed> LoopSteps::listing(const base::Context& ctx,
                                                const devsync::Link& link) {
  return s_.listing(ctx, link);
}

void LoopSteps::receive(const base::Context& ctx, const Incoming& offer) { s_.receive(ctx, offer); }

void LoopSteps::failed(const std::string& id, const base::Error& err) { s_.failed(id, err); }

base::Time LoopSteps::retryAt(const std::string& id) { return s_.retryAt(id); }

}  // namespace zorv::devsync
