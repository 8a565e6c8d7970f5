/*
 * Hands out a LoopSteps that works on the calling syncer.
 */
#include "devsync/loop_steps.hpp"

namespace zorv::devsync {

LoopSteps Syncer::Loop() { return LoopSteps(*this); }

}  // namespace zorv::devsync
