/*
 * Makes a syncer's PeerDoor here, where that type is complete, as returning by value needs.
 */
#include "devsync/peer_door.hpp"

namespace zorv::devsync {

PeerDoor Syncer::Peers() { return PeerDoor(*this); }

}  // namespace zorv::devsync
