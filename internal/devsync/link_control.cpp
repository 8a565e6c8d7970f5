/*
 * Hands out a LinkControl bound by reference to this syncer.
 */
#include "devsync/link_control.hpp"

namespace zorv::devsync {

LinkControl Syncer::Links() { return LinkControl(*this); }

}  // namespace zorv::devsync
